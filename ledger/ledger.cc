#include "ledger/ledger.h"

#include "support/clock.h"
#include "support/keyed_hash.h"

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

Ledger::Ledger(std::shared_ptr<const RuleSet> rules, std::size_t interface_count,
               std::uint32_t max_hosts)
    : rules_(std::move(rules)),
      rule_count_(rules_->Count()),
      rule_counts_(std::make_unique<std::atomic<std::uint64_t>[]>(2 * rule_count_)) {
  host_tables_.resize(rule_count_);
  for (std::size_t n = 0; n < rule_count_; ++n) {
    if (const std::optional<HostSpec>& hosts = (*rules_)[n].Hosts) {
      host_tables_[n] = std::make_unique<HostTable>(*hosts, max_hosts, ProcessHashKey());
    }
  }
  {
    MutexLock lock(bases_mutex_);
    base_bytes_.assign(rule_count_, 0);
    base_packets_.assign(rule_count_, 0);
  }
  for (std::size_t i = 0; i < interface_count; ++i) {
    interfaces_.push_back(std::make_unique<InterfaceCounters>());
  }
}

void Ledger::ApplyPendingHosts() {
  std::shared_ptr<const HostDeductions> pending;
  {
    MutexLock lock(pending_mutex_);
    pending = std::move(pending_hosts_);
    pending_hosts_.reset();
    hosts_pending_.store(false, std::memory_order_relaxed);
  }
  if (!pending) return;
  for (std::size_t n = 0; n < rule_count_ && n < pending->size(); ++n) {
    if (host_tables_[n]) host_tables_[n]->ApplyDeduction((*pending)[n]);
  }
}

void Ledger::ReadTotals(Copy& copy, WithHosts with_hosts) const {
  copy.totals.resize(2 * rule_count_);
  if (with_hosts == WithHosts::kYes) {
    copy.host_words.resize(rule_count_);
    for (std::size_t n = 0; n < rule_count_; ++n) {
      if (host_tables_[n]) copy.host_words[n].resize(host_tables_[n]->WordCount());
    }
  }
  sequence_.Read([&] {
    for (std::size_t i = 0; i < 2 * rule_count_; ++i) {
      copy.totals[i] = rule_counts_[i].load(std::memory_order_relaxed);
    }
    copy.accounting.repeats_skipped = accounting_[0].load(std::memory_order_relaxed);
    copy.accounting.not_counted = accounting_[1].load(std::memory_order_relaxed);
    copy.accounting.window_overflow = accounting_[2].load(std::memory_order_relaxed);
    if (with_hosts == WithHosts::kNo) return;
    {
      // The writer takes a reset's deduction inside a write: a copy that
      // holds has either the deduction pending or its effect in the words.
      MutexLock lock(pending_mutex_);
      copy.pending = pending_hosts_;
    }
    for (std::size_t n = 0; n < rule_count_; ++n) {
      if (host_tables_[n]) host_tables_[n]->CopyWords(copy.host_words[n]);
    }
  });
}

CounterSnapshot Ledger::Snapshot(WithHosts with_hosts) const {
  CounterSnapshot snapshot;
  Copy copy;
  {
    MutexLock lock(bases_mutex_);
    ReadTotals(copy, with_hosts);
    snapshot.accounting = copy.accounting;
    const std::vector<std::uint64_t>& totals = copy.totals;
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
  if (with_hosts == WithHosts::kYes) {
    snapshot.hosts.resize(rule_count_);
    for (std::size_t n = 0; n < rule_count_; ++n) {
      if (!host_tables_[n]) continue;
      const HostDeduction* pending =
          copy.pending && n < copy.pending->size() ? &(*copy.pending)[n] : nullptr;
      snapshot.hosts[n] = host_tables_[n]->Rows(copy.host_words[n], pending);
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
    if (!saved.hosts.empty()) {
      // Readers hold bases_mutex_ across their copy: they see the rules'
      // bases and the hosts' deduction change together.
      MutexLock pending_lock(pending_mutex_);
      auto deductions = std::make_shared<HostDeductions>(rule_count_);
      if (pending_hosts_) *deductions = *pending_hosts_;
      for (std::size_t n = 0; n < rule_count_ && n < saved.hosts.size(); ++n) {
        (*deductions)[n].Add(saved.hosts[n]);
      }
      pending_hosts_ = std::move(deductions);
      hosts_pending_.store(true, std::memory_order_relaxed);
    }
  }
  StartPeriodNow();
}

void Ledger::ResetCounters() { DeductCounters(Snapshot(WithHosts::kYes)); }

}  // namespace ferlux
