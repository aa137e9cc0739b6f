// One running service per instance name and system: the service holds an
// exclusive flock on a lock file that lives where the control signals live,
// so that the signals and the lock are shared, or private, together (a
// private /dev/shm gives a private lock). The file holds the holder's pid in
// decimal and a newline. The kernel drops the lock with the process, so a
// killed service never blocks the next start; the file itself is removed when
// the holder ends normally.
//
// The file is the service user's alone: made with O_EXCL and mode 0600, never
// through a link. A name that another user made (a plant in /dev/shm, which
// everyone may write) is removed when this process is root, and otherwise
// refuses the start naming its owner; a planter's flock or pid never counts.
// Only a live instance of this executable that another user runs and that
// holds the file (the unit's service, met by a root start) is left alone
// by root, as a running instance.
#ifndef FERLUX_SUPPORT_INSTANCE_LOCK_H_
#define FERLUX_SUPPORT_INSTANCE_LOCK_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace ferlux {

inline constexpr const char* kInstanceLockFile = "/dev/shm/ferlux.lock";

// The lock file of an instance: kInstanceLockFile for the unnamed one (""),
// "/dev/shm/ferlux-<instance>.lock" for a named one.
std::string InstanceLockPath(const std::string& instance);

class InstanceLock {
 public:
  enum class Outcome {
    kTaken,   // this process holds the lock and its pid is in the file
    kHeld,    // another process holds it: holder() tells which
    kFailed,  // the file cannot be made or locked, or belongs to another
              // user: error() tells why
  };

  // Tries to take the lock at path, without waiting for a holder.
  static InstanceLock Take(const std::string& path = kInstanceLockFile);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // When taken: removes the file and drops the lock.
  ~InstanceLock();

  Outcome outcome() const { return outcome_; }
  // The pid the holder wrote; 0 when it could not be read (kHeld only).
  pid_t holder() const { return holder_; }
  // The system's description of the failure (kFailed only).
  const std::string& error() const { return error_; }

 private:
  InstanceLock(Outcome outcome, std::string path, int fd);
  static InstanceLock Failure(const std::string& path, std::string error);
  static std::optional<InstanceLock> LockOpened(const std::string& path, int fd, bool* held,
                                                pid_t* holder);

  Outcome outcome_;
  std::string path_;
  int fd_ = -1;  // open and locked iff outcome_ is kTaken
  pid_t holder_ = 0;
  std::string error_;
};

// What a controlling copy (-S) finds at a lock file.
struct InstanceLookup {
  enum class State {
    kRunning,     // a process holds the lock: owner is the service's user
    kNotRunning,  // no file, no holder, or a file that is no service's lock
    kDenied,      // this user may not open the file: the service is another's
  } state = State::kNotRunning;
  uid_t owner = 0;  // kRunning only
};

// Looks at the lock at path without taking it for longer than the look
// itself. A link, a file others may write, or anything but a regular file is
// no service's lock.
InstanceLookup LookUpInstance(const std::string& path = kInstanceLockFile);

// True iff LookUpInstance(path) finds a running service.
bool InstanceRunning(const std::string& path = kInstanceLockFile);

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_INSTANCE_LOCK_H_
