#include "server/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "server/line_assembler.h"
#include "server/protocol.h"

namespace ferlux {

std::atomic<int> UsersConnected{0};

namespace {

constexpr std::string_view kGreeting = "Ferlux\r\n";
constexpr std::string_view kRefusal{"Too many users.\0", 16};
constexpr std::string_view kReadyMark{"\0", 1};

// Takes this session's 1 off UsersConnected when the session ends, after
// its socket has been closed.
class UserCount {
 public:
  UserCount() = default;
  ~UserCount() { UsersConnected.fetch_sub(1); }
  UserCount(const UserCount&) = delete;
  UserCount& operator=(const UserCount&) = delete;
};

// Waits for input in 100-ms steps; false when the session must end instead
// (an error, StopFlag, or wait_limit steps without input).
bool WaitReadable(int fd, std::int64_t wait_limit) {
  for (std::int64_t waits = 1;; ++waits) {
    const int result = PollOne(fd, POLLIN, kSessionWaitMs);
    if (result < 0 || StopFlag || waits >= wait_limit) return false;
    if (result > 0) return true;
  }
}

// A reply leaves in many small pieces; with Nagle's algorithm every piece
// after the first would wait for the client's delayed acknowledgement
// (about 40 ms on Linux), once per reply.
void SendPiecesAtOnce(int fd) {
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void ReadCommands(int fd, SocketConnection& connection, std::int64_t wait_limit,
                  const Ledger& ledger, const InterfaceTable& interfaces) {
  LineAssembler lines;
  // A client that leaves a reply unread holds its place no longer than one
  // that sends nothing.
  const LineAssembler::LineHandler answer = [&](std::string& line) {
    return HandleCommand(connection, line, ledger, interfaces) && !connection.GaveUp();
  };
  while (!StopFlag) {
    if (!WaitReadable(fd, wait_limit)) return;
    const std::span<char> space = lines.ReceiveSpace();
    const ssize_t received = recv(fd, space.data(), space.size(), 0);
    if (received <= 0) return;
    if (!lines.Take(static_cast<std::size_t>(received), answer)) return;
  }
}

}  // namespace

std::int64_t SessionWaitLimit(std::int32_t idle_seconds) {
  return std::int64_t{idle_seconds} * 1000 / kSessionWaitMs;
}

void SocketConnection::Send(std::string_view data) {
  if (gave_up_) return;
  (void)send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
}

void SocketConnection::WaitWritable() {
  if (gave_up_) return;
  for (std::int64_t waits = 1;; ++waits) {
    const int result = PollOne(fd_, POLLOUT, kSessionWaitMs);
    if (result < 0 || StopFlag || result > 0) return;
    if (waits >= wait_limit_) {
      gave_up_ = true;
      return;
    }
  }
}

void ClientSession(UniqueSocket socket, const Ledger& ledger, const InterfaceTable& interfaces,
                   std::int32_t max_clients, int arrival) {
  const UserCount user_count;  // declared first: lowered after the close
  const UniqueSocket owned = std::move(socket);
  SetNonBlocking(owned.Get());
  SendPiecesAtOnce(owned.Get());
  const std::int64_t wait_limit = SessionWaitLimit(TheSettings.ClientIdle);
  SocketConnection connection(owned.Get(), wait_limit);
  connection.Send(kGreeting);
  if (arrival > max_clients) {
    connection.Send(kRefusal);
    connection.WaitWritable();
    return;
  }
  connection.Send(kReadyMark);
  ReadCommands(owned.Get(), connection, wait_limit, ledger, interfaces);
}

}  // namespace ferlux
