#include "ledger/ledger.h"

#include "support/clock.h"

namespace ferlux {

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
    MutexLock lock(bases_mutex_);
    base_bytes_.assign(rule_count_, 0);
    base_packets_.assign(rule_count_, 0);
  }
  for (std::size_t i = 0; i < interface_count; ++i) {
    interfaces_.push_back(std::make_unique<InterfaceCounters>());
  }
}

void Ledger::ReadTotals(std::vector<std::uint64_t>& totals, AccountingCounts& accounting) const {
  totals.resize(2 * rule_count_);
  sequence_.Read([&] {
    for (std::size_t i = 0; i < 2 * rule_count_; ++i) {
      totals[i] = rule_counts_[i].load(std::memory_order_relaxed);
    }
    accounting.repeats_skipped = accounting_[0].load(std::memory_order_relaxed);
    accounting.not_counted = accounting_[1].load(std::memory_order_relaxed);
    accounting.window_overflow = accounting_[2].load(std::memory_order_relaxed);
  });
}

CounterSnapshot Ledger::Snapshot() const {
  CounterSnapshot snapshot;
  std::vector<std::uint64_t> totals;
  {
    MutexLock lock(bases_mutex_);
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
  snapshot.interfaces.reserve(interfaces_.size());
  for (const auto& counters : interfaces_) {
    InterfaceCounts& counts = snapshot.interfaces.emplace_back();
    counts.frames_read = counters->frames_read.load();
    counts.read_errors = counters->read_errors.load();
    for (std::size_t reason = 0; reason < kDropReasonCount; ++reason) {
      counts.undecoded[reason] = counters->undecoded[reason].load();
      counts.not_decoded += counts.undecoded[reason];
    }
    counts.kernel_drops = counters->kernel_drops.load();
    counts.interface_drops = counters->interface_drops.load();
  }
  return snapshot;
}

void Ledger::ContinuePeriod(const RuleList& loaded) {
  MutexLock lock(bases_mutex_);
  for (std::size_t n = 0; n < rule_count_ && n < loaded.Count(); ++n) {
    // period = total - base = loaded while nothing has been counted yet.
    base_bytes_[n] = rule_counts_[2 * n].load(std::memory_order_relaxed) - loaded[n].Bytes.value;
  }
}

void Ledger::DeductCounters(const CounterSnapshot& saved) {
  {
    MutexLock lock(bases_mutex_);
    for (std::size_t n = 0; n < rule_count_ && n < saved.rules.size(); ++n) {
      base_bytes_[n] += saved.rules[n].period_bytes;
      base_packets_[n] += saved.rules[n].period_packets;
    }
  }
  StartPeriodNow();
}

void Ledger::ResetCounters() { DeductCounters(Snapshot()); }

}  // namespace ferlux
