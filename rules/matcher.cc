// Matching and accounting: the packet signature, the ring of recent
// signatures, the port-list test and the scan over the rules.
#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "rules/rule.h"

namespace ferlux {
namespace {

constexpr std::size_t kMinimumHeaderLength = 20;
// Enough of the transport header and payload to tell apart distinct
// packets that share identification, addresses and length.
constexpr std::size_t kSignaturePayload = 56;

constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;

std::uint64_t Load64(const std::uint8_t* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// The 8 bytes at bytes as a little-endian number, whatever the host.
std::uint64_t LittleEndianWord(const std::uint8_t* bytes) {
  const std::uint64_t value = Load64(bytes);
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(value);
  return value;
}

std::uint16_t LoadPort(const std::uint8_t* bytes) {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return ntohs(value);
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
    0xd6e8feb86659fd93ull, 0x94d049bb133111ebull,
};

// Word i (8 bytes, little-endian) of the first `length` bytes at bytes,
// zero-filled past them; only those bytes are read. A word cut by the end
// comes from the last 8 bytes, shifted. REQUIRES: length >= 8.
std::uint64_t PayloadWord(const std::uint8_t* bytes, std::size_t length, std::size_t i) {
  const std::size_t start = 8 * i;
  if (start + 8 <= length) return LittleEndianWord(bytes + start);
  if (start >= length) return 0;
  return LittleEndianWord(bytes + length - 8) >> (8 * (8 - (length - start)));
}

// Each product mixes two words fully; equal packets need equal sums. The
// words are passed as values: going through an array in memory costs more
// than the hash itself.
std::uint64_t Combine(std::uint64_t fields, std::uint64_t addresses, std::uint64_t w0,
                      std::uint64_t w1, std::uint64_t w2, std::uint64_t w3, std::uint64_t w4,
                      std::uint64_t w5, std::uint64_t w6) {
  return Mum(fields ^ kSeed[0], addresses ^ kSeed[1]) + Mum(w0 ^ kSeed[2], w1 ^ kSeed[3]) +
         Mum(w2 ^ kSeed[4], w3 ^ kSeed[5]) + Mum(w4 ^ kSeed[6], w5 ^ kSeed[7]) +
         Mum(w6 ^ kSeed[8], fields ^ kSeed[9]);
}

std::uint8_t ProtocolBit(std::uint8_t protocol) {
  switch (protocol) {
    case kProtocolIcmp:
      return kPortIcmp;
    case kProtocolTcp:
      return kPortTcp;
    case kProtocolUdp:
      return kPortUdp;
    default:
      return 0;  // fits no port entry
  }
}

// Walks 0-ended port entries in [entries, end); port in host order.
bool PortsFit(const std::uint8_t* entries, const std::uint8_t* end, std::uint16_t port,
              std::uint8_t protocol_bit) {
  while (entries < end && *entries != 0) {
    const std::uint8_t header = *entries;
    const std::size_t length = header & kPortEntryLengthMask;
    if ((length != 3 && length != 5) || static_cast<std::size_t>(end - entries) < length) break;
    if (header & protocol_bit) {
      const std::uint16_t first = LoadPort(entries + 1);
      if (length == 5) {
        if (port >= first && port <= LoadPort(entries + 3)) return true;
      } else if (port == first) {
        return true;
      }
    }
    entries += length;
  }
  return false;
}

}  // namespace

std::uint64_t PacketSignature(const PacketView& packet) {
  const std::uint8_t* ip = packet.ip;
  const std::size_t header_length =
      std::max<std::size_t>(kMinimumHeaderLength, (ip[0] & 0x0F) * 4u);
  const std::size_t payload =
      packet.captured > header_length
          ? std::min<std::size_t>(kSignaturePayload, packet.captured - header_length)
          : 0;

  // Total length, identification, flags and fragment offset, protocol and
  // how much payload was taken; TOS, TTL and checksum are left out.
  const std::uint64_t fields = static_cast<std::uint64_t>(packet.TotalLength()) |
                               static_cast<std::uint64_t>(packet.Load16(4)) << 16 |
                               static_cast<std::uint64_t>(packet.Load16(6)) << 32 |
                               static_cast<std::uint64_t>(packet.Protocol()) << 48 |
                               static_cast<std::uint64_t>(payload) << 56;
  const std::uint64_t addresses = Load64(ip + 12);

  const std::uint8_t* const bytes = ip + header_length;
  if (payload < 8) {  // only frames cut right behind the ports
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < payload; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
    return Combine(fields, addresses, word, 0, 0, 0, 0, 0, 0);
  }
  return Combine(fields, addresses, PayloadWord(bytes, payload, 0), PayloadWord(bytes, payload, 1),
                 PayloadWord(bytes, payload, 2), PayloadWord(bytes, payload, 3),
                 PayloadWord(bytes, payload, 4), PayloadWord(bytes, payload, 5),
                 PayloadWord(bytes, payload, 6));
}

RecentIdRing::RecentIdRing(std::uint8_t size)
    : size_(std::clamp<std::uint8_t>(size, 1, static_cast<std::uint8_t>(64))) {}

bool RecentIdRing::SeenOrRecord(std::uint64_t signature) {
  for (std::uint8_t i = 0; i < written_; ++i) {
    if (slots_[i] == signature) return true;
  }
  slots_[next_] = signature;
  next_ = static_cast<std::uint8_t>(next_ + 1 == size_ ? 0 : next_ + 1);
  if (written_ < size_) ++written_;
  return false;
}

bool PortMatch(std::uint16_t port, std::uint8_t protocol, const PortList& list) {
  if (list.empty()) return true;
  return PortsFit(list.data(), list.data() + list.size(), ntohs(port), ProtocolBit(protocol));
}

MatchResult RuleList::MatchPacket(const PacketView& packet, std::uint16_t frame_length,
                                  std::uint8_t interface) {
  // Everything taken from the packet is read before the lock, to keep the
  // time other capture threads wait short.
  const std::uint64_t signature = PacketSignature(packet);
  const std::uint32_t src_addr = packet.SrcAddr();
  const std::uint32_t dst_addr = packet.DstAddr();
  const std::uint16_t src_port = ntohs(packet.SrcPort());
  const std::uint16_t dst_port = ntohs(packet.DstPort());
  const std::uint8_t protocol_bit = ProtocolBit(packet.Protocol());
  const std::uint32_t interface_bit = InterfaceBit(interface);
  const std::uint32_t total_length = packet.TotalLength();
  const std::uint8_t* const pool = port_pool_.data();
  const std::uint8_t* const pool_end = pool + port_pool_.size();

  std::lock_guard<std::mutex> lock(counters_lock_);
  if (ring_.SeenOrRecord(signature)) return MatchResult::kSkipped;

  MatchResult result = MatchResult::kNotCounted;
  const std::size_t count = conditions_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const MatchCondition& rule = conditions_[i];
    if ((rule.interface_bits & interface_bit) == 0) continue;
    if ((src_addr & rule.src_mask) != rule.src_addr) continue;
    if ((dst_addr & rule.dst_mask) != rule.dst_addr) continue;
    if (rule.src_ports != kNoPorts &&
        !PortsFit(pool + rule.src_ports, pool_end, src_port, protocol_bit)) {
      continue;
    }
    if (rule.dst_ports != kNoPorts &&
        !PortsFit(pool + rule.dst_ports, pool_end, dst_port, protocol_bit)) {
      continue;
    }
    result = MatchResult::kCounted;
    // A counter that passes 2^64 - 1 starts again from 0, unreported.
    CounterAdd(rules_[i].Bytes, (rule.flags & kRuleCalcHdr) ? frame_length : total_length);
    if ((rule.flags & kRuleCalc) == 0) break;
  }
  return result;
}

}  // namespace ferlux
