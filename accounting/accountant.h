// The accounting stage: the threads that count, one per shard. Each capture
// thread hands a packet to the shard of its signature (ShardOf), so the
// copies of a packet meet in one shard. A shard merges the packets of its
// queue in every interface's lane by capture time, skips the copies that
// its repeat window recognises, and adds each remaining packet to every
// rule the classifier yields, in its own block of the ledger, of which it
// is the only writer. In debug mode (one shard) it prints the packet's
// debug line.
//
// Merging: the packet with the earliest capture time among the lanes' fronts
// is counted once every other lane is known to have nothing earlier: it has
// a packet waiting (which is later), or it has ended, or, for a live
// interface, its watermark has passed the packet's time, or it has caught up
// since the packet was handed over, or the packet has been held for kHoldUs
// (which keeps the counters current while an interface is slow to report
// in). The hold runs on a monotonic clock from the hand-over, never from the
// capture time: a step of the real-time clock (NTP, date -s) can neither
// hold a lane back nor let its queue fill. A watermark left ahead by a step
// back only lets the others go sooner. Replays are held for as long as it
// takes, so counting a set of files gives the same answer on every run;
// packets of equal time go in interface order.
#ifndef FERLUX_ACCOUNTING_ACCOUNTANT_H_
#define FERLUX_ACCOUNTING_ACCOUNTANT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "accounting/repeat_window.h"
#include "ledger/ledger.h"
#include "packet/packet.h"
#include "packet/packet_lane.h"

namespace ferlux {

// The longest a live packet waits for the other interfaces, in microseconds.
inline constexpr std::int64_t kHoldUs = 50000;

// The clocks the accounting stage reads: a seam, so that tests can step one
// and not the other.
class StageClock {
 public:
  virtual ~StageClock() = default;
  // The clock of CapturedPacket::handed_us and PacketLane::caught_up_us.
  virtual std::int64_t HandOverUs() const = 0;
  // The clock of live capture times.
  virtual std::int64_t CaptureUs() const = 0;
};

// The system's clocks: CoarseMonotonicUs and the real-time clock.
const StageClock& SystemStageClock();

class Accountant {
 public:
  // names: the interface names by position, for the debug lines;
  // repeat_memory_mib: the repeat window's cap (this shard's part of
  // REPEATMEMORY); shard: the ledger's writer and the lanes' queue it takes.
  Accountant(Ledger& ledger, std::vector<std::string> names, bool debug_lines,
             std::size_t repeat_memory_mib = kDefaultRepeatMemoryMiB, std::size_t shard = 0);
  Accountant(const Accountant&) = delete;
  Accountant& operator=(const Accountant&) = delete;

  // Whether packets of several origins can come (so that one can be the
  // copy of another). With one interface that captures one link, no packet
  // can repeat another and the repeat check is left out; a packet whose
  // origin is not its interface (a device that captures several links)
  // always goes through it. Run clears it when there is one lane.
  void SetSeveralOrigins(bool several) { several_origins_ = several; }

  // Counts one packet: the repeat check, then every rule that claims it.
  // Prints its debug line in debug mode. Allocates nothing (but when the
  // repeat window grows).
  MatchResult Count(const CapturedPacket& packet);
  // The writer's idle work, between packets: puts a reloaded rule set in
  // force. Run calls it itself; a capture thread that counts calls it.
  void Idle() { writer_.WriterIdle(); }
  // Counts packets one after the other, as Count does, in one call: the
  // ledger's readers see the counts of the batch at once.
  // REQUIRES: a batch of at most a few dozen packets.
  void CountBatch(std::span<const CapturedPacket> packets);
  // Starts loading what counting packet will read, a few packets ahead.
  void Prefetch(const CapturedPacket& packet) const {
    if (several_origins_) window_.Prefetch(packet.signature);
  }

  // The thread body: merges lanes until stop is set. Counts itself in
  // ThreadCount while it runs.
  // REQUIRES: the lanes outlive the call; no other consumer.
  void Run(std::span<PacketLane* const> lanes, const std::atomic<bool>& stop,
           const StageClock& clock = SystemStageClock());

  // One round of the merge at hand-over time now_us (StageClock::HandOverUs):
  // counts every packet that may be counted now, returns how many.
  std::size_t MergeOnce(std::span<PacketLane* const> lanes, std::int64_t now_us);

  // While nothing is to be counted, at capture-clock time now_us: the
  // capture clock of live interfaces moves on, and once every replay is
  // over the window is dropped.
  void AgeWindowWhileIdle(std::span<PacketLane* const> lanes, std::int64_t now_us);
  // How long Run may sleep when it can count nothing: until the hold of the
  // earliest waiting packet ends, or a time for idle work; and whether
  // packets wait (for the other lanes' promises).
  struct IdleWait {
    std::chrono::microseconds longest;
    bool held = false;
  };
  IdleWait LongestWait(std::span<PacketLane* const> lanes, std::int64_t now_us) const;

  // True once every lane that replays a file has ended and all of its
  // packets of this shard are counted (and at least one lane replays a file). Any thread.
  bool ReplaysCounted() const { return replays_counted_.load(std::memory_order_acquire); }

  // Signatures in the repeat window now, the most it held, its memory now.
  std::size_t WindowSize() const { return window_.Size(); }
  std::size_t HighestWindowSize() const { return window_.HighestSize(); }
  std::size_t WindowMemoryBytes() const { return window_.MemoryBytes(); }

 private:
  struct LaneView {
    const CapturedPacket* front = nullptr;
    std::int64_t watermark_us = 0;
    std::int64_t caught_up_us = 0;
    bool ended = false;
  };
  void Refresh(PacketLane& lane, LaneView& view) const;
  // True when the lane cannot bring a packet earlier than candidate.
  static bool NothingEarlier(const PacketLane& lane, const LaneView& view,
                             const CapturedPacket& candidate, std::int64_t now_us);
  void CheckReplaysCounted(std::span<PacketLane* const> lanes);
  // Counts the packet at the front of lane, whose view is view, and looks
  // at the lane again.
  void CountFront(PacketLane& lane, LaneView& view);
  // The capture time before which no lane but lane can bring a packet, as
  // their views show: the earliest of their fronts when every one has a
  // packet waiting or has ended; the least time otherwise.
  std::int64_t NextOfOthers(std::size_t lane) const;
  // REQUIRES: between the ledger's BeginPacket and EndPacket; add is the
  // ledger's WriterAdder of that bracket.
  MatchResult CountWritten(const CapturedPacket& packet, const Ledger::RuleAdder& add);
  void CountWindowOverflows();
  void PrintDebugLine(const CapturedPacket& packet, MatchResult result);

  // Owned by the accounting thread.
  Ledger::Writer& writer_;
  const std::size_t shard_;
  const std::vector<std::string> names_;
  const bool debug_lines_;
  RepeatWindow window_;
  std::uint64_t overflows_counted_ = 0;  // of the window's, in the ledger
  bool several_origins_ = true;
  std::vector<LaneView> views_;
  std::string debug_line_;

  // Written by the accounting thread, read by any.
  std::atomic<bool> replays_counted_{false};
};

}  // namespace ferlux

#endif  // FERLUX_ACCOUNTING_ACCOUNTANT_H_
