#include "support/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "support/owned_file.h"
#include "support/system_call.h"

namespace ferlux {
namespace {

// A start that meets a held lock tries again this often before it gives up.
constexpr int kTriesWhileLooked = 5;
constexpr auto kTryPause = std::chrono::milliseconds(10);

int OpenLockFile(const std::string& path, int flags) {
  return RetryOnInterrupt(
      [&] { return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600); });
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

// Opens the lock file at path when it is a regular file of our own user that
// no other user may write; -1 otherwise (ENOENT when the name is gone).
int OpenOwnLockFile(const std::string& path) {
  const int fd = OpenLockFile(path, O_RDWR);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !OwnedRegularFile(status)) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when process pid has the file described by file open.
bool HasOpen(pid_t pid, const struct stat& file) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat open_file {};
    if (entry->d_name[0] != '.' &&
        ::stat((fd_dir + "/" + entry->d_name).c_str(), &open_file) == 0 &&
        SameFile(open_file, file)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The pid of a service that holds the lock at path as another user: a live
// process of the file's owner, running this very executable, with the file
// open and locked, whose pid the file holds. 0 for anything else, such as a
// file that another user planted and holds a flock on. Only root can see
// all of it.
pid_t InstanceOfAnotherUser(const std::string& path) {
  const int fd = OpenLockFile(path, O_RDONLY);
  if (fd < 0) return 0;
  struct stat file {};
  pid_t pid = 0;
  if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) &&
      FlockRetryingInterrupts(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    pid = ReadPid(fd);
  }
  ::close(fd);
  if (pid <= 0) return 0;
  const std::string process = "/proc/" + std::to_string(pid);
  struct stat process_dir {};
  struct stat their_exe {};
  struct stat our_exe {};
  const bool genuine =
      ::stat(process.c_str(), &process_dir) == 0 && process_dir.st_uid == file.st_uid &&
      ::stat((process + "/exe").c_str(), &their_exe) == 0 &&
      ::stat("/proc/self/exe", &our_exe) == 0 && SameFile(their_exe, our_exe) && HasOpen(pid, file);
  return genuine ? pid : 0;
}

bool WritePid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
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

InstanceLock InstanceLock::Failure(const std::string& path, std::string error) {
  InstanceLock failed(Outcome::kFailed, path, -1);
  failed.error_ = std::move(error);
  return failed;
}

// Locks the file open as fd (and closes fd unless taken) and writes our pid
// into it. Returns the taken lock, a failure, or nullopt when the name moved
// on or a holder has the lock (then *held is set and *holder is its pid, 0
// when unreadable).
std::optional<InstanceLock> InstanceLock::LockOpened(const std::string& path, int fd, bool* held,
                                                     pid_t* holder) {
  if (FlockRetryingInterrupts(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      ::close(fd);
      return Failure(path, std::strerror(error));
    }
    *held = true;
    *holder = ReadPid(fd);
    ::close(fd);
    return std::nullopt;
  }
  if (!StillNamed(fd, path)) {
    ::close(fd);
    return std::nullopt;
  }
  // A file of an older run may have been made with a wider mode.
  if (::fchmod(fd, 0600) != 0 || !WritePid(fd)) {
    const int error = errno;
    ::unlink(path.c_str());
    ::close(fd);
    return Failure(path, std::strerror(error));
  }
  return InstanceLock(Outcome::kTaken, path, fd);
}

InstanceLock InstanceLock::Take(const std::string& path) {
  int tries_while_held = 0;
  for (int attempt = 0; attempt < kExclusiveCreateTries; ++attempt) {
    int fd = OpenLockFile(path, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0) {
      if (errno != EEXIST) return Failure(path, std::strerror(errno));
      // A regular file of our own user, 0600: a running instance's lock, or
      // one a killed instance left behind. Anything else is made again.
      fd = OpenOwnLockFile(path);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        // A service of another user (the unit's, say) is no plant: root
        // leaves it alone.
        if (MayReplaceOthersFiles()) {
          if (const pid_t pid = InstanceOfAnotherUser(path)) {
            InstanceLock refused(Outcome::kHeld, path, -1);
            refused.holder_ = pid;
            return refused;
          }
        }
        if (std::optional<std::string> refusal = MakeWayForExclusiveCreate(path)) {
          return Failure(path, *refusal);
        }
        continue;
      }
    }
    bool held = false;
    pid_t holder = 0;
    if (std::optional<InstanceLock> lock = LockOpened(path, fd, &held, &holder)) {
      return std::move(*lock);
    }
    if (held) {
      // A -S command looks at the lock with a shared lock of its own for a
      // moment: a start that meets it tries again before it gives up.
      if (++tries_while_held >= kTriesWhileLooked) {
        InstanceLock refused(Outcome::kHeld, path, -1);
        refused.holder_ = holder;
        return refused;
      }
      std::this_thread::sleep_for(kTryPause);
    }
  }
  return Failure(path, "the file is replaced by someone else each time it is made");
}

InstanceLookup LookUpInstance(const std::string& path) {
  InstanceLookup lookup;
  const int fd = OpenLockFile(path, O_RDONLY);
  if (fd < 0) {
    if (errno == EACCES) lookup.state = InstanceLookup::State::kDenied;
    return lookup;
  }
  struct stat status {};
  const bool lock_file = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  // A shared lock conflicts only with the holder's exclusive one.
  if (lock_file && FlockRetryingInterrupts(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    lookup.state = InstanceLookup::State::kRunning;
    lookup.owner = status.st_uid;
  }
  ::close(fd);
  return lookup;
}

bool InstanceRunning(const std::string& path) {
  return LookUpInstance(path).state == InstanceLookup::State::kRunning;
}

std::string InstanceLockPath(const std::string& instance) {
  if (instance.empty()) return kInstanceLockFile;
  return "/dev/shm/ferlux-" + instance + ".lock";
}

}  // namespace ferlux
