// The classifier's own structures: the axes of the bit vectors that RuleSet
// compiles (rule_set.cc) and reads per packet (rule_set_inl.h), and the
// packed conditions of the plain walk. Only those two files and the tests
// of the compiled form look in here; everyone else goes by rule_set.h.
#ifndef FERLUX_RULES_CLASSIFIER_INTERNAL_H_
#define FERLUX_RULES_CLASSIFIER_INTERNAL_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "packet/packet.h"

namespace ferlux::classifier {

using Word = std::uint64_t;
inline constexpr std::size_t kInterfaceRows = 32;
inline constexpr std::size_t kFamilies = 2;  // [0] IPv4, [1] IPv6
inline constexpr std::size_t kMaxVectors = 3 + 2 * 16;
// Up to this many words the vectors are ANDed whole; beyond, the summaries
// pick the words to AND: a long list's packet has candidates in few of its
// words.
inline constexpr std::size_t kDenseWords = 3;
// Up to this many rules Classify takes the short list's way.
inline constexpr std::size_t kShortListRules = 16;
// Up to this many rules the short list's way can be taken (one word of
// candidates).
inline constexpr std::size_t kShortListMost = 64;
// Up to this many intervals a port axis is scanned rather than searched.
inline constexpr std::size_t kScanIntervals = 16;
inline constexpr std::size_t kPortBucketShift = 6;
inline constexpr std::size_t kPortBuckets = std::size_t{0x10000} >> kPortBucketShift;
enum ProtocolClass : std::uint8_t { kIcmpClass, kTcpClass, kUdpClass, kOtherClass, kClasses };

// The port axis of one protocol and direction: interval i covers the
// ports from starts[i] up to starts[i + 1] - 1; first row at row_base.
struct PortAxis {
  std::vector<std::uint16_t> starts;
  std::size_t row_base = 0;
  // When there are at most kScanIntervals: the starts again, the rest
  // 0xFFFF, in a fixed number of lanes that the scan compares in a few
  // vector instructions (StartsAtOrBelow).
  alignas(16) std::array<std::uint16_t, kScanIntervals> few_starts{};
  // With few starts and one word of rules (a short list): the word of each
  // interval's row.
  std::array<Word, kScanIntervals> few_words{};
  // With more starts: for each bucket of 1 << kPortBucketShift ports (and
  // one past the last), the interval of its first port, so that a search
  // looks only between a bucket's and the next one's.
  std::vector<std::uint32_t> bucket_first;
  // The sparse form, for an axis whose rows would take too much room (many
  // rules with ports of their own: a row an interval grows with the square
  // of the rules). One row at row_base, the rules without a list (they fit
  // every interval); interval i adds the rules covering[first[i]] up to
  // covering[first[i + 1]] - 1.
  bool sparse = false;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> covering;
};

// How many of the first count of starts (ascending, the lanes past them
// 0xFFFF) are at or below port: the interval of the port, plus one.
inline std::size_t StartsAtOrBelow(const std::array<std::uint16_t, kScanIntervals>& starts,
                                   std::size_t count, std::uint16_t port) {
  static_assert(kScanIntervals == 16);
#ifdef __SSE2__
  // start <= port exactly where the saturating start - port is 0; the
  // lanes that pass are the first ones, as the starts ascend.
  const __m128i value = _mm_set1_epi16(static_cast<short>(port));
  const __m128i zero = _mm_setzero_si128();
  const auto* lanes = reinterpret_cast<const __m128i*>(starts.data());
  const __m128i low = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_load_si128(lanes), value), zero);
  const __m128i high = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_load_si128(lanes + 1), value), zero);
  const auto passed = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
  const auto at_or_below = static_cast<std::size_t>(std::countr_one(passed));
#else
  std::size_t at_or_below = 0;
  for (const std::uint16_t start : starts) at_or_below += start <= port ? 1 : 0;
