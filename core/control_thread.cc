#include "core/control_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/metrics_source.h"
#include "core/period_clock.h"
#include "rules/statistics.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/control_signal.h"
#include "support/owned_file.h"
#include "support/run_state.h"
#include "support/system_call.h"

namespace ferlux {
namespace {

// The pause between two cycles, and how often the signals are looked at
// during it: a post ends the pause within one look.
constexpr auto kCyclePause = std::chrono::milliseconds(900);
constexpr auto kSignalLook = std::chrono::milliseconds(20);
// A failing save repeats its error line at most this often.
constexpr auto kErrorLineInterval = std::chrono::minutes(1);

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
    const ssize_t written = RetryOnInterrupt([&] { return ::write(fd, text.data(), text.size()); });
    if (written < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes text into the new file and flushes it to the disk.
bool FillDurably(FileDescriptor& file, std::string_view text) {
  if (!WriteAll(file.get(), text)) return false;
  if (::fsync(file.get()) != 0) return false;
  return file.Close();
}

// Overwrites the existing file name with text and flushes it, when it is a
// regular file of our own with no other name: never through a link, nor
// into a file that someone else linked there.
bool RewriteInPlace(const std::string& name, std::string_view text) {
  FileDescriptor file(::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || status.st_nlink != 1) {
    return false;
  }
  if (!WriteAll(file.get(), text)) return false;
  if (::ftruncate(file.get(), static_cast<off_t>(text.size())) != 0) return false;
  if (::fsync(file.get()) != 0) return false;
  return file.Close();
}

// The directory refused a new name there; the file itself may still be
// writable.
bool DirectoryRefused(int error) { return error == EACCES || error == EPERM; }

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
  std::int32_t now = 0;           // PeriodClock value read after the pause
  bool rotation_pending = false;  // a reset happened since the last save
  int reset_announced = 0;        // RESET posts already announced
};

// What the signals held when a cycle began.
struct Posts {
  int stop = 0;
  int reset = 0;
  int getstat = 0;
};

Posts ReadPosts(ControlSignals& signals) {
  Posts posts;
  posts.stop = signals.PostCount(ControlSignal::kStop);
  posts.reset = signals.PostCount(ControlSignal::kReset);
  posts.getstat = signals.PostCount(ControlSignal::kGetStat);
  return posts;
}

// One line per signal that arrived since the last look. GETSTAT is taken
// away by every save, so any count is new; a RESET whose save failed stays
// posted and is announced once.
void AnnounceReceived(const Posts& posts, CycleState& state) {
  if (posts.stop > 0) PrintDatedLine("STOP received");
  if (posts.reset > state.reset_announced) {
    PrintDatedLine("RESET received");
    state.reset_announced = posts.reset;
  }
  if (posts.getstat > 0) PrintDatedLine("GETSTAT received");
}

bool SaveDue(const CycleState& state, const Posts& posts) {
  const std::int32_t frequency = TheSettings.SaveStatFreq;
  return posts.getstat > 0 || posts.reset > 0 || posts.stop > 0 ||
         (frequency > 0 && PeriodElapsed(state.now, state.period_start) >= frequency);
}

// Writes the counters read in `counters`. False when the file could not be
// written (the error line is printed).
bool Save(const Ledger& rules, const CounterSnapshot& counters, CycleState& state,
          StatisticsSaver& saver) {
  if (state.rotation_pending) {
    state.rotation_pending = false;
    RotateStatHistory(TheSettings.StatFile, TheSettings.StatHistoryCount);
  }
  return saver.Save(
      StatisticsText(rules.Rules().Rules(), counters.PeriodBytes(), TheInterfaceTable));
}

void AnnounceReset() {
  if (TheSettings.StatHistoryCount == 0) {
    PrintDatedLine("Counters reset");
  } else {
    PrintDatedLine("Counters reset, history copy \"" + HistoryCopyName(TheSettings.StatFile, 0) +
                   "\"");
  }
}

// The pause at the end of a cycle. It ends early once a signal is posted
// that this cycle has not acted on: any STOP or GETSTAT (a save takes away
// the GETSTAT posts it answers), or RESET posts beyond the ones still
// waiting for a save that succeeds.
void Pause(ControlSignals& signals, int resets_waiting) {
  const auto end = std::chrono::steady_clock::now() + kCyclePause;
  for (;;) {
    if (signals.PostCount(ControlSignal::kStop) > 0 ||
        signals.PostCount(ControlSignal::kGetStat) > 0 ||
        signals.PostCount(ControlSignal::kReset) > resets_waiting) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kSignalLook, end - now));
  }
}

