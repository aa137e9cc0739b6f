/*
 * Delivers one control command to a running service and turns the recorded answer into a message
 * and an exit status. SendCommandAndWait finds the lock holder and its owner, opens the outcome
 * record, posts the signal and notes how many cycles have begun; AwaitAnswer then polls the record
 * until a later cycle is done. The owner found at the lock is what both the record and the signal
 * are checked against. One deadline covers all the waiting.
 */
#include "core/control_client.h"

#include <optional>
#include <string>
#include <thread>

#include "support/console.h"
#include "support/control_outcome.h"
#include "support/exit_status.h"
#include "support/instance_lock.h"
#include "support/owned_file.h"

namespace ferlux {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAnswerLook = std::chrono::milliseconds(5);
constexpr auto kLockLook = std::chrono::milliseconds(20);

int NotRunning() {
  PrintLine("Ferlux is not running.", Priority::kError);
  return kExitUnavailable;
}

int PermissionDenied(const std::string& file) {
  PrintLine("Permission denied: " + file, Priority::kError);
  return kExitNoPermission;
}

int NoAnswer() {
  PrintLine("No answer from the service within " +
                std::to_string(std::chrono::seconds(kCommandAnswerWait).count()) + " s.",
            Priority::kError);
  return kExitTempFail;
}

// The lock is looked at before the clock, so a release seen at the last moment still counts as
// success.
bool WaitForLockRelease(const std::string& lock_file, Clock::time_point deadline) {
  while (InstanceRunning(lock_file)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLockLook);
  }
  return true;
}

// Waits for a cycle begun after the post to be done, then reads the answer.
int AwaitAnswer(const OutcomeReader& record, ControlSignal command, std::uint64_t begun,
                const std::string& lock_file, Clock::time_point deadline) {
  auto next_lock_look = Clock::now();
  // A cycle already begun when the count was taken may have missed the post. If begun is 7, cycle
  // 7 proves nothing, and the loop goes on until 8 cycles are done.
  while (record.CyclesDone() <= begun) {
    const auto now = Clock::now();
    if (now >= deadline) return NoAnswer();
    // The lock is checked less often than the record, at least 20 ms apart, so that a service that
    // ends without answering is noticed long before the deadline.
    if (now >= next_lock_look) {
      if (!InstanceRunning(lock_file)) {
        PrintLine("Ferlux ended without an answer.", Priority::kError);
        return kExitTempFail;
      }
      next_lock_look = now + kLockLook;
    }
    std::this_thread::sleep_for(kAnswerLook);
  }
  const std::optional<CommandOutcome> answer = record.LastAnswer(command);
  if (!answer) return NoAnswer();
  if (answer->status != kExitOk) {
    PrintLine(answer->reason, Priority::kError);
    return answer->status;
  }
  // A good answer to STOP does not yet mean that the service has ended, so the lock must be
  // released too, within what is left of the same deadline.
  if (command == ControlSignal::kStop && !WaitForLockRelease(lock_file, deadline)) {
    return NoAnswer();
  }
  return kExitOk;
}

}  // namespace

int SendCommandAndWait(ControlSignal command, const std::string& instance) {
  // Taken before the first lookup, so time spent on finding the service and posting also counts
  // towards the wait.
  const auto deadline = Clock::now() + kCommandAnswerWait;
  const std::string lock_file = InstanceLockPath(instance);
  const InstanceLookup service = LookUpInstance(lock_file);
  if (service.state == InstanceLookup::State::kDenied) return PermissionDenied(lock_file);
  // A signal left behind by a killed service has no lock holder: posting it
  // would reach nobody.
  if (service.state != InstanceLookup::State::kRunning) return NotRunning();

  // Opened before the post, so that no cycle can pass unseen; trusted only
  // as the service user's own.
  const std::string record_file = OutcomeRecordPath(instance);
  OutcomeReader record;
  switch (OutcomeReader::Open(record_file, service.owner, record)) {
    case OutcomeReader::Opened::kOk:
      break;
    case OutcomeReader::Opened::kDenied:
      return PermissionDenied(record_file);
    case OutcomeReader::Opened::kUntrusted:
      PrintLine("Not sent: \"" + record_file + "\" is not the outcome record of the service's " +
                    UserText(service.owner),
                Priority::kError);
      return kExitUnavailable;
    case OutcomeReader::Opened::kMissing:
      return NotRunning();
  }

  const std::string signal_file = ControlSignalFile(command, instance);
  switch (PostControlSignal(command, instance, service.owner)) {
    case PostResult::kPosted:
      break;
    case PostResult::kDenied:
      return PermissionDenied(signal_file);
    case PostResult::kForeign:
      PrintLine("Not sent: \"" + signal_file + "\" is not a control signal of the service's " +
                    UserText(service.owner),
                Priority::kError);
      return kExitUnavailable;
    case PostResult::kAbsent:
      return NotRunning();
  }
  // Read after the post: every cycle begun later reads the post.
  const std::uint64_t begun = record.CyclesBegun();
  return AwaitAnswer(record, command, begun, lock_file, deadline);
}

}  // namespace ferlux
