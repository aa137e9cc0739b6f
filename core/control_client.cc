#include "core/control_client.h"

#include <fcntl.h>
#include <pwd.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "support/console.h"
#include "support/control_outcome.h"
#include "support/exit_status.h"
#include "support/instance_lock.h"
#include "support/system_call.h"

namespace ferlux {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAnswerLook = std::chrono::milliseconds(5);
constexpr auto kLockLook = std::chrono::milliseconds(20);

std::string UserName(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return "uid " + std::to_string(uid);
}

int NotRunning() {
  PrintLine("Ferlux is not running.");
  return kExitUnavailable;
}

// The service runs, but its control files are not this user's.
int Denied(std::optional<uid_t> owner) {
  if (owner) {
    const std::string user = UserName(*owner);
    PrintLine("Permission denied: the service runs as " + user + "; only " +
              (*owner == 0 ? user : user + " and root") + " may control it.");
  } else {
    PrintLine("Permission denied: only root and the user the service runs as may control it.");
  }
  return kExitNoPermission;
}

// The file of a named semaphore, where the C library keeps it.
std::string SignalFile(ControlSignal command) {
  return std::string("/dev/shm/sem.") + (ControlSignalName(command) + 1);
}

// A lock that this user may not even look at belongs to a service of
// another user: that is no "not running".
bool LockHiddenFromUs() {
  const int fd =
      RetryOnInterrupt([] { return ::open(kInstanceLockFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES;
}

bool WaitForLockRelease(Clock::time_point deadline) {
  while (InstanceRunning()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLockLook);
  }
  return true;
}

int NoAnswer() {
  PrintLine("No answer from the service within " +
            std::to_string(std::chrono::seconds(kCommandAnswerWait).count()) + " s.");
  return kExitTempFail;
}

// Waits for a cycle begun after the post to be done, then reads the answer.
int AwaitAnswer(const OutcomeReader& record, ControlSignal command, std::uint64_t begun,
                Clock::time_point deadline) {
  auto next_lock_look = Clock::now();
  while (record.CyclesDone() <= begun) {
    const auto now = Clock::now();
    if (now >= deadline) return NoAnswer();
    if (now >= next_lock_look) {
      if (!InstanceRunning()) {
        PrintLine("Ferlux ended without an answer.");
        return kExitTempFail;
      }
      next_lock_look = now + kLockLook;
    }
    std::this_thread::sleep_for(kAnswerLook);
  }
  const std::optional<CommandOutcome> answer = record.LastAnswer(command);
  if (!answer) return NoAnswer();
  if (answer->status != kExitOk) {
    PrintLine(answer->reason);
    return answer->status;
  }
  if (command == ControlSignal::kStop && !WaitForLockRelease(deadline)) return NoAnswer();
  return kExitOk;
}

}  // namespace

int SendCommandAndWait(ControlSignal command) {
  const auto deadline = Clock::now() + kCommandAnswerWait;
  struct stat signal_file {};
  const bool signal_exists = ::lstat(SignalFile(command).c_str(), &signal_file) == 0;
  if (LockHiddenFromUs()) {
    return Denied(signal_exists ? std::optional<uid_t>(signal_file.st_uid) : std::nullopt);
  }
  // A signal left behind by a killed service has no lock holder: posting it
  // would reach nobody.
  if (!signal_exists || !InstanceRunning()) return NotRunning();
  sem_t* handle = ::sem_open(ControlSignalName(command), 0);
  if (handle == SEM_FAILED) {
    return errno == EACCES ? Denied(signal_file.st_uid) : NotRunning();
  }
  OutcomeReader record;
  switch (OutcomeReader::Open(signal_file.st_uid, record)) {
    case OutcomeReader::Opened::kOk:
      break;
    case OutcomeReader::Opened::kDenied:
      ::sem_close(handle);
      return Denied(signal_file.st_uid);
    case OutcomeReader::Opened::kUntrusted:
      ::sem_close(handle);
      PrintLine(std::string("Not trusted: \"") + kOutcomeRecordFile +
                "\" does not belong to the user of the control signals alone");
      return kExitUnavailable;
    case OutcomeReader::Opened::kMissing:
      ::sem_close(handle);
      return NotRunning();
  }
  ::sem_post(handle);
  ::sem_close(handle);
  // Read after the post: every cycle begun later reads the post.
  const std::uint64_t begun = record.CyclesBegun();
  return AwaitAnswer(record, command, begun, deadline);
}

}  // namespace ferlux
