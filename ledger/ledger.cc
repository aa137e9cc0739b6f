/*
 * Counts here only grow: a period is the running total less a base, so a reset moves bases and
 * leaves the writers' counters alone. Writers count into their own shards under their own sequence
 * counts, and Snapshot adds the shards up in one consistent read. A caller saves a snapshot and
 * then passes it to DeductCounters, so whatever was counted in between belongs to the new period.
 * Host deductions and new rule sets are left in pending slots for the writers to take.
 * bases_mutex_ guards the bases and keeps the generation being read alive; it is locked before
 * pending_hosts_mutex_ where both are held.
 */
#include "ledger/ledger.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "packet/packet_lane.h"
#include "support/clock.h"
#include "support/siphash.h"

namespace ferlux {

std::vector<ByteCounter> CounterSnapshot::PeriodBytes() const {
  std::vector<ByteCounter> bytes;
  bytes.reserve(rules.size());
  for (const RuleCounts& rule : rules) bytes.push_back(ByteCounter{rule.period_bytes});
  return bytes;
}

bool CounterSnapshot::AnyHostTable() const {
  for (const auto& table : host_tables) {
    if (table) return true;
  }
  return false;
}

std::uint64_t CounterSnapshot::NotDecoded() const {
  std::uint64_t sum = 0;
  for (const InterfaceCounts& counts : interfaces) sum += counts.not_decoded;
  return sum;
}

namespace {

// Counters of a cache line.
constexpr std::size_t kLineWords = 64 / sizeof(std::uint64_t);

}  // namespace

// A rule has two words, bytes then packets, and a shard's block is rounded up to a multiple of
// eight words: 5 rules need 10 words and get 16, 4 rules need and get 8. make_unique
// value-initializes the array, so counts start at zero. The initializers read the member rules,
// since rule_set has been moved from.
Ledger::Generation::Generation(std::shared_ptr<const RuleSet> rule_set, std::size_t shard_count)
    : rules(std::move(rule_set)),
      rule_count(rules->Count()),
      shard_stride((2 * rule_count + kLineWords - 1) / kLineWords * kLineWords),
      counts(std::make_unique<std::atomic<std::uint64_t>[]>(shard_count * shard_stride)),
      base_bytes(rule_count, 0),
      base_packets(rule_count, 0),
      host_tables(rule_count) {}

// A shard count of 0 is taken as 1. The host tables are made before the writers are pointed at the
// generation, and current_ is stored once it is complete.
Ledger::Ledger(std::shared_ptr<const RuleSet> rules, std::size_t interface_count,
               std::uint32_t max_hosts, std::size_t shard_count)
    : owned_(std::make_unique<Generation>(std::move(rules), std::max<std::size_t>(shard_count, 1))),
      max_hosts_(max_hosts) {
  MakeHostTables(*owned_);
  for (std::size_t shard = 0; shard < std::max<std::size_t>(shard_count, 1); ++shard) {
    writers_.push_back(std::make_unique<Writer>(*this, shard));
    writers_.back()->Write(*owned_);
  }
  current_.store(owned_.get(), std::memory_order_release);
  for (std::size_t i = 0; i < interface_count; ++i) {
    interfaces_.push_back(std::make_unique<InterfaceCounters>());
  }
}

void Ledger::MakeHostTables(Generation& generation) const {
  for (std::size_t n = 0; n < generation.rule_count; ++n) {
    // A table carried over by PutInForce stays, with its hosts and their counts.
    if (generation.host_tables[n]) continue;
    if (const std::optional<HostsLine>& hosts = (*generation.rules)[n].Hosts) {
      generation.host_tables[n] = std::make_shared<HostTable>(*hosts, max_hosts_, ProcessSipKey());
    }
  }
  generation.any_host_table =
      std::any_of(generation.host_tables.begin(), generation.host_tables.end(),
                  [](const auto& table) { return table != nullptr; });
}

// Slot and flag are cleared under one lock, so a deduction is applied once; a writer that comes
// second finds null and returns. The flag can be relaxed because the deduction itself passes under
// the mutex.
void Ledger::ApplyPendingHosts() {
  std::shared_ptr<const HostDeductions> pending;
  {
    MutexLock lock(pending_hosts_mutex_);
    pending = std::move(pending_hosts_);
    pending_hosts_.reset();
    hosts_pending_.store(false, std::memory_order_relaxed);
  }
  if (!pending) return;
  std::optional<MutexLock> lock;
  // A host table expects one writer at a time; with several shards this mutex provides that, and a
  // lone writer does without it.
  if (writers_.size() > 1) lock.emplace(host_write_mutex_);
  for (const auto& [table, deduction] : *pending) table->ApplyDeduction(deduction);
}

void Ledger::CopyHostWords(const Generation& generation,
                           std::vector<std::vector<std::uint64_t>>& words,
                           std::shared_ptr<const HostDeductions>& pending) const {
  {
    // The writer takes a reset's deduction inside a write: a copy that
    // holds has either the deduction pending or its effect in the words.
    MutexLock lock(pending_hosts_mutex_);
    pending = pending_hosts_;
  }
  // This can run again when a read is retried, so sizes are set and words overwritten, not
  // appended. A rule without hosts keeps an empty vector.
  words.resize(generation.rule_count);
  for (std::size_t n = 0; n < generation.rule_count; ++n) {
    if (!generation.host_tables[n]) continue;
    words[n].resize(generation.host_tables[n]->WordCount());
    generation.host_tables[n]->CopyWords(words[n]);
  }
}

void Ledger::Writer::Write(Generation& generation) {
  writing_ = &generation;
  counts_ = generation.ShardCounts(shard_);
}

// Moves one writer to the pending generation, copying its own shard's counts. With carried = {2,
// none, 0}, new rule 0 takes old words 4 and 5, rule 1 stays at zero and rule 2 takes old words 0
// and 1.
void Ledger::InstallPending(Writer& writer) {
  // Read before pending_: PutInForce stores pending_ first and raises reloads_ after, so whoever
  // sees the new number also sees its generation.
  writer.reloads_taken_ = reloads_.load(std::memory_order_acquire);
  Pending* pending = pending_.load(std::memory_order_acquire);
  Generation& next = *pending->generation;
  // Inside one write, so that a reader sees either generation whole.
  writer.sequence_.BeginWrite();
  std::atomic<std::uint64_t>* counts = next.ShardCounts(writer.shard_);
  for (std::size_t j = 0; j < next.rule_count; ++j) {
    if (!pending->carried[j]) continue;
    const std::size_t i = *pending->carried[j];
    for (std::size_t k = 0; k < 2; ++k) {
      counts[2 * j + k].store(writer.counts_[2 * i + k].load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
    }
  }
  // Must follow the copy, which still reads the old shard through counts_.
  writer.Write(next);
  // Of three writers the fetch_add returns 0, 1 and 2, so just the third finds itself last.
  // acq_rel makes the others' copied counts visible to it before it publishes next.
  const bool last = writers_taken_.fetch_add(1, std::memory_order_acq_rel) + 1 == writers_.size();
  if (last) current_.store(&next, std::memory_order_release);
  writer.sequence_.EndWrite();
  if (last) {
    // Clearing pending_ lets PutInForce return and destroy the Pending and the old generation, so
    // it comes after the last use of either.
    pending_.store(nullptr, std::memory_order_release);
    return;
  }
  // Until the last writer has taken it, readers read the old rule set,
  // which must hold every packet counted so far.
  while (current_.load(std::memory_order_acquire) != &next) std::this_thread::yield();
}

// The caller must hold bases_mutex_ for as long as it uses the returned generation, because
// PutInForce frees the old one under that lock.
const Ledger::Generation& Ledger::ReadTotals(std::vector<std::uint64_t>& totals,
                                             AccountingCounts& accounting,
                                             std::vector<std::vector<std::uint64_t>>* host_words,
                                             std::shared_ptr<const HostDeductions>& pending) const {
  const Generation* generation = nullptr;
  std::vector<const SeqCount*> sequences;
  for (const auto& writer : writers_) sequences.push_back(&writer->sequence_);
  // The body may be repeated when a writer was active, so it loads the generation afresh and
  // clears the sums first; otherwise a retry would add the shards twice.
  SeqCount::ReadTogether(sequences, [&] {
    generation = &InForce();
    totals.assign(2 * generation->rule_count, 0);
    accounting = AccountingCounts{};
    for (std::size_t shard = 0; shard < writers_.size(); ++shard) {
      const std::atomic<std::uint64_t>* counts = generation->ShardCounts(shard);
      for (std::size_t i = 0; i < 2 * generation->rule_count; ++i) {
        totals[i] += counts[i].load(std::memory_order_relaxed);
      }
      // These counts belong to the writer and not to the generation, so they go on across a change
      // of rules.
      const Writer& writer = *writers_[shard];
      accounting.repeats_skipped += writer.accounting_[0].load(std::memory_order_relaxed);
      accounting.not_counted += writer.accounting_[1].load(std::memory_order_relaxed);
      accounting.window_overflow += writer.accounting_[2].load(std::memory_order_relaxed);
    }
    if (host_words != nullptr) CopyHostWords(*generation, *host_words, pending);
  });
  return *generation;
}

CounterSnapshot Ledger::Snapshot(WithHosts with_hosts) const {
  CounterSnapshot snapshot;
  std::vector<std::uint64_t> totals;
  std::vector<std::vector<std::uint64_t>> host_words;
  std::shared_ptr<const HostDeductions> pending;
  {
    MutexLock lock(bases_mutex_);
    const Generation& generation =
        ReadTotals(totals, snapshot.accounting,
                   with_hosts == WithHosts::kYes ? &host_words : nullptr, pending);
    snapshot.rules_in_force = generation.rules;
    snapshot.host_tables.assign(generation.host_tables.begin(), generation.host_tables.end());
    snapshot.rules.resize(generation.rule_count);
    for (std::size_t n = 0; n < generation.rule_count; ++n) {
      RuleCounts& rule = snapshot.rules[n];
      rule.total_bytes = totals[2 * n];
      rule.total_packets = totals[2 * n + 1];
      // Modulo 2^64, like the additions: a counter that wrapped comes out right.
      rule.period_bytes = rule.total_bytes - generation.base_bytes[n];
      rule.period_packets = rule.total_packets - generation.base_packets[n];
    }
  }
  // Done without the lock: the copied words, the shared tables and the shared deduction stay valid
  // even if the rules change meanwhile.
  if (with_hosts == WithHosts::kYes) {
    snapshot.hosts.resize(snapshot.host_tables.size());
    for (std::size_t n = 0; n < snapshot.host_tables.size(); ++n) {
      const HostTable* table = snapshot.host_tables[n].get();
      if (table == nullptr) continue;
      const HostDeduction* deduction = nullptr;
      for (std::size_t k = 0; pending && k < pending->size(); ++k) {
        // Matched by table and not by rule position, since a carried table can stand at another
        // position after a change of rules.
        if ((*pending)[k].first.get() == table) deduction = &(*pending)[k].second;
      }
      snapshot.hosts[n] = table->Rows(host_words[n], deduction);
    }
  }
  // Interface counters are outside the sequence counts: each is read as it stands, so they need
  // not agree with one another or with the rules.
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
    counts.up = counters->up.load() != 0;
    counts.interface_drops = counters->interface_drops.load();
  }
  return snapshot;
}

// The lock keeps the generation from being freed while its pointer is copied; the caller's copy
// then outlives a change of rules.
std::shared_ptr<const RuleSet> Ledger::RulesInForce() const {
  MutexLock lock(bases_mutex_);
  return InForce().rules;
}

void Ledger::ContinuePeriod(const RuleList& loaded) {
  MutexLock lock(bases_mutex_);
  Generation& generation = *owned_;  // before the writers run
  for (std::size_t n = 0; n < generation.rule_count && n < loaded.Count(); ++n) {
    // period = total - base = loaded while nothing has been counted yet.
    std::uint64_t total = 0;
    for (std::size_t shard = 0; shard < writers_.size(); ++shard) {
      total += generation.ShardCounts(shard)[2 * n].load(std::memory_order_relaxed);
    }
    // May wrap below zero on purpose: with total 0 and 500 loaded the base is 2^64 - 500, and
    // after 120 more bytes total less base gives 620.
    generation.base_bytes[n] = total - loaded[n].Bytes.value;
  }
}

void Ledger::DeductCounters(const CounterSnapshot& saved) {
  {
    MutexLock lock(bases_mutex_);
    Generation& generation = *current_.load(std::memory_order_acquire);
    // A snapshot of a rule set put out of force since deducts nothing.
    if (saved.rules_in_force == nullptr || saved.rules_in_force == generation.rules) {
      for (std::size_t n = 0; n < generation.rule_count && n < saved.rules.size(); ++n) {
        // Adds what was saved instead of setting the base to the present total: with base 300, 700
        // saved and a total grown from 1000 to 1050, the base becomes 1000 and the period keeps
        // 50.
        generation.base_bytes[n] += saved.rules[n].period_bytes;
        generation.base_packets[n] += saved.rules[n].period_packets;
      }
      if (!saved.hosts.empty()) DeductHosts(generation, saved);
    }
  }
  StartPeriodNow();
}

void Ledger::DeductHosts(const Generation& generation, const CounterSnapshot& saved) {
  // Readers hold bases_mutex_ across their copy: they see the rules' bases
  // and the hosts' deduction change together.
  MutexLock lock(pending_hosts_mutex_);
  // A new object is built because readers may still hold the old one. It starts from a deduction
  // not yet applied, so two resets in a row add up: 100 and then 10 bytes of a host take off 110.
  auto deductions = std::make_shared<HostDeductions>();
  if (pending_hosts_) *deductions = *pending_hosts_;
  for (std::size_t n = 0; n < generation.rule_count && n < saved.hosts.size(); ++n) {
    const std::shared_ptr<HostTable>& table = generation.host_tables[n];
    if (!table) continue;
    auto entry = std::find_if(deductions->begin(), deductions->end(),
                              [&table](const auto& e) { return e.first == table; });
    if (entry == deductions->end()) entry = deductions->insert(deductions->end(), {table, {}});
    entry->second.Add(saved.hosts[n]);
  }
  pending_hosts_ = std::move(deductions);
  hosts_pending_.store(true, std::memory_order_relaxed);
}

void Ledger::ResetCounters() { DeductCounters(Snapshot(WithHosts::kYes)); }

// Blocks until every writer has taken the new rules, so the writers must be running. carried needs
// an entry for each new rule: the position of the old rule it continues, or nothing for a fresh
// start. There is one pending slot, so calls must not overlap.
void Ledger::PutInForce(std::shared_ptr<const RuleSet> rules,
                        const std::vector<std::optional<std::size_t>>& carried) {
  auto pending = std::make_unique<Pending>();
  pending->generation = std::make_unique<Generation>(std::move(rules), writers_.size());
  pending->carried = carried;
  Generation& next = *pending->generation;
  {
    // The bases change only on this thread; the counts since start are
    // copied by the writer at the moment of the change.
    MutexLock lock(bases_mutex_);
    const Generation& old = InForce();
    for (std::size_t j = 0; j < next.rule_count; ++j) {
      if (!carried[j]) continue;
      next.base_bytes[j] = old.base_bytes[*carried[j]];
      next.base_packets[j] = old.base_packets[*carried[j]];
      // Its hosts go on when it counts them as before.
      const std::shared_ptr<HostTable>& hosts = old.host_tables[*carried[j]];
      // The table was built for the old line's network and host prefix, so a changed line gets a
      // new table from MakeHostTables.
      if (hosts && (*next.rules)[j].Hosts == hosts->Line()) next.host_tables[j] = hosts;
    }
  }
  MakeHostTables(next);
  // Reset before the generation is published, or a writer could be counted against the previous
  // change.
  writers_taken_.store(0, std::memory_order_relaxed);
  pending_.store(pending.get(), std::memory_order_release);
  reloads_.fetch_add(1, std::memory_order_release);
  // The writers take it at their next packet, or when they look while idle:
  // the accounting stage's sleep ends at once.
  RingLaneNews();
  while (pending_.load(std::memory_order_acquire) != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Readers take the generation in force under the lock: once it has been
  // held after the change, nobody reads the old one any more.
  MutexLock lock(bases_mutex_);
  // Ownership moves but the address does not, so current_ and the writers' pointers stay valid.
  // The old generation is freed here.
  owned_ = std::move(pending->generation);
}

}  // namespace ferlux