void RunCycles(Ledger& rules, ControlSignals& signals) {
  PeriodClock clock(TheSettings.Schedule, [&signals] { signals.Post(ControlSignal::kReset); });
  StatisticsSaver saver(TheSettings.StatFile);
  CycleState state;
  state.period_start = clock.Now();
  state.now = state.period_start;
  for (;;) {
    const Posts posts = ReadPosts(signals);
    AnnounceReceived(posts, state);
    bool saved = true;
    CounterSnapshot counters;  // what this cycle's save writes
    const bool save_due = SaveDue(state, posts);
    if (save_due) {
      counters = rules.Snapshot();
      saved = Save(rules, counters, state, saver);
      // Only the posts this save answers are taken away: a GETSTAT posted
      // while the file was being written gets a save of its own.
      signals.Consume(ControlSignal::kGetStat, posts.getstat);
      state.period_start = state.now;
    }
    // The save above has written the counts of the period that ends here;
    // exactly those are taken off, so what was counted while the file was
    // being written opens the new period. When the save failed (a full disk,
    // a missing directory) the counts exist only in the counters: RESET
    // stays posted and the reset waits for a cycle whose save succeeds.
    // (A reset always comes with a save, so counters holds its values.)
    const bool reset_now = posts.reset > 0 && saved;
    if (reset_now) {
      rules.DeductCounters(counters);
      signals.Reset(ControlSignal::kReset);
      state.rotation_pending = true;
      state.reset_announced = 0;
      AnnounceReset();
    }
    if (posts.stop > 0) {
      // The file the service leaves holds every frame counted before the
      // stop, also those of a period a reset has just opened.
      const bool final_saved = !reset_now || Save(rules, rules.Snapshot(), state, saver);
      NoteControlCycle({save_due || reset_now, saved && final_saved, reset_now}, rules);
      return;
    }
    NoteControlCycle({save_due, saved, reset_now}, rules);
    Pause(signals, reset_now ? 0 : posts.reset);
    state.now = clock.Now();
  }
}

}  // namespace

namespace {

WriteOutcome Written(WriteResult result, bool directory_synced = true) {
  WriteOutcome outcome;
  outcome.result = result;
  outcome.directory_synced = directory_synced;
  return outcome;
}

// Mode of a new statistics file, less the umask: whatever a previous file
// had, a file another user could write would let that user forge counts.
constexpr mode_t kStatFileMode = 0644;

}  // namespace

WriteOutcome WriteStatisticsFile(const std::string& stat_file, const std::string& text) {
  WriteOutcome refused;
  const std::optional<std::string> followed = FollowTrustedLinks(stat_file, &refused.reason);
  if (!followed) return refused;
  const std::string& target = *followed;
  const std::string temporary = target + ".tmp";
  FileDescriptor file(CreateExclusively(temporary, O_WRONLY, kStatFileMode, &refused.reason));
  if (file.get() < 0) {
    if (refused.reason.empty() && DirectoryRefused(errno) && RewriteInPlace(target, text)) {
      return Written(WriteResult::kInPlace);
    }
    return refused;
  }
  if (!FillDurably(file, text)) {
    std::remove(temporary.c_str());
    return Written(WriteResult::kFailed);
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    // A temporary file left writable in a directory that no longer is.
    const int error = errno;
    std::remove(temporary.c_str());
    if (DirectoryRefused(error) && RewriteInPlace(target, text))
      return Written(WriteResult::kInPlace);
    return Written(WriteResult::kFailed);
  }
  // The new file is in place: a directory that cannot be flushed does not
  // undo that.
  return Written(WriteResult::kReplaced, SyncDirectory(DirectoryOf(target)));
}

StatisticsSaver::StatisticsSaver(std::string stat_file, Clock clock)
    : stat_file_(std::move(stat_file)), clock_(std::move(clock)) {}

bool StatisticsSaver::Save(const std::string& text) {
  const WriteOutcome outcome = WriteStatisticsFile(stat_file_, text);
  if (outcome.result == WriteResult::kFailed) {
    ReportFailure(outcome.reason);
    return false;
  }
  failed_attempts_ = 0;
  if (outcome.result == WriteResult::kInPlace && !warned_in_place_) {
    warned_in_place_ = true;
    PrintDatedLine("Warning. The directory of \"" + stat_file_ +
                   "\" is not writable: the file is rewritten in place, and a crash while it is "
                   "written can damage it.");
  }
  if (!outcome.directory_synced && !warned_directory_) {
    warned_directory_ = true;
    PrintDatedLine("Warning. The directory of \"" + stat_file_ +
                   "\" cannot be flushed: a save may not survive a power loss.");
  }
  PrintDatedLine("Statistics saved to \"" + stat_file_ + "\"");
  return true;
}

void StatisticsSaver::ReportFailure(const std::string& reason) {
  ++failed_attempts_;
  const auto now = clock_();
  std::string line = "Statistics not saved: Error open/create file: " + stat_file_;
  if (!reason.empty()) line += ": " + reason;
  if (failed_attempts_ == 1) {
    PrintDatedLine(line);
  } else if (now - last_error_line_ >= kErrorLineInterval) {
    PrintDatedLine(line + " (" + std::to_string(failed_attempts_) + " failed attempts)");
  } else {
    return;
  }
  last_error_line_ = now;
}

void RotateStatHistory(const std::string& stat_file, int count) {
  if (count <= 0) return;
  std::remove(HistoryCopyName(stat_file, count - 1).c_str());
  for (int k = count - 2; k >= 0; --k) {
    std::rename(HistoryCopyName(stat_file, k).c_str(), HistoryCopyName(stat_file, k + 1).c_str());
  }
  std::rename(stat_file.c_str(), HistoryCopyName(stat_file, 0).c_str());
}

void PrintDatedLine(const std::string& text) { PrintLine(DateTimeText() + " " + text); }

void ControlThread(Ledger& rules, std::unique_ptr<ControlSignals> signals) {
  ++ThreadCount;
  RunCycles(rules, *signals);
  signals->Close();
  signals.reset();
  StopFlag = true;
  --ThreadCount;
}

}  // namespace ferlux
