// The capture library: five operations over libpcap that open an interface
// (or a saved capture standing in for it) and hand over one frame per call.
//
// Results are 32-bit numbers, 0 meaning success. A handle is an index into
// the library's own table of open captures; handles are never closed.
//
// An interface name is a Linux interface name or one of its alternative
// names. When the environment variable IPSPY_FILE_<name> names a pcap or
// pcapng file, <name> reads that file instead, from its start and as fast as
// it can be read; after its last frame the interface is quiet. The library
// tells its caller that a file has reached its end; what follows
// (IPSPY_FILE_END=stop) is the caller's decision.
//
// Frames are handed on as captured, with libpcap's link type; decoding them
// is the packet room's (packet/decode.h).
#ifndef FERLUX_CAPTURE_IPSPY_H_
#define FERLUX_CAPTURE_IPSPY_H_

#include <cstdint>
#include <span>
#include <string>

namespace ferlux {

// Results.
inline constexpr std::uint32_t kIpSpyOk = 0;
inline constexpr std::uint32_t kIpSpySocketError = 2;  // details: IpSpySocketError
inline constexpr std::uint32_t kIpSpyInvalidHandle = 6;
inline constexpr std::uint32_t kIpSpyNoRoom = 8;     // the table of captures is full
inline constexpr std::uint32_t kIpSpyNoDriver = 12;  // never on Linux
inline constexpr std::uint32_t kIpSpyPromiscNotSupported = 14;
inline constexpr std::uint32_t kIpSpyReadFailed = 31;
inline constexpr std::uint32_t kIpSpyInvalidParameter = 87;
// IpSpyReadFrame only: one wait ended without a frame.
inline constexpr std::uint32_t kIpSpyIdle = 0x100;
// IpSpyReadFrame only: a replayed file has handed over its last frame.
inline constexpr std::uint32_t kIpSpyEnd = 0x101;

// The receive-mode bit that asks for promiscuous mode; the other bits of
// 1..15 stand for what the host sees without it.
inline constexpr std::uint32_t kReceivePromiscuous = 0x08;

// Bytes a capture thread offers IpSpyReadFrame, and the snapshot length of a
// live interface.
inline constexpr std::uint16_t kCaptureBufferSize = 2048;

// 0 and the capture library's version text, or an error number.
int IpSpyVersion(std::string& text);

// Remembers the receive mode for a later IpSpyInit of name. With the
// promiscuous bit set, a live interface is opened at once to learn whether it
// can be promiscuous: kIpSpyPromiscNotSupported when it cannot. A name that
// cannot be opened gives 0 here; IpSpyInit reports why. reserved is always 0.
std::uint32_t IpSpy_SetReceiveMode(std::uint32_t mode, const std::string& name,
                                   std::uint32_t reserved);

// Opens name (its replay file when IPSPY_FILE_<name> is set) and sets handle.
// kIpSpySocketError when the interface or file cannot be opened; then
// IpSpySocketError, on the same thread, tells why.
std::uint32_t IpSpyInit(std::int32_t& handle, const std::string& name);

// The error number (errno-like: 1 no permission, 19 no such device, 2 no such
// file, ...) and libpcap's text of the last failed IpSpyInit on this thread.
std::uint32_t IpSpySocketError(std::int32_t& number, std::string& text);

// One frame as IpSpyReadFrame hands it over.
// How long after a read found nothing frames captured before it can still
// be handed over: the kernel keeps a block of frames open until it fills or
// its time-out passes, and the wake-up takes some time more.
inline constexpr std::int64_t kIpSpyStragglersUs = 20000;

struct IpSpyFrame {
  std::uint32_t length = 0;    // on the wire
  int link_type = 0;           // libpcap's DLT_*
  std::uint16_t captured = 0;  // bytes placed in the buffer; nothing past them may be read
  // Capture time in microseconds since the epoch. With kIpSpyIdle: a time
  // before which no frame of this interface is still to come.
  std::int64_t timestamp_us = 0;
  // On a device that captures several interfaces (any), the index of the
  // interface the frame was seen on; 0 otherwise.
  std::uint32_t link_index = 0;
};

// Hands over the next frame of handle, copied into buffer (at most its
// size). Waits at most about 100 ms: kIpSpyIdle when no frame came in that
// time, kIpSpyEnd (at once, on every later call too) once a replayed file has
// handed over its last frame; kIpSpyReadFailed when reading failed (a damaged
// file then ends where it breaks).
// REQUIRES: handle is used by one thread at a time.
std::uint32_t IpSpyReadFrame(std::int32_t handle, std::span<std::uint8_t> buffer,
                             IpSpyFrame& frame);

// One frame as IpSpyReadFrames hands it over: in place, in the capture
// library's own buffer, valid only while the sink runs.
struct IpSpyFrameView {
  const std::uint8_t* data = nullptr;
  // Bytes at data (at most kCaptureBufferSize); nothing past them may be read.
  std::uint16_t captured = 0;
  std::uint32_t length = 0;  // on the wire
  int link_type = 0;         // libpcap's DLT_*
  std::int64_t timestamp_us = 0;
  std::uint32_t link_index = 0;  // as in IpSpyFrame
};

// Takes each frame of IpSpyReadFrames; false ends the read after this frame.
using IpSpyFrameSink = bool (*)(void* context, const IpSpyFrameView& frame);

// Hands the next frames of handle to sink(context, frame) one by one, in
// place and without copying them: up to max_frames in one read of the
// capture library (a live interface's blocks that the kernel has closed, a
// file's next frames). Waits as IpSpyReadFrame does for the first. kIpSpyOk
// once frames were handed over (also when sink ended the read); kIpSpyIdle
// with idle_timestamp_us set as IpSpyFrame's timestamp_us would be;
// kIpSpyEnd; kIpSpyReadFailed, possibly after frames that came before the
// failure.
// REQUIRES: handle is used by one thread at a time; max_frames > 0.
std::uint32_t IpSpyReadFrames(std::int32_t handle, int max_frames, IpSpyFrameSink sink,
                              void* context, std::int64_t& idle_timestamp_us);

// The same with sink.Take(frame) called for each frame: the call is made
// from the capture library's own callback and inlined there (a frame loop
// pays no call of its own per frame). Sink::Take returns false to end the
// read.
template <class Sink>
std::uint32_t IpSpyReadFramesTo(std::int32_t handle, int max_frames, Sink& sink,
                                std::int64_t& idle_timestamp_us);

// Makes handle, a live interface, one of the sockets of a fanout group:
// the kernel hands each frame of the interface to one socket of the group,
// all frames of one flow to the same one. With group 0 a new group is made
// and group set to its number; otherwise handle joins group.
// kIpSpySocketError (IpSpySocketError tells why) when the kernel refuses.
// REQUIRES: handle is live, and no thread reads it yet.
std::uint32_t IpSpyJoinFanout(std::int32_t handle, std::uint32_t& group);

// libpcap's text of the last failed read of handle ("The interface
// disappeared").
// REQUIRES: called by the thread that reads handle.
std::string IpSpyReadError(std::int32_t handle);

// Opens the live interface of handle again, by its name and with its
// promiscuous mode and in its fanout group, in place of the capture that
// failed (an interface that
// was deleted and made again, a device that came back). kIpSpySocketError
// while it cannot be opened (IpSpySocketError tells why); then the handle
// keeps its failed capture.
// REQUIRES: called by the thread that reads handle; handle is live.
std::uint32_t IpSpyReopen(std::int32_t handle);

// The drops the capture reports for handle since it was opened: frames the
// kernel had no room for, and frames the interface or its driver dropped
// (both 0 for a replayed file; 32-bit counts that wrap).
// REQUIRES: called by the thread that reads handle.
std::uint32_t IpSpyStatistics(std::int32_t handle, std::uint32_t& kernel_drops,
                              std::uint32_t& interface_drops);

// True when handle reads a saved capture.
bool IpSpyIsReplay(std::int32_t handle);

// What IPSPY_FILE_END asks of the service once every replayed file has
// reached its end: nothing, a save (save), or a save and a stop (stop).
enum class ReplayEnd { kNothing, kSave, kSaveAndStop };
ReplayEnd IpSpyReplayEnd();

}  // namespace ferlux

#include "capture/ipspy_inl.h"  // IWYU pragma: export

#endif  // FERLUX_CAPTURE_IPSPY_H_
