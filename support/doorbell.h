// Doorbell: lets threads that have nothing to do sleep until another thread
// has handed them something, without costing the handing thread a system
// call while nobody sleeps. Producers Ring after publishing (a fence and a
// load); a sleeper announces itself, looks for work once more and only then
// waits on a futex, so that a ring between its last look and its sleep is
// never lost.
#ifndef FERLUX_SUPPORT_DOORBELL_H_
#define FERLUX_SUPPORT_DOORBELL_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ferlux {

class Doorbell {
 public:
  Doorbell() = default;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Any thread, after publishing what a sleeper waits for: wakes every
  // sleeper.
  void Ring() {
    // Orders the publication before the look at the sleepers, against the
    // sleeper's announcement before its last look (WaitUnless).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_relaxed) != 0) WakeAll();
  }

  // Waits until a Ring, for at most timeout, unless has_work() (called
  // once, after the announcement) is true. True when has_work() was, or a
  // ring came; false once the time is out.
  template <class HasWork>
  bool WaitUnless(HasWork&& has_work, std::chrono::microseconds timeout) {
    const std::uint32_t seen = rings_.load(std::memory_order_acquire);
    sleepers_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const bool rung = has_work() || Sleep(seen, timeout);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return rung;
  }

 private:
  void WakeAll();
  // Sleeps while rings_ is still seen, for at most timeout; true when it
  // changed.
  bool Sleep(std::uint32_t seen, std::chrono::microseconds timeout);

  std::atomic<std::uint32_t> rings_{0};     // the futex word: rings so far
  std::atomic<std::uint32_t> sleepers_{0};  // threads in WaitUnless
};

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_DOORBELL_H_
