#include "support/control_signal.h"

#include <fcntl.h>

#include <cerrno>

#include "support/system_call.h"

namespace ferlux {
namespace {

constexpr std::array<const char*, kControlSignalCount> kNames = {"/FERLUXSTOPSEM", "/FERLUXGETSTAT",
                                                                 "/FERLUXRESET", "/FERLUXRELOAD"};

int Index(ControlSignal signal) { return static_cast<int>(signal); }

void Drain(sem_t* handle) {
  while (RetryOnInterrupt([handle] { return sem_trywait(handle); }) == 0) {
  }
}

}  // namespace

const char* ControlSignalName(ControlSignal signal) { return kNames[Index(signal)]; }

bool PostControlSignal(ControlSignal signal) {
  sem_t* handle = sem_open(ControlSignalName(signal), 0);
  if (handle == SEM_FAILED) return false;
  sem_post(handle);
  sem_close(handle);
  return true;
}

void RemoveControlSignals() {
  for (const char* name : kNames) sem_unlink(name);
}

ControlSignals::ControlSignals() {
  for (int i = 0; i < kControlSignalCount; ++i) {
    sem_t* handle = sem_open(kNames[i], O_CREAT, 0600, 0);
    if (handle == SEM_FAILED) {
      if (failed_index_ < 0) {
        failed_index_ = i;
        failed_error_ = errno;
      }
      continue;
    }
    // A semaphore left behind by a killed instance may still hold posts.
    Drain(handle);
    handles_[i] = handle;
  }
}

ControlSignals::~ControlSignals() { Close(); }

bool ControlSignals::Made() const { return failed_index_ < 0; }

const char* ControlSignals::FailedName() const { return kNames[failed_index_]; }

int ControlSignals::PostCount(ControlSignal signal) {
  sem_t* handle = handles_[Index(signal)];
  int value = 0;
  if (handle == nullptr || sem_getvalue(handle, &value) != 0) return 0;
  return value;
}

void ControlSignals::Reset(ControlSignal signal) {
  if (sem_t* handle = handles_[Index(signal)]) Drain(handle);
}

void ControlSignals::Consume(ControlSignal signal, int count) {
  sem_t* handle = handles_[Index(signal)];
  if (handle == nullptr) return;
  while (count > 0 && RetryOnInterrupt([handle] { return sem_trywait(handle); }) == 0) --count;
}

void ControlSignals::Post(ControlSignal signal) {
  if (sem_t* handle = handles_[Index(signal)]) sem_post(handle);
}

void ControlSignals::Close() {
  for (int i = 0; i < kControlSignalCount; ++i) {
    if (handles_[i] == nullptr) continue;
    sem_close(handles_[i]);
    sem_unlink(kNames[i]);
    handles_[i] = nullptr;
  }
}

}  // namespace ferlux
