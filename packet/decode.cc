#include "packet/decode.h"

#include <pcap/dlt.h>

#include <algorithm>
#include <array>
#include <optional>

#include "packet/big_endian.h"
#include "packet/packet.h"

namespace ferlux {
namespace {

using Frame = std::span<const std::uint8_t>;

constexpr std::uint16_t kEtherIpv6 = 0x86DD;

constexpr IpLocation Dropped(DropReason reason) { return {0, 0, AddressFamily::kIpv4, reason}; }
constexpr IpLocation kNotIp = Dropped(DropReason::kNotIp);
constexpr IpLocation kTooShort = Dropped(DropReason::kTooShort);

// True when frame holds count bytes from at on.
bool Holds(Frame frame, std::size_t at, std::size_t count) {
  return at <= frame.size() && count <= frame.size() - at;
}

IpLocation At(std::size_t offset, AddressFamily family) { return {offset, 0, family}; }

bool IsIpEtherType(std::uint16_t type) { return type == kEtherIpv4 || type == kEtherIpv6; }

// The header behind an EtherType, or none for another type.
IpLocation ByEtherType(std::uint16_t type, std::size_t offset) {
  if (type == kEtherIpv4) return At(offset, AddressFamily::kIpv4);
  if (type == kEtherIpv6) return At(offset, AddressFamily::kIpv6);
  return kNotIp;
}

// Raw IP from offset on, of the family its version nibble names.
IpLocation RawIpAt(Frame frame, std::size_t offset) {
  const bool ipv6 = frame.size() > offset && (frame[offset] >> 4) == 6;
  return At(offset, ipv6 ? AddressFamily::kIpv6 : AddressFamily::kIpv4);
}

IpLocation RawIp(Frame frame) { return RawIpAt(frame, 0); }

// Raw IP whose link type may also carry other protocols: the version nibble
// must say 4 or 6.
IpLocation RawIpByVersion(Frame frame) {
  if (frame.empty()) return kTooShort;
  if ((frame[0] >> 4) != 4 && (frame[0] >> 4) != 6) return kNotIp;
  return RawIp(frame);
}

// A pseudo-header of header bytes in front of raw IP, when the link header
// announces IP.
IpLocation BehindPseudoHeader(Frame frame, std::uint16_t header, bool carries_ip) {
  IpLocation location = RawIpAt(frame, header);
  location.pseudo_header = header;
  if (!carries_ip) location.drop = DropReason::kNotIp;
  return location;
}

// Linux cooked capture v1: the protocol at offset 14 of 16 bytes.
IpLocation LinuxCooked(Frame frame) {
  constexpr std::uint16_t kHeader = 16;
  if (frame.size() < kHeader) return kTooShort;
  return BehindPseudoHeader(frame, kHeader, IsIpEtherType(BigEndian16(&frame[14])));
}

// Linux cooked capture v2: the protocol at offset 0 of 20 bytes.
IpLocation LinuxCooked2(Frame frame) {
  constexpr std::uint16_t kHeader = 20;
  if (frame.size() < kHeader) return kTooShort;
  return BehindPseudoHeader(frame, kHeader, IsIpEtherType(BigEndian16(&frame[0])));
}

// BSD loopback: AF_INET (2) or an AF_INET6 value (10 on Linux, 24, 28 and
// 30 elsewhere) as a 32-bit word of either byte order.
IpLocation Loopback(Frame frame) {
  constexpr std::uint16_t kHeader = 4;
  if (frame.size() < kHeader) return kTooShort;
  const std::uint32_t word = BigEndian32(frame.data());
  const std::uint32_t swapped = __builtin_bswap32(word);
  constexpr std::array<std::uint32_t, 5> kFamilies = {2, 10, 24, 28, 30};
  const bool ip = std::any_of(kFamilies.begin(), kFamilies.end(), [&](std::uint32_t family) {
    return word == family || swapped == family;
  });
  return BehindPseudoHeader(frame, kHeader, ip);
}

bool IsVlanTag(std::uint16_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100; }

// Up to two VLAN tags (a customer tag, or a service tag with a customer tag
// inside) stand between the addresses and the EtherType.
IpLocation Ethernet(Frame frame) {
  constexpr std::size_t kMaxTags = 2;
  constexpr std::size_t kTagLength = 4;
  std::size_t type_at = 12;
  for (std::size_t tags = 0; tags <= kMaxTags; ++tags) {
    if (!Holds(frame, type_at, 2)) return kTooShort;
    const std::uint16_t type = BigEndian16(&frame[type_at]);
    if (!IsVlanTag(type)) return ByEtherType(type, type_at + 2);
    type_at += kTagLength;
  }
  return kNotIp;
}

IpLocation Slip(Frame frame) {
  if (frame.empty()) return kTooShort;
  if (frame[0] != 0xC0 && frame[0] != 0xDB) return kNotIp;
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
  if (!Holds(frame, k, 1)) return kTooShort;
  if (const auto family = family_of(k)) return At(k + 1, *family);
  if (frame[k] == kAddress && !Holds(frame, k, 4)) return kTooShort;
  if (Holds(frame, k, 4) && frame[k] == kAddress && frame[k + 1] == kControl &&
      frame[k + 2] <= kHighestFirstByte) {
    if (const auto family = family_of(k + 3)) return At(k + 4, *family);
  }
  if (Holds(frame, k, 5) && frame[k] == kAddress && frame[k + 1] == kEscape &&
      frame[k + 2] == kEscapedControl && frame[k + 3] <= kHighestFirstByte) {
    if (const auto family = family_of(k + 4)) return At(k + 5, *family);
  }
  return kNotIp;
}

// The LLC header of a SNAP frame begins with two 0xAA bytes; the EtherType
// follows the three-byte organisation code.
IpLocation TokenRing(Frame frame) {
  for (std::size_t k = 0; k + 1 < frame.size(); ++k) {
    if (frame[k] != 0xAA || frame[k + 1] != 0xAA) continue;
    if (!Holds(frame, k + 6, 2)) return kTooShort;
    return ByEtherType(BigEndian16(&frame[k + 6]), k + 8);
  }
  return kNotIp;
}

struct LinkDecoder {
  int link_type;  // libpcap's DLT_*
  IpLocation (*locate)(Frame);
};

// In the order the frame fuzzer's seeds number them.
constexpr std::array<LinkDecoder, 12> kLinkDecoders{{
    {DLT_IPV4, RawIp},
    {DLT_EN10MB, Ethernet},
    {DLT_IEEE802, TokenRing},
    {DLT_PPP, Ppp},
    {DLT_PPP_SERIAL, Ppp},
    {DLT_SLIP, Slip},
    {DLT_RAW, RawIpByVersion},
    {DLT_IPV6, RawIp},
    {DLT_LINUX_SLL, LinuxCooked},
    {DLT_LINUX_SLL2, LinuxCooked2},
    {DLT_NULL, Loopback},
    {DLT_LOOP, Loopback},
}};

constexpr std::array<int, kLinkDecoders.size()> kDecodedLinkTypes = [] {
  std::array<int, kLinkDecoders.size()> types{};
  for (std::size_t i = 0; i < types.size(); ++i) types[i] = kLinkDecoders[i].link_type;
  return types;
}();

}  // namespace

std::string_view DropReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::kNone:
      return "";
    case DropReason::kLinkType:
      return "link_type";
    case DropReason::kNotIp:
      return "not_ip";
    case DropReason::kTooShort:
      return "too_short";
    case DropReason::kTruncatedIpv6:
      return "truncated_ipv6";
  }
  return "";
}

