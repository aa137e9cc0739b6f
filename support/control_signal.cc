/*
 * Carries commands between processes as posts on named POSIX semaphores, one for each signal and
 * instance. The service's ControlSignals creates them with a count of 0, reads PostCount, takes
 * posts away with Consume or Reset, and removes the names in Close. A sender checks the
 * semaphore's file, opens the existing name, posts and closes its handle; the count belongs to the
 * semaphore, so a post waits there until it is taken.
 */
#include "support/control_signal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "support/owned_file.h"
#include "support/system_call.h"

namespace ferlux {
namespace {

// Looked up by the signal's numeric value, so the order must follow the enumerators.
constexpr std::array<const char*, kControlSignalCount> kNames = {"/FERLUXSTOPSEM", "/FERLUXGETSTAT",
                                                                 "/FERLUXRESET", "/FERLUXRELOAD"};
constexpr std::array<ControlSignal, kControlSignalCount> kSignals = {
    ControlSignal::kStop, ControlSignal::kGetStat, ControlSignal::kReset, ControlSignal::kReload};
// Where glibc keeps a named semaphore: a file of this prefix and the name.
constexpr const char* kSemaphoreFilePrefix = "/dev/shm/sem.";

int Index(ControlSignal signal) { return static_cast<int>(signal); }

void Drain(sem_t* handle) {
  // sem_trywait does not block; it fails once the count is 0, which ends the loop.
  while (RetryOnInterrupt([handle] { return sem_trywait(handle); }) == 0) {
  }
}

// True when the semaphore's file is a regular file of owner that only owner
// may write. The file sits in /dev/shm, whose sticky bit keeps anyone but
// its owner and root from replacing it between this look and the open.
std::optional<PostResult> RefusalOfFile(const std::string& file, uid_t owner) {
  // lstat does not follow a symbolic link, so a link is seen as one and refused as kForeign.
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) return PostResult::kAbsent;
  if (!S_ISREG(status.st_mode) || status.st_uid != owner ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return PostResult::kForeign;
  }
  return std::nullopt;
}

}  // namespace

std::string ControlSignalName(ControlSignal signal, const std::string& instance) {
  std::string name = kNames[Index(signal)];
  if (!instance.empty()) name += "-" + instance;
  return name;
}

std::string ControlSignalFile(ControlSignal signal, const std::string& instance) {
  // substr(1) drops the leading slash: kStop of the instance "replay" gives
  // "/dev/shm/sem.FERLUXSTOPSEM-replay".
  return kSemaphoreFilePrefix + ControlSignalName(signal, instance).substr(1);
}

PostResult PostControlSignal(ControlSignal signal, const std::string& instance, uid_t owner) {
  if (const std::optional<PostResult> refusal =
          RefusalOfFile(ControlSignalFile(signal, instance), owner)) {
    return *refusal;
  }
  // Without O_CREAT this opens only an existing semaphore, so a sender never creates one.
  sem_t* handle = sem_open(ControlSignalName(signal, instance).c_str(), 0);
  if (handle == SEM_FAILED) return errno == EACCES ? PostResult::kDenied : PostResult::kAbsent;
  sem_post(handle);
  sem_close(handle);
  return PostResult::kPosted;
}

PostResult PostOwnControlSignal(ControlSignal signal, const std::string& instance) {
  return PostControlSignal(signal, instance, ::geteuid());
}

void RemoveControlSignals(const std::string& instance) {
  for (const ControlSignal signal : kSignals) {
    sem_unlink(ControlSignalName(signal, instance).c_str());
  }
}

ControlSignals::ControlSignals(std::string instance) : instance_(std::move(instance)) {
  for (const ControlSignal signal : kSignals) {
    handles_[Index(signal)] = Create(signal);
  }
}

sem_t* ControlSignals::Create(ControlSignal signal) {
  const std::string name = ControlSignalName(signal, instance_);
  const auto fail = [&](const std::string& why) {
    // Only the first failure is kept, as the constructor goes on with the remaining signals.
    if (failure_.empty()) failure_ = name + ": " + why;
    return nullptr;
  };
  for (int attempt = 0; attempt < kExclusiveCreateTries; ++attempt) {
    // O_EXCL turns an existing name into an error; without it sem_open would take over the old
    // semaphore with its count and mode. Someone may make the name again between its removal and
    // the next attempt, hence the limited number of tries.
    sem_t* handle = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (handle != SEM_FAILED) return handle;
    if (errno != EEXIST) return fail(std::strerror(errno));
    // A name left by a crash, or planted by another user.
    if (std::optional<std::string> refusal =
            MakeWayForExclusiveCreate(ControlSignalFile(signal, instance_))) {
      return fail(*refusal);
    }
  }
  return fail("made again by someone else each time it is removed");
}

ControlSignals::~ControlSignals() { Close(); }

bool ControlSignals::Made() const { return failure_.empty(); }

int ControlSignals::PostCount(ControlSignal signal) {
  sem_t* handle = handles_[Index(signal)];
  int value = 0;
  if (handle == nullptr || sem_getvalue(handle, &value) != 0) return 0;
  return value;
}

void ControlSignals::Reset(ControlSignal signal) {
  if (sem_t* handle = handles_[Index(signal)]) Drain(handle);
}

// Takes at most count posts, where Reset takes them all. If PostCount gave 2 and a third post
// arrives before Consume(signal, 2), one post is left for the next look.
void ControlSignals::Consume(ControlSignal signal, int count) {
  sem_t* handle = handles_[Index(signal)];
  if (handle == nullptr) return;
  while (count > 0 && RetryOnInterrupt([handle] { return sem_trywait(handle); }) == 0) --count;
}

void ControlSignals::Post(ControlSignal signal) {
  if (sem_t* handle = handles_[Index(signal)]) sem_post(handle);
}

void ControlSignals::Close() {
  for (const ControlSignal signal : kSignals) {
    sem_t*& handle = handles_[Index(signal)];
    // A null handle was either closed already, which lets Close run twice, or never created. In
    // the second case the name is not this object's and must not be unlinked.
    if (handle == nullptr) continue;
    sem_close(handle);
    sem_unlink(ControlSignalName(signal, instance_).c_str());
    handle = nullptr;
  }
}

}  // namespace ferlux
