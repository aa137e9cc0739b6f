#include "packet/decode.h"

#include <array>
#include <optional>

#include "packet/packet.h"

namespace ferlux {
namespace {

using Frame = std::span<const std::uint8_t>;

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
constexpr IpLocation kDropped{};

std::uint16_t LoadBigEndian16(Frame frame, std::size_t at) {
  return static_cast<std::uint16_t>((frame[at] << 8) | frame[at + 1]);
}

// True when frame holds count bytes from at on.
bool Holds(Frame frame, std::size_t at, std::size_t count) {
  return at <= frame.size() && count <= frame.size() - at;
}

IpLocation At(std::size_t offset, AddressFamily family) { return {offset, family}; }

// The header behind an EtherType, or none for another type.
IpLocation ByEtherType(std::uint16_t type, std::size_t offset) {
  if (type == kEtherIpv4) return At(offset, AddressFamily::kIpv4);
  if (type == kEtherIpv6) return At(offset, AddressFamily::kIpv6);
  return kDropped;
}

IpLocation RawIp(Frame frame) {
  const bool ipv6 = !frame.empty() && (frame[0] >> 4) == 6;
  return At(0, ipv6 ? AddressFamily::kIpv6 : AddressFamily::kIpv4);
}

bool IsVlanTag(std::uint16_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100; }

// Up to two VLAN tags (a customer tag, or a service tag with a customer tag
// inside) stand between the addresses and the EtherType.
IpLocation Ethernet(Frame frame) {
  constexpr std::size_t kMaxTags = 2;
  constexpr std::size_t kTagLength = 4;
  std::size_t type_at = 12;
  for (std::size_t tags = 0; tags <= kMaxTags; ++tags) {
    if (!Holds(frame, type_at, 2)) return kDropped;
    const std::uint16_t type = LoadBigEndian16(frame, type_at);
    if (!IsVlanTag(type)) return ByEtherType(type, type_at + 2);
    type_at += kTagLength;
  }
  return kDropped;
}

IpLocation Slip(Frame frame) {
  if (frame.empty() || (frame[0] != 0xC0 && frame[0] != 0xDB)) return kDropped;
  return At(1, AddressFamily::kIpv4);
}

// With or without the opening flag; the protocol field compressed, behind
// address/control, or behind an escaped control byte. The protocol's low
// byte is 0x21 for IPv4 and 0x57 for IPv6 (0x0057).
IpLocation Ppp(Frame frame) {
  constexpr std::uint8_t kFlag = 0x7E, kAddress = 0xFF, kControl = 0x03, kEscape = 0x7D;
  constexpr std::uint8_t kEscapedControl = 0x23, kIp = 0x21, kIpv6 = 0x57;
  constexpr std::uint8_t kHighestFirstByte = 0x3F;
  const auto family_of = [&](std::size_t at) -> std::optional<AddressFamily> {
    if (frame[at] == kIp) return AddressFamily::kIpv4;
    if (frame[at] == kIpv6) return AddressFamily::kIpv6;
    return std::nullopt;
  };
  const std::size_t k = !frame.empty() && frame[0] == kFlag ? 1 : 0;
  if (Holds(frame, k, 1)) {
    if (const auto family = family_of(k)) return At(k + 1, *family);
  }
  if (Holds(frame, k, 4) && frame[k] == kAddress && frame[k + 1] == kControl &&
      frame[k + 2] <= kHighestFirstByte) {
    if (const auto family = family_of(k + 3)) return At(k + 4, *family);
  }
  if (Holds(frame, k, 5) && frame[k] == kAddress && frame[k + 1] == kEscape &&
      frame[k + 2] == kEscapedControl && frame[k + 3] <= kHighestFirstByte) {
    if (const auto family = family_of(k + 4)) return At(k + 5, *family);
  }
  return kDropped;
}

// The LLC header of a SNAP frame begins with two 0xAA bytes; the EtherType
// follows the three-byte organisation code.
IpLocation TokenRing(Frame frame) {
  for (std::size_t k = 0; k + 1 < frame.size(); ++k) {
    if (frame[k] != 0xAA || frame[k + 1] != 0xAA) continue;
    if (!Holds(frame, k + 6, 2)) return kDropped;
    return ByEtherType(LoadBigEndian16(frame, k + 6), k + 8);
  }
  return kDropped;
}

struct LinkDecoder {
  std::uint16_t link_type;
  IpLocation (*locate)(Frame);
};

constexpr std::array<LinkDecoder, 6> kLinkDecoders{{
    {kLinkRawIp, RawIp},
    {kLinkEthernet, Ethernet},
    {kLinkTokenRing, TokenRing},
    {kLinkPpp, Ppp},
    {kLinkPppAlternative, Ppp},
    {kLinkSlip, Slip},
}};

}  // namespace

IpLocation LocateIpHeader(std::uint16_t link_type, Frame frame) {
  for (const LinkDecoder& decoder : kLinkDecoders) {
    if (decoder.link_type != link_type) continue;
    const IpLocation location = decoder.locate(frame);
    const std::size_t minimum =
        location.family == AddressFamily::kIpv6 ? kIpv6PacketMinimum : kPacketMinimum;
    if (location.offset == kFrameDropped || !Holds(frame, location.offset, minimum)) {
      return kDropped;
    }
    return location;
  }
  return kDropped;
}

bool DecodeFrame(std::uint16_t link_type, Frame frame, std::uint16_t frame_length, Packet& packet) {
  const IpLocation location = LocateIpHeader(link_type, frame);
  if (location.offset == kFrameDropped) return false;
  if (location.family == AddressFamily::kIpv6) {
    return ReadIpv6Packet(frame.subspan(location.offset), frame_length, packet);
  }
  return ReadIpv4Packet(frame.subspan(location.offset), frame_length, packet);
}

}  // namespace ferlux
