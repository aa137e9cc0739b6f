#include "core/control_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/calendar_clock.h"
#include "core/counting.h"
#include "core/host_statistics.h"
#include "core/metrics_source.h"
#include "core/reload.h"
#include "rules/statistics.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/control_outcome.h"
#include "support/control_signal.h"
#include "support/exit_status.h"
#include "support/owned_file.h"
#include "support/run_state.h"
#include "support/system_call.h"

namespace ferlux {
namespace {

// The pause between two cycles, and how often the signals are looked at
// during it: a post ends the pause within one look.
constexpr auto kCyclePause = std::chrono::milliseconds(900);
constexpr auto kSignalLook = std::chrono::milliseconds(20);
// How long a stop waits for the frames captured before it to be counted.
constexpr auto kStopDrainLimit = std::chrono::seconds(10);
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

WriteOutcome Failed(int error) {
  WriteOutcome outcome;
  outcome.error = error;
  return outcome;
}

// The state of the thread between two cycles.
struct CycleState {
  std::int32_t period_start = 0;  // CalendarClock value of the last save
  std::int32_t now = 0;           // CalendarClock value read after the pause
  // Before the first save of a period: the closed period still to be moved
  // into the history.
  HistoryRotation rotation;
  HistoryRotation host_rotation;  // the same for the host statistics file
  int reset_announced = 0;        // RESET posts already announced
  int scheduled_resets = 0;       // RESET posts made by the schedule, not yet announced
};

// What the signals held when a cycle began.
struct Posts {
  int stop = 0;
  int reset = 0;
  int getstat = 0;
  int reload = 0;
};

Posts ReadPosts(ControlSignals& signals) {
  Posts posts;
  posts.stop = signals.PostCount(ControlSignal::kStop);
  posts.reset = signals.PostCount(ControlSignal::kReset);
  posts.getstat = signals.PostCount(ControlSignal::kGetStat);
  posts.reload = signals.PostCount(ControlSignal::kReload);
  return posts;
}

// One line per signal that arrived since the last look. GETSTAT is taken
// away by every save, so any count is new; a RESET whose save failed stays
// posted and is announced once.
void AnnounceReceived(const Posts& posts, CycleState& state) {
  if (posts.stop > 0) PrintDatedLine("STOP received");
  if (posts.reset > state.reset_announced) {
    const int fresh = posts.reset - state.reset_announced;
    // A reset the schedule asked for is not one somebody sent.
    const int scheduled = std::min(fresh, state.scheduled_resets);
    state.scheduled_resets -= scheduled;
    PrintDatedLine(scheduled == fresh ? "Scheduled reset" : "RESET received");
    state.reset_announced = posts.reset;
  }
  if (posts.getstat > 0) PrintDatedLine("GETSTAT received");
  if (posts.reload > 0) PrintDatedLine("RELOAD received");
}

bool SaveDue(const CycleState& state, const Posts& posts) {
  const std::int32_t frequency = TheSettings.SaveStatFreq;
  // A reload first saves, as GETSTAT does.
  return posts.getstat > 0 || posts.reset > 0 || posts.stop > 0 || posts.reload > 0 ||
         (frequency > 0 && CalendarElapsed(state.now, state.period_start) >= frequency);
}

// The savers of the statistics file and, with HOSTS rules, of the host
// statistics file.
struct Savers {
  StatisticsSaver statistics;
  StatisticsSaver hosts;
};

// Writes the counters read in `counters`. False when a file could not be
// written (the error line is printed).
bool Save(const CounterSnapshot& counters, CycleState& state, Savers& savers) {
  // The closed period is in StatFile until its rotation is done: writing
  // the new period's counts there first would destroy it.
  if (!state.rotation.Continue(TheSettings.StatFile)) {
    savers.statistics.Refuse("Statistics not saved: " + state.rotation.Failure());
    return false;
  }
  // One reading of the clock for both files.
  const std::string period_start = GetPeriodStart();
  const std::string now = DateTimeText();
  bool saved = savers.statistics.Save(
      StatisticsText(counters.rules_in_force->List(), counters.PeriodBytes(), TheInterfaceTable));
  // Rules without HOSTS have no host file (a reload may add some).
  if (!counters.AnyHostTable()) return saved;
  if (!state.host_rotation.Continue(TheSettings.HostStatFileName())) {
    savers.hosts.Refuse("Statistics not saved: " + state.host_rotation.Failure());
    saved = false;
  } else {
    saved = savers.hosts.Save(HostStatisticsText(counters, IsoFromDateTimeText(period_start),
                                                 IsoFromDateTimeText(now))) &&
            saved;
  }
  return saved;
}

// One dated line per HOSTS rule and period whose hosts did not all find a
// slot. warned: the overflow mark last warned of, by rule.
void WarnOfFullHostTables(const Ledger& ledger, std::vector<std::uint64_t>& warned) {
  const CounterSnapshot counts = ledger.Snapshot();
  const RuleSet& rules = *counts.rules_in_force;
  warned.resize(rules.Count());
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    const HostTable* table = counts.host_tables[n].get();
    if (table == nullptr) continue;
    const std::uint64_t mark = table->OverflowMark();
    if (mark == 0 || mark == warned[n]) continue;
    warned[n] = mark;
    PrintDatedLine("Warning: rule " + std::to_string(n) + " (\"" + rules[n].Comment +
                   "\") reached MAXHOSTS " + std::to_string(TheSettings.MaxHosts) +
                   ": further hosts are counted as \"other\"");
  }
}

// The copy is made by the next save, which may be a day later.
void AnnounceReset() {
  if (TheSettings.StatHistoryCount == 0) {
    PrintDatedLine("Counters reset");
  } else {
    PrintDatedLine("Counters reset; the closed period becomes \"" +
                   HistoryCopyName(TheSettings.StatFile, 0) + "\" at the next save");
  }
}

// A start without -C begins a new period: the file of the earlier one is
// moved into the history by the first save, as after a reset, so that a
// restart never destroys it. With -C the file is the period continued.
void PlanFirstSave(CycleState& state) {
  struct stat named {};
  if (!LoadStatAtStart && ::lstat(TheSettings.StatFile.c_str(), &named) == 0) {
    state.rotation.Begin(TheSettings.StatHistoryCount);
  }
  if (!LoadStatAtStart && ::lstat(TheSettings.HostStatFileName().c_str(), &named) == 0) {
    state.host_rotation.Begin(TheSettings.StatHistoryCount);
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
        signals.PostCount(ControlSignal::kReload) > 0 ||
        signals.PostCount(ControlSignal::kReset) > resets_waiting) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kSignalLook, end - now));
  }
}

