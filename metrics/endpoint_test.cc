// The endpoint on real loopback sockets: what it serves and refuses, both
// families, basic authentication, and the bounds on slow clients.
#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace ferlux {
namespace {

class FixedSource final : public MetricsSource {
 public:
  void Fill(MetricsSnapshot& snapshot) override {
    ++fills;
    snapshot.resets = 2;
  }
  std::atomic<int> fills{0};
};

// A connected socket to host:port (IPv4 or IPv6 text), from source when
// given; -1 when it cannot connect.
int Connect(const std::string& host, int port, const std::string& source = "") {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (host.find(':') != std::string::npos) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr);
    length = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(to);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &in4.sin_addr);
    length = sizeof in4;
  }
  const int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, or until the time is up.
std::string ReadToEnd(int fd, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + within;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

std::string Request(int port, const std::string& request, const std::string& host = "127.0.0.1",
                    const std::string& source = "") {
  const int fd = Connect(host, port, source);
  if (fd < 0) return "";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string reply = ReadToEnd(fd);
  close(fd);
  return reply;
}

std::string Get(int port, const std::string& target, const std::string& extra = "") {
  return Request(port, "GET " + target + " HTTP/1.0\r\n" + extra + "\r\n");
}

// The status of a reply without its version ("200 OK").
std::string Status(const std::string& reply) {
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 9) return "no reply: " + reply;
  return reply.substr(9, reply.find("\r\n") - 9);
}

// Sends one whole request on fd and reads its reply's head, leaving the
// connection open: proof that the server has taken the connection. True
// iff a reply came.
bool AnsweredOnce(int fd) {
  const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char byte;
  while (reply.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    if (recv(fd, &byte, 1, 0) <= 0) return false;
    reply += byte;
  }
  const std::size_t length_at = reply.find("Content-Length: ");
  std::size_t body = length_at == std::string::npos
                         ? 0
                         : std::strtoul(reply.c_str() + length_at + 16, nullptr, 10);
  for (; body != 0 && std::chrono::steady_clock::now() < deadline; --body) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0 || recv(fd, &byte, 1, 0) <= 0) return false;
  }
  return reply.rfind("HTTP/1.1 ", 0) == 0 && body == 0;
}

// True iff the peer closes fd within the time.
bool ClosedByPeer(int fd, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  char byte;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 50) > 0 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

class EndpointTest : public ::testing::Test {
 protected:
  void Start(const std::string& address = "127.0.0.1:0", const WebConfig& web = {}) {
    std::string error;
    endpoint_ = MetricsEndpoint::Start(address, web, source_, {"1.0.0", "x"}, error);
    ASSERT_TRUE(endpoint_) << error;
    port_ = endpoint_->Port();
  }

  FixedSource source_;
  std::unique_ptr<MetricsEndpoint> endpoint_;
  int port_ = 0;
};