#endif
  // Port 65535 passes the lanes past the starts too.
  return std::min(at_or_below, count);
}

// The IPv4 addresses of up to 16 rules of a short list, a lane each, so
// that a packet is tested against all of them at once. A rule that no IPv4
// packet fits (an IPv6 rule, a lane past the list) has mask 0 and address 1.
struct alignas(16) AddressLanes {
  static constexpr std::size_t kLanes = 16;
  std::array<std::uint32_t, kLanes> src_mask, src_addr, dst_mask, dst_addr;
};

// Bit i: lane i fits the addresses src and dst (network order).
inline std::uint32_t FittingLanes(const AddressLanes& lanes, std::uint32_t src, std::uint32_t dst) {
#ifdef __SSE2__
  const __m128i source = _mm_set1_epi32(static_cast<int>(src));
  const __m128i destination = _mm_set1_epi32(static_cast<int>(dst));
  const auto lane = [](const std::array<std::uint32_t, AddressLanes::kLanes>& field,
                       std::size_t k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(field.data()) + k);
  };
  const auto fit = [&](std::size_t k) {
    return _mm_and_si128(
        _mm_cmpeq_epi32(_mm_and_si128(source, lane(lanes.src_mask, k)), lane(lanes.src_addr, k)),
        _mm_cmpeq_epi32(_mm_and_si128(destination, lane(lanes.dst_mask, k)),
                        lane(lanes.dst_addr, k)));
  };
  // All ones or zero per lane: packing keeps that, a byte a lane.
  const __m128i bytes =
      _mm_packs_epi16(_mm_packs_epi32(fit(0), fit(1)), _mm_packs_epi32(fit(2), fit(3)));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(bytes));
#else
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < AddressLanes::kLanes; ++i) {
    const bool fits = (src & lanes.src_mask[i]) == lanes.src_addr[i] &&
                      (dst & lanes.dst_mask[i]) == lanes.dst_addr[i];
    bits |= std::uint32_t{fits} << i;
  }
  return bits;
#endif
}

// What the plain walk tests of one rule, packed so that a scan over many
// rules stays within few cache lines.
struct MatchCondition {
  std::uint32_t src_addr;  // IPv4: network order, masked; IPv6: index into the wide conditions
  std::uint32_t src_mask;
  std::uint32_t dst_addr;
  std::uint32_t dst_mask;
  std::uint32_t interface_bits;  // bit p: interface position p; all ones: every one
  std::uint32_t src_ports;       // offset of the entries in the port pool, or kNoPorts
  std::uint32_t dst_ports;
  std::uint8_t flags;  // the rule's, and kWideRule for an IPv6 rule
};
inline constexpr std::uint32_t kNoPorts = 0xFFFFFFFF;
inline constexpr std::uint8_t kWideRule = 0x80;
// Vectors of an IPv4 packet when all 8 address bytes have tables, and of
// an IPv6 packet looked up by network: the counts the AND is unrolled for.
inline constexpr std::size_t kIpv4Vectors = 3 + 2 * 4;
inline constexpr std::size_t kIpv6PrefixVectors = 3 + 2;
// Up to this many networks in a direction are compared one by one rather
// than looked up by hash.
inline constexpr std::size_t kScanNetworks = 16;

// An IPv6 address (or mask, or network) as its two 64-bit words, as they
// lie in memory.
using AddressWords = std::array<std::uint64_t, 2>;

// The addresses and masks of an IPv6 rule.
struct WideCondition {
  AddressWords src_addr, src_mask, dst_addr, dst_mask;
};

// The address byte positions of one family and direction that have
// tables: table i (of positions[i]) starts at row_base + 256 * i.
struct AddressAxis {
  std::vector<std::uint8_t> positions;
  std::size_t row_base = 0;
};

