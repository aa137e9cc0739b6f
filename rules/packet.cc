// The packet value: reading it from an IPv4 header, its signature and its
// debug line.
#include "rules/packet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <charconv>

#include "support/text.h"

namespace ferlux {
namespace {

constexpr std::size_t kMinimumHeaderLength = 20;

std::uint16_t BigEndian16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// The 8 bytes at bytes as a little-endian number, whatever the host.
std::uint64_t LittleEndianWord(const std::uint8_t* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(value);
  return value;
}

// Multiplies out to 128 bits and folds the halves: every input bit reaches
// every output bit, in a few cycles, and independent calls overlap.
std::uint64_t Mum(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

constexpr std::uint64_t kSeed[] = {
    0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull,
    0x1d8e4e27c47d124full, 0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
    0xd6e8feb86659fd93ull, 0x94d049bb133111ebull, 0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull,
};

void AppendNumber(std::string& line, unsigned value) {
  std::array<char, 12> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  line.append(digits.data(), end);
}

void AppendAddress(std::string& line, const Packet& packet, const PacketAddress& address) {
  AppendAddressText(line, packet.family == AddressFamily::kIpv6 ? AF_INET6 : AF_INET,
                    address.data());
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

bool ReadIpv4Packet(std::span<const std::uint8_t> ip, std::uint16_t frame_length, Packet& packet) {
  if (ip.size() < kPacketMinimum) return false;
  const std::uint8_t* bytes = ip.data();
  packet.family = AddressFamily::kIpv4;
  packet.src = {};
  packet.dst = {};
  std::memcpy(packet.src.data(), bytes + 12, 4);
  std::memcpy(packet.dst.data(), bytes + 16, 4);
  packet.total_length = BigEndian16(bytes + 2);
  packet.frame_length = frame_length;
  packet.captured = static_cast<std::uint16_t>(std::min<std::size_t>(ip.size(), 0xFFFF));
  packet.identification = BigEndian16(bytes + 4);
  packet.fragment = BigEndian16(bytes + 6);
  packet.protocol = bytes[9];
  if (packet.protocol == kProtocolIcmp) {
    packet.src_port = bytes[21];  // the code
    packet.dst_port = bytes[20];  // the type
  } else {
    packet.src_port = BigEndian16(bytes + 20);
    packet.dst_port = BigEndian16(bytes + 22);
  }
  // The payload ends at the total length: an Ethernet frame pads a short
  // packet to 60 bytes, and the copy forwarded onto another link is not
  // padded the same way.
  const std::size_t header_length =
      std::max<std::size_t>(kMinimumHeaderLength, (bytes[0] & 0x0F) * 4u);
  const std::size_t end = std::min<std::size_t>(ip.size(), packet.total_length);
  const std::size_t payload =
      end > header_length ? std::min(kSignaturePayload, end - header_length) : 0;
  packet.payload_length = static_cast<std::uint8_t>(payload);
  std::memcpy(packet.payload.data(), bytes + header_length, payload);
  std::memset(packet.payload.data() + payload, 0, kSignaturePayload - payload);
  return true;
}

std::uint64_t PacketSignature(const Packet& packet) {
  const std::uint64_t fields = static_cast<std::uint64_t>(packet.total_length) |
                               static_cast<std::uint64_t>(packet.identification) << 16 |
                               static_cast<std::uint64_t>(packet.fragment) << 32 |
                               static_cast<std::uint64_t>(packet.protocol) << 48 |
                               static_cast<std::uint64_t>(packet.payload_length) << 56;
  const std::uint8_t* src = packet.src.data();
  const std::uint8_t* dst = packet.dst.data();
  const std::uint8_t* p = packet.payload.data();
  // Each product mixes two words fully; the payload beyond payload_length is
  // zero, so equal packets give equal sums.
  return Mum(fields ^ kSeed[0], LittleEndianWord(src) ^ kSeed[1]) +
         Mum(LittleEndianWord(dst) ^ kSeed[2], LittleEndianWord(src + 8) ^ kSeed[3]) +
         Mum(LittleEndianWord(dst + 8) ^ kSeed[4], LittleEndianWord(p) ^ kSeed[5]) +
         Mum(LittleEndianWord(p + 8) ^ kSeed[6], LittleEndianWord(p + 16) ^ kSeed[7]) +
         Mum(LittleEndianWord(p + 24) ^ kSeed[8], LittleEndianWord(p + 32) ^ kSeed[9]) +
         Mum(LittleEndianWord(p + 40) ^ kSeed[10], LittleEndianWord(p + 48) ^ kSeed[11]);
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
  // The identification as it lies in the header, read little-endian.
  AppendNumber(line,
               static_cast<std::uint16_t>(packet.identification >> 8 | packet.identification << 8));
  line += ' ';
  line += ResultWord(result);
}

}  // namespace ferlux
