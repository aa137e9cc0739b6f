// The three control signals between a running instance and the copies of the
// executable that control it: system-wide named semaphores whose post counts
// survive until the running instance reads them. Only the user that runs the
// service (and root) can open them.
#ifndef FERLUX_SUPPORT_CONTROL_SIGNAL_H_
#define FERLUX_SUPPORT_CONTROL_SIGNAL_H_

#include <semaphore.h>

#include <array>

namespace ferlux {

enum class ControlSignal { kStop = 0, kGetStat = 1, kReset = 2, kReload = 3 };
inline constexpr int kControlSignalCount = 4;

// The system-wide name of a signal, such as "/FERLUXSTOPSEM".
const char* ControlSignalName(ControlSignal signal);

// Opens the signal by name and posts it once. Returns false, having done
// nothing, when no instance has created it.
bool PostControlSignal(ControlSignal signal);

// Removes the four names, so that a later -S finds nothing to post; handles
// already open stay usable. Names that do not exist are no failure.
void RemoveControlSignals();

// The running instance's side: creates the four signals (STOP, GETSTAT,
// RESET, RELOAD, in that order, each with its count taken down to 0) and, when
// closed or destroyed, closes and removes them so that a later -S finds
// nothing to post. Made on one thread, then used by one thread at a time.
class ControlSignals {
 public:
  ControlSignals();
  ~ControlSignals();
  ControlSignals(const ControlSignals&) = delete;
  ControlSignals& operator=(const ControlSignals&) = delete;

  // True when all four were created.
  bool Made() const;
  // The first signal that could not be created, and the system's reason.
  // REQUIRES: !Made().
  const char* FailedName() const;
  int FailedError() const { return failed_error_; }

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
  std::array<sem_t*, kControlSignalCount> handles_{};
  int failed_index_ = -1;  // the first signal that could not be created
  int failed_error_ = 0;
};

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_CONTROL_SIGNAL_H_