TEST_F(EndpointTest, ServesTheMetricsAndALinkToThemAndNothingElse) {
  Start();
  const std::string reply = Get(port_, "/metrics");
  EXPECT_EQ(Status(reply), "200 OK") << reply;
  EXPECT_NE(reply.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("\nferlux_resets_total 2\n"), std::string::npos) << reply;
  EXPECT_EQ(source_.fills, 1);
  const std::string index = Get(port_, "/");
  EXPECT_EQ(Status(index), "200 OK");
  EXPECT_NE(index.find("<a href=\"/metrics\">"), std::string::npos) << index;

  for (const char* target : {"/metricsx", "/metrics/", "/metrics?x=1", "/x", "/metrics/x"}) {
    EXPECT_EQ(Status(Get(port_, target)), "404 Not Found") << target;
  }
  const std::string post = Request(port_, "POST /metrics HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(Status(post), "405 Method Not Allowed") << post;
  EXPECT_NE(post.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << post;
  const std::string head = Request(port_, "HEAD /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Status(head), "200 OK");
  EXPECT_EQ(head.find("ferlux_resets_total"), std::string::npos) << head;
}

TEST_F(EndpointTest, APortInUseIsRefusedWithTheReason) {
  Start();
  std::string error;
  const std::string taken = "127.0.0.1:" + std::to_string(port_);
  EXPECT_FALSE(MetricsEndpoint::Start(taken, {}, source_, {}, error));
  EXPECT_EQ(error, "Address already in use");
}

TEST_F(EndpointTest, BothFamilies) {
  Start("[::1]:0");
  EXPECT_EQ(Status(Request(port_, "GET /metrics HTTP/1.0\r\n\r\n", "::1")), "200 OK");
  EXPECT_EQ(Connect("127.0.0.1", port_), -1);  // ::1 is IPv6 only
  endpoint_.reset();
  Start("[::]:0");  // every address of both families
  EXPECT_EQ(Status(Request(port_, "GET /metrics HTTP/1.0\r\n\r\n", "::1")), "200 OK");
  EXPECT_EQ(Status(Get(port_, "/metrics")), "200 OK");
}

// "prometheus:secret" and "other:dummy", as the header carries them.
constexpr char kPrometheusSecret[] = "Authorization: Basic cHJvbWV0aGV1czpzZWNyZXQ=\r\n";
constexpr char kPrometheusDummy[] = "Authorization: Basic cHJvbWV0aGV1czpkdW1teQ==\r\n";
constexpr char kOtherDummy[] = "Authorization: Basic b3RoZXI6ZHVtbXk=\r\n";
constexpr char kNobodySecret[] = "Authorization: Basic bm9ib2R5OnNlY3JldA==\r\n";

TEST_F(EndpointTest, BasicAuthenticationAgainstBcryptHashes) {
  WebConfig web;
  web.users = {{"prometheus", "$2y$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW"},
               {"other", "$2b$04$abcdefghijklmnopqrstuuPmwPtG4.O38q16.6pKijY2q7.1K/7xu"}};
  Start("127.0.0.1:0", web);
  const std::string refused = Get(port_, "/metrics");
  EXPECT_EQ(Status(refused), "401 Unauthorized") << refused;
  EXPECT_NE(refused.find("\r\nWWW-Authenticate: Basic realm=\"ferlux\""), std::string::npos)
      << refused;
  for (const char* wrong : {kPrometheusDummy, kNobodySecret, "Authorization: Basic !!\r\n"}) {
    EXPECT_EQ(Status(Get(port_, "/metrics", wrong)), "401 Unauthorized") << wrong;
  }
  EXPECT_EQ(source_.fills, 0);
  // Twice: the second time from what the first proved.
  for (int time = 0; time < 2; ++time) {
    EXPECT_EQ(Status(Get(port_, "/metrics", kPrometheusSecret)), "200 OK");
  }
  EXPECT_EQ(Status(Get(port_, "/metrics", kOtherDummy)), "200 OK");
  EXPECT_EQ(Status(Get(port_, "/metrics", kPrometheusDummy)), "401 Unauthorized");
  // Paths are only told apart once the client is known.
  EXPECT_EQ(Status(Get(port_, "/x")), "401 Unauthorized");
  EXPECT_EQ(Status(Get(port_, "/x", kPrometheusSecret)), "404 Not Found");
}

// A client that sends a header line a second is closed when its request
// time is up, although it never stays silent; one address holds only its
// share of connections, and another address is served meanwhile.
TEST_F(EndpointTest, SlowAndSurplusClientsAreBounded) {
  Start();
  // Each connection of the address's share is answered once before the one
  // over it comes: the server's threads take connections in no fixed order,
  // and the one over the share must be the last taken.
  const int slow = Connect("127.0.0.1", port_);
  ASSERT_GE(slow, 0);
  std::vector<int> held;
  for (unsigned i = 1; i < kMetricsConnectionsPerAddress; ++i) {
    held.push_back(Connect("127.0.0.1", port_));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(AnsweredOnce(held.back()));
  }
  // Last, as its next request has the time of a first one from this reply.
  ASSERT_TRUE(AnsweredOnce(slow));
  const auto start = std::chrono::steady_clock::now();
  send(slow, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
  const int surplus = Connect("127.0.0.1", port_);
  ASSERT_GE(surplus, 0);  // taken by the kernel, then closed by the server
  EXPECT_TRUE(ClosedByPeer(surplus, std::chrono::seconds(2)));
  close(surplus);
  EXPECT_EQ(Status(Request(port_, "GET /metrics HTTP/1.0\r\n\r\n", "127.0.0.1", "127.0.0.2")),
            "200 OK");

  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    if (send(slow, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0) break;
    closed = ClosedByPeer(slow, std::chrono::milliseconds(700));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, std::chrono::seconds(kMetricsRequestSeconds) - std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(kMetricsRequestSeconds + 3));
  close(slow);
  // The idle ones are gone by now too.
  for (const int fd : held) {
    EXPECT_TRUE(ClosedByPeer(fd, std::chrono::seconds(3)));
    close(fd);
  }
}

}  // namespace
}  // namespace ferlux
