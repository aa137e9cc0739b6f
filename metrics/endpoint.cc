#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/mutex.h"

namespace ferlux {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kIndexPage[] =
    "<html><head><title>Ferlux</title></head><body><h1>Ferlux</h1>"
    "<p><a href=\"/metrics\">Metrics</a></p></body></html>\n";
constexpr char kRealm[] = "ferlux";

// The time left to each connection, and the closing of those past it. The
// HTTP library's own time-out counts only silence, which a client sending a
// byte a second never leaves; this one counts from the start of a request.
// A connection past its time is shut down (not closed): the library sees
// the end of the stream and closes it in its own time. The shutdown goes
// through a duplicate of the socket that this table owns, so the number
// cannot have been given to another connection in between.
class ConnectionDeadlines {
 public:
  ConnectionDeadlines() : watcher_([this] { Watch(); }) {}
  ~ConnectionDeadlines() {
    stop_ = true;
    watcher_.join();
    MutexLock lock(mutex_);
    for (const auto& [connection, entry] : entries_) close(entry.socket);
  }
  ConnectionDeadlines(const ConnectionDeadlines&) = delete;
  ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

  void Started(MHD_Connection* connection, Clock::duration allowed) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    const int socket = fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
    if (socket < 0) return;  // only the library's time-out of silence then
    MutexLock lock(mutex_);
    entries_[connection] = {socket, Clock::now() + allowed};
  }

  void Allow(MHD_Connection* connection, Clock::duration allowed) {
    MutexLock lock(mutex_);
    const auto entry = entries_.find(connection);
    if (entry != entries_.end()) entry->second.deadline = Clock::now() + allowed;
  }

  void Closed(MHD_Connection* connection) {
    MutexLock lock(mutex_);
    const auto entry = entries_.find(connection);
    if (entry == entries_.end()) return;
    close(entry->second.socket);
    entries_.erase(entry);
  }

 private:
  struct Entry {
    int socket = -1;  // a duplicate of the connection's socket
    Clock::time_point deadline;
  };

  void Watch() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const Clock::time_point now = Clock::now();
      MutexLock lock(mutex_);
      for (auto& [connection, entry] : entries_) {
        if (entry.deadline > now) continue;
        shutdown(entry.socket, SHUT_RDWR);
        entry.deadline = Clock::time_point::max();  // once is enough
      }
    }
  }

  Mutex mutex_;
  std::unordered_map<MHD_Connection*, Entry> entries_ GUARDED_BY(mutex_);
  std::atomic<bool> stop_{false};  // set by the destructor, read by the watcher
  std::thread watcher_;            // last: it uses the members above
};

bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

// Basic authentication against bcrypt hashes. A bcrypt check takes tens of
// milliseconds by design; a user's last proven password is remembered as
// its SHA-256, so that a scraper's every request does not pay it again.
class Authenticator {
 public:
  explicit Authenticator(std::map<std::string, std::string> users) : users_(std::move(users)) {}

  bool Needed() const { return !users_.empty(); }

  // REQUIRES: Needed().
  bool Allows(const std::string& user, const std::string& password) {
    const auto known = users_.find(user);
    if (known == users_.end()) {
      // As long as for a known user, so the time does not tell names apart.
      BcryptMatches(users_.begin()->second, password);
      return false;
    }
    const std::string digest = Sha256(password);
    {
      MutexLock lock(mutex_);
      const auto proven = proven_.find(user);
      if (proven != proven_.end() && !digest.empty() && SameBytes(proven->second, digest)) {
        return true;
      }
    }
    if (!BcryptMatches(known->second, password)) return false;
    MutexLock lock(mutex_);
    proven_[user] = digest;
    return true;
  }

 private:
  static std::string Sha256(const std::string& text) {
    std::string digest(32, '\0');
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest.data()) < 0) return "";
    return digest;
  }

  const std::map<std::string, std::string> users_;  // constant after start
  Mutex mutex_;
  std::map<std::string, std::string> proven_ GUARDED_BY(mutex_);
};

