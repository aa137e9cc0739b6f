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
// (an error, StopFlag, or 670 s without input).
bool WaitReadable(int fd) {
  for (int waits = 1;; ++waits) {
    const int result = PollOne(fd, POLLIN, kSessionWaitMs);
    if (result < 0 || StopFlag || waits >= kSessionWaitLimit) return false;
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

void ReadCommands(int fd, Connection& connection, const Ledger& ledger,
                  const InterfaceTable& interfaces) {
  LineAssembler lines;
  const LineAssembler::LineHandler answer = [&](std::string& line) {
    return HandleCommand(connection, line, ledger, interfaces);
  };
  while (!StopFlag) {
    if (!WaitReadable(fd)) return;
    const std::span<char> space = lines.ReceiveSpace();
    const ssize_t received = recv(fd, space.data(), space.size(), 0);
    if (received <= 0) return;
    if (!lines.Take(static_cast<std::size_t>(received), answer)) return;
  }
}

}  // namespace

void SocketConnection::Send(std::string_view data) {
  (void)send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
}

void SocketConnection::WaitWritable() {
  for (int waits = 1;; ++waits) {
    const int result = PollOne(fd_, POLLOUT, kSessionWaitMs);
    if (result < 0 || waits >= kSessionWaitLimit || StopFlag || result > 0) return;
  }
}

void ClientSession(UniqueSocket socket, const Ledger& ledger, const InterfaceTable& interfaces,
                   std::int32_t max_clients, int arrival) {
  const UserCount user_count;  // declared first: lowered after the close
  const UniqueSocket owned = std::move(socket);
  SetNonBlocking(owned.Get());
  SendPiecesAtOnce(owned.Get());
  SocketConnection connection(owned.Get());
  connection.Send(kGreeting);
  if (arrival > max_clients) {
    connection.Send(kRefusal);
    connection.WaitWritable();
    return;
  }
  connection.Send(kReadyMark);
  ReadCommands(owned.Get(), connection, ledger, interfaces);
}

}  // namespace ferlux
