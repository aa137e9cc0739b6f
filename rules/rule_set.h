// RuleSet: the rules in force, built once from the RuleList as read and never
// changed afterwards, with what the classifier compiles from them. It is
// handed around as std::shared_ptr<const RuleSet>, so that a new set can be
// put in place while readers still hold the old one.
//
// The classifier answers, for a packet and the interface it was seen on,
// every rule that counts it, in rule order, up to and including the first
// matching deny rule: exactly what the plain walk over the rules answers
// (PlainWalk, kept as the reference that the tests compare against).
//
// Method: one bit vector per value of each field, bit n standing for rule n.
// For every byte position of the source and destination address of each
// family and each of its 256 values, the rules of that family whose masked
// address byte that value fits (so masks need not be contiguous); only the
// positions that some rule of the family masks are kept, and at least one,
// which also keeps out the rules of the other family. Where every IPv6 mask
// of a direction is a prefix, as it nearly always is, 16 tables would cost
// three times what IPv4's 4 do, so that direction goes by network instead:
// prefixes either nest or do not meet, so the rules that fit an address are
// those whose network holds the longest of the rules' networks that holds
// the address, one vector per network. That network is found by comparing
// with each network when there are few, else in a hash table, trying the
// rules' prefix lengths longest first.
// For every interface position, the rules that apply on it; for each
// protocol (ICMP, which is ICMPv6 for IPv6, TCP, UDP, any other) and
// direction, the port axis cut into intervals at every boundary of the
// rules' entries, with the rules that each interval fits (rules without a
// list in that direction fit every interval; a protocol without ports fits
// only those). A packet's rules are the AND of its vectors (11 for IPv4, 5
// for IPv6 by network), walked bit by bit in rule order until the first
// deny rule. Up to 4096 rules the vectors are ANDed whole (a loop that
// becomes vector instructions); beyond, every vector's summary, one bit per
// 64-rule word that is not zero, is ANDed first, and only the words it
// leaves are. The cost follows the number of words that hold candidates
// rather than the number of rules.
#ifndef FERLUX_RULES_RULE_SET_H_
#define FERLUX_RULES_RULE_SET_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "packet/packet.h"
#include "rules/rule.h"

namespace ferlux {

class RuleSet {
 public:
  // Compiles a copy of rules. The counters in the rules are not used.
  static std::shared_ptr<const RuleSet> Compile(const RuleList& rules);

  const RuleList& Rules() const { return rules_; }
  std::size_t Count() const { return rules_.Count(); }
  const Rule& operator[](std::size_t n) const { return rules_[n]; }

  // Calls visit(n, length) for every rule n that counts packet seen on the
  // interface at position, in rule order, up to and including the first
  // matching deny rule; length is what the rule adds (the frame length for
  // calc-header rules, the IP total length otherwise). Returns true when any
  // rule counted it. Allocates nothing.
  template <class Visit>
  bool Classify(const Packet& packet, std::uint8_t position, Visit&& visit) const;

  // The same answer by testing every rule in order.
  template <class Visit>
  bool PlainWalk(const Packet& packet, std::uint8_t position, Visit&& visit) const;

  // Bytes held by the compiled form (vectors and tables), for reports.
  std::size_t CompiledBytes() const;

  // The port-list test: true when port (host order) fits one of the 0-ended
  // entries in [entries, end) for protocol_bit (ProtocolBit of the packet).
  static bool PortsFit(const std::uint8_t* entries, const std::uint8_t* end, std::uint16_t port,
                       std::uint8_t protocol_bit);
  // The port entry bit of an IP protocol number of the family (ICMP lines
  // take ICMPv6, 58, in IPv6); 0 for a protocol without ports, which fits no
  // entry.
  static std::uint8_t ProtocolBit(std::uint8_t protocol,
                                  AddressFamily family = AddressFamily::kIpv4);

 private:
  using Word = std::uint64_t;
  static constexpr std::size_t kInterfaceRows = 32;
  static constexpr std::size_t kFamilies = 2;  // [0] IPv4, [1] IPv6
  static constexpr std::size_t kMaxVectors = 3 + 2 * 16;
  // Up to this many words (4096 rules) the vectors are ANDed whole; beyond,
  // the summaries pick the words to AND.
  static constexpr std::size_t kDenseWords = 64;
  enum ProtocolClass : std::uint8_t { kIcmpClass, kTcpClass, kUdpClass, kOtherClass, kClasses };

  // The port axis of one protocol and direction: interval i covers the
  // ports from starts[i] up to starts[i + 1] - 1; first row at row_base.
  struct PortAxis {
    std::vector<std::uint16_t> starts;
    std::size_t row_base = 0;
  };

