#include "capture/capture_thread.h"

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capture/ipspy.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/run_state.h"
#include "support/text.h"

namespace ferlux {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kReadErrorPause = milliseconds(100);
// How often a lost interface is tried again.
constexpr auto kReopenEvery = milliseconds(1000);
constexpr auto kQuietPause = milliseconds(100);
// While the accounting stage is behind, the thread waits for room this long
// at a time; the kernel's ring (or the file) keeps the frames meanwhile.
// Well short of the time the stage takes to count a full queue
// (kPacketLaneCapacity packets at about 100 ns each: some 800 µs), so that
// the stage never runs dry, and long enough that the thread wakes a few
// times a millisecond at most.
constexpr auto kFullQueuePause = std::chrono::microseconds(300);
// How long a read error waits for the packets before it to be counted, so
// that its message follows their debug lines.
constexpr auto kErrorOrderWait = milliseconds(1000);
// How often the capture library's drop figures are fetched.
constexpr auto kDropFiguresEvery = milliseconds(1000);

// More than the kernel's tick, the resolution of CoarseMonotonicUs.
constexpr std::int64_t kCoarseTickUs = 10000;

// Origins of frames seen on one link of a device that captures several.
constexpr std::uint32_t kLinkOrigin = 0x80000000u;

// The slot for the next packet, waiting while the queue is full. Null when
// stop was seen meanwhile.
CapturedPacket* SlotWhenFree(SpscQueue<CapturedPacket>& queue, const std::atomic<bool>& stop) {
  for (;;) {
    if (CapturedPacket* slot = queue.SlotToWrite()) return slot;
    if (stop.load()) return nullptr;
    // What the read published so far is waiting for a merge asleep.
    RingLaneNews();
    std::this_thread::sleep_for(kFullQueuePause);
  }
}

void WaitUntilDrained(const PacketLane& lane, const std::atomic<bool>& stop) {
  const auto deadline = steady_clock::now() + kErrorOrderWait;
  while (!lane.Empty() && !stop.load() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// The figures of one interface as one capture thread adds to them: alone,
// with a load and a store; beside the other sockets of a fanout, which add
// to the same figures, with atomic additions.
class Figures {
 public:
  Figures(InterfaceCounters& counters, bool shared) : counters_(counters), shared_(shared) {}

  void Add(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
    if (shared_) {
      counter.fetch_add(amount, std::memory_order_relaxed);
    } else {
      SingleWriterAdd(counter, amount);
    }
  }
  void AddFrames(std::uint64_t frames) { Add(counters_.frames_read, frames); }
  void AddReadError() { Add(counters_.read_errors); }
  void AddUndecoded(DropReason reason) {
    Add(counters_.undecoded[static_cast<std::size_t>(reason)]);
  }

  // The capture library's drop figures of handle: as they stand when the
  // handle is the interface's only one, else what grew since the last look.
  void FetchDrops(std::int32_t handle) {
    std::uint32_t kernel = 0;
    std::uint32_t interface = 0;
    if (IpSpyStatistics(handle, kernel, interface) != kIpSpyOk) return;
    if (!shared_) {
      counters_.kernel_drops.store(kernel, std::memory_order_relaxed);
      counters_.interface_drops.store(interface, std::memory_order_relaxed);
      return;
    }
    Add(counters_.kernel_drops, Growth(kernel, kernel_seen_));
    Add(counters_.interface_drops, Growth(interface, interface_seen_));
    kernel_seen_ = kernel;
    interface_seen_ = interface;
  }

 private:
  // A figure that fell belongs to a capture opened anew (its count starts
  // at 0 again).
  static std::uint32_t Growth(std::uint32_t now, std::uint32_t seen) {
    return now >= seen ? now - seen : now;
  }

  InterfaceCounters& counters_;
  const bool shared_;
  std::uint32_t kernel_seen_ = 0;
  std::uint32_t interface_seen_ = 0;
};

}  // namespace

namespace {

// DecodeCapturedFrame, inlined into the frame loop.
inline DropReason DecodeInto(std::span<const std::uint8_t> frame, int link_type,
                             std::uint32_t frame_length, std::int64_t timestamp_us,
                             std::uint32_t link_index, std::uint8_t interface,
                             CapturedPacket& captured, bool with_signature) {
  const DropReason drop = DecodeFrame(link_type, frame, frame_length, captured.packet,
                                      with_signature ? PayloadCopy::kKeep : PayloadCopy::kSkip);
  if (drop != DropReason::kNone) return drop;
  captured.signature = with_signature ? PacketSignature(captured.packet) : 0;
  captured.timestamp_us = timestamp_us;
  captured.interface = interface;
  captured.origin = link_index != 0 ? kLinkOrigin | link_index : interface;
  return DropReason::kNone;
}

}  // namespace

DropReason DecodeCapturedFrame(std::span<const std::uint8_t> frame, int link_type,
                               std::uint32_t frame_length, std::int64_t timestamp_us,
                               std::uint32_t link_index, std::uint8_t interface,
                               CapturedPacket& captured, bool with_signature) {
  return DecodeInto(frame, link_type, frame_length, timestamp_us, link_index, interface, captured,
                    with_signature);
}

namespace {

// Frames asked of one read: a few blocks of the kernel's ring, so that the
// thread still looks at the stop flag and the clock often.
constexpr int kFramesPerRead = 512;
// Packets a lane that counts on this thread hands over at a time: the
// packets stay in the first-level cache between decoding and counting.
constexpr std::size_t kCountBatch = 64;
// How far ahead of the packet it writes a capture thread takes its queue's
// slots for writing.
constexpr std::size_t kWriteAhead = 8;

// Where the frames of one interface go, frame by frame as the capture
// library hands them over in place: decoded into the lane's queue, or into
// a batch that the lane's consumer counts on this thread. Owned by the
// capture thread.
class FrameSink {
 public:
  FrameSink(PacketLane& lane, Figures& figures, std::uint8_t interface,
            const std::atomic<bool>& stop)
      : lane_(lane), figures_(figures), interface_(interface), stop_(stop) {
    if (lane_.consume != nullptr) batch_.resize(kCountBatch);
  }

  // Each frame of a read (IpSpyReadFramesTo); false ends the read.
  bool Take(const IpSpyFrameView& frame) { return Decode(frame); }

  // The capture time of the last packet handed on; 0 before the first.
  std::int64_t LastTimestampUs() const { return last_timestamp_us_; }

  // After a read: counts what is held, hands over the read's promise about
  // later packets and adds the read's frames to the interface's figures.
  void Finish() {
    CountHeld();
    if (lane_.live && frames_ != 0) lane_.RaiseWatermark(last_timestamp_us_);
    figures_.AddFrames(frames_);
    frames_ = 0;
  }

 private:
  bool Decode(const IpSpyFrameView& frame) {
    ++frames_;
    const bool counts_here = lane_.consume != nullptr;
    // With several shards the queue is known from the signature only: the
    // packet is decoded aside and copied in.
    const bool sharded = lane_.ShardCount() > 1;
    CapturedPacket* slot = counts_here ? &batch_[held_]
                           : sharded   ? &aside_
                                       : SlotWhenFree(lane_.Queue(), stop_);
    if (slot == nullptr) return false;
    // A lane counted on this thread checks repeats only for frames of
    // other links (on `any`): only those need the signature.
    const bool with_signature = !counts_here || frame.link_index != 0;
    const DropReason drop =
        DecodeInto({frame.data, frame.captured}, frame.link_type, frame.length, frame.timestamp_us,
                   frame.link_index, interface_, *slot, with_signature);
    if (drop != DropReason::kNone) {
      figures_.AddUndecoded(drop);
      return true;
    }
    last_timestamp_us_ = frame.timestamp_us;
    if (!counts_here) {
      SpscQueue<CapturedPacket>& queue =
          lane_.Queue(sharded ? ShardOf(slot->signature, lane_.ShardCount()) : 0);
      if (sharded) {
        CapturedPacket* free = SlotWhenFree(queue, stop_);
        if (free == nullptr) return false;
        *free = aside_;
        slot = free;
      }
      slot->handed_us = CoarseMonotonicUs();
      queue.PrefetchSlotToWrite(kWriteAhead);
      queue.Publish();
    } else if (++held_ == kCountBatch) {
      CountHeld();
    }
    return true;
  }

  void CountHeld() {
    if (held_ == 0) return;
    lane_.consume(lane_.consumer, {batch_.data(), held_});
    held_ = 0;
  }

  PacketLane& lane_;
  Figures& figures_;
  const std::uint8_t interface_;
  const std::atomic<bool>& stop_;
  std::vector<CapturedPacket> batch_;  // when the lane counts on this thread
  CapturedPacket aside_;               // when the lane has several shards
  std::size_t held_ = 0;
  std::uint64_t frames_ = 0;  // read since the last Finish
  std::int64_t last_timestamp_us_ = 0;
};

}  // namespace

namespace {

// True when a drain was asked for and a read ended as result, with its last
// packet captured at last_us for kIpSpyOk: every frame captured before the
// drain's time has been read.
bool DrainDone(const PacketLane& lane, std::uint32_t result, std::int64_t last_us) {
  const std::int64_t before_us = lane.drain_before_us.load(std::memory_order_relaxed);
  if (before_us == 0) return false;
  return result != kIpSpyOk || last_us >= before_us;
}

// Looks after an interface that is lost: one line when it is lost and one
// when it is back, nothing in between, and a new capture tried every
// kReopenEvery. Owned by the capture thread.
class InterfaceWatch {
 public:
  InterfaceWatch(std::string name, std::int32_t handle, bool live, PacketLane& lane,
                 InterfaceCounters& counters)
      : name_(std::move(name)), handle_(handle), live_(live), lane_(lane), counters_(counters) {}

  bool Lost() const { return lost_; }

  // A read failed. A live interface is marked lost (with its line the first
  // time), then waited for until the next try to open it again; a replayed
  // file keeps the error line of each failure.
  void ReadFailed(std::uint32_t result, const std::atomic<bool>& stop) {
    if (!live_) {
      PrintLine("IpSpyRead Error (" + name_ + "):" + std::to_string(result), Priority::kError);
      std::this_thread::sleep_for(kReadErrorPause);
      return;
    }
    if (!lost_) {
      lost_ = true;
      lane_.down.store(true, std::memory_order_release);
      RingLaneNews();
      counters_.up.store(0, std::memory_order_relaxed);
      PrintLine(DateTimeText() + " " + name_ + ": interface lost: " + IpSpyReadError(handle_),
                Priority::kWarning);
    }
    WaitForNextTry(stop);
    // Back only once a read after the new capture has worked: a device
    // that opens but cannot be read is still lost.
    IpSpyReopen(handle_);
  }

  // A read worked (a frame or a quiet wait).
  void ReadWorked() {
    if (!lost_) return;
    lost_ = false;
    counters_.up.store(1, std::memory_order_relaxed);
    lane_.down.store(false, std::memory_order_release);
    PrintLine(DateTimeText() + " " + name_ + ": capturing again", Priority::kWarning);
  }

 private:
  void WaitForNextTry(const std::atomic<bool>& stop) const {
    const auto next = steady_clock::now() + kReopenEvery;
    while (!stop.load() && lane_.drain_before_us.load(std::memory_order_relaxed) == 0 &&
           steady_clock::now() < next) {
      std::this_thread::sleep_for(kReadErrorPause);
    }
  }

  const std::string name_;
  const std::int32_t handle_;
  const bool live_;
  PacketLane& lane_;
  InterfaceCounters& counters_;
  bool lost_ = false;
};

}  // namespace

void CaptureThread(const CaptureSocket& socket, PacketLane& lane, InterfaceCounters& counters,
                   const std::atomic<bool>& stop) {
  ThreadCount.fetch_add(1);
  const InterfaceEntry& entry =
      TheInterfaceTable.entries[static_cast<std::size_t>(socket.position)];
  const std::string name = entry.name;
  const std::int32_t handle = socket.handle;
  Figures figures(counters, socket.shares_figures);
  FrameSink sink(lane, figures, static_cast<std::uint8_t>(socket.position), stop);
  InterfaceWatch watch(name, handle, lane.live, lane, counters);
  auto next_drop_figures = steady_clock::now() + kDropFiguresEvery;
  while (!stop.load()) {
    std::int64_t idle_timestamp_us = 0;
    const std::uint32_t result = IpSpyReadFramesTo(handle, kFramesPerRead, sink, idle_timestamp_us);
    // Frames handed over before a failure are counted before its message.
    sink.Finish();
    if (result != kIpSpyOk && lane.idle != nullptr) lane.idle(lane.consumer);
    if (DrainDone(lane, result, sink.LastTimestampUs())) break;
    if (result == kIpSpyOk || result == kIpSpyIdle) watch.ReadWorked();
    if (result == kIpSpyOk) {
      // Handed over above (or counted): a merge asleep may go on.
      RingLaneNews();
    } else if (result == kIpSpyIdle) {
      lane.RaiseWatermark(idle_timestamp_us);
      // The coarse clock may lag its readings by a tick of the kernel.
      lane.RaiseCaughtUp(CoarseMonotonicUs() - kIpSpyStragglersUs - kCoarseTickUs);
      RingLanePromises();
    } else if (result == kIpSpyEnd) {
      lane.ended.store(true, std::memory_order_release);
      RingLaneNews();
      std::this_thread::sleep_for(kQuietPause);
    } else {
      RingLaneNews();
      figures.AddReadError();
      if (!watch.Lost()) WaitUntilDrained(lane, stop);
      watch.ReadFailed(result, stop);
    }
    if (steady_clock::now() >= next_drop_figures) {
      figures.FetchDrops(handle);
      next_drop_figures = steady_clock::now() + kDropFiguresEvery;
    }
  }
  // After the last packet: a consumer that sees the end has seen them all.
  lane.ended.store(true, std::memory_order_release);
  RingLaneNews();
  figures.FetchDrops(handle);
  ThreadCount.fetch_sub(1);
}

}  // namespace ferlux
