// Decoding of captured frames: where the IPv4 header lies behind each kind
// of link header, and the packet value read from it.
// Frames are untrusted bytes: every field is bounds-checked against the
// captured length before it is read.
#ifndef FERLUX_CAPTURE_DECODE_H_
#define FERLUX_CAPTURE_DECODE_H_

#include <cstdint>
#include <span>

#include "rules/packet.h"

namespace ferlux {

// What LocateIpHeader answers for a frame that is not decoded. (A plain
// number rather than std::optional: this runs for every frame, and a
// returned optional costs a store-forwarding stall on each call.)
inline constexpr std::size_t kFrameDropped = static_cast<std::size_t>(-1);

// The offset of the IPv4 header in a frame of link_type, or kFrameDropped
// when the frame is not decoded: a link type without a decoder, a link
// header that does not announce IPv4, or fewer captured bytes than the link
// header plus the 24 bytes of IP header and ports that matching reads.
std::size_t LocateIpHeader(std::uint16_t link_type, std::span<const std::uint8_t> frame);

// Decodes a frame of link_type (its captured bytes, frame_length bytes on
// the wire) into packet. False when the frame is not decoded (see
// LocateIpHeader). Allocates nothing.
bool DecodeFrame(std::uint16_t link_type, std::span<const std::uint8_t> frame,
                 std::uint16_t frame_length, Packet& packet);

}  // namespace ferlux

#endif  // FERLUX_CAPTURE_DECODE_H_
