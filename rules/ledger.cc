/*
 * Keeps running byte and packet totals per rule and derives a period's counts as total minus base,
 * so starting a new period moves bases and leaves the totals alone. The counting thread brackets
 * each packet with BeginPacket and EndPacket, which make a sequence count odd and then even again.
 * Readers copy the totals without a lock and keep a copy only if the count was even and unchanged
 * around it. The bases are guarded by a mutex instead.
 */
#include "rules/ledger.h"

#include <thread>

#include "support/clock.h"

namespace ferlux {
namespace {

// Copies that may fail before a reader asks the writer to pause.
constexpr int kOptimisticTries = 4;

}  // namespace

std::vector<ByteCounter> CounterSnapshot::PeriodBytes() const {
  std::vector<ByteCounter> bytes;
  bytes.reserve(rules.size());
  for (const RuleCounts& rule : rules) bytes.push_back(ByteCounter{rule.period_bytes});
  return bytes;
}

std::uint64_t CounterSnapshot::NotDecoded() const {
  std::uint64_t sum = 0;
  for (const InterfaceCounts& counts : interfaces) sum += counts.not_decoded;
  return sum;
}

Ledger::Ledger(std::shared_ptr<const RuleSet> rules, std::size_t interface_count)
    : rules_(std::move(rules)),
      rule_count_(rules_->Count()),
      rule_counts_(std::make_unique<std::atomic<std::uint64_t>[]>(2 * rule_count_)) {
  {
    MutexLock lock(bases_lock_);
    base_bytes_.assign(rule_count_, 0);
    base_packets_.assign(rule_count_, 0);
  }
  for (std::size_t i = 0; i < interface_count; ++i) {
    interfaces_.push_back(std::make_unique<InterfaceCounters>());
  }
}

void Ledger::BeginPacket() {
  // Waits before the count turns odd: pausing inside a packet would leave the readers retrying
  // forever. The plain load and store below allow for one writer only.
  if (pause_requests_.load(std::memory_order_relaxed) != 0) WaitWhileReadersAsk();
  const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  // The odd count must be visible before any of the additions.
  std::atomic_thread_fence(std::memory_order_release);
}

void Ledger::EndPacket() {
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void Ledger::WaitWhileReadersAsk() const {
  while (pause_requests_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// On false, totals may mix two packets' states and must be read again. The caller sizes totals
// beforehand.
bool Ledger::TryReadTotals(std::vector<std::uint64_t>& totals, AccountingCounts& accounting) const {
  const std::uint64_t before = sequence_.load(std::memory_order_acquire);
  if (before & 1) return false;
  for (std::size_t i = 0; i < 2 * rule_count_; ++i) {
    totals[i] = rule_counts_[i].load(std::memory_order_relaxed);
  }
  accounting.repeats_skipped = accounting_[0].load(std::memory_order_relaxed);
  accounting.not_counted = accounting_[1].load(std::memory_order_relaxed);
  accounting.window_overflow = accounting_[2].load(std::memory_order_relaxed);
  // The copies above must be done before the count is read again.
  std::atomic_thread_fence(std::memory_order_acquire);
  return sequence_.load(std::memory_order_relaxed) == before;
}

void Ledger::ReadTotals(std::vector<std::uint64_t>& totals, AccountingCounts& accounting) const {
  totals.resize(2 * rule_count_);
  for (int attempt = 0; attempt < kOptimisticTries; ++attempt) {
    if (TryReadTotals(totals, accounting)) return;
  }
  // A count, not a flag: one reader finishing must not release the writer while another still
  // waits. The writer completes its current packet, then stops at the next BeginPacket, so the
  // loop below ends.
  pause_requests_.fetch_add(1, std::memory_order_acq_rel);
  while (!TryReadTotals(totals, accounting)) std::this_thread::yield();
  pause_requests_.fetch_sub(1, std::memory_order_acq_rel);
}

CounterSnapshot Ledger::Snapshot() const {
  CounterSnapshot snapshot;
  std::vector<std::uint64_t> totals;
  {
    // Held over both the totals and the bases: if a reset moved a base to 1200 after a total of
    // 1000 was read, the difference would wrap to a huge number.
    MutexLock lock(bases_lock_);
    ReadTotals(totals, snapshot.accounting);
    snapshot.rules.resize(rule_count_);
    for (std::size_t n = 0; n < rule_count_; ++n) {
      RuleCounts& rule = snapshot.rules[n];
      rule.total_bytes = totals[2 * n];
      rule.total_packets = totals[2 * n + 1];
      // Modulo 2^64, like the additions: a counter that wrapped comes out right.
      rule.period_bytes = rule.total_bytes - base_bytes_[n];
      rule.period_packets = rule.total_packets - base_packets_[n];
    }
  }
  // Read outside the sequence check, so these may be slightly newer than the rule counts.
  snapshot.interfaces.reserve(interfaces_.size());
  for (const auto& counters : interfaces_) {
    snapshot.interfaces.push_back({counters->frames_read.load(), counters->read_errors.load(),
                                   counters->not_decoded.load(), counters->kernel_drops.load(),
                                   counters->interface_drops.load()});
  }
  return snapshot;
}

ByteCounter Ledger::PeriodBytes(std::size_t n) const {
  MutexLock lock(bases_lock_);
  // One counter is one word: no sequence count needed.
  return ByteCounter{rule_counts_[2 * n].load(std::memory_order_relaxed) - base_bytes_[n]};
}

// With a total of 0 and 500 loaded, the base wraps to 2^64 - 500; 100 more bytes then give a
// period of 600. Packet bases stay as they are.
void Ledger::ContinuePeriod(const RuleList& loaded) {
  MutexLock lock(bases_lock_);
  for (std::size_t n = 0; n < rule_count_ && n < loaded.Count(); ++n) {
    // period = total - base = loaded while nothing has been counted yet.
    base_bytes_[n] = rule_counts_[2 * n].load(std::memory_order_relaxed) - loaded[n].Bytes.value;
  }
}

void Ledger::DeductCounters(const CounterSnapshot& saved) {
  {
    MutexLock lock(bases_lock_);
    for (std::size_t n = 0; n < rule_count_ && n < saved.rules.size(); ++n) {
      // Adds the saved period rather than copying the current total, so whatever was counted since
      // the snapshot stays in the new period: total 1050, base 400, saved 600 leaves 50.
      base_bytes_[n] += saved.rules[n].period_bytes;
      base_packets_[n] += saved.rules[n].period_packets;
    }
  }
  StartPeriodNow();
}

void Ledger::ResetCounters() { DeductCounters(Snapshot()); }

}  // namespace ferlux
