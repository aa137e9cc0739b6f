// The controlling side of -S: posts a command to the running service and
// waits for the outcome record to say what the service did with it. Its
// exit status says so: 0 done (the statistics file saved and complete; for
// STOP, the service has ended and its lock is released), 74 the save
// failed, 78 the reload was refused, 69 no service runs, 77 the service
// runs but this user may not control it, 75 no answer within 30 s.
#ifndef FERLUX_CORE_CONTROL_CLIENT_H_
#define FERLUX_CORE_CONTROL_CLIENT_H_

#include <chrono>
#include <string>

#include "support/control_signal.h"

namespace ferlux {

// The longest a -S command waits for the service to act.
inline constexpr auto kCommandAnswerWait = std::chrono::seconds(30);

// Sends command to the service of instance and waits for its outcome,
// printing what went wrong. Returns the exit status.
int SendCommandAndWait(ControlSignal command, const std::string& instance);

}  // namespace ferlux

#endif  // FERLUX_CORE_CONTROL_CLIENT_H_
