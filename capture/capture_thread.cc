#include "capture/capture_thread.h"

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "capture/ipspy.h"
#include "support/console.h"
#include "support/run_state.h"
#include "support/text.h"

namespace ferlux {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kReadErrorPause = milliseconds(100);
constexpr auto kQuietPause = milliseconds(100);
// While the accounting stage is behind, the thread waits for room this long
// at a time; the kernel's ring (or the file) keeps the frames meanwhile.
constexpr auto kFullQueuePause = std::chrono::microseconds(50);
// How long a read error waits for the packets before it to be counted, so
// that its message follows their debug lines.
constexpr auto kErrorOrderWait = milliseconds(1000);
// How often the capture library's drop figures are fetched.
constexpr auto kDropFiguresEvery = milliseconds(1000);

// Origins of frames seen on one link of a device that captures several.
constexpr std::uint32_t kLinkOrigin = 0x80000000u;

// The slot for the next packet, waiting while the queue is full. Null when
// stop was seen meanwhile.
CapturedPacket* SlotWhenFree(PacketLane& lane, const std::atomic<bool>& stop) {
  for (;;) {
    if (CapturedPacket* slot = lane.queue.SlotToWrite()) return slot;
    if (stop.load()) return nullptr;
    std::this_thread::sleep_for(kFullQueuePause);
  }
}

void WaitUntilDrained(const PacketLane& lane, const std::atomic<bool>& stop) {
  const auto deadline = steady_clock::now() + kErrorOrderWait;
  while (!lane.queue.Empty() && !stop.load() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
}

void FetchDropFigures(std::int32_t handle, InterfaceCounters& counters) {
  std::uint32_t kernel = 0;
  std::uint32_t interface = 0;
  if (IpSpyStatistics(handle, kernel, interface) != kIpSpyOk) return;
  counters.kernel_drops.store(kernel, std::memory_order_relaxed);
  counters.interface_drops.store(interface, std::memory_order_relaxed);
}

}  // namespace

DropReason DecodeCapturedFrame(std::span<const std::uint8_t> frame, int link_type,
                               std::uint32_t frame_length, std::int64_t timestamp_us,
                               std::uint32_t link_index, std::uint8_t position,
                               CapturedPacket& captured, bool with_signature) {
  const DropReason drop = DecodeFrame(link_type, frame, frame_length, captured.packet);
  if (drop != DropReason::kNone) return drop;
  captured.signature = with_signature ? PacketSignature(captured.packet) : 0;
  captured.timestamp_us = timestamp_us;
  captured.interface = position;
  captured.origin = link_index != 0 ? kLinkOrigin | link_index : position;
  return DropReason::kNone;
}

void CaptureThread(int position, PacketLane& lane, InterfaceCounters& counters,
                   const std::atomic<bool>& stop) {
  ThreadCount.fetch_add(1);
  const InterfaceEntry& entry = TheInterfaceTable.entries[static_cast<std::size_t>(position)];
  const std::string name = entry.name;
  const std::int32_t handle = entry.handle;
  const auto interface = static_cast<std::uint8_t>(position);
  std::array<std::uint8_t, kCaptureBufferSize> buffer{};  // reused for every frame
  CapturedPacket local;  // the packet when the lane counts on this thread
  auto next_drop_figures = steady_clock::now() + kDropFiguresEvery;
  while (!stop.load()) {
    IpSpyFrame frame;
    const std::uint32_t result = IpSpyReadFrame(handle, buffer, frame);
    if (result == kIpSpyOk) {
      SingleWriterAdd(counters.frames_read);
      CapturedPacket* slot = lane.consume != nullptr ? &local : SlotWhenFree(lane, stop);
      if (slot == nullptr) break;
      // A lane counted on this thread checks repeats only for frames of
      // other links (on `any`): only those need the signature.
      const bool with_signature = lane.consume == nullptr || frame.link_index != 0;
      const DropReason drop = DecodeCapturedFrame(
          {buffer.data(), frame.captured}, frame.link_type, frame.length, frame.timestamp_us,
          frame.link_index, interface, *slot, with_signature);
      if (drop != DropReason::kNone) {
        SingleWriterAdd(counters.not_decoded);
        continue;
      }
      if (lane.consume != nullptr) {
        lane.consume(lane.consumer, local);
      } else {
        lane.queue.Publish();
        lane.RaiseWatermark(frame.timestamp_us);
      }
      // A busy interface looks at the clock only now and then.
      if ((counters.frames_read.load(std::memory_order_relaxed) & 0xFFF) != 0) continue;
    }
    if (result == kIpSpyOk) {
      // Counted above.
    } else if (result == kIpSpyIdle) {
      lane.RaiseWatermark(frame.timestamp_us);
    } else if (result == kIpSpyEnd) {
      lane.ended.store(true, std::memory_order_release);
      std::this_thread::sleep_for(kQuietPause);
    } else {
      SingleWriterAdd(counters.read_errors);
      WaitUntilDrained(lane, stop);
      PrintLine("IpSpyRead Error (" + name + "):" + std::to_string(result), Priority::kError);
      std::this_thread::sleep_for(kReadErrorPause);
    }
    if (steady_clock::now() >= next_drop_figures) {
      FetchDropFigures(handle, counters);
      next_drop_figures = steady_clock::now() + kDropFiguresEvery;
    }
  }
  FetchDropFigures(handle, counters);
  ThreadCount.fetch_sub(1);
}

}  // namespace ferlux
