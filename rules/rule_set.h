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
// For every byte of the source and destination address and each of its 256
// values, the rules whose masked address byte that value fits (so masks need
// not be contiguous); for every interface position, the rules that apply on
// it; for each protocol (ICMP, TCP, UDP, any other) and direction, the port
// axis cut into intervals at every boundary of the rules' entries, with the
// rules that each interval fits (rules without a list in that direction fit
// every interval; a protocol without ports fits only those). A packet's
// rules are the AND of its 11 vectors, walked bit by bit in rule order until
// the first deny rule. Up to 4096 rules the vectors are ANDed whole (a loop
// that becomes vector instructions); beyond, every vector's summary, one bit
// per 64-rule word that is not zero, is ANDed first, and only the words it
// leaves are. The cost follows the
// number of words that hold candidates rather than the number of rules.
// Address bytes are tables by position, so longer addresses add tables, not
// another method.
#ifndef FERLUX_RULES_RULE_SET_H_
#define FERLUX_RULES_RULE_SET_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rules/packet.h"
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
  // The port entry bit of an IP protocol number; 0 for a protocol without
  // ports, which fits no entry.
  static std::uint8_t ProtocolBit(std::uint8_t protocol);

 private:
  using Word = std::uint64_t;
  static constexpr std::size_t kAddressBytes = 4;  // IPv4
  static constexpr std::size_t kInterfaceRows = 32;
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
    std::uint32_t src_addr;  // network order, masked
    std::uint32_t src_mask;
    std::uint32_t dst_addr;
    std::uint32_t dst_mask;
    std::uint32_t interface_bits;  // bit p: interface position p; all ones: every one
    std::uint32_t src_ports;       // offset of the entries in port_pool_, or kNoPorts
    std::uint32_t dst_ports;
    std::uint8_t flags;
  };
  static constexpr std::uint32_t kNoPorts = 0xFFFFFFFF;

  explicit RuleSet(const RuleList& rules);
  void CompileConditions();
  void CompileClassifier();
  std::size_t NewRow();
  Word* Row(std::size_t row) { return rows_.data() + row * stride_; }
  const Word* Row(std::size_t row) const { return rows_.data() + row * stride_; }
  void SetBit(std::size_t row, std::size_t n);
  void FinishSummaries();
  void CompilePortAxis(ProtocolClass protocol_class, bool destination);
  const Word* PortRow(ProtocolClass protocol_class, bool destination, std::uint16_t port) const;

  static ProtocolClass ClassOf(std::uint8_t protocol);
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
  std::size_t address_base_[2] = {0, 0};  // [direction] first of kAddressBytes * 256 rows
  std::size_t interface_base_ = 0;        // first of kInterfaceRows rows
  std::array<std::array<PortAxis, kClasses>, 2> ports_;  // [direction][class]

  // Plain walk.
  std::vector<MatchCondition> conditions_;
  std::vector<std::uint8_t> port_pool_;  // every rule's port entries, each list 0-ended
};

template <class Visit>
bool RuleSet::Classify(const Packet& packet, std::uint8_t position, Visit&& visit) const {
  constexpr std::size_t kVectors = 3 + 2 * kAddressBytes;
  std::array<const Word*, kVectors> vectors;
  vectors[0] = Row(interface_base_ + (position < kInterfaceRows ? position : kInterfaceRows - 1));
  const ProtocolClass protocol_class = ClassOf(packet.protocol);
  vectors[1] = PortRow(protocol_class, false, packet.src_port);
  vectors[2] = PortRow(protocol_class, true, packet.dst_port);
  for (std::size_t b = 0; b < kAddressBytes; ++b) {
    vectors[3 + b] = Row(address_base_[0] + b * 256 + packet.src[b]);
    vectors[3 + kAddressBytes + b] = Row(address_base_[1] + b * 256 + packet.dst[b]);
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
    for (std::size_t w = 0; w < words_; ++w) all[w] = vectors[0][base + w] & vectors[1][base + w];
    for (std::size_t v = 2; v < kVectors; ++v) {
      const Word* vector = vectors[v] + base;
      for (std::size_t w = 0; w < words_; ++w) all[w] &= vector[w];
    }
    for (std::size_t w = 0; w < words_; ++w) {
      if (all[w] != 0 && walk(w, all[w])) return true;
    }
    return counted;
  }
  for (std::size_t s = 0; s < summary_words_; ++s) {
    Word summary = vectors[0][s];
    for (std::size_t v = 1; v < kVectors; ++v) summary &= vectors[v][s];
    while (summary != 0) {
      const std::size_t w = s * 64 + static_cast<std::size_t>(std::countr_zero(summary));
      summary &= summary - 1;
      Word bits = vectors[0][base + w];
      for (std::size_t v = 1; v < kVectors; ++v) bits &= vectors[v][base + w];
      if (walk(w, bits)) return true;
    }
  }
  return counted;
}

template <class Visit>
bool RuleSet::PlainWalk(const Packet& packet, std::uint8_t position, Visit&& visit) const {
  const std::uint32_t src_addr = packet.Src4();
  const std::uint32_t dst_addr = packet.Dst4();
  const std::uint8_t protocol_bit = ProtocolBit(packet.protocol);
  const std::uint32_t interface_bit = InterfaceBit(position);
  const std::uint8_t* const pool = port_pool_.data();
  const std::uint8_t* const pool_end = pool + port_pool_.size();
  bool counted = false;
  for (std::size_t n = 0; n < conditions_.size(); ++n) {
    const MatchCondition& rule = conditions_[n];
    if ((rule.interface_bits & interface_bit) == 0) continue;
    if ((src_addr & rule.src_mask) != rule.src_addr) continue;
    if ((dst_addr & rule.dst_mask) != rule.dst_addr) continue;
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

inline RuleSet::ProtocolClass RuleSet::ClassOf(std::uint8_t protocol) {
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
