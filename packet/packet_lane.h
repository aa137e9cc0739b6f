// PacketLane: the road of the packets of one interface from its capture
// thread (the producer) to the accounting stage (the consumer): a queue of
// decoded packets in capture order, and what the producer promises about
// the packets still to come, which the accounting stage needs to merge the
// interfaces by capture time.
#ifndef FERLUX_PACKET_PACKET_LANE_H_
#define FERLUX_PACKET_PACKET_LANE_H_

#include <atomic>
#include <cstdint>
#include <limits>
#include <span>

#include "packet/packet.h"
#include "support/doorbell.h"
#include "support/spsc_queue.h"

namespace ferlux {

// Packets a lane holds (about 290 KiB): enough to ride out the accounting
// stage's pauses, small enough that the packets are still in the cache when
// it reads them. The kernel's capture ring holds the bursts.
inline constexpr std::size_t kPacketLaneCapacity = 8192;

// The accounting stage's doorbell: a producer rings it after each read that
// handed packets or promises over (and when its queue is full), and the
// stage sleeps on it while it can count nothing.
inline Doorbell& LaneDoorbell() {
  static Doorbell doorbell;
  return doorbell;
}

struct PacketLane {
  explicit PacketLane(bool live_capture, std::size_t capacity = kPacketLaneCapacity)
      : live(live_capture), queue(capacity) {}

  // Constant: a live interface (its timestamps are the real-time clock's),
  // not a replayed file.
  const bool live;

  SpscQueue<CapturedPacket> queue;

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

  // Producer: publishes the time before which nothing more comes.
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
};

}  // namespace ferlux

#endif  // FERLUX_PACKET_PACKET_LANE_H_
