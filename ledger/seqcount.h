// A sequence count for one writer and any number of readers that copy what
// the writer guards without making it wait: the writer makes the count odd
// while it writes; a reader keeps a copy only when the count was even and
// unchanged around it. A reader that keeps failing (a long copy under heavy
// writing) asks the writer to pause before its next write while it copies
// once more, so every read ends.
//
// The guarded data must be atomics (relaxed loads and stores), so that a
// copy that overlaps a write is never a data race; the count orders them.
#ifndef FERLUX_LEDGER_SEQCOUNT_H_
#define FERLUX_LEDGER_SEQCOUNT_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace ferlux {

class SeqCount {
 public:
  // Copies that may fail before Read asks the writer to pause.
  static constexpr int kOptimisticTries = 4;

  // --- the writer (one thread) ---

  // Brackets one write. BeginWrite waits first while a reader asks for a
  // pause.
  void BeginWrite() {
    if (pause_requests_.load(std::memory_order_relaxed) != 0) WaitWhileReadersAsk();
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // The odd count must be visible before any of the writes.
    std::atomic_thread_fence(std::memory_order_release);
  }
  void EndWrite() {
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // --- readers (any thread) ---

  // Runs copy() until one run holds: a few optimistic tries, then with the
  // writer paused between two writes.
  template <typename Copy>
  void Read(Copy&& copy) const {
    const SeqCount* self = this;
    ReadTogether(std::span<const SeqCount* const>(&self, 1), copy);
  }

  // The same for the writers of several counts at once: a run holds when no
  // write of any of them overlapped it, so the copy is of one moment at
  // which every writer was between two writes. After the optimistic tries
  // every writer is asked to pause.
  template <typename Copy>
  static void ReadTogether(std::span<const SeqCount* const> counts, Copy&& copy) {
    std::vector<std::uint64_t> before(counts.size());
    for (int attempt = 0; attempt < kOptimisticTries; ++attempt) {
      if (TryReadTogether(counts, before, copy)) return;
    }
    for (const SeqCount* count : counts) {
      count->pause_requests_.fetch_add(1, std::memory_order_acq_rel);
    }
    while (!TryReadTogether(counts, before, copy)) std::this_thread::yield();
    for (const SeqCount* count : counts) {
      count->pause_requests_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  // Runs copy() once; true when no write overlapped it, so the copy holds.
  template <typename Copy>
  bool TryRead(Copy&& copy) const {
    const SeqCount* self = this;
    std::uint64_t before = 0;
    return TryReadTogether(std::span<const SeqCount* const>(&self, 1),
                           std::span<std::uint64_t>(&before, 1), copy);
  }

 private:
  template <typename Copy>
  static bool TryReadTogether(std::span<const SeqCount* const> counts,
                              std::span<std::uint64_t> before, Copy&& copy) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      before[i] = counts[i]->sequence_.load(std::memory_order_acquire);
      if (before[i] & 1) return false;
    }
    copy();
    // The copies must be done before the counts are read again.
    std::atomic_thread_fence(std::memory_order_acquire);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (counts[i]->sequence_.load(std::memory_order_relaxed) != before[i]) return false;
    }
    return true;
  }

  void WaitWhileReadersAsk() const {
    while (pause_requests_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

  std::atomic<std::uint64_t> sequence_{0};  // odd while the writer writes
  mutable std::atomic<int> pause_requests_{0};
};

}  // namespace ferlux

#endif  // FERLUX_LEDGER_SEQCOUNT_H_
