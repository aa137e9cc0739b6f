#include "rules/shadow.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "support/console.h"

namespace ferlux {
namespace {

// Inclusive port ranges, sorted and merged: the ports one list accepts for
// one protocol.
using PortSet = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

const PortSet kEveryPort = {{0, 65535}};

// The protocols that port entries name, and one for every other protocol,
// which only a rule without a port list fits.
constexpr std::array<std::uint8_t, 4> kProtocolBits = {kPortIcmp, kPortUdp, kPortTcp, 0};

std::uint32_t PortAt(const PortList& list, std::size_t offset) {
  std::uint16_t port;
  std::memcpy(&port, list.data() + offset, sizeof port);
  return ntohs(port);
}

PortSet PortsFor(const PortList& list, std::uint8_t protocol_bit) {
  if (list.empty()) return kEveryPort;
  PortSet ranges;
  std::size_t offset = 0;
  while (offset + 2 < list.size() && list[offset] != 0) {
    const std::uint8_t header = list[offset];
    const std::size_t length = header & kPortEntryLengthMask;
    if (length != 3 && length != 5) break;
    if (protocol_bit != 0 && (header & protocol_bit) != 0) {
      const std::uint32_t first = PortAt(list, offset + 1);
      const std::uint32_t last = length == 5 ? PortAt(list, offset + 3) : first;
      ranges.emplace_back(first, last);
    }
    offset += length;
  }
  std::sort(ranges.begin(), ranges.end());
  PortSet merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// True iff every port of inner lies in outer; both sorted and merged, so
// each range of inner must lie within one range of outer.
bool PortSetInside(const PortSet& inner, const PortSet& outer) {
  std::size_t o = 0;
  for (const auto& [first, last] : inner) {
    while (o < outer.size() && outer[o].second < first) ++o;
    if (o == outer.size() || outer[o].first > first || outer[o].second < last) return false;
  }
  return true;
}

// The interfaces a rule applies on, one bit per position.
std::uint32_t InterfaceBits(const Rule& rule, std::size_t interface_count) {
  if (rule.Interfaces.empty()) {
    // Without a table (a list looked at on its own) every position counts.
    if (interface_count == 0 || interface_count >= 32) return ~std::uint32_t{0};
    return (std::uint32_t{1} << interface_count) - 1;
  }
  std::uint32_t bits = 0;
  for (const std::uint8_t position : rule.Interfaces) bits |= std::uint32_t{1} << (position & 31);
  return bits;
}

// The addresses {a : a & mask == addr} lie inside {a : a & outer_mask ==
// outer_addr} iff every bit the outer range fixes is fixed the same way by
// the inner one; a free bit of the inner range that the outer one fixes
// gives an address outside. Needs no contiguous mask.
// Values of two families never overlap.
bool AddressesInside(const IpValue& addr, const IpValue& mask, const IpValue& outer_addr,
                     const IpValue& outer_mask) {
  if (addr.family != outer_addr.family) return false;
  for (std::size_t i = 0; i < addr.bytes.size(); ++i) {
    if ((outer_mask.bytes[i] & ~mask.bytes[i]) != 0) return false;
    if ((addr.bytes[i] & outer_mask.bytes[i]) != outer_addr.bytes[i]) return false;
  }
  return true;
}

// A 64-bit digest of values for the index's hash tables; equal values give
// equal digests, and the family is part of it.
std::uint64_t Digest(const IpValue& a, const IpValue& b) {
  std::uint64_t hash = static_cast<std::uint64_t>(a.family) * 0x9e3779b97f4a7c15ull;
  for (const IpValue* value : {&a, &b}) {
    for (const std::uint8_t byte : value->bytes) hash = (hash ^ byte) * 0x100000001b3ull;
  }
  return hash;
}

// True iff mask fixes a bit that later leaves free.
bool FixesMore(const IpValue& mask, const IpValue& later) {
  for (std::size_t i = 0; i < mask.bytes.size(); ++i) {
    if ((mask.bytes[i] & ~later.bytes[i]) != 0) return true;
  }
  return false;
}

// What a rule fits, in the form the comparisons need.
struct Footprint {
  std::uint32_t interfaces;
  IpValue src_addr, src_mask, dst_addr, dst_mask;
  // Source and destination ports for each of kProtocolBits.
  std::array<std::pair<PortSet, PortSet>, kProtocolBits.size()> ports;
};

Footprint FootprintOf(const Rule& rule, std::size_t interface_count) {
  Footprint footprint{};
  footprint.interfaces = InterfaceBits(rule, interface_count);
  // The stored address is already masked; masking again keeps the test
  // exact should a caller build a rule by hand.
  footprint.src_addr = rule.SrcAddr.Masked(rule.SrcMask);
  footprint.src_mask = rule.SrcMask;
  footprint.dst_addr = rule.DstAddr.Masked(rule.DstMask);
  footprint.dst_mask = rule.DstMask;
  for (std::size_t p = 0; p < kProtocolBits.size(); ++p) {
    footprint.ports[p] = {PortsFor(rule.SrcPorts, kProtocolBits[p]),
                          PortsFor(rule.DstPorts, kProtocolBits[p])};
  }
  return footprint;
}

bool Covers(const Footprint& earlier, const Footprint& later) {
  if ((later.interfaces & ~earlier.interfaces) != 0) return false;
  if (!AddressesInside(later.src_addr, later.src_mask, earlier.src_addr, earlier.src_mask) ||
      !AddressesInside(later.dst_addr, later.dst_mask, earlier.dst_addr, earlier.dst_mask)) {
    return false;
  }
  // Per protocol the packets are source ports x destination ports; an empty
  // product is covered by anything, else both sides must lie inside.
  for (std::size_t p = 0; p < kProtocolBits.size(); ++p) {
    const auto& [src, dst] = later.ports[p];
    if (src.empty() || dst.empty()) continue;
    const auto& [outer_src, outer_dst] = earlier.ports[p];
    if (!PortSetInside(src, outer_src) || !PortSetInside(dst, outer_dst)) return false;
  }
  return true;
}

// The deny rules seen so far, grouped by their pair of masks, then by their
// pair of addresses: a deny rule can cover a later one only if its masks
// fix no bit the later rule leaves free, and then only with the addresses
// the later one has under those masks. So a rule is compared with the few
// deny rules of its own networks rather than with every earlier one.
class DenyRuleIndex {
 public:
  void Add(std::size_t position, Footprint footprint) {
    const std::uint64_t masks = Digest(footprint.src_mask, footprint.dst_mask);
    std::vector<std::size_t>& same_digest = group_of_masks_[masks];
    std::size_t group = groups_.size();
    for (const std::size_t g : same_digest) {
      if (groups_[g].src_mask == footprint.src_mask && groups_[g].dst_mask == footprint.dst_mask) {
        group = g;
      }
    }
    if (group == groups_.size()) {
      same_digest.push_back(group);
      groups_.push_back({footprint.src_mask, footprint.dst_mask, {}});
    }
    // A digest shared by other addresses only adds candidates: Covers
    // compares the values themselves.
    groups_[group].by_addresses[Digest(footprint.src_addr, footprint.dst_addr)].push_back(
        rules_.size());
    rules_.push_back({position, std::move(footprint)});
  }

  // The position of the first deny rule that covers `later`, if any.
  std::optional<std::size_t> FirstCovering(const Footprint& later) const {
    std::optional<std::size_t> first;
    for (const Group& group : groups_) {
      if (group.src_mask.family != later.src_mask.family ||
          FixesMore(group.src_mask, later.src_mask) || FixesMore(group.dst_mask, later.dst_mask)) {
        continue;
      }
      IpValue src = later.src_addr.Masked(group.src_mask);
      IpValue dst = later.dst_addr.Masked(group.dst_mask);
      src.family = group.src_mask.family;
      dst.family = group.dst_mask.family;
      const auto bucket = group.by_addresses.find(Digest(src, dst));
      if (bucket == group.by_addresses.end()) continue;
      // Each bucket is in list order: its first covering rule is its earliest.
      for (const std::size_t k : bucket->second) {
        const IndexedRule& candidate = rules_[k];
        if (first && candidate.position > *first) break;
        if (Covers(candidate.footprint, later)) {
          first = candidate.position;
          break;
        }
      }
    }
    return first;
  }

 private:
  struct IndexedRule {
    std::size_t position;
    Footprint footprint;
  };
  struct Group {
    IpValue src_mask, dst_mask;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_addresses;  // into rules_
  };

  std::vector<IndexedRule> rules_;
  std::vector<Group> groups_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> group_of_masks_;  // into groups_
};

std::string RuleName(const RuleList& rules, std::size_t n, bool with_kind) {
  const Rule& rule = rules[n];
  std::string name = "rule " + std::to_string(n);
  std::string detail;
  if (!rule.Comment.empty()) detail = "\"" + rule.Comment + "\"";
  if (with_kind)
    detail += std::string(detail.empty() ? "" : ", ") + (rule.IsCalc() ? "calc" : "deny");
  if (!detail.empty()) name += " (" + detail + ")";
  return name;
}

}  // namespace

bool CoversAllPacketsOf(const Rule& earlier, const Rule& later, std::size_t interface_count) {
  return Covers(FootprintOf(earlier, interface_count), FootprintOf(later, interface_count));
}

std::vector<ShadowedRule> FindShadowedRules(const RuleList& rules, std::size_t interface_count) {
  DenyRuleIndex deny_rules;
  std::vector<ShadowedRule> shadowed;
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    Footprint footprint = FootprintOf(rules[n], interface_count);
    if (const auto taken_by = deny_rules.FirstCovering(footprint)) {
      shadowed.push_back({n, *taken_by});
    }
    if (!rules[n].IsCalc()) deny_rules.Add(n, std::move(footprint));
  }
  return shadowed;
}

std::string ShadowWarning(const RuleList& rules, const ShadowedRule& shadowed) {
  return "Warning: " + RuleName(rules, shadowed.rule, false) +
         " can never count: " + RuleName(rules, shadowed.taken_by, true) + " takes all its packets";
}

std::size_t ReportShadowedRules(const RuleList& rules, std::size_t interface_count) {
  const std::vector<ShadowedRule> shadowed = FindShadowedRules(rules, interface_count);
  for (const ShadowedRule& rule : shadowed)
    PrintLine(ShadowWarning(rules, rule), Priority::kWarning);
  return shadowed.size();
}

}  // namespace ferlux
