// The four control signals between a running instance and the copies of the
// executable that control it: system-wide named semaphores whose post counts
// survive until the running instance reads them.
//
// They are the service user's alone. The service makes each one exclusively
// (mode 0600) and clears a name that already exists first: one of its own
// user (left by a crash) is removed, one of another user only when the
// service is root, otherwise the start fails naming the file and its owner.
// So no other user can post into them, hold them open or truncate them
// under the service. A controlling copy posts only into a name owned by the
// user that holds the instance's lock.
//
// Each instance has its own four: the unnamed instance the names
// "/FERLUXSTOPSEM", "/FERLUXGETSTAT", "/FERLUXRESET" and "/FERLUXRELOAD",
// an instance named
// in the configuration those names with "-<instance>" appended.
#ifndef FERLUX_SUPPORT_CONTROL_SIGNAL_H_
#define FERLUX_SUPPORT_CONTROL_SIGNAL_H_

#include <semaphore.h>
#include <sys/types.h>

#include <array>
#include <string>

namespace ferlux {

enum class ControlSignal { kStop = 0, kGetStat = 1, kReset = 2, kReload = 3 };
inline constexpr int kControlSignalCount = 4;

// The system-wide name of a signal, such as "/FERLUXSTOPSEM" or, for the
// instance "replay", "/FERLUXSTOPSEM-replay".
std::string ControlSignalName(ControlSignal signal, const std::string& instance = "");

// The file that holds the named semaphore: "/dev/shm/sem." and the name
// without its slash.
std::string ControlSignalFile(ControlSignal signal, const std::string& instance = "");

// How a post went.
enum class PostResult {
  kPosted,
  kAbsent,   // no such signal: no instance has made it
  kForeign,  // the name is not owner's regular file: nothing is posted
  kDenied,   // this user may not open it
};

// Opens the signal by name and posts it once, when it is a regular file of
// owner that no other user may write.
PostResult PostControlSignal(ControlSignal signal, const std::string& instance, uid_t owner);

// Posts into this process's own instance: the signal must belong to this
// process's effective user.
PostResult PostOwnControlSignal(ControlSignal signal, const std::string& instance = "");

// Removes the four names of instance, so that a later -S finds nothing to
// post; handles already open stay usable. Names that do not exist are no
// failure.
void RemoveControlSignals(const std::string& instance = "");

// The running instance's side: creates the four signals (STOP, GETSTAT,
// RESET, RELOAD, in that order, each with a count of 0) and, when closed or
// destroyed, closes and removes them so that a later -S finds nothing to
// post. Made on one thread, then used by one thread at a time.
class ControlSignals {
 public:
  explicit ControlSignals(std::string instance = "");
  ~ControlSignals();
  ControlSignals(const ControlSignals&) = delete;
  ControlSignals& operator=(const ControlSignals&) = delete;

  // True when all four were created.
  bool Made() const;
  // The first signal that could not be created and why.
  // REQUIRES: !Made().
  const std::string& Failure() const { return failure_; }

  // The post count; 0 for a signal that could not be created or read.
  int PostCount(ControlSignal signal);
  // Takes the count down to 0.
  void Reset(ControlSignal signal);
  // Takes count posts away (fewer when fewer are left), so that posts made
  // after the count was read stay for the next look.
  void Consume(ControlSignal signal, int count);
  void Post(ControlSignal signal);
  // Closes and unlinks STOP, GETSTAT, RESET and RELOAD, in that order.
  // Idempotent.
  void Close();

 private:
  sem_t* Create(ControlSignal signal);

  const std::string instance_;
  std::array<sem_t*, kControlSignalCount> handles_{};
  std::string failure_;  // empty while every signal was made
};

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_CONTROL_SIGNAL_H_
