/*
 * Gives a descriptor one owner at a time: moves go through Release, which leaves -1 behind, so it
 * is closed once.
 */
#include "server/socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/system_call.h"

namespace ferlux {

UniqueSocket::~UniqueSocket() {
  if (fd_ >= 0) close(fd_);
}

UniqueSocket& UniqueSocket::operator=(UniqueSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int UniqueSocket::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int PollOne(int fd, short events, int timeout_ms) {
  pollfd entry{};
  entry.fd = fd;
  entry.events = events;
  const int result = RetryOnInterrupt([&] { return poll(&entry, 1, timeout_ms); });
  return result < 0 ? -1 : result;
}

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // A failed read gives -1, whose bits are all set, so 0 is used instead.
  fcntl(fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
}

}  // namespace ferlux