// What a -S command learns of this cycle: each command read at its start
// gets the outcome of the save it asked for, a reload also its own.
void AnswerCommands(OutcomeRecord* record, const Posts& posts, bool saved, const Savers& savers,
                    std::optional<ReloadResult> reload) {
  if (record == nullptr) return;
  // The statistics file's failure, else the host file's.
  const std::string& failure = savers.statistics.LastFailure().empty()
                                   ? savers.hosts.LastFailure()
                                   : savers.statistics.LastFailure();
  const CommandOutcome save_outcome =
      saved ? CommandOutcome{} : CommandOutcome{kExitIoError, "Statistics not saved: " + failure};
  const std::pair<int, ControlSignal> commands[] = {{posts.stop, ControlSignal::kStop},
                                                    {posts.getstat, ControlSignal::kGetStat},
                                                    {posts.reset, ControlSignal::kReset}};
  for (const auto& [count, command] : commands) {
    if (count > 0) record->Answer(command, save_outcome);
  }
  if (reload) {
    record->Answer(ControlSignal::kReload,
                   *reload == ReloadResult::kRefused
                       ? CommandOutcome{kExitConfig, "Reload refused: the rules in force are kept"}
                       : save_outcome);
  }
}

void RunCycles(Ledger& ledger, ControlSignals& signals, OutcomeRecord* record) {
  CycleState state;
  CalendarClock clock(TheSettings.Schedule, [&signals, &state] {
    ++state.scheduled_resets;
    signals.Post(ControlSignal::kReset);
  });
  Savers saver{StatisticsSaver(TheSettings.StatFile),
               StatisticsSaver(TheSettings.HostStatFileName())};
  std::vector<std::uint64_t> overflow_warned;
  PlanFirstSave(state);
  state.period_start = clock.Now();
  state.now = state.period_start;
  for (;;) {
    if (record != nullptr) record->BeginCycle();
    const Posts posts = ReadPosts(signals);
    AnnounceReceived(posts, state);
    WarnOfFullHostTables(ledger, overflow_warned);
    // What the capture library already holds is counted before the stop's
    // save.
    if (posts.stop > 0) DrainCapture(kStopDrainLimit);
    bool saved = true;
    CounterSnapshot counters;  // what this cycle's save writes
    const bool save_due = SaveDue(state, posts);
    if (save_due) {
      counters = ledger.Snapshot(WithHosts::kYes);
      saved = Save(counters, state, saver);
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
      ledger.DeductCounters(counters);
      signals.Reset(ControlSignal::kReset);
      state.rotation.Begin(TheSettings.StatHistoryCount);
      state.host_rotation.Begin(TheSettings.StatHistoryCount);
      state.reset_announced = 0;
      state.scheduled_resets = 0;
      AnnounceReset();
    }
    std::optional<ReloadResult> reload;
    if (posts.reload > 0) {
      // After the save and the reset, so that both were of the rules they
      // read; the new rules carry the counts on.
      reload = ReloadRules(ledger);
      clock.SetSchedule(TheSettings.Schedule);
      signals.Consume(ControlSignal::kReload, posts.reload);
    }
    if (posts.stop > 0) {
      // The file the service leaves holds every frame counted before the
      // stop, also those of a period a reset has just opened.
      const bool final_saved = !reset_now || Save(ledger.Snapshot(WithHosts::kYes), state, saver);
      NoteControlCycle({save_due || reset_now, saved && final_saved, reset_now}, ledger);
      AnswerCommands(record, posts, saved && final_saved, saver, reload);
      if (record != nullptr) record->EndCycle();
      return;
    }
    NoteControlCycle({save_due, saved, reset_now}, ledger);
    AnswerCommands(record, posts, saved, saver, reload);
    if (record != nullptr) record->EndCycle();
    Pause(signals, reset_now ? 0 : posts.reset);
    state.now = clock.Now();
  }
}

