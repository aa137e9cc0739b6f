#include "accounting/accountant.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "support/clock.h"
#include "support/console.h"
#include "support/prefetch.h"
#include "support/run_state.h"

namespace ferlux {
namespace {

using std::chrono::microseconds;

// How long a merge that can count nothing sleeps at most. A producer rings
// the lanes' doorbell after each read, and a reload rings it too, so the
// stage wakes when there is something to do; the time-outs are for what
// no ring announces: the end of a held packet's hold, and the ageing of the
// repeat window after the traffic stopped. An idle stage only looks now and
// then, in case a ring was missed.
constexpr auto kShortestWait = microseconds(200);
constexpr auto kAgeingWait = microseconds(20000);
constexpr auto kIdleWait = microseconds(500000);
// How far ahead in a lane the repeat window is prefetched: about the time
// of a memory load at the cost of a count.
constexpr std::size_t kPrefetchAhead = 4;

class SystemClocks final : public StageClock {
 public:
  std::int64_t HandOverUs() const override { return CoarseMonotonicUs(); }
  std::int64_t CaptureUs() const override { return RealTimeUs(); }
};

}  // namespace

const StageClock& SystemStageClock() {
  static const SystemClocks clocks;
  return clocks;
}

Accountant::Accountant(Ledger& ledger, std::vector<std::string> names, bool debug_lines,
                       std::size_t repeat_memory_mib, std::size_t shard)
    : writer_(ledger.WriterOf(shard)),
      shard_(shard),
      names_(std::move(names)),
      debug_lines_(debug_lines),
      window_(repeat_memory_mib) {
  debug_line_.reserve(128);
}

// The count of one packet, inside the ledger's write bracket.
inline MatchResult Accountant::CountWritten(const CapturedPacket& captured,
                                            const Ledger::RuleAdder& add) {
  const bool may_repeat = several_origins_ || captured.origin != captured.interface;
  if (may_repeat && window_.SeenElsewhereOrRecord(captured.packet, captured.signature,
                                                  captured.timestamp_us, captured.origin)) {
    writer_.CountRepeat();
    return MatchResult::kSkipped;
  }
  if (writer_.WriterRules().Classify(captured.packet, captured.interface,
                                     [&add, &captured](std::size_t n, std::uint32_t length) {
                                       add(n, length, captured.packet);
                                     })) {
    return MatchResult::kCounted;
  }
  writer_.CountNotCounted();
  return MatchResult::kNotCounted;
}

inline void Accountant::CountWindowOverflows() {
  if (window_.Overflows() != overflows_counted_) {
    writer_.CountWindowOverflow(window_.Overflows() - overflows_counted_);
    overflows_counted_ = window_.Overflows();
  }
}

MatchResult Accountant::Count(const CapturedPacket& captured) {
  writer_.BeginPacket();
  const MatchResult result = CountWritten(captured, writer_.WriterAdder());
  CountWindowOverflows();
  writer_.EndPacket();
  if (debug_lines_) PrintDebugLine(captured, result);
  return result;
}

void Accountant::CountBatch(std::span<const CapturedPacket> packets) {
  if (debug_lines_) {
    // A debug line is printed outside the bracket: the console may block.
    for (const CapturedPacket& packet : packets) Count(packet);
    return;
  }
  // One bracket for the batch (at most a capture thread's few dozen
  // packets, some microseconds): a reader still sees whole packets only,
  // and waits no longer than for one long packet.
  writer_.BeginPacket();
  const Ledger::RuleAdder add = writer_.WriterAdder();
  for (const CapturedPacket& packet : packets) CountWritten(packet, add);
  CountWindowOverflows();
  writer_.EndPacket();
}

void Accountant::PrintDebugLine(const CapturedPacket& captured, MatchResult result) {
  static const std::string kNoName;
  const std::string& name =
      captured.interface < names_.size() ? names_[captured.interface] : kNoName;
  FormatDebugLine(debug_line_, name, captured.packet, result);
  PrintLine(debug_line_);
}

void Accountant::Refresh(PacketLane& lane, LaneView& view) const {
  // The promises first, then the queue: a packet published before the
  // watermark was raised (or the end was set) is then seen in the queue.
  view.watermark_us = lane.watermark_us.load(std::memory_order_acquire);
  view.caught_up_us = lane.caught_up_us.load(std::memory_order_acquire);
  view.ended = lane.ended.load(std::memory_order_acquire);
  view.front = lane.Queue(shard_).Front();
}

bool Accountant::NothingEarlier(const PacketLane& lane, const LaneView& view,
                                const CapturedPacket& candidate, std::int64_t now_us) {
  if (view.front != nullptr || view.ended) return true;
  if (!lane.live) return false;
  // A lost interface brings nothing until it is back.
  if (lane.down.load(std::memory_order_acquire)) return true;
  return view.watermark_us >= candidate.timestamp_us || view.caught_up_us >= candidate.handed_us ||
         now_us - candidate.handed_us >= kHoldUs;
}

std::size_t Accountant::MergeOnce(std::span<PacketLane* const> lanes, std::int64_t now_us) {
  views_.resize(lanes.size());
  for (std::size_t i = 0; i < lanes.size(); ++i) Refresh(*lanes[i], views_[i]);
  std::size_t counted = 0;
  for (;;) {
    std::size_t earliest = lanes.size();
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (views_[i].front == nullptr) continue;
      if (earliest == lanes.size() ||
          views_[i].front->timestamp_us < views_[earliest].front->timestamp_us) {
        earliest = i;
      }
    }
    if (earliest == lanes.size()) break;
    const CapturedPacket& candidate = *views_[earliest].front;
    bool may_count = true;
    bool looked_again = false;
    for (std::size_t k = 0; k < lanes.size() && may_count; ++k) {
      if (k == earliest || NothingEarlier(*lanes[k], views_[k], candidate, now_us)) continue;
      // The lane may have moved since it was looked at.
      Refresh(*lanes[k], views_[k]);
      if (views_[k].front != nullptr) {
        looked_again = true;
        break;
      }
      may_count = NothingEarlier(*lanes[k], views_[k], candidate, now_us);
    }
    if (looked_again) continue;
    if (!may_count) break;
    CountFront(*lanes[earliest], views_[earliest]);
    ++counted;
    // While every other lane shows a later packet or has ended, the next
    // packets of this lane before the earliest of theirs go without a new
    // look at the others (as the look would have found).
    const std::int64_t before_us = NextOfOthers(earliest);
    while (views_[earliest].front != nullptr && views_[earliest].front->timestamp_us < before_us) {
      CountFront(*lanes[earliest], views_[earliest]);
      ++counted;
    }
  }
  return counted;
}