// One test for both words, without a branch between them.
inline bool Fits(const AddressWords& address, const AddressWords& rule_mask,
                 const AddressWords& rule_address) {
  return (((address[0] & rule_mask[0]) ^ rule_address[0]) |
          ((address[1] & rule_mask[1]) ^ rule_address[1])) == 0;
}

inline AddressWords WordsOf(const PacketAddress& address) {
  AddressWords words;
  std::memcpy(words.data(), address.data(), sizeof words);
  return words;
}

// The IPv6 networks of one direction when all its masks are prefixes
// (used), each with the row of the rules whose network holds it.
struct PrefixAxis {
  struct Slot {
    AddressWords network{};
    std::uint32_t row = 0;
    std::uint8_t length = 0;  // 0: empty slot
  };
  // Few networks are compared one by one, shortest first, so that the
  // last that holds the address is the longest: no hash and no branch on
  // the address.
  struct Entry {
    AddressWords mask;
    AddressWords network;
    std::size_t row;
  };
  bool used = false;
  std::vector<Entry> scan;            // when there are at most kScanNetworks
  std::vector<std::uint8_t> lengths;  // the rules' prefix lengths above 0, longest first
  std::vector<AddressWords> masks;    // of each of lengths
  std::vector<Slot> slots;            // open addressing, a power of two
  std::size_t none_row = 0;           // no network holds the address: the /0 rules
  std::size_t Find(const PacketAddress& address) const;
  static std::size_t Hash(const AddressWords& network, std::uint8_t length);
};

inline std::size_t PrefixAxis::Hash(const AddressWords& network, std::uint8_t length) {
  const unsigned __int128 product =
      static_cast<unsigned __int128>(network[0] ^ (0x9e3779b97f4a7c15ull * length)) *
      (network[1] ^ 0xc2b2ae3d27d4eb4full);
  return static_cast<std::size_t>(static_cast<std::uint64_t>(product) ^
                                  static_cast<std::uint64_t>(product >> 64));
}

// Longest first: the first network that holds the address is the answer.
inline std::size_t PrefixAxis::Find(const PacketAddress& address) const {
  const AddressWords words = WordsOf(address);
  if (!scan.empty()) {
    std::size_t row = none_row;
    for (const Entry& entry : scan) {
      row = Fits(words, entry.mask, entry.network) ? entry.row : row;
    }
    return row;
  }
  const std::size_t slot_mask = slots.size() - 1;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const AddressWords network = {words[0] & masks[i][0], words[1] & masks[i][1]};
    for (std::size_t at = Hash(network, lengths[i]) & slot_mask;; at = (at + 1) & slot_mask) {
      const Slot& slot = slots[at];
      if (slot.length == 0) break;
      if (slot.length == lengths[i] && slot.network == network) return slot.row;
    }
  }
  return none_row;
}

inline std::size_t FamilyIndex(AddressFamily family) {
  return family == AddressFamily::kIpv6 ? 1 : 0;
}

// [family][protocol]: the class of each protocol number, looked up rather
// than compared per packet.
inline constexpr std::array<std::array<ProtocolClass, 256>, kFamilies> kProtocolClasses = [] {
  std::array<std::array<ProtocolClass, 256>, kFamilies> classes{};
  for (auto& family : classes) family.fill(kOtherClass);
  classes[0][kProtocolIcmp] = kIcmpClass;
  classes[1][kProtocolIcmpV6] = kIcmpClass;
  for (auto& family : classes) {
    family[kProtocolTcp] = kTcpClass;
    family[kProtocolUdp] = kUdpClass;
  }
  return classes;
}();

inline ProtocolClass ClassOf(std::uint8_t protocol, AddressFamily family) {
  return kProtocolClasses[FamilyIndex(family)][protocol];
}

inline std::uint32_t InterfaceBit(std::uint8_t position) {
  return std::uint32_t{1} << (position < 31 ? position : 31);
}

}  // namespace ferlux::classifier

#endif  // FERLUX_RULES_CLASSIFIER_INTERNAL_H_
