// The ledger: the rule set in force and its counters, and the one way to
// read them. The accounting stage is the only writer of the rule and
// accounting counters; the statistics writer, the server and a metrics
// endpoint read them through Snapshot, which never makes the writer wait
// for long and never shows a packet in some of the rules that counted it and
// not in the others.
//
// The accounting stage may run as several shards, each counting its own
// packets (every copy of a packet goes to the same one): each shard has a
// writer of its own (Writer) with its own block of counters and its own
// sequence count, and readers sum the blocks, as per-CPU counters are
// summed.
//
// Per rule there are two kinds of figures:
//  - since start: bytes and packets counted since the process started,
//    monotonic (modulo 2^64), for a metrics endpoint;
//  - the period's: what the statistics file and the server show. They are
//    the counts since start less a per-rule base. Loading the statistics
//    file at start-up (-C) sets the base so that the period continues the
//    saved counts; a reset adds to the base exactly the period counts that
//    its save wrote, so what was counted while the file was written opens
//    the new period.
//
// How: each writer brackets the additions of one packet, or of a short
// batch of whole packets, with its sequence count (odd while it writes). A
// reader copies every counter and keeps the copy only when every writer's
// count was even and unchanged around it, so the copy is of one moment at
// which no packet was half counted; when that fails a few times in a row (a
// long rule list under heavy traffic) it asks every writer to pause between
// two brackets for the one copy. The bases change only on reset and
// start-up; they are guarded by a lock that the writers never take.
//
// A reload puts a new rule set in force between two packets: the control
// thread prepares it (PutInForce) with, for each new rule, the rule in
// force whose counts it carries; each writer installs it at its next packet
// or idle moment, copying its carried counts since start as they stand, so
// that no packet is counted partly by the old rules and partly by the new,
// and since-start counts never go down. A writer that has installed it
// counts nothing more until every writer has (the last one puts it in force
// for the readers), so that a reading of the old rules misses no packet. A reading shows one rule
// set with its own counters (CounterSnapshot::rules_in_force).
//
// Rules with a HOSTS line have a host table each (ledger/host_table.h),
// written by the writers (one at a time, when there are several) inside
// their packets' brackets; a snapshot
// copies them only when asked, since they can be large. A rule that a
// reload carries keeps its table when its HOSTS line is the same. A reset
// hands the saved host counts to the writer, which applies them at the
// start of its next packet (taking a lock for a pointer swap, once per
// reset); until then readers take them off themselves.
//
// Per interface, the capture thread of the interface writes its own figures
// (frames read, read errors, frames not decoded by reason, drops reported by
// the capture library); each is a separate atomic, read as it stands.
#ifndef FERLUX_LEDGER_LEDGER_H_
#define FERLUX_LEDGER_LEDGER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/host_table.h"
#include "ledger/interface_counters.h"
#include "ledger/seqcount.h"
#include "rules/rule_set.h"
#include "support/byte_counter.h"
#include "support/mutex.h"
#include "support/thread_annotations.h"

namespace ferlux {

struct RuleCounts {
  std::uint64_t total_bytes = 0;  // since start
  std::uint64_t total_packets = 0;
  std::uint64_t period_bytes = 0;  // since the period start (statistics file, server)
  std::uint64_t period_packets = 0;
};

struct AccountingCounts {
  std::uint64_t repeats_skipped = 0;  // copies of a packet counted on another interface
  std::uint64_t not_counted = 0;      // decoded, but counted by no rule
  // Packets whose repeat check was cut short for want of room in the repeat
  // window (they were counted).
  std::uint64_t window_overflow = 0;
};

struct InterfaceCounts {
  std::uint64_t frames_read = 0;      // frames handed over by the capture library
  std::uint64_t read_errors = 0;      // failed reads
  std::uint64_t not_decoded = 0;      // frames without a decodable IP packet: the sum of undecoded
  std::uint64_t kernel_drops = 0;     // dropped by the kernel for want of room
  std::uint64_t interface_drops = 0;  // dropped by the interface or its driver
  std::array<std::uint64_t, kDropReasonCount> undecoded{};  // by DropReason
  bool up = true;                                           // captured now, not lost
};

// One consistent reading of every counter.
struct CounterSnapshot {
  // The rule set these counts belong to.
  std::shared_ptr<const RuleSet> rules_in_force;
  std::vector<RuleCounts> rules;  // by rule number
  AccountingCounts accounting;
  std::vector<InterfaceCounts> interfaces;  // by interface position
  // By rule number: the host table of each HOSTS rule (null for the
  // others), for its texts and overflow mark; and, when the snapshot was
  // taken with hosts, the hosts of each (empty otherwise).
  std::vector<std::shared_ptr<const HostTable>> host_tables;
  std::vector<std::vector<HostRow>> hosts;

