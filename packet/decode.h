// Decoding of captured frames: one table from libpcap's link type to where
// the IP header (IPv4 or IPv6) lies behind the link header, the packet value
// read from it, and for a frame that gives none, the step that gave up.
// Frames are untrusted bytes: every field is bounds-checked against the
// captured length before it is read.
#ifndef FERLUX_PACKET_DECODE_H_
#define FERLUX_PACKET_DECODE_H_

#include <pcap/dlt.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "packet/big_endian.h"
#include "packet/packet.h"

namespace ferlux {

// Why a frame gives no packet.
enum class DropReason : std::uint8_t {
  kNone = 0,       // decoded
  kLinkType,       // no decoder for the frame's link type
  kNotIp,          // the link header announces neither IPv4 nor IPv6
  kTooShort,       // fewer captured bytes than the link header, the IP header and the ports
  kTruncatedIpv6,  // an IPv6 extension header or the ports lie beyond the packet
};
inline constexpr std::size_t kDropReasonCount = 5;  // kNone included
// Every reason of a drop, in the order the outputs list them.
inline constexpr std::array<DropReason, kDropReasonCount - 1> kDropReasons = {
    DropReason::kLinkType, DropReason::kNotIp, DropReason::kTooShort, DropReason::kTruncatedIpv6};

// The name of a reason in the metrics: "link_type", "not_ip", "too_short",
// "truncated_ipv6" ("" for kNone).
std::string_view DropReasonName(DropReason reason);

// Where the IP header of a frame lies, and of which family; drop names why
// there is none.
struct IpLocation {
  std::size_t offset = 0;
  // Bytes in front of the IP header that a capture adds and the wire did not
  // carry (Linux cooked and loopback headers): not part of the frame's length.
  std::uint16_t pseudo_header = 0;
  AddressFamily family = AddressFamily::kIpv4;
  DropReason drop = DropReason::kNone;
};

// The IP header of a frame of libpcap's link_type (DLT_*). Dropped: a link
// type without a decoder, a link header that announces neither IPv4 nor
// IPv6, or fewer captured bytes than the link header plus the bytes of IP
// header and ports that matching reads (24 for IPv4, 44 for IPv6). One or
// two VLAN tags (0x8100, 0x88A8, 0x9100) in an Ethernet frame are stepped
// over. Raw IP goes by the version nibble: 6 is IPv6, anything else IPv4.
IpLocation LocateIpHeader(int link_type, std::span<const std::uint8_t> frame);

// Decodes a frame of link_type (its captured bytes, frame_length bytes on
// the wire) into packet: DropReason::kNone, or why the frame gives no packet
// (see LocateIpHeader, and ReadIpv6Packet for a truncated extension-header
// chain). The packet's frame length leaves out a pseudo-header. Allocates
// nothing. payload as for ReadIpv4Packet.
inline DropReason DecodeFrame(int link_type, std::span<const std::uint8_t> frame,
                              std::uint32_t frame_length, Packet& packet,
                              PayloadCopy payload = PayloadCopy::kKeep);

// DecodeFrame by the table of link types, for every frame but untagged
// IPv4 on Ethernet, which DecodeFrame reads itself.
DropReason DecodeFrameByLinkType(int link_type, std::span<const std::uint8_t> frame,
                                 std::uint32_t frame_length, Packet& packet, PayloadCopy payload);

// The EtherType of IPv4, and the longest frame length a packet keeps.
inline constexpr std::uint16_t kEtherIpv4 = 0x0800;
inline constexpr std::uint32_t kMaxFrameLength = 0xFFFF;

// The link types that have a decoder.
std::span<const int> DecodedLinkTypes();

inline DropReason DecodeFrame(int link_type, std::span<const std::uint8_t> frame,
                              std::uint32_t frame_length, Packet& packet, PayloadCopy payload) {
  // Untagged IPv4 on Ethernet, what a gateway sees most, inlined into the
  // capture loop.
  constexpr std::size_t kEthernetHeader = 14;
  if (link_type == DLT_EN10MB && frame.size() >= kEthernetHeader + kPacketMinimum &&
      BigEndian16(&frame[12]) == kEtherIpv4) {
    ReadIpv4Packet(frame.subspan(kEthernetHeader),
                   static_cast<std::uint16_t>(std::min(frame_length, kMaxFrameLength)), packet,
                   payload);
    return DropReason::kNone;
  }
  return DecodeFrameByLinkType(link_type, frame, frame_length, packet, payload);
}

}  // namespace ferlux

#endif  // FERLUX_PACKET_DECODE_H_
