// The capture library: five operations over libpcap that open an interface
// (or a saved capture standing in for it) and hand over one frame per call.
//
// Results are 32-bit numbers, 0 meaning success. A handle is an index into
// the library's own table of open captures; handles are never closed.
//
// An interface name is a Linux interface name or one of its alternative
// names. When the environment variable IPSPY_FILE_<name> names a pcap or
// pcapng file, <name> reads that file instead, from its start and as fast as
// it can be read; after its last frame the interface is quiet. With
// IPSPY_FILE_END=stop, once every interface that reads a file has reached
// its end (and the control signals exist), the library posts STOP, as
// "-S STOP" would (a stop saves); with IPSPY_FILE_END=save it posts GETSTAT
// and the service goes on.
//
// Frames are handed on with a LinkType numbered as the interface types of
// MIB-II. Link types that carry IPv4 behind a header of their own (Linux
// cooked captures, BSD loopback) are handed on as raw IP, from the IP header.
#ifndef FERLUX_CAPTURE_IPSPY_H_
#define FERLUX_CAPTURE_IPSPY_H_

#include <cstdint>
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

// LinkType values handed on by IpSpyRead.
inline constexpr std::uint16_t kLinkRawIp = 1;
inline constexpr std::uint16_t kLinkEthernet = 6;
inline constexpr std::uint16_t kLinkTokenRing = 9;
inline constexpr std::uint16_t kLinkPpp = 23;
inline constexpr std::uint16_t kLinkPppAlternative = 24;
inline constexpr std::uint16_t kLinkSlip = 28;
// Handed on for a link type that stands for nothing decodable.
inline constexpr std::uint16_t kLinkNotDecoded = 0;

// The receive-mode bit that asks for promiscuous mode; the other bits of
// 1..15 stand for what the host sees without it.
inline constexpr std::uint32_t kReceivePromiscuous = 0x08;

// Bytes a capture thread offers IpSpyRead, and the snapshot length of a live
// interface.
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

// Waits for the next frame of handle and copies it into buffer.
// In: length is the room in buffer. Out: length is the frame's length on the
// wire (at most 65535), link_type its LinkType, captured the bytes placed in
// buffer (at most the room; nothing past them may be read), reserved 0.
// Waits 100 ms at a time while no frame is there; once StopFlag is set it
// returns 0 with an empty frame (captured 0) instead of waiting on.
// REQUIRES: handle is used by one thread at a time.
std::uint32_t IpSpyRead(std::int32_t handle, std::uint8_t* buffer, std::uint16_t& length,
                        std::uint16_t& link_type, std::uint32_t& reserved, std::uint16_t& captured);

// What a capture has seen since it was opened. Drop counts are libpcap's
// (ps_drop, ps_ifdrop), widened to 64 bits; a saved capture drops nothing.
struct IpSpyStats {
  std::uint64_t frames = 0;             // frames handed on by IpSpyRead
  std::uint64_t dropped_kernel = 0;     // no room in the capture buffer
  std::uint64_t dropped_interface = 0;  // dropped by the interface or its driver
  std::uint64_t read_errors = 0;        // IpSpyRead calls that failed
};

// Fills stats for handle. Any thread may call it, also while another reads
// the handle. kIpSpyInvalidHandle for a handle that is not open.
std::uint32_t IpSpyStatistics(std::int32_t handle, IpSpyStats& stats);

}  // namespace ferlux

#endif  // FERLUX_CAPTURE_IPSPY_H_
