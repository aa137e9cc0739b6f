#include "support/doorbell.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace ferlux {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

long Futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value,
           const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, timeout,
                 nullptr, 0);
}

}  // namespace

void Doorbell::WakeAll() {
  rings_.fetch_add(1, std::memory_order_release);
  Futex(rings_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

bool Doorbell::Sleep(std::uint32_t seen, std::chrono::microseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const timespec relative{static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
    // A ring before the sleep changed the word: the call returns at once.
    Futex(rings_, FUTEX_WAIT_PRIVATE, seen, &relative);
    // Else a ring, the time, a signal, or the late wake of a ring that this
    // sleeper had already seen: only a new ring ends the wait early.
    if (rings_.load(std::memory_order_acquire) != seen) return true;
  }
}

}  // namespace ferlux
