// PacketLane: the road of the packets of one interface from its capture
// thread (the producer) to the accounting stage (the consumer): a queue of
// decoded packets in capture order for each shard of the accounting stage,
// and what the producer promises about the packets still to come, which
// every shard needs to merge the interfaces by capture time.
#ifndef FERLUX_PACKET_PACKET_LANE_H_
#define FERLUX_PACKET_PACKET_LANE_H_

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "packet/packet.h"
#include "support/doorbell.h"
#include "support/spsc_queue.h"

namespace ferlux {

// Packets a lane holds (about 290 KiB): enough to ride out the accounting
// stage's pauses, small enough that the packets are still in the cache when
// it reads them. The kernel's capture ring holds the bursts.
inline constexpr std::size_t kPacketLaneCapacity = 8192;

// The accounting stage's doorbells, which it sleeps on while it can count
// nothing: on `promises` while packets wait for other lanes' promises, else
// on `news`. What a producer publishes without a ring waits for the stage's
// longest sleep.
struct LaneDoorbells {
  Doorbell news;      // packets published, a lane's end or loss, a reload
  Doorbell promises;  // any of those, or a raised watermark or caught-up time
};

inline LaneDoorbells& TheLaneDoorbells() {
  static LaneDoorbells doorbells;
  return doorbells;
}

// A producer after a read that handed packets over, at its lane's end or
// loss, when its queue is full; a reload.
inline void RingLaneNews() {
  TheLaneDoorbells().news.Ring();
  TheLaneDoorbells().promises.Ring();
}
// A producer after a read that only raised its promises (it found nothing):
// an idle stage sleeps on.
inline void RingLanePromises() { TheLaneDoorbells().promises.Ring(); }

// The shard of the accounting stage, of shards, that counts a packet of
// signature: every copy of a packet has its signature, so the copies meet
// in one shard. From the signature's low half (the repeat window keys on
// its high half).
inline std::size_t ShardOf(std::uint64_t signature, std::size_t shards) {
  return static_cast<std::size_t>((signature & 0xffffffffu) * shards >> 32);
}

struct PacketLane {
  explicit PacketLane(bool live_capture, std::size_t capacity = kPacketLaneCapacity,
                      std::size_t shards = 1)
      : live(live_capture) {
    for (std::size_t shard = 0; shard < shards || shard == 0; ++shard) {
      queues_.push_back(std::make_unique<SpscQueue<CapturedPacket>>(capacity));
    }
  }

  // Constant: a live interface (its timestamps are the real-time clock's),
  // not a replayed file.
  const bool live;

  // The queue to shard (ShardOf), in capture order; the producer publishes,
  // the shard consumes.
  SpscQueue<CapturedPacket>& Queue(std::size_t shard = 0) const { return *queues_[shard]; }
  std::size_t ShardCount() const { return queues_.size(); }
  // Consumer side: every queue is empty.
  bool Empty() const {
    for (const auto& queue : queues_) {
      if (!queue->Empty()) return false;
    }
    return true;
  }

  // Written by the producer, read by the consumer. Every packet still to be
  // published has a timestamp at or after watermark_us; a live capture
  // raises it after each read of frames (not per packet: the consumer reads
  // this line whenever it merges) and each time a wait for frames ends
  // without one. A replay never raises it: it has no idle times (it either
  // has a packet ready or is at its end), and the merge waits for it.
  std::atomic<std::int64_t> watermark_us{std::numeric_limits<std::int64_t>::min()};
  // Written by the producer, read by the consumer. Every packet still to be
  // published was captured after this time on CoarseMonotonicUs: a live
  // capture raises it when a wait for frames ends without one. Unlike the
  // watermark it does not depend on the capture clock, so it holds when
  // that clock is stepped.
  std::atomic<std::int64_t> caught_up_us{std::numeric_limits<std::int64_t>::min()};
  // Set once nothing more will be published (a replay at its end, or the
  // producer done with the drain of a stop).
  std::atomic<bool> ended{false};
  // Set by the stop (another thread): the producer reads on until the
  // capture library holds no frame captured before this time (a read finds
  // nothing, or brings a later frame), then sets ended and stops. 0: none.
  std::atomic<std::int64_t> drain_before_us{0};
  // Set by the producer while its interface is lost: nothing comes from it
  // until it is back, so the consumer does not wait for it.
  std::atomic<bool> down{false};

  // Set before the producer starts when the consumer runs on the producer's
  // own thread (the only lane of the service): the producer then hands its
  // packets, a few dozen at a time in capture order, to consume(consumer,
  // packets) instead of publishing them, and the queue stays empty.
  // Constant afterwards.
  void (*consume)(void* consumer, std::span<const CapturedPacket> packets) = nullptr;
  void* consumer = nullptr;
  // With consume: called by the producer whenever a read ends without a
  // frame, so that the consumer's idle work (a reload) is done on a quiet
  // interface too.
  void (*idle)(void* consumer) = nullptr;

  // Producer: publishes the time before which nothing more comes, in every
  // queue.
  void RaiseWatermark(std::int64_t timestamp_us) {
    if (timestamp_us > watermark_us.load(std::memory_order_relaxed)) {
      watermark_us.store(timestamp_us, std::memory_order_release);
    }
  }
  // Producer: publishes the hand-over time before which everything captured
  // has been published.
  void RaiseCaughtUp(std::int64_t handed_us) {
    if (handed_us > caught_up_us.load(std::memory_order_relaxed)) {
      caught_up_us.store(handed_us, std::memory_order_release);
    }
  }

 private:
  // One per shard; constant after construction.
  std::vector<std::unique_ptr<SpscQueue<CapturedPacket>>> queues_;
};

}  // namespace ferlux

#endif  // FERLUX_PACKET_PACKET_LANE_H_
