/*
 * Builds small rule lists from text shapes, using the real address and port parsers, and checks
 * which rules are found to be taken by an earlier deny rule. Shape values pass through
 * ParseNetwork and Append into a RuleList, whose positions follow the order of the Append calls;
 * the expected numbers rely on that order. Hand-written pairs settle the comparison of two rules,
 * short lists settle the warning text and the choice of deny rule, and random lists hold the
 * indexed search to a plain pairwise walk.
 */
#include "rules/shadow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "rules/rule_parsers.h"

namespace ferlux {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A rule as the rules list would give it.
struct Shape {
  // False makes a deny rule, so a default Shape is a deny rule for all IPv4 traffic on every
  // interface.
  bool calc = false;
  const char* src = "0.0.0.0/0";  // address "/" prefix length or dotted mask
  // The default is IPv4, so the IPv6 shapes set this along with src.
  const char* dst = "0.0.0.0/0";
  // Left empty, the rule has no port list and fits every protocol, even those no port entry can
  // name.
  const char* ports = "";  // protocol lines, "TCP 80:*\nUDP 53"
  const char* comment = "";
  std::vector<std::uint8_t> interfaces = {};  // empty: every interface
};

// The text must hold a slash. The function returns void because ASSERT_TRUE leaves by a plain
// return; that ends only this helper, and the caller goes on with whatever the outputs held.
void ParseNetwork(const std::string& text, IpValue& address, IpValue& mask) {
  const std::size_t slash = text.find('/');
  AddressValue address_value;
  AddressValue mask_value;
  ASSERT_TRUE(ParseAddress(text.substr(0, slash), address_value, mask_value).empty()) << text;
  const std::string mask_text = text.substr(slash + 1);
  const bool prefix = mask_text.find_first_of(".:") == std::string::npos;
  ASSERT_TRUE(ParseMask(prefix ? "/" + mask_text : mask_text, mask_value).empty()) << text;
  // The resolver works on a whole rule, two addresses and then two masks, so the one network is
  // passed as both source and destination, and slots 0 and 2 are read back.
  IpValue resolved[4];
  ASSERT_TRUE(ResolveRuleAddresses({address_value, address_value, mask_value, mask_value}, resolved)
                  .empty())
      << text;
  address = resolved[0];
  mask = resolved[2];
}

// If a port line fails to parse, this returns before AppendRule, and the rules after it move down
// one position.
void Append(RuleList& rules, const Shape& shape) {
  RuleBuildLists lists;
  lists.interfaces = shape.interfaces;
  std::istringstream lines(shape.ports);
  // An empty string yields no line at all, which leaves both port lists empty.
  for (std::string line; std::getline(lines, line);) {
    const std::string protocol = line.substr(0, line.find(' '));
    // Any name other than TCP or UDP counts as ICMP, so a misspelt protocol would not fail here.
    const std::uint8_t bit = protocol == "TCP"   ? kPortTcp
                             : protocol == "UDP" ? kPortUdp
                                                 : kPortIcmp;
    ASSERT_TRUE(ParsePorts(line.substr(protocol.size() + 1), bit, lists).empty()) << line;
  }
  IpValue src, src_mask, dst, dst_mask;
  ParseNetwork(shape.src, src, src_mask);
  ParseNetwork(shape.dst, dst, dst_mask);
  // Both addresses come before both masks. All four have the same type, so a swapped pair would
  // still compile.
  rules.AppendRule(shape.calc, false, lists.interfaces, shape.comment, src, dst, src_mask, dst_mask,
                   lists.src_ports, lists.dst_ports);
}

struct PairCase {
  const char* name;
  Shape earlier;  // a deny rule
  Shape later;
  bool covered;
};

TEST(ShadowTest, PairsOfRules) {
  // With two interfaces, a rule naming none gets bits 0 and 1. A deny rule on {0, 1} therefore
  // covers it, and one on {0} does not.
  constexpr std::size_t kInterfaces = 2;
  // Two port cases turn on a single port: 1500 directly follows 1499, so the ranges merge to
  // 1000-2000 and hold 1400-1600, while a range starting at 1501 leaves 1000-1499, which ends
  // before 1600.
  const PairCase cases[] = {
      {"same rule", Shape{}, Shape{}, true},
      {"narrower source network inside", {.src = "10.0.0.0/8"}, {.src = "10.1.0.0/16"}, true},
      {"wider source network only partly", {.src = "10.1.0.0/16"}, {.src = "10.0.0.0/8"}, false},
      {"other network", {.src = "10.1.0.0/16"}, {.src = "10.2.0.0/16"}, false},
      {"destination decides", {.dst = "10.0.0.0/8"}, {.src = "10.0.0.0/8"}, false},
      {"every address behind one host", {.src = "10.1.2.3/32"}, {}, false},
      // Masks of any bits: the earlier one fixes the first and last byte.
      {"non-contiguous mask, host inside",
       {.src = "10.0.0.5/255.0.0.255"},
       {.src = "10.7.7.5/32"},
       true},
      {"non-contiguous mask, network with a free last byte",
       {.src = "10.0.0.5/255.0.0.255"},
       {.src = "10.7.7.0/24"},
       false},
      {"non-contiguous inside non-contiguous",
       {.src = "10.0.0.5/255.0.0.255"},
       {.src = "10.1.0.5/255.255.0.255"},
       true},
      {"non-contiguous, a byte fixed otherwise",
       {.src = "10.0.0.5/255.0.0.255"},
       {.src = "10.1.0.6/255.255.0.255"},
       false},
      // Interfaces.
      {"other interface", {.interfaces = {0}}, {.interfaces = {1}}, false},
      {"same interface", {.interfaces = {0}}, {.interfaces = {0}}, true},
      {"one of two", {.interfaces = {1, 0}}, {.interfaces = {0}}, true},
      {"all interfaces behind one", {.interfaces = {0}}, {}, false},
      {"all interfaces behind every configured one", {.interfaces = {0, 1}}, {}, true},
      // Ports.
      {"port range inside a wider range",
       {.ports = "TCP 1000-2000"},
       {.ports = "TCP 1500-1600"},
       true},
      {"port range reaching out", {.ports = "TCP 1000-2000"}, {.ports = "TCP 1500-2500"}, false},
      {"adjacent ranges make one",
       {.ports = "TCP 1000-1499,1500-2000"},
       {.ports = "TCP 1400-1600"},
       true},
      {"ranges with a gap",
       {.ports = "TCP 1000-1499,1501-2000"},
       {.ports = "TCP 1400-1600"},
       false},
      {"single ports inside a range", {.ports = "TCP *:80"}, {.ports = "TCP 1024-65535:80"}, true},
      {"other protocol", {.ports = "UDP 53"}, {.ports = "TCP 53"}, false},
      {"one protocol of two", {.ports = "UDP 53"}, {.ports = "UDP 53\nTCP 53"}, false},
      {"both protocols", {.ports = "UDP 53\nTCP 53"}, {.ports = "TCP 53"}, true},
      {"destination ports decide", {.ports = "TCP *:80"}, {.ports = "TCP *:443"}, false},
      {"a rule without ports behind a deny rule with ports",
       {.ports = "TCP *"},
       {.src = "10.0.0.0/8"},
       false},
      {"ports behind a deny rule without ports", {}, {.ports = "ICMP 8"}, true},
      // A rule of one family never takes the packets of the other.
      {"IPv4 catch-all before IPv6", {}, {.src = "2001:db8::/32", .dst = "::/0"}, false},
      {"IPv6 catch-all before IPv4", {.src = "::/0", .dst = "::/0"}, {}, false},
      {"IPv6 network inside",
       {.src = "2001:db8::/32", .dst = "::/0"},
       {.src = "2001:db8:10::/48", .dst = "::/0", .ports = "TCP *:443"},
       true},
      {"IPv6 network only partly",
       {.src = "2001:db8:10::/48", .dst = "::/0"},
       {.src = "2001:db8::/32", .dst = "::/0"},
       false},
      {"IPv6 non-contiguous mask, host inside",
       {.src = "2001:db8::ff/ffff:ffff::ff", .dst = "::/0"},
       {.src = "2001:db8:1:2::ff/128", .dst = "::/0"},
       true},
      {"everything at once",
       {.src = "192.168.0.0/16", .dst = "0.0.0.0/0", .ports = "TCP *:1-1023", .interfaces = {0}},
       {.src = "192.168.1.0/24", .dst = "10.0.0.1/32", .ports = "TCP *:22", .interfaces = {0}},
       true},
  };
  for (const PairCase& c : cases) {
    // All cases share the same checks, so only this name tells which one failed.
    SCOPED_TRACE(c.name);
    RuleList rules;
    Append(rules, c.earlier);
    Append(rules, c.later);
    EXPECT_EQ(CoversAllPacketsOf(rules[0], rules[1], kInterfaces), c.covered);
    const std::vector<ShadowedRule> shadowed = FindShadowedRules(rules, kInterfaces);
    if (c.covered) {
      // Must hold before element 0 is read; a size of one also shows that the earlier rule is not
      // reported.
      ASSERT_EQ(shadowed.size(), 1u);
      EXPECT_EQ(shadowed[0].rule, 1u);
      EXPECT_EQ(shadowed[0].taken_by, 0u);
    } else {
      EXPECT_THAT(shadowed, IsEmpty());
    }
  }
}

std::vector<std::string> Warnings(const RuleList& rules, std::size_t interfaces) {
  std::vector<std::string> lines;
  for (const ShadowedRule& s : FindShadowedRules(rules, interfaces)) {
    lines.push_back(ShadowWarning(rules, s));
  }
  return lines;
}

// Rule 0 counts but takes nothing, and rule 3 does not shadow the identical rule 4, since calc
// rules never enter the index. Rule 5 lies inside both 3 and 4, yet only the deny rule 4 is named.
TEST(ShadowTest, OnlyAnEarlierDenyRuleTakesPackets) {
  RuleList rules;
  Append(rules, {.calc = true, .src = "192.168.1.0/24", .comment = "counted, goes on"});
  Append(rules, {.src = "192.168.0.0/16", .comment = "all from office"});
  Append(rules,
         {.calc = true, .src = "192.168.1.7/32", .ports = "TCP *:22", .comment = "ssh to servers"});
  Append(rules, {.calc = true, .src = "10.0.0.0/8"});
  Append(rules, {.src = "10.0.0.0/8"});
  Append(rules, {.calc = true, .src = "10.1.0.0/16"});
  // Partly covered: its UDP packets are taken, its TCP packets are not.
  Append(rules, {.src = "172.16.0.0/12", .ports = "UDP *"});
  Append(rules, {.calc = true, .src = "172.16.0.0/12", .ports = "UDP 53\nTCP 80"});
  // ElementsAre also fixes order and number, so an extra warning for rule 7 would fail.
  EXPECT_THAT(Warnings(rules, 1),
              ElementsAre("Warning: rule 2 (\"ssh to servers\") can never count: rule 1 (\"all "
                          "from office\", deny) takes all its packets",
                          "Warning: rule 5 can never count: rule 4 (deny) takes all its packets"));
}

// Rules 0 and 1 both cover rule 2 but have different masks, so they sit in separate index groups;
// the earliest position must win across groups.
TEST(ShadowTest, TheFirstCoveringDenyRuleIsNamed) {
  RuleList rules;
  Append(rules, {.src = "10.1.0.0/16"});
  Append(rules, {.src = "10.0.0.0/8"});
  Append(rules, {.src = "10.1.2.0/24"});
  const std::vector<ShadowedRule> shadowed = FindShadowedRules(rules, 1);
  ASSERT_EQ(shadowed.size(), 1u);
  EXPECT_EQ(shadowed[0].rule, 2u);
  EXPECT_EQ(shadowed[0].taken_by, 0u);
}

// The search over the index against the plain walk over every earlier deny
// rule, on random lists drawn from few values so that rules often cover each
// other: masks of any bits, interfaces, ports of every protocol.
TEST(ShadowTest, IndexAgreesWithThePlainWalk) {
  // The fixed seed gives the same lists on each run, so a failing list number can be reproduced.
  std::mt19937 random(13);
  const auto pick = [&](std::initializer_list<const char*> values) {
    return *(values.begin() + random() % values.size());
  };
  std::size_t found = 0;
  for (int list = 0; list < 200; ++list) {
    RuleList rules;
    for (int n = 0; n < 40; ++n) {
      Shape shape;
      shape.calc = random() % 3 == 0;
      if (random() % 4 == 0) {
        shape.src = pick({"::/0", "2001:db8::/32", "2001:db8:1::/48", "2001:db8::5/ffff::ffff",
                          "2001:db8:1::5/128"});
        shape.dst = pick({"::/0", "fd00::/8", "fd00::1/128"});
      } else {
        shape.src = pick({"0.0.0.0/0", "10.0.0.0/8", "10.1.0.0/16", "10.1.0.5/255.255.0.255",
                          "10.0.0.5/255.0.0.255", "10.1.2.5/32", "10.2.0.0/16"});
        shape.dst = pick({"0.0.0.0/0", "192.168.0.0/16", "192.168.1.0/24", "192.168.1.1/32"});
      }
      // The empty string is listed twice to double the share of rules without ports, to 2 in 9.
      shape.ports = pick({"", "", "TCP *:80", "TCP *:1-1023", "TCP 1024-65535:80", "UDP *:53",
                          "UDP 53\nTCP 53", "ICMP 8", "TCP *"});
      // The two low bits choose the interfaces: 0 names none, 1 and 2 name one each, and 3 names
      // both, which covers the same as 0.
      const unsigned interfaces = random() % 4;
      if (interfaces & 1) shape.interfaces.push_back(0);
      if (interfaces & 2) shape.interfaces.push_back(1);
      Append(rules, shape);
    }
    std::vector<std::pair<std::size_t, std::size_t>> plain;
    for (std::size_t n = 0; n < rules.Count(); ++n) {
      // Walking upwards and stopping at the first hit yields the earliest deny rule, the same one
      // taken_by must hold. Both sides end in the same pair comparison, so this tests the index's
      // grouping and order, while PairsOfRules tests the comparison.
      for (std::size_t d = 0; d < n; ++d) {
        if (!rules[d].IsCalc() && CoversAllPacketsOf(rules[d], rules[n], 2)) {
          plain.emplace_back(n, d);
          break;
        }
      }
    }
    std::vector<std::pair<std::size_t, std::size_t>> indexed;
    for (const ShadowedRule& s : FindShadowedRules(rules, 2))
      indexed.emplace_back(s.rule, s.taken_by);
    ASSERT_EQ(indexed, plain) << "list " << list;
    found += plain.size();
  }
  // Two empty results would also agree, so this floor, out of 8000 rules, proves that the lists
  // exercised the search.
  EXPECT_GT(found, 500u) << "the lists should shadow often";
}

}  // namespace
}  // namespace ferlux
