// The metrics endpoint: an HTTP server (libmicrohttpd, with TLS by GnuTLS)
// on the address of the METRICS key that serves GET /metrics, and a page
// at / that links to it; every other path is 404 and every other method
// 405. With a web configuration (METRICSCONFIG) it speaks TLS only, and
// asks every request for a user and password of basic authentication.
//
// A handful of event-driven threads serve every connection, so a client
// that says nothing, sends its request a byte at a time or never reads its
// reply holds a connection but no thread. What such clients may hold is
// bounded: each connection has kMetricsRequestSeconds to deliver a whole
// request (from its connect, or from the end of its previous reply), and
// as long again of silence or of a reply left unread before it is closed;
// a reply must be sent within kMetricsReplySeconds; one client address may
// hold kMetricsConnectionsPerAddress connections, and all of them together
// kMetricsConnections. So a scrape from another address is served while
// one address holds its share of idle or slow connections.
#ifndef FERLUX_METRICS_ENDPOINT_H_
#define FERLUX_METRICS_ENDPOINT_H_

#include <memory>
#include <string>

#include "metrics/metrics.h"
#include "metrics/web_config.h"

namespace ferlux {

inline constexpr int kMetricsRequestSeconds = 5;
inline constexpr int kMetricsReplySeconds = 60;
inline constexpr unsigned kMetricsConnectionsPerAddress = 8;
inline constexpr unsigned kMetricsConnections = 128;

// The running endpoint. Owns the server and its threads.
class MetricsEndpoint {
 public:
  // Listens on address (as ParseMetricsAddress returned it) with the web
  // configuration web and serves scrapes from source, which must outlive
  // the endpoint. An IPv6 address of all zeros ("[::]") takes IPv4 clients
  // too. Null when the address cannot be bound or the server cannot start;
  // error then says why.
  static std::unique_ptr<MetricsEndpoint> Start(const std::string& address, const WebConfig& web,
                                                MetricsSource& source, BuildInfo build,
                                                std::string& error);
  struct State;
  explicit MetricsEndpoint(std::unique_ptr<State> state);  // through Start
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The port listened on (for an address that asked for port 0 in tests).
  int Port() const;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ferlux

#endif  // FERLUX_METRICS_ENDPOINT_H_
