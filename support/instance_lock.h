// One running service per system: the service holds an exclusive flock on a
// lock file that lives where the control signals live, so that the signals
// and the lock are shared, or private, together (a private /dev/shm gives a
// private lock). The file holds the holder's pid in decimal and a newline.
// The kernel drops the lock with the process, so a killed service never
// blocks the next start; the file itself is removed when the holder ends
// normally.
#ifndef FERLUX_SUPPORT_INSTANCE_LOCK_H_
#define FERLUX_SUPPORT_INSTANCE_LOCK_H_

#include <sys/types.h>

#include <string>

namespace ferlux {

inline constexpr const char* kInstanceLockFile = "/dev/shm/ferlux.lock";

class InstanceLock {
 public:
  enum class Outcome {
    kTaken,   // this process holds the lock and its pid is in the file
    kHeld,    // another process holds it: holder() tells which
    kFailed,  // the file cannot be made or locked: error() tells why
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

  Outcome outcome_;
  std::string path_;
  int fd_ = -1;  // open and locked iff outcome_ is kTaken
  pid_t holder_ = 0;
  std::string error_;
};

// True iff a process holds the lock at path, that is, a service runs. Looks
// without taking the lock for longer than the look itself.
bool InstanceRunning(const std::string& path = kInstanceLockFile);

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_INSTANCE_LOCK_H_