void Accountant::CountFront(PacketLane& lane, LaneView& view) {
  // The packets of a lane mostly go in a row: start loading the repeat
  // window's slot of one a few places behind, and the whole of a packet
  // further on (written on the capture thread's core), which the window's
  // slot is then loaded for.
  SpscQueue<CapturedPacket>& queue = lane.Queue(shard_);
  if (const CapturedPacket* later = queue.Peek(kPrefetchAhead)) Prefetch(*later);
  if (const CapturedPacket* further = queue.Peek(2 * kPrefetchAhead)) {
    PrefetchObject(*further);
  }
  Count(*view.front);
  queue.Pop();
  Refresh(lane, view);
}

std::int64_t Accountant::NextOfOthers(std::size_t lane) const {
  std::int64_t next_us = std::numeric_limits<std::int64_t>::max();
  for (std::size_t k = 0; k < views_.size(); ++k) {
    if (k == lane) continue;
    if (views_[k].front != nullptr) {
      next_us = std::min(next_us, views_[k].front->timestamp_us);
    } else if (!views_[k].ended) {
      return std::numeric_limits<std::int64_t>::min();  // may still bring anything
    }
  }
  return next_us;
}

void Accountant::CheckReplaysCounted(std::span<PacketLane* const> lanes) {
  bool any_replay = false;
  for (PacketLane* lane : lanes) {
    if (lane->live) continue;
    any_replay = true;
    // Ended first, then empty: the last packet precedes the end.
    if (!lane->ended.load(std::memory_order_acquire) || !lane->Queue(shard_).Empty()) return;
  }
  if (any_replay) replays_counted_.store(true, std::memory_order_release);
}

void Accountant::AgeWindowWhileIdle(std::span<PacketLane* const> lanes, std::int64_t now_us) {
  bool any_live = false;
  for (PacketLane* lane : lanes) {
    if (lane->live) {
      any_live = true;
    } else if (!lane->ended.load(std::memory_order_acquire) || !lane->Queue(shard_).Empty()) {
      return;  // a replay's clock moves only with its packets
    }
  }
  if (!any_live) {
    if (window_.Size() != 0) window_.Forget();
    return;
  }
  // Live packets still to come were captured after this.
  window_.Advance(now_us - kHoldUs);
}

Accountant::IdleWait Accountant::LongestWait(std::span<PacketLane* const> lanes,
                                             std::int64_t now_us) const {
  bool held = false;
  std::int64_t held_until_us = std::numeric_limits<std::int64_t>::max();
  for (PacketLane* lane : lanes) {
    if (const CapturedPacket* front = lane->Queue(shard_).Front()) {
      held = true;
      held_until_us = std::min(held_until_us, front->handed_us + kHoldUs);
    }
  }
  const microseconds idle = window_.Size() != 0 ? kAgeingWait : kIdleWait;
  // A packet past its hold waits for a replay, which rings when it moves.
  if (!held || held_until_us <= now_us) return {idle, held};
  return {std::clamp(microseconds(held_until_us - now_us), kShortestWait, idle), true};
}

void Accountant::Run(std::span<PacketLane* const> lanes, const std::atomic<bool>& stop,
                     const StageClock& clock) {
  ThreadCount.fetch_add(1);
  // Several lanes may still be one origin (the sockets of one interface),
  // as the caller may have said.
  if (lanes.size() <= 1) SetSeveralOrigins(false);
  while (!stop.load()) {
    if (MergeOnce(lanes, clock.HandOverUs()) != 0) continue;
    if (!replays_counted_.load(std::memory_order_relaxed)) CheckReplaysCounted(lanes);
    AgeWindowWhileIdle(lanes, clock.CaptureUs());
    Idle();
    const IdleWait wait = LongestWait(lanes, clock.HandOverUs());
    LaneDoorbells& doorbells = TheLaneDoorbells();
    (wait.held ? doorbells.promises : doorbells.news)
        .WaitUnless([&] { return MergeOnce(lanes, clock.HandOverUs()) != 0; }, wait.longest);
  }
  ThreadCount.fetch_sub(1);
}

}  // namespace ferlux
