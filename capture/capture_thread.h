// The capture threads: one per configured interface, reading its frames,
// decoding each into the packet value and handing it, with its signature,
// capture time and interface, to the accounting stage through the
// interface's lane. A capture thread counts nothing itself; it keeps the
// interface's own figures (frames read, read errors, frames not decoded, the
// drops the capture library reports).
#ifndef FERLUX_CAPTURE_CAPTURE_THREAD_H_
#define FERLUX_CAPTURE_CAPTURE_THREAD_H_

#include <atomic>
#include <cstdint>
#include <span>

#include "ledger/interface_counters.h"
#include "packet/decode.h"
#include "packet/packet.h"
#include "packet/packet_lane.h"

namespace ferlux {

// One socket that reads an interface: the interface's position in
// TheInterfaceTable and the capture handle. An interface read by several
// sockets of a fanout has a thread and a lane for each; their threads then
// share the interface's figures.
struct CaptureSocket {
  int position = 0;
  std::int32_t handle = -1;
  bool shares_figures = false;  // other sockets add to the same figures
};

// The body of the capture thread of one socket: reads frames until stop is
// seen between two reads (at most about 100 ms late on a quiet interface).
// Sets lane.ended once a replayed file has reached its end (and stays quiet
// until stop). When the lane names a consumer, the packets go to it on this
// thread instead, a batch at a time. Frames are decoded in place, in the
// capture library's buffer. Counts itself in ThreadCount while it runs.
// REQUIRES: the socket's handle is open; one thread per lane and handle.
void CaptureThread(const CaptureSocket& socket, PacketLane& lane, InterfaceCounters& counters,
                   const std::atomic<bool>& stop);

// Decodes one frame as IpSpyReadFrame handed it over into captured: the
// packet value, its signature, capture time, interface (its position in
// TheInterfaceTable) and origin (the interface, or on a device that captures
// several links, the link_index of the link it was seen on). DropReason::kNone, or why the frame
// gives no packet. Allocates nothing. Without with_signature the signature is left 0: a lane that
// counts on its own thread and sees one link only has no other interface to
// repeat.
DropReason DecodeCapturedFrame(std::span<const std::uint8_t> frame, int link_type,
                               std::uint32_t frame_length, std::int64_t timestamp_us,
                               std::uint32_t link_index, std::uint8_t interface,
                               CapturedPacket& captured, bool with_signature = true);

}  // namespace ferlux

#endif  // FERLUX_CAPTURE_CAPTURE_THREAD_H_
