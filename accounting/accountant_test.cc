/*
 * Checks how packets become byte counts per rule: which rules match, where the scan down the list
 * stops, which length is counted, and when a packet is a copy already counted on another
 * interface. A test adds rules to a Counting, sends built packets through Match, then checks the
 * result or reads the counters back from a ledger snapshot. The rule list is compiled once, by the
 * first Match, Count or Books call, so rules and start-up counters must be in place before it.
 * Copies are recognised across calls on one Counting, so tests that need independent packets
 * change the id or start a new Counting.
 */
#include "accounting/accountant.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "rules/rule.h"
#include "rules/rule_parsers.h"
#include "rules/rule_set.h"
#include "support/clock.h"
#include "tests/harness/packets.h"

namespace ferlux {
namespace {

using testing::Bytes;

// The packets of these tests: the ports (ICMP: type and code) are the first
// bytes behind the IPv4 header, the rest the fill.
Bytes MakePacket(testing::Ipv4Spec shape) {
  shape.ports_only = true;
  return testing::Ipv4Packet(shape);
}

constexpr std::uint16_t kEthernetHeader = 14;

// A captured of 0 stands for all the bytes. The frame length passed on is always that of the full
// packet plus the Ethernet header, even when fewer bytes are captured. A failed read marks the
// test as failed but still returns the packet.
Packet View(const Bytes& bytes, std::size_t captured = 0) {
  Packet packet;
  const std::size_t size = captured != 0 ? captured : bytes.size();
  EXPECT_TRUE(ReadIpv4Packet({bytes.data(), size},
                             static_cast<std::uint16_t>(bytes.size() + kEthernetHeader), packet));
  return packet;
}

// A rules list, compiled into a rule set with its ledger and accountant at
// the first packet, and a capture clock that moves 1 µs per packet.
class Counting {
 public:
  RuleList list;

  // The clock moves before the packet is stamped, so by default consecutive packets are 1 µs
  // apart, far inside the one-second repeat window. The interface number also serves as the
  // origin: the same bytes sent with another number are a copy, with the same number a second
  // packet.
  MatchResult Match(const Bytes& bytes, std::uint8_t interface, std::int64_t after_us = 1) {
    now_us_ += after_us;
    CapturedPacket captured;
    captured.packet = View(bytes);
    // Must be computed from this very packet: the repeat window looks records up by the
    // signature's high bits and only then compares the signed fields.
    captured.signature = PacketSignature(captured.packet);
    captured.timestamp_us = now_us_;
    captured.interface = interface;
    captured.origin = interface;
    return Accounts().Count(captured);
  }
  // Builds the ledger if no packet has come yet, so counters can be read at any time.
  Ledger& Books() {
    Accounts();
    return *ledger_;
  }

