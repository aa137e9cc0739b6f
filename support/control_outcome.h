// The outcome record: how a -S command learns what the service did with it.
// The control signals only post; the running service writes, after every
// cycle of its control thread, what it did in that cycle with each command
// (saved, save failed with its reason, reload refused), into a small shared
// file beside the signals that only its own user may write and read. A -S
// command posts, notes the number of the cycle begun last, and waits until
// a later cycle is done: that cycle, or an earlier one after the post, has
// acted on the command, and its answer is the one recorded for the command.
//
// The record lives in /dev/shm beside the instance's lock
// (OutcomeRecordPath), made by the service exclusively with mode 0600 (as
// the signals are: a record left by a crash is replaced, one planted by
// another user refuses the start), and removed when it ends.
#ifndef FERLUX_SUPPORT_CONTROL_OUTCOME_H_
#define FERLUX_SUPPORT_CONTROL_OUTCOME_H_

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "support/control_signal.h"

namespace ferlux {

// "/dev/shm/ferlux.outcome", for the instance "replay"
// "/dev/shm/ferlux-replay.outcome".
std::string OutcomeRecordPath(const std::string& instance = "");

// What the service did with one command.
struct CommandOutcome {
  int status = 0;      // an exit status: 0 done, 74 save failed, 78 reload refused
  std::string reason;  // for a status other than 0
};

// The shared layout. Only address-free atomics, so that two processes can
// use one mapping.
struct OutcomeLayout {
  static constexpr std::uint32_t kMagic = 0x46584F31;  // "FXO1"
  static constexpr std::size_t kReasonSize = 240;
  struct Answer {
    std::atomic<std::uint64_t> version;  // odd while the answer is written
    std::atomic<std::uint64_t> cycle;    // the cycle that gave it; 0: none yet
    std::atomic<std::int32_t> status;
    std::array<std::atomic<char>, kReasonSize> reason;
  };
  std::atomic<std::uint32_t> magic;
  std::atomic<std::uint64_t> cycles_begun;
  std::atomic<std::uint64_t> cycles_done;
  std::array<Answer, kControlSignalCount> answers;
};

// The service's side. Made at start-up, written by the control thread.
class OutcomeRecord {
 public:
  // Makes the record file at path. Made() tells whether that worked;
  // Failure() why not.
  explicit OutcomeRecord(const std::string& path);
  ~OutcomeRecord();
  OutcomeRecord(const OutcomeRecord&) = delete;
  OutcomeRecord& operator=(const OutcomeRecord&) = delete;

  bool Made() const { return layout_ != nullptr; }
  const std::string& Failure() const { return failure_; }

  // A cycle begins: call before the posts are read.
  void BeginCycle();
  // What this cycle did with command.
  void Answer(ControlSignal command, const CommandOutcome& outcome);
  // The cycle's answers are all written.
  void EndCycle();
  // Removes the file; the mapping stays until destruction.
  void Remove();

 private:
  std::string path_;
  OutcomeLayout* layout_ = nullptr;
  std::uint64_t cycle_ = 0;
  std::string failure_;
};

// The -S side: the record opened read-only, trusted only when it belongs to
// owner (the owner of the control signals) and nobody else may write it.
class OutcomeReader {
 public:
  enum class Opened { kOk, kMissing, kDenied, kUntrusted };
  static Opened Open(const std::string& path, uid_t owner, OutcomeReader& reader);
  OutcomeReader() = default;
  ~OutcomeReader();
  OutcomeReader(const OutcomeReader&) = delete;
  OutcomeReader& operator=(const OutcomeReader&) = delete;

  std::uint64_t CyclesBegun() const;
  std::uint64_t CyclesDone() const;
  // The last answer recorded for command; none before the first.
  std::optional<CommandOutcome> LastAnswer(ControlSignal command) const;

 private:
  const OutcomeLayout* layout_ = nullptr;
};

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_CONTROL_OUTCOME_H_
