// The per-packet half of RuleSet: the classifier's AND of the vectors, the
// short list's way and the plain walk. Included by rule_set.h only.
#ifndef FERLUX_RULES_RULE_SET_INL_H_
#define FERLUX_RULES_RULE_SET_INL_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "rules/classifier_internal.h"
#include "rules/rule_set.h"

namespace ferlux {

// Appends after the entries the caller has already put in, so count is both input and output and
// vectors must have room for up to 32 more. The source is handled before the destination, but the
// order does not matter to the AND.
inline void RuleSet::AddressVectors(const Packet& packet,
                                    std::array<const Word*, classifier::kMaxVectors>& vectors,
                                    std::size_t& count) const {
  const std::size_t family = classifier::FamilyIndex(packet.family);
  for (const bool destination : {false, true}) {
    const classifier::AddressAxis& axis = addresses_[family][destination ? 1 : 0];
    const PacketAddress& address = destination ? packet.dst : packet.src;
    // By network one vector stands for the whole direction, where the byte tables give one for
    // each kept position. The two directions decide separately, so one may go by network while the
    // other goes by bytes.
    if (family == 1 && prefixes_[destination ? 1 : 0].used) {
      vectors[count++] = Row(prefixes_[destination ? 1 : 0].Find(address));
      continue;
    }
    for (std::size_t i = 0; i < axis.positions.size(); ++i) {
      // Each kept position owns a block of 256 rows, one per byte value: for i = 2 and an address
      // byte of 10 the row is row_base + 522.
      vectors[count++] = Row(axis.row_base + i * 256 + address[axis.positions[i]]);
    }
  }
}

// Needs at least two vectors, as the first two are read without a look at count, and words_ no
// greater than kDenseWords, the size of all. Words of all from words_ on are left unset, so
// callers must stop at words_.
template <std::size_t kCount>
void RuleSet::AndVectors(const std::array<const Word*, classifier::kMaxVectors>& vectors,
                         std::size_t count, std::array<Word, classifier::kDenseWords>& all) const {
  const std::size_t vector_count = kCount != 0 ? kCount : count;
  // Skips the summary words at the front of each row; the dense way has no use for them.
  const std::size_t base = summary_words_;
  for (std::size_t w = 0; w < words_; ++w) all[w] = vectors[0][base + w] & vectors[1][base + w];
  for (std::size_t v = 2; v < vector_count; ++v) {
    const Word* vector = vectors[v] + base;
    for (std::size_t w = 0; w < words_; ++w) all[w] &= vector[w];
  }
}

// The interface vector and the two port vectors come first, the address vectors behind. Words are
// then taken in ascending order and bits from the lowest up, which is what gives visit its rules
// in rule order.
template <class Visit>
bool RuleSet::ClassifyByVectors(const Packet& packet, std::uint8_t position, Visit&& visit) const {
  using namespace classifier;
  std::array<const Word*, kMaxVectors> vectors;
  // Positions past the last row share that row, which keeps the row number inside the interface
  // block.
  vectors[0] = Row(interface_base_ + (position < kInterfaceRows ? position : kInterfaceRows - 1));
  const ProtocolClass protocol_class = ClassOf(packet.protocol, packet.family);
  vectors[1] = PortRow(protocol_class, false, packet.src_port);
  vectors[2] = PortRow(protocol_class, true, packet.dst_port);
  std::size_t count = 3;
  const std::size_t family = FamilyIndex(packet.family);
  if (family == 0) {
    // A vector for every byte, so that the ANDs below unroll.
    const std::uint32_t* offsets = ipv4_rows_.data();
    for (std::size_t b = 0; b < 4; ++b) {
      // The offsets already count words in rows_, so they are added as they are and not multiplied
      // by stride_ as Row does. Destination bytes follow the four source bytes: byte 2 with value
      // 5 is entry (4 + 2) * 256 + 5 = 1541.
      vectors[3 + b] = rows_.data() + offsets[b * 256 + packet.src[b]];
      vectors[7 + b] = rows_.data() + offsets[(4 + b) * 256 + packet.dst[b]];
    }
    count = kIpv4Vectors;
  } else {
    AddressVectors(packet, vectors, count);
  }
  bool counted = false;
  // Visits the rules of word w and returns true when the whole classification must stop. Bit 3 of
  // word 2 is rule 2 * 64 + 3 = 131; clearing the lowest set bit then uncovers the next rule.
  auto walk = [&](std::size_t w, Word bits) {
    while (bits != 0) {
      const std::size_t n = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      counted = true;
      visit(n, AmountFor(n, packet));
      // Tested after visit, because the deny rule that ends the walk is itself reported.
      if ((flags_[n] & kRuleCalc) == 0) return true;
    }
    return false;
  };
  const std::size_t base = summary_words_;
  if (words_ <= kDenseWords) {
    // Few words: AND every word of the vectors in one pass the compiler
    // turns into vector instructions, then walk the bits.
    std::array<Word, kDenseWords> all;
    // Choosing by count and not by family is enough: the constant merely fixes the loop length. An
    // IPv6 packet whose byte positions happen to bring the count to 11 gets the same answer here.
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
  // Many words: the words that every vector's summary marks.
  const auto sparse = [&](auto fixed_count) {
    constexpr std::size_t kCount = decltype(fixed_count)::value;
    const std::size_t vector_count = kCount != 0 ? kCount : count;
    for (std::size_t s = 0; s < summary_words_; ++s) {
      Word summary = vectors[0][s];
      // A summary bit that survives says that no vector is zero in that word, not that they share
      // a rule: words 01 and 10 both mark their summaries, yet their AND is 0. walk then visits
      // nothing and returns false.
      for (std::size_t v = 1; v < vector_count; ++v) summary &= vectors[v][s];
      while (summary != 0) {
        // Bit 2 of summary word 1 stands for rule word 66, whose first rule is 4224.
        const std::size_t w = s * 64 + static_cast<std::size_t>(std::countr_zero(summary));
        summary &= summary - 1;
        Word bits = vectors[0][base + w];
        for (std::size_t v = 1; v < vector_count; ++v) bits &= vectors[v][base + w];
        if (walk(w, bits)) return true;
      }
    }
    return counted;
  };
  if (count == kIpv4Vectors) return sparse(std::integral_constant<std::size_t, kIpv4Vectors>{});
  if (count == kIpv6PrefixVectors) {
    return sparse(std::integral_constant<std::size_t, kIpv6PrefixVectors>{});
  }
  return sparse(std::integral_constant<std::size_t, 0>{});
}

// Works on a single word of candidates, hence the limit on the number of rules. Interfaces and
// ports narrow it first, then the addresses clear more bits, and visit is called once the word is
// final.
template <class Visit>
bool RuleSet::ClassifyShortList(const Packet& packet, std::uint8_t position, Visit&& visit) const {
  using namespace classifier;
  // Index in a row of its first rule word, the one right behind the summary.
  const std::size_t word = summary_words_;
  const ProtocolClass protocol_class = ClassOf(packet.protocol, packet.family);
  Word candidates =
      words_ == 1 ? short_interfaces_[position < kInterfaceRows ? position : kInterfaceRows - 1] &
                        PortWord(protocol_class, false, packet.src_port) &
                        PortWord(protocol_class, true, packet.dst_port)
                  : Row(interface_base_ +
                        (position < kInterfaceRows ? position : kInterfaceRows - 1))[word] &
                        PortRow(protocol_class, false, packet.src_port)[word] &
                        PortRow(protocol_class, true, packet.dst_port)[word];
  if (candidates == 0) return false;
  const bool ipv6 = packet.family == AddressFamily::kIpv6;
  if (!ipv6) {
    // Every rule's addresses at once, a group of lanes for 16 rules.
    Word fitting = 0;
    // Lane 4 of group 1 is rule 20. The widening to Word comes before the shift so that group 3
    // can reach bits 48 to 63. kWideRule is not tested on this path, so the lanes themselves must
    // not fit for an IPv6 rule.
    for (std::size_t g = 0; g < address_lanes_.size(); ++g) {
      fitting |= Word{FittingLanes(address_lanes_[g], packet.Src4(), packet.Dst4())}
                 << (g * AddressLanes::kLanes);
    }
    candidates &= fitting;
  } else {
    // Loops over a copy, since candidates loses bits on the way.
    for (Word left = candidates; left != 0; left &= left - 1) {
      const auto n = static_cast<std::size_t>(std::countr_zero(left));
      const MatchCondition& rule = conditions_[n];
      if ((rule.flags & kWideRule) != 0) {
        // In a wide rule src_addr holds no address but the rule's index in wide_, so the flag must
        // be tested before it is used.
        const WideCondition& wide = wide_[rule.src_addr];
        if (Fits(WordsOf(packet.src), wide.src_mask, wide.src_addr) &&
            Fits(WordsOf(packet.dst), wide.dst_mask, wide.dst_addr)) {
          continue;
        }
      }
      // Reached by IPv4 rules and by IPv6 rules with an address that does not fit.
      candidates &= ~(Word{1} << n);
    }
  }
  // Up to and including the first deny rule.
  const Word denies = candidates & short_denies_;
  // Keeps the bits up to the lowest deny: for denies 10100, minus one is 10011 and the XOR is
  // 00111, so rules 0 to 2 remain.
  if (denies != 0) candidates &= denies ^ (denies - 1);
  // Taken before the loop below, which empties candidates.
  const bool counted = candidates != 0;
  while (candidates != 0) {
    const auto n = static_cast<std::size_t>(std::countr_zero(candidates));
    candidates &= candidates - 1;
    visit(n, ((short_calc_headers_ >> n) & 1) != 0 ? packet.frame_length : packet.total_length);
  }
  return counted;
}

template <class Visit>
bool RuleSet::PlainWalk(const Packet& packet, std::uint8_t position, Visit&& visit) const {
  using namespace classifier;
  const std::uint32_t src_addr = packet.Src4();
  const std::uint32_t dst_addr = packet.Dst4();
  const bool ipv6 = packet.family == AddressFamily::kIpv6;
  const AddressWords src_wide = WordsOf(packet.src);
  const AddressWords dst_wide = WordsOf(packet.dst);
  // For a protocol without ports this is 0, which fits no entry: a rule with a port list then
  // fails and one without a list can still match.
  const std::uint8_t protocol_bit = ProtocolBit(packet.protocol, packet.family);
  const std::uint32_t interface_bit = InterfaceBit(position);
  const std::uint8_t* const pool = port_pool_.data();
  // The end of the whole pool, not of one rule's list; each list ends at its own 0.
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
      // The packet's address alone is masked here, so the rule's address must be stored with the
      // bits outside its mask clear, or the rule could not match.
      if ((dst_addr & rule.dst_mask) != rule.dst_addr) continue;
      if ((rule.flags & kWideRule) != 0) continue;
    }
    // kNoPorts marks a rule without a list in this direction, which takes any port and protocol.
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

// Finds the interval that holds port and returns its row. Starts ascend from 0, so every port lies
// in one.
inline const RuleSet::Word* RuleSet::PortRow(classifier::ProtocolClass protocol_class,
                                             bool destination, std::uint16_t port) const {
  const classifier::PortAxis& axis = ports_[destination ? 1 : 0][protocol_class];
  // With starts 0, 80 and 81, port 80 has two starts at or below it and so falls in interval 1.
  // This branch does not look at axis.sparse, so a sparse axis must have more than kScanIntervals
  // starts.
  if (axis.starts.size() <= classifier::kScanIntervals) {
    // The intervals that begin at or below the port, counted without a
    // branch: cheaper than a search on the few of a short list.
    return Row(axis.row_base +
               classifier::StartsAtOrBelow(axis.few_starts, axis.starts.size(), port) - 1);
  }
  // The last start at or below the port (the first start is 0), by halves
  // without a branch on the port, among those of the port's bucket.
  const std::size_t bucket = port >> classifier::kPortBucketShift;
  // The bucket's range takes in the entry of the next bucket, hence the + 1 below. bucket_first
  // therefore needs one element more than there are buckets, and that last one must still be a
  // valid index into starts.
  const std::uint16_t* first = axis.starts.data() + axis.bucket_first[bucket];
  for (std::size_t left = axis.bucket_first[bucket + 1] - axis.bucket_first[bucket] + 1;
       left > 1;) {
    const std::size_t half = left / 2;
    // The answer stays within the left starts from first on. left shrinks by half whichever side
    // is taken, so 5 goes to 3, 2 and 1 for every port.
    first = first[half] <= port ? first + half : first;
    left -= half;
  }
  const auto interval = static_cast<std::size_t>(first - axis.starts.data());
  if (axis.sparse) {
    // Source and destination use different buffers, so the second lookup for a packet does not
    // overwrite the row that the first one returned.
    return SparsePortRow(axis, interval, (destination ? classifier::kClasses : 0) + protocol_class);
  }
  return Row(axis.row_base + interval);
}

// few_words saves the way through rows_ when the axis has few intervals. Valid for one word of
// rules, as the others would be dropped.
inline RuleSet::Word RuleSet::PortWord(classifier::ProtocolClass protocol_class, bool destination,
                                       std::uint16_t port) const {
  const classifier::PortAxis& axis = ports_[destination ? 1 : 0][protocol_class];
  if (axis.starts.size() <= classifier::kScanIntervals) {
    return axis
        .few_words[classifier::StartsAtOrBelow(axis.few_starts, axis.starts.size(), port) - 1];
  }
  return PortRow(protocol_class, destination, port)[summary_words_];
}

}  // namespace ferlux

#endif  // FERLUX_RULES_RULE_SET_INL_H_