 private:
  // Runs its body once. The ledger has to exist first because the accountant is built on a
  // reference to it; whatever is added to list afterwards is not compiled in.
  Accountant& Accounts() {
    if (!accountant_) {
      ledger_ = std::make_unique<Ledger>(RuleSet::Compile(list), 4);
      ledger_->ContinuePeriod(list);
      accountant_ = std::make_unique<Accountant>(*ledger_, std::vector<std::string>{}, false);
    }
    return *accountant_;
  }
  std::int64_t now_us_ = 1700000000000000;
  // Declared before the accountant so that it is destroyed after it, as the accountant was given a
  // reference to it.
  std::unique_ptr<Ledger> ledger_;
  std::unique_ptr<Accountant> accountant_;
};

struct RuleSpec {
  bool calc = true;
  bool calc_hdr = false;
  InterfaceRefs interfaces{};
  const char* src = "0.0.0.0";
  const char* src_mask = "0.0.0.0";
  const char* dst = "0.0.0.0";
  const char* dst_mask = "0.0.0.0";
  const char* tcp = nullptr;  // port-list values as in the rules file
  const char* udp = nullptr;
  const char* icmp = nullptr;
};

// The port lists of all protocols gather in one RuleBuildLists, so a rule may hold TCP and UDP
// entries together. A failed ASSERT leaves only this function: the test goes on without the rule,
// and later rules move up one position.
void Add(Counting& counting, const RuleSpec& shape) {
  RuleList& rules = counting.list;
  RuleBuildLists lists;
  lists.interfaces = shape.interfaces;
  if (shape.tcp) {
    ASSERT_TRUE(ParsePorts(shape.tcp, kPortTcp, lists).empty());
  }
  if (shape.udp) {
    ASSERT_TRUE(ParsePorts(shape.udp, kPortUdp, lists).empty());
  }
  if (shape.icmp) {
    ASSERT_TRUE(ParsePorts(shape.icmp, kPortIcmp, lists).empty());
  }
  rules.AppendRule(shape.calc, shape.calc_hdr, lists.interfaces, "", inet_addr(shape.src),
                   inet_addr(shape.dst), inet_addr(shape.src_mask), inet_addr(shape.dst_mask),
                   lists.src_ports, lists.dst_ports);
}

// The position n follows the order of the Add calls, from 0.
std::uint64_t Count(Counting& rules, std::size_t n) {
  return rules.Books().Snapshot().rules[n].period_bytes;
}

MatchResult Match(Counting& rules, const Bytes& packet, std::uint8_t interface = 0) {
  return rules.Match(packet, interface);
}

TEST(CountTest, APaddedPacketAndItsUnpaddedCopyAreOnePacket) {
  // A 40-byte TCP ACK as received on Ethernet, padded to the 46 bytes of the
  // smallest frame's payload, and as forwarded onto a link without padding.
  const Bytes ack = MakePacket({.payload = 20});
  Bytes padded = ack;
  // The fill is not zero, so padding that slipped into the comparison or the length would show:
  // the second packet would be counted, or the sum would differ from 40.
  padded.resize(46, 0xA5);
  Counting rules;
  Add(rules, {});
  EXPECT_EQ(Match(rules, padded, 0), MatchResult::kCounted);
  EXPECT_EQ(Match(rules, ack, 1), MatchResult::kSkipped);
  EXPECT_EQ(Count(rules, 0), 40u);
}

// --- the scan ----------------------------------------------------------------

TEST(CountTest, CalcRulesGoOnAndTheFirstDenyRuleStops) {
  Counting rules;
  Add(rules, {});
  Add(rules, {.calc = false});
  Add(rules, {});
  const Bytes packet = MakePacket({.payload = 40});
  EXPECT_EQ(Match(rules, packet), MatchResult::kCounted);
  EXPECT_EQ(Count(rules, 0), packet.size());
  EXPECT_EQ(Count(rules, 1), packet.size());  // a deny rule counts what it stops
  EXPECT_EQ(Count(rules, 2), 0u);
}

TEST(CountTest, DenyRuleThatDoesNotMatchLetsTheScanGoOn) {
  Counting rules;
  Add(rules, {.calc = false, .src = "192.168.0.0", .src_mask = "255.255.0.0"});
  Add(rules, {});
  Add(rules, {});
  const Bytes packet = MakePacket({.payload = 40});
  EXPECT_EQ(Match(rules, packet), MatchResult::kCounted);
  EXPECT_EQ(Count(rules, 0), 0u);
  EXPECT_EQ(Count(rules, 1), packet.size());
  EXPECT_EQ(Count(rules, 2), packet.size());
}

TEST(CountTest, NoMatchingRuleCountsNothing) {
  Counting rules;
  Add(rules, {.dst = "10.0.0.3", .dst_mask = "255.255.255.255"});
  EXPECT_EQ(Match(rules, MakePacket({.payload = 40})), MatchResult::kNotCounted);
  EXPECT_EQ(Count(rules, 0), 0u);
  Counting empty;
  EXPECT_EQ(Match(empty, MakePacket({.payload = 40})), MatchResult::kNotCounted);
}

TEST(CountTest, CalcHeaderRulesCountTheFrameLength) {
  Counting rules;
  // With 100 bytes behind a 20-byte header, this rule counts 120 + 14 = 134 and the plain one 120.
  Add(rules, {.calc_hdr = true});
  Add(rules, {});
  const Bytes packet = MakePacket({.payload = 100});
  Match(rules, packet);
  EXPECT_EQ(Count(rules, 0), packet.size() + kEthernetHeader);
  EXPECT_EQ(Count(rules, 1), packet.size());
}

TEST(CountTest, CountsTheTotalLengthOfTheHeaderNotTheCapturedBytes) {
  Counting rules;
  Add(rules, {});
  Bytes packet = MakePacket({.payload = 40});
  // Bytes 2 and 3 of an IPv4 header are the total length, high byte first: 1500 is 5 * 256 + 220.
  // Only 60 bytes are really there.
  packet[2] = 1500 >> 8;  // a packet cut by the snapshot length
  packet[3] = 1500 & 0xFF;
  Match(rules, packet);
  EXPECT_EQ(Count(rules, 0), 1500u);
}

TEST(CountTest, InterfaceLimitedRules) {
  Counting rules;
  Add(rules, {.interfaces = {1}});
  Add(rules, {.interfaces = {2, 0}});
  Add(rules, {});
  std::uint16_t id = 1;
  for (const std::uint8_t interface : {0, 1, 2, 3}) {
    // Each packet gets its own id; otherwise the three after the first would be skipped as copies
    // from another interface.
    Match(rules, MakePacket({.id = id++, .payload = 40}), interface);
  }
  const std::uint64_t size = MakePacket({.payload = 40}).size();
  EXPECT_EQ(Count(rules, 0), 1 * size);
  EXPECT_EQ(Count(rules, 1), 2 * size);
  EXPECT_EQ(Count(rules, 2), 4 * size);
}

TEST(CountTest, AddressTests) {
  const struct {
    RuleSpec rule;
    const char* src;
    const char* dst;
    bool counted;
  } cases[] = {
      {{}, "1.2.3.4", "200.1.1.1", true},
      {{.src = "10.1.2.3", .src_mask = "255.255.0.0"}, "10.1.200.7", "8.8.8.8", true},
      {{.src = "10.1.2.3", .src_mask = "255.255.0.0"}, "10.2.0.1", "8.8.8.8", false},
      {{.dst = "8.8.8.8", .dst_mask = "255.255.255.255"}, "10.2.0.1", "8.8.8.8", true},
      {{.dst = "8.8.8.8", .dst_mask = "255.255.255.255"}, "8.8.8.8", "8.8.8.9", false},
      {{.src = "10.0.0.0", .src_mask = "255.0.0.0", .dst = "10.0.0.0", .dst_mask = "255.0.0.0"},
       "10.0.0.1",
       "11.0.0.1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
    Counting rules;
    Add(rules, c.rule);
    EXPECT_EQ(Match(rules, MakePacket({.src = c.src, .dst = c.dst, .payload = 40})),
              c.counted ? MatchResult::kCounted : MatchResult::kNotCounted);
  }
}

// An item is source:destination, and one without a colon tests the source alone. Ranges include
// both ends. A rule with a list for one protocol matches no other protocol. For ICMP the pair is
// type and code, so 0-8:0 takes type 3 code 0 but not type 3 code 1.
TEST(CountTest, PortListsApplyToTheirProtocol) {
  const struct {
    RuleSpec rule;
    std::uint8_t protocol;
    std::uint16_t src_port;
    std::uint16_t dst_port;
    bool counted;
  } cases[] = {
      {{.tcp = "80"}, 6, 80, 5000, true},
      {{.tcp = "80"}, 17, 80, 5000, false},
      {{.tcp = "80"}, 1, 80, 5000, false},
      {{.tcp = "80"}, 47, 80, 5000, false},
      {{.tcp = "80"}, 6, 81, 5000, false},
      {{.tcp = "*:1024-65535"}, 6, 80, 8080, true},
      {{.tcp = "*:1024-65535"}, 6, 8080, 80, false},
      {{.tcp = "*:1024-65535"}, 6, 80, 1024, true},
      {{.tcp = "*:1024-65535"}, 6, 80, 65535, true},
      {{.tcp = "*:1024-65535"}, 17, 80, 8080, false},
      // An empty source item is port 0, not "any port".
      {{.tcp = ":80"}, 6, 1024, 80, false},
      {{.tcp = ":80"}, 6, 0, 80, true},
      {{.tcp = "*:53", .udp = "*:53"}, 17, 3333, 53, true},
      {{.tcp = "*:53", .udp = "*:53"}, 6, 3333, 53, true},
      {{.tcp = "*:53", .udp = "*:53"}, 1, 3333, 53, false},
      {{.tcp = "80", .udp = ":53"}, 17, 9, 53, false},  // UDP has no source entry
      {{.icmp = "8"}, 1, 8, 0, true},
      {{.icmp = "8"}, 6, 8, 0, false},
      {{.icmp = "0-8:0"}, 1, 3, 0, true},
      {{.icmp = "0-8:0"}, 1, 3, 1, false},
  };
  for (const auto& c : cases) {
    // The protocol is widened to int because an 8-bit value would be printed as a character.
    SCOPED_TRACE(::testing::Message()
                 << (c.rule.tcp ? c.rule.tcp : "") << " " << (c.rule.udp ? c.rule.udp : "") << " "
                 << (c.rule.icmp ? c.rule.icmp : "") << " proto " << int{c.protocol} << " "
                 << c.src_port << ":" << c.dst_port);
    Counting rules;
    Add(rules, c.rule);
    const Bytes packet = MakePacket(
        {.protocol = c.protocol, .src_port = c.src_port, .dst_port = c.dst_port, .payload = 40});
    EXPECT_EQ(Match(rules, packet), c.counted ? MatchResult::kCounted : MatchResult::kNotCounted);
  }
}

TEST(CountTest, CounterWrapsAround) {
  Counting rules;
  Add(rules, {});
  // Starts at 2^64 - 10, so the 40-byte packet takes the counter past the top to 30, which is its
  // size less 10. It must be set after Add, which creates the rule, and before the first Match.
  rules.list.CounterAtStartUp(0).value = ~std::uint64_t{0} - 9;
  const Bytes packet = MakePacket({.payload = 20});
  Match(rules, packet);
  EXPECT_EQ(Count(rules, 0), packet.size() - 10);
}

TEST(CountTest, ResetZeroesEveryCounterAndStartsThePeriod) {
  Counting rules;
  Add(rules, {});
  Add(rules, {.calc_hdr = true});
  Match(rules, MakePacket({.payload = 40}));
  // Shows that there is something to reset; without it the zeros below would prove nothing.
  ASSERT_NE(Count(rules, 1), 0u);
  SetPeriodStart("");
  rules.Books().ResetCounters();
  EXPECT_EQ(Count(rules, 0), 0u);
  EXPECT_EQ(Count(rules, 1), 0u);
  EXPECT_EQ(GetPeriodStart().size(), 19u);
  // The counts since start stay.
  EXPECT_EQ(rules.Books().Snapshot().rules[0].total_packets, 1u);
  // The window is not part of the counters: the copy stays a repeat.
  EXPECT_EQ(Match(rules, MakePacket({.payload = 40}), 1), MatchResult::kSkipped);
}

}  // namespace
}  // namespace ferlux
