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
// deny rule. Up to 192 rules the vectors are ANDed whole (a loop that
// becomes vector instructions); beyond, every vector's summary, one bit per
// 64-rule word that is not zero, is ANDed first, and only the words it
// leaves are. The cost follows the number of words that hold candidates
// rather than the number of rules. A short list (up to 16 rules) takes
// only the interface and port vectors, and tests the addresses of the few
// rules they leave as the plain walk does: a few packed conditions cost
// less than a dozen vectors.
//
// The structures of the compiled form are in classifier_internal.h, the
// per-packet code (templates, so that the visit inlines) in rule_set_inl.h.
#ifndef FERLUX_RULES_RULE_SET_H_
#define FERLUX_RULES_RULE_SET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "packet/packet.h"
#include "rules/classifier_internal.h"
#include "rules/rule.h"

namespace ferlux {

class RuleSet {
 public:
  // Compiles a copy of rules. The counters in the rules are not used.
  static std::shared_ptr<const RuleSet> Compile(const RuleList& rules);

  const RuleList& List() const { return rules_; }
  std::size_t Count() const { return rules_.Count(); }
  const Rule& operator[](std::size_t n) const { return rules_[n]; }

  // Calls visit(n, length) for every rule n that counts packet seen on the
  // interface at position, in rule order, up to and including the first
  // matching deny rule; length is what the rule adds (the frame length for
  // calc-header rules, the IP total length otherwise). Returns true when any
  // rule counted it. Allocates nothing.
  template <class Visit>
  bool Classify(const Packet& packet, std::uint8_t position, Visit&& visit) const {
    if (conditions_.size() <= classifier::kShortListRules) {
      return ClassifyShortList(packet, position, visit);
    }
    return ClassifyByVectors(packet, position, visit);
  }

  // The same answer through the bit vectors, whatever the length of the
  // list (what Classify uses for a long one).
  template <class Visit>
  bool ClassifyByVectors(const Packet& packet, std::uint8_t position, Visit&& visit) const;

  // The same answer through the interface and port vectors and the
  // addresses of the rules they leave (what Classify uses for a short list).
  // REQUIRES: at most classifier::kShortListMost rules.
  template <class Visit>
  bool ClassifyShortList(const Packet& packet, std::uint8_t position, Visit&& visit) const;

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
  using Word = classifier::Word;

  explicit RuleSet(const RuleList& rules);
  void CompileConditions();
  void CompileAddressLanes();
  void CompileClassifier();
  std::size_t NewRow();
  Word* Row(std::size_t row) { return rows_.data() + row * stride_; }
  const Word* Row(std::size_t row) const { return rows_.data() + row * stride_; }
  void SetBit(std::size_t row, std::size_t n);
  void FinishSummaries();
  void CompilePortAxis(classifier::ProtocolClass protocol_class, bool destination);
  void CompileAddressAxis(std::size_t family, bool destination);
  bool CompilePrefixAxis(bool destination);
  // Appends the address vectors of packet to vectors[count...].
  void AddressVectors(const Packet& packet,
                      std::array<const Word*, classifier::kMaxVectors>& vectors,
                      std::size_t& count) const;
  // all := the AND of the first count vectors, word by word; with kCount
  // not 0 the count is known when compiling and the loop unrolls.
  template <std::size_t kCount>
  void AndVectors(const std::array<const Word*, classifier::kMaxVectors>& vectors,
                  std::size_t count, std::array<Word, classifier::kDenseWords>& all) const;
  const Word* PortRow(classifier::ProtocolClass protocol_class, bool destination,
                      std::uint16_t port) const;
  // The word of PortRow of a set of one word of rules.
  Word PortWord(classifier::ProtocolClass protocol_class, bool destination,
                std::uint16_t port) const;
  // The row of interval of a sparse axis, built in a buffer of the calling
  // thread (which = direction * kClasses + class); the buffer is allocated on
  // a thread's first use with this set, and changed by the rules of the
  // interval it held and of the new one only.
  const Word* SparsePortRow(const classifier::PortAxis& axis, std::size_t interval,
                            std::size_t which) const;
  std::uint16_t AmountFor(std::size_t n, const Packet& packet) const {
    return (flags_[n] & kRuleCalcHdr) ? packet.frame_length : packet.total_length;
  }

  RuleList rules_;
  std::vector<std::uint8_t> flags_;  // rules_[n].Flags, dense
  const std::uint64_t id_;           // unique to this compiled set, for the threads' buffers

  // Classifier. Each row: summary_words_ summary words, then words_ words.
  std::size_t words_ = 0;
  std::size_t summary_words_ = 0;
  std::size_t stride_ = 0;
  std::vector<Word> rows_;
  // [family][direction]
  std::array<std::array<classifier::AddressAxis, 2>, classifier::kFamilies> addresses_;
  std::array<classifier::PrefixAxis, 2> prefixes_;  // IPv6 [direction]
  // [(direction * 4 + byte) * 256 + value]: where in rows_ the row of an
  // IPv4 address byte's value begins; a byte without a table gives a row
  // that every rule fits, so that an IPv4 packet always has 11 vectors.
  std::vector<std::uint32_t> ipv4_rows_;
  std::size_t interface_base_ = 0;  // first of kInterfaceRows rows
  std::array<std::array<classifier::PortAxis, classifier::kClasses>, 2>
      ports_;  // [direction][class]

  // Plain walk.
  std::vector<classifier::MatchCondition> conditions_;
  std::vector<classifier::WideCondition> wide_;  // of the IPv6 rules
  std::vector<std::uint8_t> port_pool_;          // every rule's port entries, each list 0-ended
  // Short list: the IPv4 addresses of the rules, 16 to a group.
  std::vector<classifier::AddressLanes> address_lanes_;
  // With one word of rules: the word of each interface position's row.
  std::array<Word, classifier::kInterfaceRows> short_interfaces_{};
  Word short_denies_ = 0;        // bit n: rule n is a deny rule
  Word short_calc_headers_ = 0;  // bit n: rule n counts the frame length
};

}  // namespace ferlux

#include "rules/rule_set_inl.h"  // IWYU pragma: export

#endif  // FERLUX_RULES_RULE_SET_H_
