// A real Prometheus (Debian's package) on loopback, for the end-to-end tests
// of the metrics endpoint: it scrapes the service and answers instant
// queries through its HTTP API.
#ifndef FERLUX_TESTS_HARNESS_PROMETHEUS_H_
#define FERLUX_TESTS_HARNESS_PROMETHEUS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tests/harness/harness.h"

namespace ferlux::testing {

inline constexpr char kPrometheus[] = "/usr/bin/prometheus";

// A scrape job of Prometheus's configuration: its name, the target on
// 127.0.0.1, and any further settings of the job (scheme, tls_config,
// basic_auth) indented as one.
std::string ScrapeJob(const std::string& name, std::uint16_t target,
                      const std::string& settings = "");

// A Prometheus on 127.0.0.1 that scrapes its jobs every 200 ms, with its
// data in the test's directory; stopped when the object goes.
class PrometheusServer {
 public:
  PrometheusServer(const TempDir& dir, std::uint16_t target)
      : PrometheusServer(dir, ScrapeJob("ferlux", target)) {}
  PrometheusServer(const TempDir& dir, const std::string& jobs);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  bool WaitReady();
  // The JSON reply to an instant query.
  std::string Reply(const std::string& query);
  // The value of an instant query with one sample in its result.
  std::optional<double> Query(const std::string& query);
  // Waits until the query gives want.
  bool WaitFor(const std::string& query, double want);
  std::string Log() { return process_->Err(); }

 private:
  std::uint16_t port_;
  std::unique_ptr<FerluxProcess> process_;
};

}  // namespace ferlux::testing

#endif  // FERLUX_TESTS_HARNESS_PROMETHEUS_H_
