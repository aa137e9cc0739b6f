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

void Doorbell::Sleep(std::uint32_t seen, std::chrono::microseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec relative{static_cast<time_t>(seconds.count()),
                          static_cast<long>((timeout - seconds).count() * 1000)};
  // A ring before the sleep changed the word: the call returns at once.
  Futex(rings_, FUTEX_WAIT_PRIVATE, seen, &relative);
}

}  // namespace ferlux
