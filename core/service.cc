#include "core/service.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "capture/capture.h"
#include "capture/ipspy.h"
#include "core/check_mode.h"
#include "core/command_line.h"
#include "core/config.h"
#include "core/control_thread.h"
#include "core/counting.h"
#include "core/host_statistics.h"
#include "core/metrics_source.h"
#include "core/query_client.h"
#include "rules/rule.h"
#include "rules/rules_file.h"
#include "rules/shadow.h"
#include "rules/statistics.h"
#include "server/listener.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/control_outcome.h"
#include "support/control_signal.h"
#include "support/exit_status.h"
#include "support/instance_lock.h"
#include "support/run_state.h"
#include "support/service_manager.h"

namespace ferlux {
namespace {

constexpr std::string_view kBanner = "Ferlux 1.0.0 - IP traffic accounting";

// Set by the SIGINT/SIGTERM handler; the main thread acts on it.
volatile std::sig_atomic_t interrupted = 0;

// This process made the outcome record: it removes it when it ends.
bool OutcomeRecordMade = false;

extern "C" void OnInterrupt(int) { interrupted = 1; }

// Set by the handler of the signals that do not end the service; the main
// thread acts on them between its looks at the stop.
volatile std::sig_atomic_t hang_up = 0;
volatile std::sig_atomic_t user_one = 0;
volatile std::sig_atomic_t user_two = 0;
volatile std::sig_atomic_t alarm_clock = 0;

extern "C" void OnServiceSignal(int number) {
  switch (number) {
    case SIGHUP:
      hang_up = 1;
      break;
    case SIGUSR1:
      user_one = 1;
      break;
    case SIGUSR2:
      user_two = 1;
      break;
    default:
      alarm_clock = 1;
      break;
  }
}

// Only SIGKILL and a crash may end the service without its save: SIGHUP
// reloads, SIGUSR1 saves, SIGUSR2 and SIGALRM are ignored with a line.
// Caught from the first moment, and acted on once the service is ready.
void CatchServiceSignals() {
  struct sigaction action {};
  action.sa_handler = OnServiceSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) sigaction(number, &action, nullptr);
}

bool Taken(volatile std::sig_atomic_t& flag) {
  if (flag == 0) return false;
  flag = 0;
  return true;
}

void ActOnServiceSignals() {
  if (Taken(hang_up)) PostOwnControlSignal(ControlSignal::kReload, TheSettings.Instance);
  if (Taken(user_one)) PostOwnControlSignal(ControlSignal::kGetStat, TheSettings.Instance);
  if (Taken(user_two)) PrintDatedLine("SIGUSR2 ignored");
  if (Taken(alarm_clock)) PrintDatedLine("SIGALRM ignored");
}

// Until the files are read an interrupt keeps its default action and ends
// the process at once: nothing has started that would need stopping.
void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// A fixed clock is a test aid: say so loudly, so that it cannot go unnoticed
// on a running service.
void WarnOfFixedClock() {
  if (const std::optional<ClockReading> fixed = FixClockFromEnvironment()) {
    PrintLine("Warning: the clock is fixed at " + DateTimeText(*fixed) +
                  " by FERLUX_FAKE_TIME (a test aid)",
              Priority::kWarning);
  }
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How long an interrupt waits for the stop's save; a file on a slow or
// failing disk must not keep the process for ever.
constexpr auto kStopSaveWait = std::chrono::seconds(30);
constexpr int kStopSaveLookMs = 10;

void SetDefaults() {
  TheSettings = DefaultSettings();
  TheInterfaceTable.entries.clear();
  TheInterfaceTable.entries.reserve(kMaxInterfaces);
}

// Makes the control signals and hands them to the control thread. Made here
// rather than by the thread, so that a signal that cannot be made fails the
// start and a post (an interrupt, the end of a replay) always finds them.
int StartControlThread(Ledger& ledger) {
  auto record = std::make_unique<OutcomeRecord>(OutcomeRecordPath(TheSettings.Instance));
  if (!record->Made()) {
    PrintLine("Cannot create the outcome record " + record->Failure(), Priority::kError);
    return kExitUnavailable;
  }
  OutcomeRecordMade = true;
  auto signals = std::make_unique<ControlSignals>(TheSettings.Instance);
  if (!signals->Made()) {
    PrintLine("Cannot create control signal " + signals->Failure(), Priority::kError);
    return kExitUnavailable;
  }
  ControlSignalsReady = true;
  try {
    std::thread(ControlThread, std::ref(ledger), std::move(signals), std::move(record)).detach();
    return kExitOk;
  } catch (const std::system_error&) {
    return kExitUnavailable;
  }
}

// How start-up went: ready, failed with an exit status, or interrupted.
struct StartOutcome {
  enum class State { kReady, kFailed, kInterrupted } state;
  int status = kExitOk;          // kFailed: what failed
  bool control_running = false;  // the control thread was started
};

StartOutcome Failed(int status) { return {StartOutcome::State::kFailed, status, false}; }
constexpr StartOutcome kInterruptedEarly{StartOutcome::State::kInterrupted, kExitOk, false};

// No interface at all is a fault of the configuration; one that cannot be
// opened may come up later.
int CaptureFailureStatus() {
  return TheInterfaceTable.Count() == 0 ? kExitConfig : kExitUnavailable;
}

// Steps 10 to 14.
StartOutcome StartWorkers(RuleList& rules) {
  if (interrupted) return kInterruptedEarly;
  std::vector<SavedHostRow> saved_hosts;
  if (LoadStatAtStart) {
    if (ReadStatistics(TheSettings.StatFile, rules) == StatisticsReading::kFailed) {
      return Failed(kExitConfig);
    }
    if (HasHostRules(rules)) {
      std::optional<std::vector<SavedHostRow>> read =
          ReadHostStatistics(TheSettings.HostStatFileName());
      if (!read) return Failed(kExitConfig);
      saved_hosts = std::move(*read);
    }
  }
  if (interrupted) return kInterruptedEarly;
  Ledger* ledger = StartCounting(rules, saved_hosts);
  if (ledger == nullptr) return Failed(CaptureFailureStatus());
  if (interrupted) return kInterruptedEarly;
  if (!StartServer(*ledger)) return Failed(kExitUnavailable);
  if (interrupted) return kInterruptedEarly;
  // A metrics port that cannot be bound is a service the operator asked for
  // and cannot have: a supervisor should see the start fail.
  if (const int status = StartMetrics(*ledger); status != kExitOk) return Failed(status);
  if (interrupted) return kInterruptedEarly;
  if (const int status = StartControlThread(*ledger); status != kExitOk) return Failed(status);
  if (interrupted) return {StartOutcome::State::kInterrupted, kExitOk, true};
  PrintLine("Ready.");
  NotifyReady();
  return {StartOutcome::State::kReady, kExitOk, true};
}

void IdleUntilStopped() {
  while (!StopFlag && !interrupted) {
    ActOnServiceSignals();
    SleepMs(100);
  }
}

// Posts STOP and, when the control thread runs, waits until it has saved and
// ended, so that the file is complete before the process ends.
void HandleInterrupt(bool control_running) {
  PrintLine("Terminated by user.");
  PostOwnControlSignal(ControlSignal::kStop, TheSettings.Instance);
  if (!control_running) return;
  const auto deadline = std::chrono::steady_clock::now() + kStopSaveWait;
  while (!StopFlag && std::chrono::steady_clock::now() < deadline) SleepMs(kStopSaveLookMs);
}

void WaitForWorkers() {
  for (int check = 0; check < 11; ++check) {
    if (ThreadCount == 0) return;
    SleepMs(50);
  }
}

// Start-up from the lock on, the idle loop and the shutdown.
// REQUIRES: this process holds the instance lock.
int RunLocked(RuleList& rules) {
  const StartOutcome outcome = StartWorkers(rules);
  if (outcome.state == StartOutcome::State::kFailed) return outcome.status;
  if (outcome.state == StartOutcome::State::kReady) IdleUntilStopped();
  NotifyStopping();
  if (interrupted) HandleInterrupt(outcome.control_running);

  PrintLine("Stop.");
  WaitForWorkers();
  return kExitOk;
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

int RunService(const std::vector<std::string>& args) {
  std::signal(SIGPIPE, SIG_IGN);
  // The query client's JSON is all that may reach standard output.
  if (IsQueryCommandLine(args)) {
    SetDefaults();
    return RunQueryClient(args);
  }
  PrintLine(kBanner);
  PrintLine("");
  WarnOfFixedClock();
  if (const std::optional<int> status = ParseCommandLine(args)) return *status;
  if (CheckMode) {
    SetDefaults();
    return RunCheckMode(args);
  }

  CatchServiceSignals();
  RuleList& rules = TheRuleList();

  std::string version;
  const int version_error = IpSpyVersion(version);
  if (version_error != 0) {
    PrintLine("IpSpyVersion Error: " + std::to_string(version_error), Priority::kError);
  } else {
    PrintLine("IpSpy Version: " + version);
  }

  SetDefaults();
  if (!ReadConfig(args)) return kExitConfig;
  MaxClientsInForce = TheSettings.MaxClients;
  if (!ReadRulesFile(TheSettings.RulesFile, rules)) return kExitConfig;
  // Worth knowing, yet no reason not to start.
  ReportShadowedRules(rules, TheInterfaceTable.Count());
  CatchInterrupts();

  const std::string lock_path = InstanceLockPath(TheSettings.Instance);
  const InstanceLock lock = InstanceLock::Take(lock_path);
  switch (lock.outcome()) {
    case InstanceLock::Outcome::kHeld:
      PrintLine(lock.holder() > 0
                    ? "Ferlux is already running (pid " + std::to_string(lock.holder()) + ")."
                    : std::string("Ferlux is already running."),
                Priority::kError);
      return kExitTempFail;
    case InstanceLock::Outcome::kFailed:
      PrintLine("Cannot lock \"" + lock_path + "\": " + lock.error(), Priority::kError);
      return kExitUnavailable;
    case InstanceLock::Outcome::kTaken:
      break;
  }
  const int status = RunLocked(rules);
  // The control thread removes the signals when it ends; it may not have
  // ended (the stop's save still running), and the names are this
  // process's while it holds the lock.
  if (ControlSignalsReady) RemoveControlSignals(TheSettings.Instance);
  // Removed while the lock is still held: a -S STOP that sees the lock
  // released finds nothing of this service left.
  if (OutcomeRecordMade) ::unlink(OutcomeRecordPath(TheSettings.Instance).c_str());
  return status;
}

}  // namespace ferlux