  // True when some rule has a host table.
  bool AnyHostTable() const;

  // The period bytes of every rule, as the statistics file writes them.
  std::vector<ByteCounter> PeriodBytes() const;
  // Frames not decoded, over all interfaces.
  std::uint64_t NotDecoded() const;
};

// Whether a snapshot copies the host tables.
enum class WithHosts : bool { kNo = false, kYes = true };

class Ledger {
  struct Generation;

 public:
  // Counters at 0 for every rule of rules and for interface_count
  // interfaces; HOSTS rules get a host table of at most max_hosts hosts.
  // The counts are kept in shard_count shards, each with a writer of its
  // own (WriterOf), and summed by the readers.
  Ledger(std::shared_ptr<const RuleSet> rules, std::size_t interface_count,
         std::uint32_t max_hosts = 65536, std::size_t shard_count = 1);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // The rule set in force now. A reload may replace it at any time: a
  // reader that renders rules with counts takes both from one Snapshot.
  std::shared_ptr<const RuleSet> RulesInForce() const LOCKS_EXCLUDED(bases_mutex_);
  // The same; only for a ledger whose rules are never reloaded (tests).
  const RuleSet& Rules() const { return *current_.load(std::memory_order_acquire)->rules; }
  std::size_t InterfaceCount() const { return interfaces_.size(); }

  // --- readers (any thread) ---

  // Every counter, consistent across rules (and their hosts, when asked).
  CounterSnapshot Snapshot(WithHosts with_hosts = WithHosts::kNo) const
      LOCKS_EXCLUDED(bases_mutex_, pending_hosts_mutex_);
  // Start-up only (no reload yet): the host table of rule n, null for a
  // rule without HOSTS.
  const HostTable* HostsOf(std::size_t n) const { return owned_->host_tables[n].get(); }

  // --- the period (start-up, control thread) ---

  // Start-up, before the accounting stage runs: the period continues the
  // bytes held in the rules' Bytes (as the statistics reader loaded them).
  void ContinuePeriod(const RuleList& loaded) LOCKS_EXCLUDED(bases_mutex_);
  // Start-up, before the accounting stage runs: the period of a host of
  // rule n (or its other, without a key) continues from figures. False when
  // the host found no slot and went to other.
  // REQUIRES: rule n has HOSTS.
  bool ContinueHost(std::size_t n, std::optional<HostKey> key, const HostFigures& figures) {
    return owned_->host_tables[n]->Continue(key, figures);
  }
  // Takes the period counts of saved (a snapshot, as the save wrote it) off
  // every rule and, when it holds hosts, off every host, then starts a new
  // period (PeriodStart := now).
  // REQUIRES: saved comes from this ledger.
  void DeductCounters(const CounterSnapshot& saved)
      LOCKS_EXCLUDED(bases_mutex_, pending_hosts_mutex_);
  // Same as DeductCounters of a snapshot taken now.
  void ResetCounters() LOCKS_EXCLUDED(bases_mutex_);

  // --- a reload (control thread) ---

  // Puts rules in force between two packets and returns once the writer has
  // done so. carried[j]: the rule in force whose counts since start and
  // period rule j takes; none: rule j starts at 0.
  // REQUIRES: carried.size() == rules->Count(); one caller at a time; a
  // writer that runs (it takes the change at its next packet or idle look).
  void PutInForce(std::shared_ptr<const RuleSet> rules,
                  const std::vector<std::optional<std::size_t>>& carried)
      LOCKS_EXCLUDED(bases_mutex_);

  // --- the writers (the accounting stage's shards) ---

  // AddToRule and AddToHosts of a Writer at once, with the counters of the
  // rule set in force at hand: a copy kept on the writer's stack for one
  // bracket spares the loads through the ledger for every rule.
  class RuleAdder {
   public:
    void operator()(std::size_t n, std::uint32_t length, const Packet& packet) const {
      SingleWriterAdd(counts_[2 * n], length);
      SingleWriterAdd(counts_[2 * n + 1]);
      if (host_tables_ == nullptr) return;
      HostTable* table = host_tables_[n].get();
      if (table == nullptr) return;
      if (host_write_mutex_ == nullptr) {
        table->Add(packet, length);
        return;
      }
      MutexLock lock(*host_write_mutex_);
      table->Add(packet, length);
    }

