// The control thread: owns the control signals, saves the statistics file
// periodically and on GETSTAT or RESET, keeps numbered history copies,
// zeroes the counters on RESET or at the scheduled time, and on STOP closes
// the signals and sets StopFlag.
#ifndef FERLUX_CORE_CONTROL_THREAD_H_
#define FERLUX_CORE_CONTROL_THREAD_H_

#include "rules/rule.h"

namespace ferlux {

// The thread body; runs until STOP has been seen.
void ControlThread(RuleList& rules);

}  // namespace ferlux

#endif  // FERLUX_CORE_CONTROL_THREAD_H_
