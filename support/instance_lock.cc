#include "support/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "support/system_call.h"

namespace ferlux {
namespace {

// A -S command looks at the lock with a shared lock of its own for a moment;
// a start that meets it tries again this often before it gives up.
constexpr int kTriesWhileLooked = 5;
constexpr auto kTryPause = std::chrono::milliseconds(10);

int OpenLockFile(const std::string& path, int flags) {
  return RetryOnInterrupt(
      [&] { return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600); });
}

int FlockRetryingInterrupts(int fd, int operation) {
  return RetryOnInterrupt([&] { return ::flock(fd, operation); });
}

// True when path still names the file open as fd. A holder that was ending
// may have removed the file between our open and our lock: the lock on the
// removed file would then guard nothing.
bool StillNamed(int fd, const std::string& path) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

bool WritePid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

pid_t ReadPid(int fd) {
  std::array<char, 32> text{};  // a pid and a newline
  const ssize_t length = ::pread(fd, text.data(), text.size(), 0);
  if (length <= 0) return 0;
  pid_t pid = 0;
  const char* begin = text.data();
  const auto [end, error] = std::from_chars(begin, begin + length, pid);
  if (error != std::errc() || end == begin || pid <= 0) return 0;
  return pid;
}

}  // namespace

InstanceLock::InstanceLock(Outcome outcome, std::string path, int fd)
    : outcome_(outcome), path_(std::move(path)), fd_(fd) {}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : outcome_(other.outcome_),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      holder_(other.holder_),
      error_(std::move(other.error_)) {
  other.outcome_ = Outcome::kFailed;
}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  // Removed while still locked, so no successor can have made a new one.
  if (StillNamed(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
}

InstanceLock InstanceLock::Take(const std::string& path) {
  for (int tries_while_looked = 0;;) {
    const int fd = OpenLockFile(path, O_RDWR | O_CREAT);
    if (fd < 0) {
      InstanceLock failed(Outcome::kFailed, path, -1);
      failed.error_ = std::strerror(errno);
      return failed;
    }
    if (FlockRetryingInterrupts(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK && ++tries_while_looked < kTriesWhileLooked) {
        ::close(fd);
        std::this_thread::sleep_for(kTryPause);
        continue;
      }
      InstanceLock refused(error == EWOULDBLOCK ? Outcome::kHeld : Outcome::kFailed, path, -1);
      if (error == EWOULDBLOCK) {
        refused.holder_ = ReadPid(fd);
      } else {
        refused.error_ = std::strerror(error);
      }
      ::close(fd);
      return refused;
    }
    if (!StillNamed(fd, path)) {
      ::close(fd);
      continue;
    }
    if (!WritePid(fd)) {
      InstanceLock failed(Outcome::kFailed, path, -1);
      failed.error_ = std::strerror(errno);
      ::unlink(path.c_str());
      ::close(fd);
      return failed;
    }
    return InstanceLock(Outcome::kTaken, path, fd);
  }
}

bool InstanceRunning(const std::string& path) {
  const int fd = OpenLockFile(path, O_RDONLY);
  if (fd < 0) return false;
  // A shared lock conflicts only with the holder's exclusive one.
  const bool held = FlockRetryingInterrupts(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace ferlux
