// Mutex and MutexLock: std::mutex and std::lock_guard with the capability
// attributes that clang's thread-safety analysis needs (libstdc++'s own
// carry none).
#ifndef FERLUX_SUPPORT_MUTEX_H_
#define FERLUX_SUPPORT_MUTEX_H_

#include <mutex>

#include "support/thread_annotations.h"

namespace ferlux {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void Unlock() UNLOCK_FUNCTION() { mutex_.unlock(); }
  // Tells the analysis that the calling thread holds the lock.
  void AssertHeld() ASSERT_EXCLUSIVE_LOCK() {}

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() UNLOCK_FUNCTION() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_MUTEX_H_
