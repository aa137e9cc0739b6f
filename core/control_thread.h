// The control thread: owns the control signals, saves the statistics file
// periodically, on GETSTAT, on RESET and on STOP, keeps numbered history
// copies, zeroes the counters on RESET or at the scheduled time, and on STOP
// saves, closes the signals and sets StopFlag. It looks at the signals every
// few milliseconds between its cycles, so a post is acted on at once.
//
// A save never destroys the counts it replaces: the new file is written
// beside StatFile (beside the file a symbolic link points to) under the name
// StatFile + ".tmp", flushed to the disk and renamed over StatFile, so
// StatFile is at every moment either the previous complete file or the new
// complete file, also when the process is killed, the machine loses power or
// the disk fills during the write. Where the directory may not be written
// but the file may, the file is rewritten in place instead, which a crash
// during the write can damage.
//
// Nobody else can redirect or forge a save: the temporary file is made with
// O_EXCL and O_NOFOLLOW and mode 0644 less the umask (one that exists is
// removed first when it is ours, or when the service is root; otherwise the
// save fails naming it), links are followed only under the rule of
// fs.protected_symlinks (see FollowTrustedLinks), and a file rewritten in
// place must be a regular file of the service's user with no other name.
//
// Every save, reset and received signal prints one console line that starts
// with the date and time as the statistics file writes them:
//   24/12/2026 13:05:00 Statistics saved to "office.stat"
#ifndef FERLUX_CORE_CONTROL_THREAD_H_
#define FERLUX_CORE_CONTROL_THREAD_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ledger/ledger.h"
#include "support/console.h"
#include "support/control_outcome.h"
#include "support/control_signal.h"

namespace ferlux {

// The thread body; runs until STOP has been seen, then closes the signals.
// After every cycle it records in record (when given) what it did with each
// command it read, for the -S commands that wait for it.
// REQUIRES: signals->Made(); record null or Made().
void ControlThread(Ledger& ledger, std::unique_ptr<ControlSignals> signals,
                   std::unique_ptr<OutcomeRecord> record = nullptr);

// How a write of the statistics file went.
enum class WriteResult {
  kReplaced,  // the new file replaced the old one by a rename
  kInPlace,   // the directory is not writable: the old file was rewritten
  kFailed,    // nothing changed (a temporary file is removed again)
};

struct WriteOutcome {
  WriteResult result = WriteResult::kFailed;
  // After kReplaced: false when the directory could not be flushed, so the
  // rename may not survive a power loss (the file itself is complete).
  bool directory_synced = true;
  // After kFailed: why the service refused to write, when it refused
  // (a symbolic link it does not follow, a temporary file of another user);
  // empty for a failure of the system's.
  std::string reason;
  // After kFailed without a reason: the system's reason (an errno value), 0 when unknown.
  int error = 0;
};

// Writes text as stat_file, as described at the top. Prints nothing.
WriteOutcome WriteStatisticsFile(const std::string& stat_file, const std::string& text);

// The saves of one statistics file with their console lines. A failed save
// prints "Statistics not saved: Error open/create file: <name>" (and ": "
// and the reason, when the service refused) at its first failure, then at most once a minute, with
// the number of failed attempts since the last save that succeeded. Warnings (rewritten in place,
// the directory not flushed) are printed once.
class StatisticsSaver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit StatisticsSaver(std::string stat_file, Clock clock = std::chrono::steady_clock::now);

  // True when the file now holds text.
  bool Save(const std::string& text);
  // A save that could not be made at all (the closed period could not be
  // moved into the history): the line is printed as a failed save's is.
  void Refuse(const std::string& line);
  // Why the last save failed ("Error open/create file: f: No space left on
  // device"); empty after a save that succeeded.
  const std::string& LastFailure() const { return last_failure_; }

 private:
  void ReportFailure(const std::string& line);
  void ReportRecovery(int failed_attempts) const;

  const std::string stat_file_;
  const Clock clock_;
  bool warned_in_place_ = false;
  bool warned_directory_ = false;
  int failed_attempts_ = 0;  // since the last save that succeeded
  std::string last_failure_;
  std::chrono::steady_clock::time_point last_error_line_{};
};

// The move of stat_file and its copies "<stat_file>.0" ..
// "<stat_file>.<count-1>" one step older: the oldest copy is replaced,
// stat_file becomes copy 0. One rename per step, from the oldest on; a
// copy that does not exist yet is no failure. Where the directory refuses
// new names (the in-place save mode) a step copies the file's contents over
// the existing older copy instead. A step that fails leaves the rotation
// pending from that step on, so that no copy is lost and the next attempt
// goes on where this one stopped.
class HistoryRotation {
 public:
  // Makes a rotation of count copies pending (none for count 0).
  void Begin(int count);
  bool Pending() const { return next_ >= -1; }
  // Does the steps still pending. True once the rotation is complete (and
  // when none was pending); otherwise Failure() tells which step failed.
  bool Continue(const std::string& stat_file);
  const std::string& Failure() const { return failure_; }

 private:
  // The copy to move next (-1: stat_file itself); below -1: nothing pending.
  int next_ = -2;
  std::string failure_;
};

// One whole rotation at once (HistoryRotation); true when it is complete.
bool RotateStatHistory(const std::string& stat_file, int count);

// The name of history copy k of stat_file.
std::string HistoryCopyName(const std::string& stat_file, int k);

// Prints text as one console line behind the current date and time.
void PrintDatedLine(const std::string& text, Priority priority = Priority::kInfo);

}  // namespace ferlux

#endif  // FERLUX_CORE_CONTROL_THREAD_H_