   private:
    friend class Ledger;
    std::atomic<std::uint64_t>* counts_ = nullptr;             // the writer's block
    const std::shared_ptr<HostTable>* host_tables_ = nullptr;  // null: no rule has HOSTS
    Mutex* host_write_mutex_ = nullptr;                        // null: a single writer
  };

  // The writer of one shard of the counting: the only thread that adds to
  // its shard's counters. A packet is counted by one shard, whole.
  class alignas(64) Writer {
   public:
    Writer(Ledger& ledger, std::size_t shard) : ledger_(ledger), shard_(shard) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Brackets the additions of one packet, or of a few dozen at most (a
    // reader waits for the bracket). BeginPacket first puts in force a rule
    // set that a reload is waiting with.
    void BeginPacket() {
      if (ledger_.reloads_.load(std::memory_order_relaxed) != reloads_taken_) {
        ledger_.InstallPending(*this);
      }
      sequence_.BeginWrite();
      if (ledger_.hosts_pending_.load(std::memory_order_relaxed)) ledger_.ApplyPendingHosts();
    }
    void EndPacket() { sequence_.EndWrite(); }
    // The rules to count the packet with. REQUIRES: after BeginPacket.
    const RuleSet& WriterRules() const { return *writing_->rules; }
    // REQUIRES: between BeginPacket and EndPacket.
    void AddToRule(std::size_t n, std::uint32_t length) {
      SingleWriterAdd(counts_[2 * n], length);
      SingleWriterAdd(counts_[2 * n + 1]);
    }
    // The same for the hosts of rule n, when it has HOSTS.
    void AddToHosts(std::size_t n, const Packet& packet, std::uint32_t length) {
      if (!writing_->any_host_table) return;
      if (HostTable* table = writing_->host_tables[n].get()) {
        ledger_.AddHost(*table, packet, length);
      }
    }
    // REQUIRES: used between one BeginPacket and its EndPacket.
    RuleAdder WriterAdder() const {
      RuleAdder adder;
      adder.counts_ = counts_;
      if (writing_->any_host_table) {
        adder.host_tables_ = writing_->host_tables.data();
        if (ledger_.writers_.size() > 1) adder.host_write_mutex_ = &ledger_.host_write_mutex_;
      }
      return adder;
    }
    // Called by the writer while it has no packet, so that a reload is put
    // in force on an idle interface too.
    void WriterIdle() {
      if (ledger_.reloads_.load(std::memory_order_relaxed) != reloads_taken_) {
        ledger_.InstallPending(*this);
      }
    }
    void CountRepeat() { SingleWriterAdd(accounting_[0]); }
    void CountNotCounted() { SingleWriterAdd(accounting_[1]); }
    void CountWindowOverflow(std::uint64_t packets) { SingleWriterAdd(accounting_[2], packets); }

   private:
    friend class Ledger;
    void Write(Generation& generation);

    Ledger& ledger_;
    const std::size_t shard_;
    // Brackets the additions of one packet, and the change of generation.
    SeqCount sequence_;
    std::atomic<std::uint64_t> accounting_[3] = {};  // repeats, not counted, window overflow
    // Owned by the writer: the generation it counts in, its shard's block
    // of that generation's counts, the reloads it has put in force.
    Generation* writing_ = nullptr;
    std::atomic<std::uint64_t>* counts_ = nullptr;
    std::uint64_t reloads_taken_ = 0;
  };

  // The writer of shard (0 to ShardCount() - 1).
  Writer& WriterOf(std::size_t shard = 0) { return *writers_[shard]; }
  std::size_t ShardCount() const { return writers_.size(); }

  // --- the capture thread of position ---
  InterfaceCounters& Interface(std::size_t position) { return *interfaces_[position]; }

