// One monitoring connection: the greeting, the client limit, the ready mark,
// then command lines answered until QUIT, an error, StopFlag, or CLIENTIDLE
// seconds (670 by default) in which the client sent nothing while a command
// was awaited, or took nothing of a reply: either way the connection ends
// and its place under MAXCLIENTS comes back.
//
// Bytes on the wire when a client connects:
//   "Ferlux\r\n" then, within the limit, one 0 byte (ready);
//   over the limit, "Too many users." and one 0 byte, then the close.
#ifndef FERLUX_SERVER_SESSION_H_
#define FERLUX_SERVER_SESSION_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "ledger/ledger.h"
#include "server/connection.h"
#include "server/socket.h"
#include "support/run_state.h"

namespace ferlux {

// Sessions that have been started and not yet ended, refused ones included;
// the asking one counts too when STATE reports it. Changed by every session
// and read by the listener and STATE, hence atomic.
extern std::atomic<int> UsersConnected;

// The step of every wait of a connection.
inline constexpr int kSessionWaitMs = 100;

// Consecutive waits of kSessionWaitMs that make idle_seconds.
std::int64_t SessionWaitLimit(std::int32_t idle_seconds);

// Replies to the client's socket. Send hands each piece to the socket once
// (MSG_NOSIGNAL: a client that went away must not end the service);
// WaitWritable waits for room in 100-ms steps, for at most wait_limit steps:
// then the connection has given up, sends nothing more and waits no more.
class SocketConnection final : public Connection {
 public:
  SocketConnection(int fd, std::int64_t wait_limit) : fd_(fd), wait_limit_(wait_limit) {}
  void Send(std::string_view data) override;
  void WaitWritable() override;
  // True once a reply went unread for the whole wait limit.
  bool GaveUp() const { return gave_up_; }

 private:
  int fd_;
  std::int64_t wait_limit_;
  bool gave_up_ = false;
};

// Thread procedure of one connection, idle for at most
// TheSettings.ClientIdle seconds; closes the socket and takes its 1 off
// UsersConnected when it ends. The session is refused when `arrival`, the
// value of UsersConnected that its own arrival made, is above max_clients:
// connections that arrive after it do not count against it.
// REQUIRES: the caller has already added this session's 1 to
// UsersConnected, so that a session just being started counts.
void ClientSession(UniqueSocket socket, const Ledger& ledger, const InterfaceTable& interfaces,
                   std::int32_t max_clients, int arrival);

}  // namespace ferlux

#endif  // FERLUX_SERVER_SESSION_H_