  // What the plain walk tests of one rule, packed so that a scan over many
  // rules stays within few cache lines.
  struct MatchCondition {
    std::uint32_t src_addr;  // IPv4: network order, masked; IPv6: index into wide_
    std::uint32_t src_mask;
    std::uint32_t dst_addr;
    std::uint32_t dst_mask;
    std::uint32_t interface_bits;  // bit p: interface position p; all ones: every one
    std::uint32_t src_ports;       // offset of the entries in port_pool_, or kNoPorts
    std::uint32_t dst_ports;
    std::uint8_t flags;  // the rule's, and kWideRule for an IPv6 rule
  };
  static constexpr std::uint32_t kNoPorts = 0xFFFFFFFF;
  static constexpr std::uint8_t kWideRule = 0x80;
  // Vectors of an IPv4 packet when all 8 address bytes have tables, and of
  // an IPv6 packet looked up by network: the counts the AND is unrolled for.
  static constexpr std::size_t kIpv4Vectors = 3 + 2 * 4;
  static constexpr std::size_t kIpv6PrefixVectors = 3 + 2;
  // Up to this many networks in a direction are compared one by one rather
  // than looked up by hash.
  static constexpr std::size_t kScanNetworks = 16;
  // The addresses and masks of an IPv6 rule as two 64-bit words each.
  struct WideCondition {
    std::array<std::uint64_t, 2> src_addr, src_mask, dst_addr, dst_mask;
  };
  // The address byte positions of one family and direction that have
  // tables: table i (of positions[i]) starts at row_base + 256 * i.
  struct AddressAxis {
    std::vector<std::uint8_t> positions;
    std::size_t row_base = 0;
  };
  using Halves = std::array<std::uint64_t, 2>;
  // The IPv6 networks of one direction when all its masks are prefixes
  // (used), each with the row of the rules whose network holds it.
  struct PrefixAxis {
    struct Slot {
      Halves network{};
      std::uint32_t row = 0;
      std::uint8_t length = 0;  // 0: empty slot
    };
    // Few networks are compared one by one, shortest first, so that the
    // last that holds the address is the longest: no hash and no branch on
    // the address.
    struct Entry {
      Halves mask;
      Halves network;
      std::size_t row;
    };
    bool used = false;
    std::vector<Entry> scan;            // when there are at most kScanNetworks
    std::vector<std::uint8_t> lengths;  // the rules' prefix lengths above 0, longest first
    std::vector<Halves> masks;          // of each of lengths
    std::vector<Slot> slots;            // open addressing, a power of two
    std::size_t none_row = 0;           // no network holds the address: the /0 rules
    std::size_t Find(const PacketAddress& address) const;
    static std::size_t Hash(const Halves& network, std::uint8_t length);
  };

  explicit RuleSet(const RuleList& rules);
  void CompileConditions();
  void CompileClassifier();
  std::size_t NewRow();
  Word* Row(std::size_t row) { return rows_.data() + row * stride_; }
  const Word* Row(std::size_t row) const { return rows_.data() + row * stride_; }
  void SetBit(std::size_t row, std::size_t n);
  void FinishSummaries();
  void CompilePortAxis(ProtocolClass protocol_class, bool destination);
  void CompileAddressAxis(std::size_t family, bool destination);
  // One test for both halves, without a branch between them.
  static bool Fits(const Halves& address, const Halves& rule_mask, const Halves& rule_address) {
    return (((address[0] & rule_mask[0]) ^ rule_address[0]) |
            ((address[1] & rule_mask[1]) ^ rule_address[1])) == 0;
  }
  static Halves HalvesOf(const PacketAddress& address) {
    Halves halves;
    std::memcpy(halves.data(), address.data(), sizeof halves);
    return halves;
  }
  bool CompilePrefixAxis(bool destination);
  // Appends the address vectors of packet to vectors[count...].
  void AddressVectors(const Packet& packet, std::array<const Word*, kMaxVectors>& vectors,
                      std::size_t& count) const {
    const std::size_t family = FamilyIndex(packet.family);
    for (const bool destination : {false, true}) {
      const AddressAxis& axis = addresses_[family][destination ? 1 : 0];
      const PacketAddress& address = destination ? packet.dst : packet.src;
      if (family == 1 && prefixes_[destination ? 1 : 0].used) {
        vectors[count++] = Row(prefixes_[destination ? 1 : 0].Find(address));
        continue;
      }
      for (std::size_t i = 0; i < axis.positions.size(); ++i) {
        vectors[count++] = Row(axis.row_base + i * 256 + address[axis.positions[i]]);
      }
    }
  }
  // all := the AND of the first count vectors, word by word; with kCount
  // not 0 the count is known when compiling and the loop unrolls.
  template <std::size_t kCount>
  void AndVectors(const std::array<const Word*, kMaxVectors>& vectors, std::size_t count,
                  std::array<Word, kDenseWords>& all) const {
    const std::size_t vector_count = kCount != 0 ? kCount : count;
    const std::size_t base = summary_words_;
    for (std::size_t w = 0; w < words_; ++w) all[w] = vectors[0][base + w] & vectors[1][base + w];
    for (std::size_t v = 2; v < vector_count; ++v) {
      const Word* vector = vectors[v] + base;
      for (std::size_t w = 0; w < words_; ++w) all[w] &= vector[w];
    }
  }
  static std::size_t FamilyIndex(AddressFamily family) {
    return family == AddressFamily::kIpv6 ? 1 : 0;
  }
  const Word* PortRow(ProtocolClass protocol_class, bool destination, std::uint16_t port) const;