// The library reports why it could not start through its log callback, on
// the thread that starts it; the text is kept for the caller there. Its
// messages on its own threads later on (a client that went away, a failed
// handshake) are dropped: the service writes nothing of its own to
// standard error.
thread_local bool keep_log = false;
thread_local std::string kept_log;

void KeepLogMessage(void*, const char* format, va_list arguments) {
  if (!keep_log) return;
  std::vector<char> text(512);
  std::vsnprintf(text.data(), text.size(), format, arguments);
  std::string message(text.data());
  while (!message.empty() && message.back() == '\n') message.pop_back();
  if (!kept_log.empty()) kept_log += "; ";
  kept_log += message;
}

// A socket listening on address ("a.b.c.d:port" or "[v6]:port", port 0
// allowed); -1 with error set when it cannot be made.
int ListenSocket(const std::string& address, std::string& error) {
  const std::size_t colon = address.rfind(':');
  const int port = std::atoi(address.c_str() + colon + 1);
  sockaddr_storage storage{};
  socklen_t length = 0;
  const bool ipv6 = address.front() == '[';
  bool any = false;
  if (ipv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    const std::string host = address.substr(1, colon - 2);
    if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) {
      error = "not an IPv6 address";
      return -1;
    }
    any = IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr);
    length = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &in4.sin_addr) != 1) {
      error = "not an IPv4 address";
      return -1;
    }
    length = sizeof in4;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ipv6) {
    // "[::]" is every address of both families, as listeners usually take it.
    const int only = any ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    error = std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

void FreeBody(void* body) { std::unique_ptr<std::string>(static_cast<std::string*>(body)); }

MHD_Response* Response(std::string body, const char* type) {
  auto owned = std::make_unique<std::string>(std::move(body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      owned->size(), owned->data(), FreeBody, owned.get());
  if (response == nullptr) return nullptr;
  owned.release();  // the response's now: FreeBody deletes it
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  return response;
}

MHD_Result Queue(MHD_Connection* connection, unsigned status, std::string body,
                 const char* type = kTextType) {
  MHD_Response* response = Response(std::move(body), type);
  if (response == nullptr) return MHD_NO;
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

// The user and password of the request's basic authentication, empty
// when it has none.
std::pair<std::string, std::string> Credentials(MHD_Connection* connection) {
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  std::pair<std::string, std::string> credentials;
  if (user != nullptr) credentials.first = user;
  if (password != nullptr) credentials.second = password;
  MHD_free(user);
  MHD_free(password);
  return credentials;
}

}  // namespace

struct MetricsEndpoint::State {
  State(const WebConfig& web_config, MetricsSource& metrics_source, BuildInfo build_info)
      : web(web_config),
        source(metrics_source),
        build(std::move(build_info)),
        authenticator(web_config.users) {}

  MHD_Result Reply(MHD_Connection* connection, std::string_view url, std::string_view method) {
    deadlines.Allow(connection, std::chrono::seconds(kMetricsReplySeconds));
    if (authenticator.Needed()) {
      const auto [user, password] = Credentials(connection);
      if (user.empty() || !authenticator.Allows(user, password)) {
        MHD_Response* response = Response("Unauthorized\n", kTextType);
        if (response == nullptr) return MHD_NO;
        const MHD_Result result = MHD_queue_basic_auth_fail_response(connection, kRealm, response);
        MHD_destroy_response(response);
        return result;
      }
    }
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
      return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n");
    }
    // The path alone decides, and only exactly: no prefix, no query.
    const bool query =
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, nullptr, nullptr) > 0;
    if (url == "/metrics" && !query) {
      MetricsSnapshot snapshot;
      source.Fill(snapshot);
      return Queue(connection, MHD_HTTP_OK,
                   MetricsText(MetricFamilies(snapshot, build, ReadProcessFigures())),
                   kMetricsType);
    }
    if (url == "/" && !query) return Queue(connection, MHD_HTTP_OK, kIndexPage, "text/html");
    return Queue(connection, MHD_HTTP_NOT_FOUND, "Not Found\n");
  }

  const WebConfig web;  // kept: the server reads the PEM texts
  MetricsSource& source;
  const BuildInfo build;
  Authenticator authenticator;
  int port = 0;
  // Declared before the server, so that it goes after it: stopping the
  // server reports every connection closed.
  ConnectionDeadlines deadlines;
  std::unique_ptr<MHD_Daemon, void (*)(MHD_Daemon*)> daemon{nullptr, MHD_stop_daemon};
};