IpLocation LocateIpHeader(int link_type, Frame frame) {
  for (const LinkDecoder& decoder : kLinkDecoders) {
    if (decoder.link_type != link_type) continue;
    const IpLocation location = decoder.locate(frame);
    if (location.drop != DropReason::kNone) return location;
    const std::size_t minimum =
        location.family == AddressFamily::kIpv6 ? kIpv6PacketMinimum : kPacketMinimum;
    if (!Holds(frame, location.offset, minimum)) return kTooShort;
    return location;
  }
  return Dropped(DropReason::kLinkType);
}

DropReason DecodeFrameByLinkType(int link_type, Frame frame, std::uint32_t frame_length,
                                 Packet& packet, PayloadCopy payload) {
  const IpLocation location = LocateIpHeader(link_type, frame);
  if (location.drop != DropReason::kNone) return location.drop;
  const std::uint32_t wire =
      frame_length > location.pseudo_header ? frame_length - location.pseudo_header : 0;
  const auto length = static_cast<std::uint16_t>(std::min(wire, kMaxFrameLength));
  const Frame ip = frame.subspan(location.offset);
  if (location.family == AddressFamily::kIpv6) {
    return ReadIpv6Packet(ip, length, packet, payload) ? DropReason::kNone
                                                       : DropReason::kTruncatedIpv6;
  }
  // At least kPacketMinimum bytes are there (LocateIpHeader).
  ReadIpv4Packet(ip, length, packet, payload);
  return DropReason::kNone;
}

std::span<const int> DecodedLinkTypes() { return kDecodedLinkTypes; }

}  // namespace ferlux
