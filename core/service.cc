#include "core/service.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "capture/capture.h"
#include "core/command_line.h"
#include "core/config.h"
#include "core/control_thread.h"
#include "core/counting.h"
#include "rules/rule.h"
#include "rules/rules_file.h"
#include "rules/statistics.h"
#include "server/serv.h"
#include "support/console.h"
#include "support/control_signal.h"
#include "support/run_state.h"

namespace ferlux {
namespace {

constexpr std::string_view kBanner = "Ferlux 1.0.0 - IP traffic accounting";

// Set by the SIGINT/SIGTERM handler; the main thread acts on it.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int) { interrupted = 1; }

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void SetDefaults() {
  TheSettings.RulesFile = ExeDir + "rules.lst";
  TheSettings.StatFile = ExeDir + "ferlux.stat";
  TheSettings.SaveStatFreq = 86400;
  TheSettings.StatHistoryCount = 0;
  TheSettings.Port = 0;
  TheInterfaceTable.entries.clear();
  TheInterfaceTable.entries.reserve(kMaxInterfaces);
}

bool StartControlThread(Ledger& rules) {
  try {
    std::thread(ControlThread, std::ref(rules)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Steps 10 to 14; false when start-up failed (or was interrupted) before
// "Ready.".
enum class StartOutcome { kReady, kFailed, kInterrupted };

StartOutcome StartWorkers(RuleList& rules) {
  if (interrupted) return StartOutcome::kInterrupted;
  if (LoadStatAtStart) ReadStatistics(TheSettings.StatFile, rules);
  if (interrupted) return StartOutcome::kInterrupted;
  Ledger* ledger = StartCounting(rules);
  if (ledger == nullptr) return StartOutcome::kFailed;
  if (interrupted) return StartOutcome::kInterrupted;
  if (!StartServer(*ledger)) return StartOutcome::kFailed;
  if (interrupted) return StartOutcome::kInterrupted;
  if (!StartControlThread(*ledger)) return StartOutcome::kFailed;
  if (interrupted) return StartOutcome::kInterrupted;
  PrintLine("Ready.");
  return StartOutcome::kReady;
}

void IdleUntilStopped() {
  while (!StopFlag && !interrupted) SleepMs(100);
}

void HandleInterrupt() {
  PrintLine("Terminated by user.");
  PostControlSignal(ControlSignal::kStop);
}

void WaitForWorkers() {
  for (int check = 0; check < 11; ++check) {
    if (ThreadCount == 0) return;
    SleepMs(50);
  }
}

}  // namespace

std::string FindExeDir(const char* argv0) {
  // argv0 alone can be a bare name found on PATH; the link names the file.
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error && argv0 != nullptr) path = argv0;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "/";
  std::string dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/";
}

void RunService(const std::vector<std::string>& args) {
  InstallSignalHandlers();
  PrintLine(kBanner);
  PrintLine("");
  if (ParseCommandLine(args)) return;

  RuleList& rules = TheRuleList();

  std::string version;
  const int version_error = IpSpyVersion(version);
  if (version_error != 0) {
    PrintLine("IpSpyVersion Error: " + std::to_string(version_error));
  } else {
    PrintLine("IpSpy Version: " + version);
  }

  SetDefaults();
  if (!ReadConfig(args)) return;
  if (!ReadRulesFile(TheSettings.RulesFile, rules)) return;

  const StartOutcome outcome = StartWorkers(rules);
  if (outcome == StartOutcome::kFailed) return;
  if (outcome == StartOutcome::kReady) IdleUntilStopped();
  if (interrupted) HandleInterrupt();

  PrintLine("Stop.");
  WaitForWorkers();
}

}  // namespace ferlux
