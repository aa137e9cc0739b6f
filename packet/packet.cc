// The packet value: reading it from an IPv4 header, its signature and its
// debug line.
#include "packet/packet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <charconv>

#include "packet/big_endian.h"
#include "support/siphash.h"
#include "support/text.h"

namespace ferlux {
namespace {

void AppendNumber(std::string& line, unsigned value) {
  std::array<char, 12> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  line.append(digits.data(), end);
}

void AppendAddress(std::string& line, const Packet& packet, const PacketAddress& address) {
  const bool ipv6 = packet.family == AddressFamily::kIpv6;
  if (ipv6) line += '[';
  AppendAddressText(line, ipv6 ? AF_INET6 : AF_INET, address.data());
  if (ipv6) line += ']';
}

// IPv6 extension headers that stand between the fixed header and the
// transport header.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragmentHeader = 44;
constexpr std::uint8_t kAuthentication = 51;
constexpr std::uint8_t kDestinationOptions = 60;
constexpr std::size_t kExtensionMinimum = 8;

bool IsExtensionHeader(std::uint8_t next_header) {
  return next_header == kHopByHop || next_header == kRouting || next_header == kFragmentHeader ||
         next_header == kAuthentication || next_header == kDestinationOptions;
}

// Bytes of the extension header at bytes (at least 2 of them readable).
std::size_t ExtensionLength(std::uint8_t type, const std::uint8_t* bytes) {
  if (type == kFragmentHeader) return kExtensionMinimum;
  if (type == kAuthentication) return (std::size_t{bytes[1]} + 2) * 4;
  return (std::size_t{bytes[1]} + 1) * 8;
}

std::string_view ResultWord(MatchResult result) {
  switch (result) {
    case MatchResult::kNotCounted:
      return "not calc";
    case MatchResult::kCounted:
      return "calc";
    case MatchResult::kSkipped:
      return "skip";
  }
  return "not calc";
}

}  // namespace

bool ReadIpv6Packet(std::span<const std::uint8_t> ip, std::uint16_t frame_length, Packet& packet,
                    PayloadCopy payload) {
  if (ip.size() < kIpv6HeaderLength) return false;
  const std::uint8_t* bytes = ip.data();
  const std::size_t length = kIpv6HeaderLength + std::size_t{BigEndian16(bytes + 4)};
  // Nothing of the packet lies beyond its payload length: an extension
  // header or the ports there are missing, however many bytes follow.
  const std::size_t end = std::min(ip.size(), length);
  std::uint8_t next_header = bytes[6];
  std::size_t at = kIpv6HeaderLength;
  packet.fragment = 0;
  packet.fragment_id = 0;
  while (IsExtensionHeader(next_header)) {
    if (end - at < kExtensionMinimum) return false;
    const std::size_t header = ExtensionLength(next_header, bytes + at);
    if (end - at < header) return false;
    if (next_header == kFragmentHeader) {
      const std::uint16_t word = BigEndian16(bytes + at + 2);
      packet.fragment = static_cast<std::uint16_t>((word >> 3) | ((word & 1) != 0 ? 0x2000 : 0));
      packet.fragment_id = BigEndian32(bytes + at + 4);
    }
    next_header = bytes[at];
    at += header;
    // Behind the fragment header of a later fragment lies the middle of the
    // datagram, not a header.
    if (packet.IsLaterFragment()) break;
  }
  if (packet.IsLaterFragment()) {
    packet.src_port = 0;
    packet.dst_port = 0;
  } else {
    if (end - at < 4) return false;
    packet_detail::ReadPorts(bytes + at, next_header == kProtocolIcmpV6, packet);
  }
  packet.family = AddressFamily::kIpv6;
  std::memcpy(packet.src.data(), bytes + 8, 16);
  std::memcpy(packet.dst.data(), bytes + 24, 16);
  packet.total_length = static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xFFFF));
  packet.frame_length = frame_length;
  packet.captured = static_cast<std::uint16_t>(std::min<std::size_t>(ip.size(), 0xFFFF));
  packet.identification = 0;
  packet.protocol = next_header;
  packet.flow = std::uint32_t{bytes[6]} << 24 | (BigEndian32(bytes) & 0xFFFFF);
  packet_detail::KeepPayload(bytes, kIpv6HeaderLength, end, packet, payload);
  return true;
}

void PackSignedFields(const Packet& packet, SignedFields& fields) {
  const bool ipv6 = packet.family == AddressFamily::kIpv6;
  std::uint64_t* words = fields.words.data();
  const std::uint64_t family_and_payload = packet.payload_length | (ipv6 ? 0x80u : 0u);
  words[0] = static_cast<std::uint64_t>(packet.total_length) |
             static_cast<std::uint64_t>(packet.identification) << 16 |
             static_cast<std::uint64_t>(packet.fragment) << 32 |
             static_cast<std::uint64_t>(packet.protocol) << 48 | family_and_payload << 56;
  std::size_t size = 1;
  if (ipv6) {
    words[1] = static_cast<std::uint64_t>(packet.flow) << 32 | packet.fragment_id;
    std::memcpy(words + 2, packet.src.data(), 16);
    std::memcpy(words + 4, packet.dst.data(), 16);
    size = 6;
  } else {
    words[1] = static_cast<std::uint64_t>(packet.Src4()) | std::uint64_t{packet.Dst4()} << 32;
    size = 2;
  }
  // Only the bytes in use: the rest of the last word is zero, whatever the
  // value holds beyond them. The whole value is copied (a copy of fixed
  // size is a few stores), then the last word masked.
  const std::size_t payload = std::min<std::size_t>(packet.payload_length, kSignaturePayload);
  const std::size_t payload_words = (payload + 7) / 8;
  static_assert(6 + kSignaturePayload / 8 <= kSignedWordsMax);
  std::memcpy(words + size, packet.payload.data(), kSignaturePayload);
  if (const std::size_t bits = 8 * (payload % 8); bits != 0) {
    std::uint64_t& last = words[size + payload_words - 1];
    if constexpr (std::endian::native == std::endian::little) {
      last &= ~std::uint64_t{0} >> (64 - bits);
    } else {
      last &= ~std::uint64_t{0} << (64 - bits);
    }
  }
  fields.size = size + payload_words;
}

std::uint64_t PacketSignature(const Packet& packet) {
  SignedFields fields;
  PackSignedFields(packet, fields);
  return SipHash13(ProcessSipKey(), fields.View());
}

void FormatDebugLine(std::string& line, std::string_view name, const Packet& packet,
                     MatchResult result) {
  line.clear();
  line += name;
  line += ": ";
  AppendAddress(line, packet, packet.src);
  line += ':';
  AppendNumber(line, packet.src_port);
  line += " -> ";
  AppendAddress(line, packet, packet.dst);
  line += ':';
  AppendNumber(line, packet.dst_port);
  line += " len: ";
  AppendNumber(line, packet.total_length);
  line += '/';
  AppendNumber(line, packet.frame_length);
  line += " id: ";
  if (packet.family == AddressFamily::kIpv6) {
    AppendNumber(line, packet.fragment_id);
  } else {
    // The identification as it lies in the header, read little-endian.
    AppendNumber(
        line, static_cast<std::uint16_t>(packet.identification >> 8 | packet.identification << 8));
  }
  line += ' ';
  line += ResultWord(result);
}

}  // namespace ferlux