 private:
  // One rule set with its counters.
  struct Generation {
    Generation(std::shared_ptr<const RuleSet> rule_set, std::size_t shard_count);
    // The counts of shard: bytes, packets per rule.
    std::atomic<std::uint64_t>* ShardCounts(std::size_t shard) const {
      return &counts[shard * shard_stride];
    }
    const std::shared_ptr<const RuleSet> rules;
    const std::size_t rule_count;
    // Words of one shard's block, rounded up to a cache line.
    const std::size_t shard_stride;
    // A block per shard, each written by its shard's writer alone, read by
    // any thread under that writer's sequence count. Atomics so that a
    // reader's copy is never a data race; the writer uses plain loads and
    // stores on them.
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts;
    // Per-rule base of the period: period = since start - base (modulo
    // 2^64). Guarded by the ledger's bases_mutex_ (the analysis cannot name
    // a lock of the enclosing class here).
    std::vector<std::uint64_t> base_bytes;
    std::vector<std::uint64_t> base_packets;
    // By rule, null without HOSTS; written by the writer, read under the
    // sequence count. Shared with the generation before when a reload
    // carries the rule with the same HOSTS line.
    std::vector<std::shared_ptr<HostTable>> host_tables;
    bool any_host_table = false;  // some rule has one: the writer's cheap look
  };
  // The host counts of resets that the writer has not applied yet, by
  // table.
  using HostDeductions = std::vector<std::pair<std::shared_ptr<HostTable>, HostDeduction>>;
  // A rule set waiting for the writer, with what each rule carries.
  struct Pending {
    std::unique_ptr<Generation> generation;
    std::vector<std::optional<std::size_t>> carried;
  };

  // The writer: puts the pending rule set in force for its shard, and
  // waits until every shard has.
  void InstallPending(Writer& writer);
  // A writer: adds to a host table, which every shard's writer shares.
  void AddHost(HostTable& table, const Packet& packet, std::uint32_t length) {
    if (writers_.size() == 1) {
      table.Add(packet, length);
      return;
    }
    MutexLock lock(host_write_mutex_);
    table.Add(packet, length);
  }
  // Adds the saved hosts of the rules of generation to the deductions the
  // writer is to apply.
  void DeductHosts(const Generation& generation, const CounterSnapshot& saved)
      EXCLUSIVE_LOCKS_REQUIRED(bases_mutex_) LOCKS_EXCLUDED(pending_hosts_mutex_);
  // Host tables for the HOSTS rules of generation.
  void MakeHostTables(Generation& generation) const;
  // The writer: applies the host counts of a reset.
  void ApplyPendingHosts() LOCKS_EXCLUDED(pending_hosts_mutex_);
  // Copies the words of the host tables of generation into words.
  void CopyHostWords(const Generation& generation, std::vector<std::vector<std::uint64_t>>& words,
                     std::shared_ptr<const HostDeductions>& pending) const
      LOCKS_EXCLUDED(pending_hosts_mutex_);
  // Copies the counts since start of the generation in force, summed over
  // the shards, into totals (2 per rule) and accounting consistently, with
  // every writer between two packets; the generation they are of.
  const Generation& ReadTotals(std::vector<std::uint64_t>& totals, AccountingCounts& accounting,
                               std::vector<std::vector<std::uint64_t>>* host_words,
                               std::shared_ptr<const HostDeductions>& pending) const
      EXCLUSIVE_LOCKS_REQUIRED(bases_mutex_);
  const Generation& InForce() const { return *current_.load(std::memory_order_acquire); }

  // The generation in force: replaced by the last writer to take a reload
  // (under its sequence count) only; read by readers under bases_mutex_,
  // so that a generation put out of force can be freed once the lock has
  // been held after it.
  std::atomic<Generation*> current_{nullptr};
  // Handed from PutInForce to the writers: set by the control thread
  // before it counts the reload in reloads_; set back to null by the last
  // writer to take it.
  std::atomic<Pending*> pending_{nullptr};
  std::atomic<std::uint64_t> reloads_{0};      // PutInForce calls
  std::atomic<std::size_t> writers_taken_{0};  // of the pending reload
  // The generation in force is owned here (the one put out of force is
  // freed by PutInForce).
  std::unique_ptr<Generation> owned_;

  mutable Mutex bases_mutex_;  // guards the bases of every generation

  const std::uint32_t max_hosts_;  // of every host table
  // The host counts of resets not applied yet; the writer takes them (a
  // pointer swap) at the start of its next packet.
  mutable Mutex pending_hosts_mutex_ ACQUIRED_AFTER(bases_mutex_);
  std::shared_ptr<const HostDeductions> pending_hosts_ GUARDED_BY(pending_hosts_mutex_);
  std::atomic<bool> hosts_pending_{false};  // pending_hosts_ set: the writer's cheap look

  // Serialises the writers' additions to the host tables (which they
  // share) when there are several.
  Mutex host_write_mutex_ ACQUIRED_AFTER(pending_hosts_mutex_);
  // One per shard; constant after construction.
  std::vector<std::unique_ptr<Writer>> writers_;

  // One per interface; each written by its capture thread, read by anyone.
  std::vector<std::unique_ptr<InterfaceCounters>> interfaces_;
};

}  // namespace ferlux

#endif  // FERLUX_LEDGER_LEDGER_H_
