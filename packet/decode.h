// Decoding of captured frames: where the IP header (IPv4 or IPv6) lies
// behind each kind of link header, and the packet value read from it.
// Frames are untrusted bytes: every field is bounds-checked against the
// captured length before it is read.
#ifndef FERLUX_PACKET_DECODE_H_
#define FERLUX_PACKET_DECODE_H_

#include <cstdint>
#include <span>

#include "packet/packet.h"

namespace ferlux {

// LinkType values as the capture library hands them on.
inline constexpr std::uint16_t kLinkRawIp = 1;
inline constexpr std::uint16_t kLinkEthernet = 6;
inline constexpr std::uint16_t kLinkTokenRing = 9;
inline constexpr std::uint16_t kLinkPpp = 23;
inline constexpr std::uint16_t kLinkPppAlternative = 24;
inline constexpr std::uint16_t kLinkSlip = 28;
// Handed on for a link type that stands for nothing decodable.
inline constexpr std::uint16_t kLinkNotDecoded = 0;

// What LocateIpHeader answers for a frame that is not decoded. (A plain
// number rather than std::optional: this runs for every frame, and a
// returned optional costs a store-forwarding stall on each call.)
inline constexpr std::size_t kFrameDropped = static_cast<std::size_t>(-1);

// Where the IP header of a frame lies, and of which family.
struct IpLocation {
  std::size_t offset = kFrameDropped;
  AddressFamily family = AddressFamily::kIpv4;
};

// The IP header of a frame of link_type: offset kFrameDropped when the frame
// is not decoded: a link type without a decoder, a link header that
// announces neither IPv4 nor IPv6, or fewer captured bytes than the link
// header plus the bytes of IP header and ports that matching reads (24 for
// IPv4, 44 for IPv6). One or two VLAN tags (0x8100, 0x88A8, 0x9100) in an
// Ethernet frame are stepped over. Raw IP goes by the version nibble: 6 is
// IPv6, anything else IPv4.
IpLocation LocateIpHeader(std::uint16_t link_type, std::span<const std::uint8_t> frame);

// Decodes a frame of link_type (its captured bytes, frame_length bytes on
// the wire) into packet. False when the frame is not decoded (see
// LocateIpHeader and, for a truncated extension-header chain,
// ReadIpv6Packet). Allocates nothing.
bool DecodeFrame(std::uint16_t link_type, std::span<const std::uint8_t> frame,
                 std::uint16_t frame_length, Packet& packet);

}  // namespace ferlux

#endif  // FERLUX_PACKET_DECODE_H_
