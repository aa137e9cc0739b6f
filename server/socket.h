// The few socket helpers the server needs: an owned descriptor, the wait on
// one descriptor with a time-out in milliseconds, and non-blocking mode.
#ifndef FERLUX_SERVER_SOCKET_H_
#define FERLUX_SERVER_SOCKET_H_

#include <poll.h>

namespace ferlux {

// A socket descriptor closed when its owner goes; -1 owns nothing.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(int fd) : fd_(fd) {}
  ~UniqueSocket();
  UniqueSocket(UniqueSocket&& other) noexcept : fd_(other.Release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept;
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

// Waits up to timeout_ms for events (POLLIN, POLLOUT) on fd. Returns above 0
// when ready (an error or hang-up on fd counts as ready: the next call on it
// reports it), 0 when the time passed, -1 on error. A signal delivered to
// this thread restarts the wait rather than failing it.
int PollOne(int fd, short events, int timeout_ms);

// Puts fd into non-blocking mode; like the stack it replaces, the result is
// not examined.
void SetNonBlocking(int fd);

}  // namespace ferlux

#endif  // FERLUX_SERVER_SOCKET_H_
