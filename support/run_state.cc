/*
 * Holds the shared run state's variables with their start values, and a function that assigns
 * those again.
 */
#include "support/run_state.h"

namespace ferlux {

std::atomic<bool> StopFlag{false};
std::atomic<int> ThreadCount{0};
std::atomic<bool> ControlSignalsReady{false};
// Starts at 15, the default in Settings.
std::atomic<std::int32_t> MaxClientsInForce{Settings{}.MaxClients};
bool DebugMode = false;
bool LoadStatAtStart = false;
bool CheckMode = false;
bool WarningsFail = false;
std::string ExeDir = "/";
Settings TheSettings;
InterfaceTable TheInterfaceTable;

// The plain variables have no lock, so no other thread may use them during the call.
void ResetRunState() {
  StopFlag = false;
  ThreadCount = 0;
  ControlSignalsReady = false;
  MaxClientsInForce = Settings{}.MaxClients;
  DebugMode = false;
  LoadStatAtStart = false;
  CheckMode = false;
  WarningsFail = false;
  TheSettings = Settings{};
  TheInterfaceTable = InterfaceTable{};
}

}  // namespace ferlux