// Copies the contents of source over the existing file target, flushed.
// Neither is followed when it is a link: a history copy is a file of ours.
bool CopyInPlace(const std::string& source, const std::string& target) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (in.get() < 0 || ::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got =
        RetryOnInterrupt([&] { return ::read(in.get(), text.data() + done, text.size() - done); });
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return RewriteInPlace(target, text);
}

// One step of a rotation: source becomes target. 0, or the reason it did
// not. A missing source leaves nothing to keep in target's place.
int MoveToOlderCopy(const std::string& source, const std::string& target) {
  struct stat named {};
  if (::lstat(source.c_str(), &named) != 0 && errno == ENOENT) {
    std::remove(target.c_str());
    return 0;
  }
  if (std::rename(source.c_str(), target.c_str()) == 0) return 0;
  const int error = errno;
  // A directory that refuses new names may still let its files be
  // rewritten: the in-place save mode keeps its history that way.
  if (DirectoryRefused(error) && CopyInPlace(source, target)) return 0;
  return error;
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
    const int error = errno;
    if (refused.reason.empty() && DirectoryRefused(error) && RewriteInPlace(target, text)) {
      return Written(WriteResult::kInPlace);
    }
    // After a rewrite in place that failed too, its reason.
    refused.error = DirectoryRefused(error) ? errno : error;
    return refused;
  }
  if (!FillDurably(file, text)) {
    const int error = errno;
    std::remove(temporary.c_str());
    return Failed(error);
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    // A temporary file left writable in a directory that no longer is.
    const int error = errno;
    std::remove(temporary.c_str());
    if (DirectoryRefused(error) && RewriteInPlace(target, text)) {
      return Written(WriteResult::kInPlace);
    }
    return Failed(error);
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
    std::string line = "Statistics not saved: Error open/create file: " + stat_file_;
    if (!outcome.reason.empty()) line += ": " + outcome.reason;
    ReportFailure(line);
    if (outcome.reason.empty() && outcome.error != 0) {
      last_failure_ += std::string(": ") + std::strerror(outcome.error);
    }
    return false;
  }
  const int failed_attempts = std::exchange(failed_attempts_, 0);
  last_failure_.clear();
  if (outcome.result == WriteResult::kInPlace && !warned_in_place_) {
    warned_in_place_ = true;
    PrintDatedLine(
        "Warning. The directory of \"" + stat_file_ +
            "\" is not writable: the file is rewritten in place, and a crash while it is "
            "written can damage it.",
        Priority::kWarning);
  }
  if (!outcome.directory_synced && !warned_directory_) {
    warned_directory_ = true;
    PrintDatedLine("Warning. The directory of \"" + stat_file_ +
                       "\" cannot be flushed: a save may not survive a power loss.",
                   Priority::kWarning);
  }
  PrintDatedLine("Statistics saved to \"" + stat_file_ + "\"");
  ReportRecovery(failed_attempts);
  return true;
}

