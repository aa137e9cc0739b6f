/*
 * Picks a locator function by link type from a table, lets it check its own link header and return
 * the offset behind it, then checks once for all link types that enough bytes follow. DecodeFrame
 * passes the frame from that offset on to ReadIpv4Packet. No state is kept between frames, so each
 * call stands alone.
 */
#include "capture/decode.h"

#include <array>

#include "capture/ipspy.h"
#include "rules/packet.h"

namespace ferlux {
namespace {

using Frame = std::span<const std::uint8_t>;
using Offset = std::size_t;  // or kFrameDropped

// Reads two bytes unchecked; callers first test Holds(frame, at, 2).
std::uint16_t LoadBigEndian16(Frame frame, std::size_t at) {
  return static_cast<std::uint16_t>((frame[at] << 8) | frame[at + 1]);
}

// True when frame holds count bytes from at on.
bool Holds(Frame frame, std::size_t at, std::size_t count) {
  // Testing at first keeps the subtraction from wrapping, and at + count, which could overflow, is
  // never formed.
  return at <= frame.size() && count <= frame.size() - at;
}

Offset RawIp(Frame) { return 0; }

Offset Ethernet(Frame frame) {
  if (!Holds(frame, 12, 2) || LoadBigEndian16(frame, 12) != 0x0800) return kFrameDropped;
  return 14;
}

Offset Slip(Frame frame) {
  if (frame.empty() || (frame[0] != 0xC0 && frame[0] != 0xDB)) return kFrameDropped;
  return 1;
}

// With or without the opening flag; the protocol field compressed, behind
// address/control, or behind an escaped control byte.
Offset Ppp(Frame frame) {
  constexpr std::uint8_t kFlag = 0x7E, kAddress = 0xFF, kControl = 0x03, kEscape = 0x7D;
  constexpr std::uint8_t kEscapedControl = 0x23, kIp = 0x21, kHighestFirstByte = 0x3F;
  // k skips the flag, so one set of tests serves both forms: 7E FF 03 00 21 gives k = 1 and offset
  // 5.
  const std::size_t k = !frame.empty() && frame[0] == kFlag ? 1 : 0;
  if (Holds(frame, k, 1) && frame[k] == kIp) return k + 1;
  if (Holds(frame, k, 4) && frame[k] == kAddress && frame[k + 1] == kControl &&
      frame[k + 2] <= kHighestFirstByte && frame[k + 3] == kIp) {
    return k + 4;
  }
  if (Holds(frame, k, 5) && frame[k] == kAddress && frame[k + 1] == kEscape &&
      frame[k + 2] == kEscapedControl && frame[k + 3] <= kHighestFirstByte && frame[k + 4] == kIp) {
    return k + 5;
  }
  return kFrameDropped;
}

// The LLC header of a SNAP frame begins with two 0xAA bytes; the EtherType
// follows the three-byte organisation code.
Offset TokenRing(Frame frame) {
  // Written as k + 1 < size because size - 1 would wrap on an empty frame. The first AA AA pair
  // decides; a pair at 14 puts the EtherType at 20 and the IP header at 22.
  for (std::size_t k = 0; k + 1 < frame.size(); ++k) {
    if (frame[k] != 0xAA || frame[k + 1] != 0xAA) continue;
    if (!Holds(frame, k + 6, 2) || LoadBigEndian16(frame, k + 6) != 0x0800) return kFrameDropped;
    return k + 8;
  }
  return kFrameDropped;
}

struct LinkDecoder {
  std::uint16_t link_type;
  Offset (*locate)(Frame);
};

// Keep the array size equal to the rows: a spare element would hold a null locate.
constexpr std::array<LinkDecoder, 6> kLinkDecoders{{
    {kLinkRawIp, RawIp},
    {kLinkEthernet, Ethernet},
    {kLinkTokenRing, TokenRing},
    {kLinkPpp, Ppp},
    {kLinkPppAlternative, Ppp},
    {kLinkSlip, Slip},
}};

}  // namespace

std::size_t LocateIpHeader(std::uint16_t link_type, Frame frame) {
  for (const LinkDecoder& decoder : kLinkDecoders) {
    if (decoder.link_type != link_type) continue;
    const Offset offset = decoder.locate(frame);
    if (offset == kFrameDropped || !Holds(frame, offset, kPacketMinimum)) return kFrameDropped;
    return offset;
  }
  return kFrameDropped;
}

bool DecodeFrame(std::uint16_t link_type, Frame frame, std::uint16_t frame_length, Packet& packet) {
  const std::size_t offset = LocateIpHeader(link_type, frame);
  if (offset == kFrameDropped) return false;
  return ReadIpv4Packet(frame.subspan(offset), frame_length, packet);
}

}  // namespace ferlux