  static ProtocolClass ClassOf(std::uint8_t protocol, AddressFamily family);
  static std::uint32_t InterfaceBit(std::uint8_t position) {
    return std::uint32_t{1} << (position < 31 ? position : 31);
  }
  std::uint16_t AmountFor(std::size_t n, const Packet& packet) const {
    return (flags_[n] & kRuleCalcHdr) ? packet.frame_length : packet.total_length;
  }

  RuleList rules_;
  std::vector<std::uint8_t> flags_;  // rules_[n].Flags, dense

  // Classifier. Each row: summary_words_ summary words, then words_ words.
  std::size_t words_ = 0;
  std::size_t summary_words_ = 0;
  std::size_t stride_ = 0;
  std::vector<Word> rows_;
  std::array<std::array<AddressAxis, 2>, kFamilies> addresses_;  // [family][direction]
  std::array<PrefixAxis, 2> prefixes_;                           // IPv6 [direction]
  bool ipv4_every_byte_ = false;    // both IPv4 axes have tables for all 4 bytes
  std::size_t interface_base_ = 0;  // first of kInterfaceRows rows
  std::array<std::array<PortAxis, kClasses>, 2> ports_;  // [direction][class]

  // Plain walk.
  std::vector<MatchCondition> conditions_;
  std::vector<WideCondition> wide_;      // of the IPv6 rules
  std::vector<std::uint8_t> port_pool_;  // every rule's port entries, each list 0-ended
};

template <class Visit>
bool RuleSet::Classify(const Packet& packet, std::uint8_t position, Visit&& visit) const {
  std::array<const Word*, kMaxVectors> vectors;
  vectors[0] = Row(interface_base_ + (position < kInterfaceRows ? position : kInterfaceRows - 1));
  const ProtocolClass protocol_class = ClassOf(packet.protocol, packet.family);
  vectors[1] = PortRow(protocol_class, false, packet.src_port);
  vectors[2] = PortRow(protocol_class, true, packet.dst_port);
  std::size_t count = 3;
  const std::size_t family = FamilyIndex(packet.family);
  const auto& axes = addresses_[family];
  if (family == 0 && ipv4_every_byte_) {
    // The common IPv4 case, without looking up the positions.
    for (std::size_t b = 0; b < 4; ++b) {
      vectors[3 + b] = Row(axes[0].row_base + b * 256 + packet.src[b]);
      vectors[7 + b] = Row(axes[1].row_base + b * 256 + packet.dst[b]);
    }
    count = kIpv4Vectors;
  } else {
    AddressVectors(packet, vectors, count);
  }
  bool counted = false;
  auto walk = [&](std::size_t w, Word bits) {
    while (bits != 0) {
      const std::size_t n = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      counted = true;
      visit(n, AmountFor(n, packet));
      if ((flags_[n] & kRuleCalc) == 0) return true;
    }
    return false;
  };
  const std::size_t base = summary_words_;
  if (words_ <= kDenseWords) {
    // Few words: AND every word of the vectors in one pass the compiler
    // turns into vector instructions, then walk the bits.
    std::array<Word, kDenseWords> all;
    if (count == kIpv4Vectors) {
      AndVectors<kIpv4Vectors>(vectors, count, all);
    } else if (count == kIpv6PrefixVectors) {
      AndVectors<kIpv6PrefixVectors>(vectors, count, all);
    } else {
      AndVectors<0>(vectors, count, all);
    }
    for (std::size_t w = 0; w < words_; ++w) {
      if (all[w] != 0 && walk(w, all[w])) return true;
    }
    return counted;
  }
  for (std::size_t s = 0; s < summary_words_; ++s) {
    Word summary = vectors[0][s];
    for (std::size_t v = 1; v < count; ++v) summary &= vectors[v][s];
    while (summary != 0) {
      const std::size_t w = s * 64 + static_cast<std::size_t>(std::countr_zero(summary));
      summary &= summary - 1;
      Word bits = vectors[0][base + w];
      for (std::size_t v = 1; v < count; ++v) bits &= vectors[v][base + w];
      if (walk(w, bits)) return true;
    }
  }
  return counted;
}

template <class Visit>
bool RuleSet::PlainWalk(const Packet& packet, std::uint8_t position, Visit&& visit) const {
  const std::uint32_t src_addr = packet.Src4();
  const std::uint32_t dst_addr = packet.Dst4();
  const bool ipv6 = packet.family == AddressFamily::kIpv6;
  const Halves src_wide = HalvesOf(packet.src);
  const Halves dst_wide = HalvesOf(packet.dst);
  const std::uint8_t protocol_bit = ProtocolBit(packet.protocol, packet.family);
  const std::uint32_t interface_bit = InterfaceBit(position);
  const std::uint8_t* const pool = port_pool_.data();
  const std::uint8_t* const pool_end = pool + port_pool_.size();
  bool counted = false;
  for (std::size_t n = 0; n < conditions_.size(); ++n) {
    const MatchCondition& rule = conditions_[n];
    if ((rule.interface_bits & interface_bit) == 0) continue;
    if (ipv6) {
      if ((rule.flags & kWideRule) == 0) continue;
      const WideCondition& wide = wide_[rule.src_addr];
      if (!Fits(src_wide, wide.src_mask, wide.src_addr)) continue;
      if (!Fits(dst_wide, wide.dst_mask, wide.dst_addr)) continue;
    } else {
      // Most rules fail here; an IPv6 rule's fields may pass by chance, so
      // its mark is tested behind.
      if ((src_addr & rule.src_mask) != rule.src_addr) continue;
      if ((dst_addr & rule.dst_mask) != rule.dst_addr) continue;
      if ((rule.flags & kWideRule) != 0) continue;
    }
    if (rule.src_ports != kNoPorts &&
        !PortsFit(pool + rule.src_ports, pool_end, packet.src_port, protocol_bit)) {
      continue;
    }
    if (rule.dst_ports != kNoPorts &&
        !PortsFit(pool + rule.dst_ports, pool_end, packet.dst_port, protocol_bit)) {
      continue;
    }
    counted = true;
    visit(n, AmountFor(n, packet));
    if ((rule.flags & kRuleCalc) == 0) break;
  }
  return counted;
}

inline const RuleSet::Word* RuleSet::PortRow(ProtocolClass protocol_class, bool destination,
                                             std::uint16_t port) const {
  const PortAxis& axis = ports_[destination ? 1 : 0][protocol_class];
  const auto after = std::upper_bound(axis.starts.begin(), axis.starts.end(), port);
  return Row(axis.row_base + static_cast<std::size_t>(after - axis.starts.begin()) - 1);
}

inline std::size_t RuleSet::PrefixAxis::Hash(const Halves& network, std::uint8_t length) {
  const unsigned __int128 product =
      static_cast<unsigned __int128>(network[0] ^ (0x9e3779b97f4a7c15ull * length)) *
      (network[1] ^ 0xc2b2ae3d27d4eb4full);
  return static_cast<std::size_t>(static_cast<std::uint64_t>(product) ^
                                  static_cast<std::uint64_t>(product >> 64));
}

// Longest first: the first network that holds the address is the answer.
inline std::size_t RuleSet::PrefixAxis::Find(const PacketAddress& address) const {
  const Halves halves = HalvesOf(address);
  if (!scan.empty()) {
    std::size_t row = none_row;
    for (const Entry& entry : scan) {
      row = Fits(halves, entry.mask, entry.network) ? entry.row : row;
    }
    return row;
  }
  const std::size_t slot_mask = slots.size() - 1;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const Halves network = {halves[0] & masks[i][0], halves[1] & masks[i][1]};
    for (std::size_t at = Hash(network, lengths[i]) & slot_mask;; at = (at + 1) & slot_mask) {
      const Slot& slot = slots[at];
      if (slot.length == 0) break;
      if (slot.length == lengths[i] && slot.network == network) return slot.row;
    }
  }
  return none_row;
}

inline RuleSet::ProtocolClass RuleSet::ClassOf(std::uint8_t protocol, AddressFamily family) {
  if (family == AddressFamily::kIpv6) {
    if (protocol == kProtocolIcmpV6) return kIcmpClass;
    if (protocol == kProtocolIcmp) return kOtherClass;
  }
  switch (protocol) {
    case kProtocolIcmp:
      return kIcmpClass;
    case kProtocolTcp:
      return kTcpClass;
    case kProtocolUdp:
      return kUdpClass;
    default:
      return kOtherClass;
  }
}

}  // namespace ferlux

#endif  // FERLUX_RULES_RULE_SET_H_
