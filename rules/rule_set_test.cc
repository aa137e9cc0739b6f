// The classifier against the plain walk over the rules: random rule lists
// with every kind of condition (masks that are not prefixes, port lists of
// each protocol, ranges, interfaces, deny rules, rules without lists) and
// random packets, whose values are drawn mostly from the rules' own.
#include "rules/rule_set.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace ferlux {
namespace {

using Matches = std::vector<std::pair<std::size_t, std::uint32_t>>;

// Makes zero to three entries. Each begins with the protocol bit joined with 3 or 5, which is also
// the entry's size in bytes, then one port or the two ends of a range, high byte first: TCP port
// 443 is kPortTcp | 3, 1, 187.
PortList RandomPorts(std::mt19937& random, const std::vector<std::uint16_t>& favourites) {
  PortList list;
  const int entries = static_cast<int>(random() % 4);
  for (int e = 0; e < entries; ++e) {
    static constexpr std::uint8_t kBits[] = {kPortIcmp, kPortUdp, kPortTcp};
    const std::uint8_t bit = kBits[random() % 3];
    const std::uint16_t first = favourites[random() % favourites.size()];
    if (random() % 2) {
      list.push_back(bit | 3);
      list.push_back(static_cast<std::uint8_t>(first >> 8));
      list.push_back(static_cast<std::uint8_t>(first));
    } else {
      // The sum may pass 65535 and wrap, which leaves a range whose last port is below its first.
      // The ways must agree on such a range too.
      const auto last = static_cast<std::uint16_t>(first + random() % 2000);
      list.push_back(bit | 5);
      list.push_back(static_cast<std::uint8_t>(first >> 8));
      list.push_back(static_cast<std::uint8_t>(first));
      list.push_back(static_cast<std::uint8_t>(last >> 8));
      list.push_back(static_cast<std::uint8_t>(last));
    }
  }
  // The ending 0 cannot be taken for an entry, whose first byte is never 0. A list without entries
  // stays empty, which means no port condition.
  if (!list.empty()) list.push_back(0);
  return list;
}

// Draws evenly between no condition, a prefix, a full mask and arbitrary bits. The value is in
// network order, as the addresses are.
std::uint32_t RandomMask(std::mt19937& random) {
  switch (random() % 4) {
    case 0:
      return 0;
    case 1:
      // Shifts of 0 to 31 give prefix lengths 32 down to 1; a shift of 8 is a /24. Length 0 has a
      // case of its own, since shifting a 32-bit value by 32 is undefined.
      return htonl(~std::uint32_t{0} << (random() % 32));
    case 2:
      return ~std::uint32_t{0};
    default:
      return static_cast<std::uint32_t>(random());  // not a prefix
  }
}

// The ways to the rules of a packet; all give the plain walk's answer.
enum class Way { kPlainWalk, kVectors, kShortList };

// Records each visit as rule number and length in the order of the calls, so comparing two results
// also compares the order, the amounts and where the walk stopped.
Matches Collect(const RuleSet& set, const Packet& packet, std::uint8_t position, Way way) {
  Matches matches;
  auto visit = [&](std::size_t n, std::uint32_t length) { matches.emplace_back(n, length); };
  bool counted = false;
  switch (way) {
    case Way::kPlainWalk:
      counted = set.PlainWalk(packet, position, visit);
      break;
    case Way::kVectors:
      counted = set.ClassifyByVectors(packet, position, visit);
      break;
    case Way::kShortList:
      counted = set.ClassifyShortList(packet, position, visit);
      break;
  }
  // The return value must say the same as the visits, whichever way was taken.
  EXPECT_EQ(counted, !matches.empty());
  return matches;
}

// Every way that applies to set (the short list's up to 64 rules) against
// the plain walk.
void ExpectEveryWayAgrees(const RuleSet& set, const Packet& packet, std::uint8_t position) {
  // The vectors are checked at every list length, also where Classify would take the short way,
  // and the short way beyond the 16 rules up to which Classify uses it.
  const Matches walked = Collect(set, packet, position, Way::kPlainWalk);
  ASSERT_EQ(Collect(set, packet, position, Way::kVectors), walked) << "vectors";
  // 64 rules are what one word of candidates can hold.
  if (set.Count() <= 64) {
    ASSERT_EQ(Collect(set, packet, position, Way::kShortList), walked) << "short list";
  }
}

// The counts lie around the changes in the compiled form: no rules at all, 63 to 65 around one
// word, 200 just past the 192 rules whose vectors are ANDed whole, and 4097, one more than the 64
// * 64 rules of a single summary word.
TEST(RuleSetTest, ClassifierGivesThePlainWalksAnswerForEveryPacket) {
  // The fixed seed lets a failure be repeated with the same build.
  std::mt19937 random(20240601);
  // Rules and packets share these ports, so that hits and range ends are common; 0 and 65535 are
  // the two ends of the port axis.
  const std::vector<std::uint16_t> ports = {0, 1, 7, 53, 80, 123, 443, 1023, 1024, 8080, 65535};
  // Past 4,096 rules the summaries take more than one word.
  for (const int count : {0, 1, 5, 63, 64, 65, 200, 700, 4097, 9000}) {
    SCOPED_TRACE(count);
    RuleList rules;
    std::vector<std::uint32_t> addresses;
    for (int n = 0; n < count; ++n) {
      const std::uint32_t src = static_cast<std::uint32_t>(random());
      const std::uint32_t dst = static_cast<std::uint32_t>(random());
      addresses.push_back(src);
      addresses.push_back(dst);
      InterfaceRefs interfaces;
      // Each of four positions is taken with chance 1/4, so about a third of the rules (81 of 256)
      // name no interface and apply on all.
      for (std::uint8_t p = 0; p < 4; ++p) {
        if (random() % 4 == 0) interfaces.push_back(p);
      }
      // The first argument makes one rule in five a deny rule, and the second makes one in three
      // count the frame length.
      rules.AppendRule(random() % 5 != 0, random() % 3 == 0, interfaces, "", src, dst,
                       RandomMask(random), RandomMask(random), RandomPorts(random, ports),
                       RandomPorts(random, ports));
    }
    const std::shared_ptr<const RuleSet> set = RuleSet::Compile(rules);
    for (int k = 0; k < (count > 1000 ? 1500 : 3000); ++k) {
      Packet packet;
      // The empty test must come first: with no rules the remainder by addresses.size() would
      // divide by zero. Source and destination both draw from one pool, so a rule's source address
      // may turn up as a packet's destination.
      const std::uint32_t src = addresses.empty() || random() % 3 == 0
                                    ? random()
                                    : addresses[random() % addresses.size()];
      const std::uint32_t dst = addresses.empty() || random() % 3 == 0
                                    ? random()
                                    : addresses[random() % addresses.size()];
      // An IPv4 address takes the first four bytes, copied in the order that the rules' values
      // have in memory.
      std::memcpy(packet.src.data(), &src, 4);
      std::memcpy(packet.dst.data(), &dst, 4);
      // ICMP, TCP and UDP, and 47 as a protocol without ports.
      static constexpr std::uint8_t kProtocols[] = {1, 6, 17, 47};
      packet.protocol = kProtocols[random() % 4];
      packet.src_port = random() % 2 ? ports[random() % ports.size()] : random();
      packet.dst_port = random() % 2 ? ports[random() % ports.size()] : random();
      // The two lengths are drawn apart, so that a rule which adds the wrong one nearly always
      // shows.
      packet.total_length = static_cast<std::uint16_t>(random());
      packet.frame_length = static_cast<std::uint16_t>(random());
      // Position 4 is named by no rule, so it leaves the rules without interfaces.
      const auto position = static_cast<std::uint8_t>(random() % 5);
      SCOPED_TRACE(k);
      ExpectEveryWayAgrees(*set, packet, position);
      // An ASSERT in the helper returns from the helper alone; without this check every later
      // packet would be tried and reported as well.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// A port entry of one port or of a range, in the rules file's encoding.
void AddPortEntry(PortList& list, std::uint8_t bit, std::uint16_t first, std::uint16_t last) {
  // Leaves out the ending 0, so that several entries can be added in turn; the caller appends it
  // once behind the last.
  if (first == last) {
    list.insert(list.end(),
                {static_cast<std::uint8_t>(bit | 3), static_cast<std::uint8_t>(first >> 8),
                 static_cast<std::uint8_t>(first)});
  } else {
    list.insert(list.end(),
                {static_cast<std::uint8_t>(bit | 5), static_cast<std::uint8_t>(first >> 8),
                 static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(last >> 8),
                 static_cast<std::uint8_t>(last)});
  }
}

// Thousands of rules with ports of their own (one server port each, a few
// ranges over them, some without a list) take the port axis's sparse form,
// whose size grows with the rules and not with their square; it still gives
// the plain walk's answer.
TEST(RuleSetTest, ManyRulesWithPortsOfTheirOwnStayLinearAndAgreeWithThePlainWalk) {
  std::mt19937 random(20261226);
  for (const int count : {5000, 12000}) {
    SCOPED_TRACE(count);
    RuleList rules;
    for (int n = 0; n < count; ++n) {
      PortList ports;
      // Ports run from 1000 to 12999 at most, so no two rules start at the same port.
      const auto port = static_cast<std::uint16_t>(1000 + n);
      if (n % 97 == 0) {
        // A range covers 301 ports and a new one starts every 97 rules, so up to four of them
        // overlap at a port, on top of the rules' single ports.
        AddPortEntry(ports, kPortTcp, port, static_cast<std::uint16_t>(port + 300));
      } else if (n % 13 != 0) {
        AddPortEntry(ports, n % 3 == 0 ? kPortUdp : kPortTcp, port, port);
      }
      if (!ports.empty()) ports.push_back(0);
      // Addresses, masks and interfaces set no condition, which leaves the destination port and
      // protocol to decide. Every seventh rule is a deny rule.
      rules.AppendRule(n % 7 != 0, false, {}, "", 0, 0, 0, 0, {}, ports);
    }
    const std::shared_ptr<const RuleSet> set = RuleSet::Compile(rules);
    // A row an interval would take count^2 / 4 bytes and more.
    EXPECT_LT(set->CompiledBytes(), (std::size_t{2} << 20) + static_cast<std::size_t>(count) * 400);
    for (int k = 0; k < 2000; ++k) {
      Packet packet;
      static constexpr std::uint8_t kProtocols[] = {6, 17, 1};
      // The lists name TCP and UDP, so an ICMP packet can match just the rules without a list.
      packet.protocol = kProtocols[random() % 3];
      packet.src_port = static_cast<std::uint16_t>(random());
      // Half of the packets fall between 1000 and count + 1399, which is all the ports that the
      // rules use and some 100 beyond the end of the last possible range; the others are spread
      // over the whole axis.
      packet.dst_port =
          static_cast<std::uint16_t>(random() % 2 ? 1000 + random() % (count + 400) : random());
      // No rule here counts the frame length, so the total length is the one amount that is
      // reported.
      packet.total_length = 100;
      SCOPED_TRACE(k);
      ExpectEveryWayAgrees(*set, packet, static_cast<std::uint8_t>(random() % 3));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

IpValue RandomValue(std::mt19937& random, AddressFamily family) {
  IpValue value;
  value.family = family;
  // Fills the bytes of the family and no more: an IPv4 value leaves those behind the fourth as
  // IpValue starts them.
  for (std::size_t i = 0; i < AddressBytes(family); ++i) {
    value.bytes[i] = static_cast<std::uint8_t>(random());
  }
  return value;
}

// prefixes_only: as nearly every real list has them, which the classifier
// looks up by network rather than by address byte.
IpValue RandomMask(std::mt19937& random, AddressFamily family, bool prefixes_only) {
  IpValue mask;
  mask.family = family;
  const std::size_t bytes = AddressBytes(family);
  // With prefixes_only the draw stops at 2, so the default case with its arbitrary bits cannot
  // come up.
  switch (random() % (prefixes_only ? 3 : 4)) {
    case 0:
      break;
    case 1: {  // a prefix
      // The + 1 makes the full length possible, 32 or 128 bits, as well as 0.
      std::size_t bits = random() % (bytes * 8 + 1);
      for (std::size_t i = 0; i < bytes && bits > 0; ++i) {
        const std::size_t take = std::min<std::size_t>(bits, 8);
        // The cast keeps the low byte of the shifted value: take = 3 gives 0x1FE0 and so 0xE0,
        // take = 8 gives 0xFF. A length of 19 bits becomes 0xFF, 0xFF, 0xE0.
        mask.bytes[i] = static_cast<std::uint8_t>(0xFF00u >> take);
        bits -= take;
      }
      break;
    }
    case 2:
      for (std::size_t i = 0; i < bytes; ++i) mask.bytes[i] = 0xFF;
      break;
    default:  // not a prefix
      mask = RandomValue(random, family);
  }
  return mask;
}

// Rules and packets of both families mixed; IPv6 packets with the bytes of
// IPv4 rules, and the other way round, must not match across.
TEST(RuleSetTest, ClassifierGivesThePlainWalksAnswerForBothFamilies) {
  std::mt19937 random(20261224);
  const std::vector<std::uint16_t> ports = {0, 1, 53, 80, 128, 443, 1024, 65535};
  const AddressFamily families[] = {AddressFamily::kIpv4, AddressFamily::kIpv6};
  // Each length runs with and without arbitrary masks, so that IPv6 addresses are looked up by
  // byte and by network. 64 rules are the most for the short way, 130 take three words ANDed
  // whole, and 600 take ten words found through the summaries.
  for (const auto& [count, prefixes_only] : std::vector<std::pair<int, bool>>{{1, false},
                                                                              {9, false},
                                                                              {64, false},
                                                                              {130, false},
                                                                              {600, false},
                                                                              {1, true},
                                                                              {9, true},
                                                                              {64, true},
                                                                              {130, true},
                                                                              {600, true}}) {
    SCOPED_TRACE(count);
    SCOPED_TRACE(prefixes_only);
    RuleList rules;
    std::vector<IpValue> addresses;
    for (int n = 0; n < count; ++n) {
      // One family for the whole rule: both addresses and both masks are drawn from it.
      const AddressFamily family = families[random() % 2];
      const IpValue src = RandomValue(random, family);
      const IpValue dst = RandomValue(random, family);
      addresses.push_back(src);
      addresses.push_back(dst);
      InterfaceRefs interfaces;
      // Three rules in four apply on every interface, the others on one of positions 0 to 2;
      // packets also come from position 3, which no rule names.
      if (random() % 4 == 0) interfaces.push_back(static_cast<std::uint8_t>(random() % 3));
      rules.AppendRule(random() % 5 != 0, random() % 3 == 0, interfaces, "", src, dst,
                       RandomMask(random, family, prefixes_only),
                       RandomMask(random, family, prefixes_only), RandomPorts(random, ports),
                       RandomPorts(random, ports));
    }
    const std::shared_ptr<const RuleSet> set = RuleSet::Compile(rules);
    for (int k = 0; k < 3000; ++k) {
      Packet packet;
      packet.family = families[random() % 2];
      // The pool holds addresses of both families, and the draw does not look at which one it
      // gets. That is how an IPv6 packet comes to carry an IPv4 rule's bytes.
      const auto pick = [&] {
        return random() % 3 == 0 ? RandomValue(random, packet.family)
                                 : addresses[random() % addresses.size()];
      };
      // The other family's bytes stay as they are: a packet must not match
      // by them.
      packet.src = pick().bytes;
      packet.dst = pick().bytes;
      // 1 and 58 are each ICMP in one family and a protocol without ports in the other, so both
      // are sent in both families.
      static constexpr std::uint8_t kProtocols[] = {1, 6, 17, 47, 58};
      packet.protocol = kProtocols[random() % 5];
      packet.src_port = random() % 2 ? ports[random() % ports.size()] : random();
      packet.dst_port = random() % 2 ? ports[random() % ports.size()] : random();
      packet.total_length = static_cast<std::uint16_t>(random());
      packet.frame_length = static_cast<std::uint16_t>(random());
      const auto position = static_cast<std::uint8_t>(random() % 4);
      SCOPED_TRACE(k);
      ExpectEveryWayAgrees(*set, packet, position);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

IpValue V6(const char* text) {
  IpValue value;
  value.family = AddressFamily::kIpv6;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
  // function that returns one.
  EXPECT_EQ(inet_pton(AF_INET6, text, value.bytes.data()), 1) << text;
  return value;
}

// The walk itself on a few rules whose answers are plain to see.
TEST(RuleSetTest, RulesMatchPacketsOfTheirOwnFamilyOnly) {
  RuleList rules;
  // A single entry with its ending 0. The ICMP type stands where a port would, high byte first,
  // and the packets below carry it in dst_port.
  PortList icmp = {kPortIcmp | 3, 0, 128, 0};  // ICMP type 128 (echo request in ICMPv6)
  PortList web = {kPortTcp | 3, 0, 80, 0};
  // The order of these calls gives the rule numbers 0 to 4 that the cases expect. None is a deny
  // rule, so each case lists every rule that matches.
  rules.AppendRule(true, false, {}, "v4 all", 0, 0, 0, 0, {}, {});
  // The mask is a /48, so the third group decides: 10 is inside, while the neighbour with 11 is
  // not.
  rules.AppendRule(true, false, {}, "office v6", V6("2001:db8:10::"), V6("::"),
                   V6("ffff:ffff:ffff::"), V6("::"), {}, {});
  rules.AppendRule(true, false, {}, "v6 echo", V6("::"), V6("::"), V6("::"), V6("::"), {}, icmp);
  rules.AppendRule(true, false, {}, "v6 web", V6("::"), V6("::"), V6("::"), V6("::"), {}, web);
  rules.AppendRule(true, false, {}, "v4 echo", 0, 0, 0, 0, {}, icmp);
  const std::shared_ptr<const RuleSet> set = RuleSet::Compile(rules);

  struct Case {
    const char* name;
    AddressFamily family;
    const char* src;  // IPv6 text; IPv4 packets carry 0.0.0.0
    std::uint8_t protocol;
    std::uint16_t dst_port;
    std::vector<std::size_t> rules;
  } cases[] = {
      {"IPv4 counts in IPv4 rules", AddressFamily::kIpv4, "::", 6, 80, {0}},
      {"office", AddressFamily::kIpv6, "2001:db8:10:7::1", 6, 22, {1}},
      {"next door", AddressFamily::kIpv6, "2001:db8:11::1", 6, 22, {}},
      {"office web", AddressFamily::kIpv6, "2001:db8:10::2", 6, 80, {1, 3}},
      {"ICMPv6 echo", AddressFamily::kIpv6, "2001:db8:99::1", 58, 128, {2}},
      {"protocol 1 in IPv6 is no ICMP", AddressFamily::kIpv6, "2001:db8:99::1", 1, 128, {}},
      {"ICMP echo type in IPv4", AddressFamily::kIpv4, "::", 1, 128, {0, 4}},
      {"protocol 58 in IPv4 is no ICMP", AddressFamily::kIpv4, "::", 58, 128, {0}},
      // A later fragment's ports read 0: no port rule takes it.
      {"later fragment", AddressFamily::kIpv6, "2001:db8:99::1", 6, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet packet;
    packet.family = c.family;
    if (c.family == AddressFamily::kIpv6) packet.src = V6(c.src).bytes;
    packet.protocol = c.protocol;
    packet.dst_port = c.dst_port;
    // Each way is held against the written answer and not against the plain walk, so a mistake
    // common to all three would show as well.
    for (const Way way : {Way::kPlainWalk, Way::kVectors, Way::kShortList}) {
      std::vector<std::size_t> matched;
      for (const auto& [n, length] : Collect(*set, packet, 0, way)) matched.push_back(n);
      // EXPECT lets the remaining ways and cases run after a mismatch.
      EXPECT_EQ(matched, c.rules) << static_cast<int>(way);
    }
  }
}

TEST(RuleSetTest, CompiledSetKeepsTheRulesAsRead) {
  RuleList rules;
  // The first argument is false, so this is a deny rule: the flags below must hold kRuleCalcHdr
  // alone, with kRuleCalc clear.
  rules.AppendRule(false, true, {1}, "kept", htonl(0x0A000000), 0, htonl(0xFF000000), 0, {}, {});
  const std::shared_ptr<const RuleSet> set = RuleSet::Compile(rules);
  ASSERT_EQ(set->Count(), 1u);
  EXPECT_EQ((*set)[0].Comment, "kept");
  EXPECT_EQ((*set)[0].Flags, kRuleCalcHdr);
  EXPECT_GT(set->CompiledBytes(), 0u);
}

}  // namespace
}  // namespace ferlux
