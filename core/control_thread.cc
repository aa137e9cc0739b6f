#include "core/control_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "core/period_clock.h"
#include "rules/statistics.h"
#include "support/console.h"
#include "support/control_signal.h"
#include "support/run_state.h"

namespace ferlux {
namespace {

constexpr auto kCyclePause = std::chrono::milliseconds(900);

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; false when close reports a failed write-back.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes text to name and flushes it to the disk. The new file takes the
// permissions of the one it is to replace, as rewriting that in place would
// have kept them.
bool WriteDurably(const std::string& name, std::string_view text, const std::string& replaces) {
  FileDescriptor file(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return false;
  struct stat previous {};
  if (::stat(replaces.c_str(), &previous) == 0) ::fchmod(file.get(), previous.st_mode & 07777);
  if (!WriteAll(file.get(), text)) return false;
  if (::fsync(file.get()) != 0) return false;
  return file.Close();
}

std::string DirectoryOf(const std::string& file_name) {
  const std::size_t slash = file_name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file_name.substr(0, slash);
}

// Makes a rename in the directory survive a power loss.
bool SyncDirectory(const std::string& directory) {
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.get() >= 0 && ::fsync(dir.get()) == 0;
}

std::string HistoryCopyName(const std::string& stat_file, int k) {
  return stat_file + "." + std::to_string(k);
}

// The state of the thread between two cycles.
struct CycleState {
  std::int32_t period_start = 0;  // PeriodClock value of the last save
  std::int32_t now = 0;           // PeriodClock value read after the sleep
  bool rotation_pending = false;  // a reset happened since the last save
};

bool SaveDue(const CycleState& state, int getstat, int reset) {
  const std::int32_t frequency = TheSettings.SaveStatFreq;
  return getstat > 0 || reset > 0 ||
         (frequency > 0 && PeriodElapsed(state.now, state.period_start) >= frequency);
}

// Writes the counters read in `counters`. False when the file could not be
// written (the error line is printed).
bool Save(const Ledger& rules, const CounterSnapshot& counters, CycleState& state) {
  if (state.rotation_pending) {
    state.rotation_pending = false;
    RotateStatHistory(TheSettings.StatFile, TheSettings.StatHistoryCount);
  }
  return SaveStatisticsFile(
      TheSettings.StatFile,
      StatisticsText(rules.Rules().Rules(), counters.PeriodBytes(), TheInterfaceTable));
}

void RunCycles(Ledger& rules, ControlSignals& signals) {
  PeriodClock clock(TheSettings.Schedule, [&signals] { signals.Post(ControlSignal::kReset); });
  CycleState state;
  state.period_start = clock.Now();
  state.now = state.period_start;
  for (;;) {
    const int stop = signals.PostCount(ControlSignal::kStop);
    const int reset = signals.PostCount(ControlSignal::kReset);
    const int getstat = signals.PostCount(ControlSignal::kGetStat);
    bool saved = true;
    CounterSnapshot counters;  // what this cycle's save writes
    if (SaveDue(state, getstat, reset)) {
      counters = rules.Snapshot();
      saved = Save(rules, counters, state);
      // Only the posts this save answers are taken away: a GETSTAT posted
      // while the file was being written gets a save of its own.
      signals.Consume(ControlSignal::kGetStat, getstat);
      state.period_start = state.now;
    }
    // The save above has written the counts of the period that ends here;
    // exactly those are taken off, so what was counted while the file was
    // being written opens the new period. When the save failed (a full disk,
    // a missing directory) the counts exist only in the counters: RESET
    // stays posted and the reset waits for a cycle whose save succeeds.
    // (A reset always comes with a save, so counters holds its values.)
    if (reset > 0 && saved) {
      rules.DeductCounters(counters);
      signals.Reset(ControlSignal::kReset);
      state.rotation_pending = true;
    }
    std::this_thread::sleep_for(kCyclePause);
    state.now = clock.Now();
    if (stop > 0) return;
  }
}

}  // namespace

bool SaveStatisticsFile(const std::string& stat_file, const std::string& text) {
  const std::string temporary = stat_file + ".tmp";
  const bool saved = WriteDurably(temporary, text, stat_file) &&
                     std::rename(temporary.c_str(), stat_file.c_str()) == 0;
  if (!saved) {
    std::remove(temporary.c_str());
    PrintLine("Error open/create file: " + stat_file);
    return false;
  }
  if (!SyncDirectory(DirectoryOf(stat_file))) {
    PrintLine("Error open/create file: " + stat_file);
    return false;
  }
  return true;
}

void RotateStatHistory(const std::string& stat_file, int count) {
  if (count <= 0) return;
  std::remove(HistoryCopyName(stat_file, count - 1).c_str());
  for (int k = count - 2; k >= 0; --k) {
    std::rename(HistoryCopyName(stat_file, k).c_str(), HistoryCopyName(stat_file, k + 1).c_str());
  }
  std::rename(stat_file.c_str(), HistoryCopyName(stat_file, 0).c_str());
}

void ControlThread(Ledger& rules) {
  ++ThreadCount;
  {
    ControlSignals signals;
    ControlSignalsReady = true;
    RunCycles(rules, signals);
    signals.Close();
  }
  StopFlag = true;
  --ThreadCount;
}

}  // namespace ferlux