namespace {

// Marks a request whose headers have been seen.
char headers_seen;

MHD_Result Answer(void* state, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, std::size_t* upload_size, void** request) {
  if (*request == nullptr) {
    *request = &headers_seen;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;  // a body means nothing here: dropped
    return MHD_YES;
  }
  return static_cast<MetricsEndpoint::State*>(state)->Reply(connection, url, method);
}

void OnConnection(void* state, MHD_Connection* connection, void**,
                  MHD_ConnectionNotificationCode code) {
  ConnectionDeadlines& deadlines = static_cast<MetricsEndpoint::State*>(state)->deadlines;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    deadlines.Started(connection, std::chrono::seconds(kMetricsRequestSeconds));
  } else {
    deadlines.Closed(connection);
  }
}

// The next request on a kept connection has the same time as the first.
void OnRequestDone(void* state, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  static_cast<MetricsEndpoint::State*>(state)->deadlines.Allow(
      connection, std::chrono::seconds(kMetricsRequestSeconds));
}

// Two threads: one scrape being rendered does not hold up another.
constexpr unsigned kServerThreads = 2;

std::vector<MHD_OptionItem> ServerOptions(MetricsEndpoint::State& state, int listen_fd) {
  void* const cls = &state;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&KeepLogMessage), nullptr},
      {MHD_OPTION_LISTEN_SOCKET, listen_fd, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, kServerThreads, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, kMetricsRequestSeconds, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, kMetricsConnections, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMetricsConnectionsPerAddress, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), cls},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnRequestDone), cls},
  };
  if (state.web.Tls()) {
    options.push_back(
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(state.web.cert_pem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(state.web.key_pem.c_str())});
    options.push_back(
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(state.web.tls_priorities.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  return options;
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}

MetricsEndpoint::~MetricsEndpoint() = default;

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(const std::string& address,
                                                        const WebConfig& web, MetricsSource& source,
                                                        BuildInfo build, std::string& error) {
  if (web.Tls() && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    error = "TLS is not available in this build of libmicrohttpd";
    return nullptr;
  }
  const int listen_fd = ListenSocket(address, error);
  if (listen_fd < 0) return nullptr;
  auto state = std::make_unique<State>(web, source, std::move(build));
  state->port = LocalPort(listen_fd);
  const std::vector<MHD_OptionItem> options = ServerOptions(*state, listen_fd);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (web.Tls()) flags |= MHD_USE_TLS;
  if (address.front() == '[') flags |= MHD_USE_IPv6;
  keep_log = true;
  kept_log.clear();
  state->daemon.reset(MHD_start_daemon(flags, 0, nullptr, nullptr, &Answer, state.get(),
                                       MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END));
  keep_log = false;
  if (!state->daemon) {
    // The library may have closed the socket already; a second close could
    // hit a descriptor opened since, so it is left (the start fails).
    error = kept_log.empty() ? "the HTTP server did not start" : kept_log;
    return nullptr;
  }
  return std::make_unique<MetricsEndpoint>(std::move(state));
}

int MetricsEndpoint::Port() const { return state_->port; }

}  // namespace ferlux
