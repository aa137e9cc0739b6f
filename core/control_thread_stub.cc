// Placeholder until the control thread lands: owns the signals and stops on
// STOP, nothing more.
#include <chrono>
#include <thread>

#include "core/control_thread.h"
#include "support/control_signal.h"
#include "support/run_state.h"

namespace ferlux {

void ControlThread(RuleList&) {
  ++ThreadCount;
  ControlSignals signals;
  ControlSignalsReady = true;
  while (signals.PostCount(ControlSignal::kStop) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
  }
  signals.Close();
  StopFlag = true;
  --ThreadCount;
}

}  // namespace ferlux
