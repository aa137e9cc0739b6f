#include "support/run_state.h"

namespace ferlux {

std::atomic<bool> StopFlag{false};
std::atomic<int> ThreadCount{0};
std::atomic<bool> ControlSignalsReady{false};
bool DebugMode = false;
bool LoadStatAtStart = false;
bool CheckMode = false;
bool WarningsFail = false;
std::string ExeDir = "/";
Settings TheSettings;
InterfaceTable TheInterfaceTable;

void ResetRunState() {
  StopFlag = false;
  ThreadCount = 0;
  ControlSignalsReady = false;
  DebugMode = false;
  LoadStatAtStart = false;
  CheckMode = false;
  WarningsFail = false;
  TheSettings = Settings{};
  TheInterfaceTable = InterfaceTable{};
}

}  // namespace ferlux