// The error lines of a failing save come at most once a minute: the line
// that it works again closes them.
void StatisticsSaver::ReportRecovery(int failed_attempts) const {
  if (failed_attempts == 0) return;
  PrintDatedLine("Statistics saved again after " + std::to_string(failed_attempts) +
                 " failed attempts");
}

void StatisticsSaver::Refuse(const std::string& line) { ReportFailure(line); }

void StatisticsSaver::ReportFailure(const std::string& line) {
  ++failed_attempts_;
  last_failure_ = line.substr(line.find(": ") + 2);
  const auto now = clock_();
  if (failed_attempts_ == 1) {
    PrintDatedLine(line, Priority::kError);
  } else if (now - last_error_line_ >= kErrorLineInterval) {
    PrintDatedLine(line + " (" + std::to_string(failed_attempts_) + " failed attempts)",
                   Priority::kError);
  } else {
    return;
  }
  last_error_line_ = now;
}

std::string HistoryCopyName(const std::string& stat_file, int k) {
  return stat_file + "." + std::to_string(k);
}

void HistoryRotation::Begin(int count) {
  next_ = count > 0 ? count - 2 : -2;
  failure_.clear();
}

bool HistoryRotation::Continue(const std::string& stat_file) {
  for (; next_ >= -1; --next_) {
    const std::string source = next_ < 0 ? stat_file : HistoryCopyName(stat_file, next_);
    const std::string target = HistoryCopyName(stat_file, next_ + 1);
    const int error = MoveToOlderCopy(source, target);
    if (error != 0) {
      failure_ = "the closed period cannot become \"" + target + "\": " + std::strerror(error);
      return false;
    }
  }
  return true;
}

bool RotateStatHistory(const std::string& stat_file, int count) {
  HistoryRotation rotation;
  rotation.Begin(count);
  return rotation.Continue(stat_file);
}

void PrintDatedLine(const std::string& text, Priority priority) {
  PrintLine(DateTimeText() + " " + text, priority);
}

void ControlThread(Ledger& ledger, std::unique_ptr<ControlSignals> signals,
                   std::unique_ptr<OutcomeRecord> record) {
  ++ThreadCount;
  RunCycles(ledger, *signals, record.get());
  signals->Close();
  signals.reset();
  StopFlag = true;
  --ThreadCount;
}

}  // namespace ferlux
