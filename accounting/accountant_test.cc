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

  MatchResult Match(const Bytes& bytes, std::uint8_t interface, std::int64_t after_us = 1) {
    now_us_ += after_us;
    CapturedPacket captured;
    captured.packet = View(bytes);
    captured.signature = PacketSignature(captured.packet);
    captured.timestamp_us = now_us_;
    captured.interface = interface;
    captured.origin = interface;
    return Accounts().Count(captured);
  }
  Ledger& Books() {
    Accounts();
    return *ledger_;
  }

 private:
  Accountant& Accounts() {
    if (!accountant_) {
      ledger_ = std::make_unique<Ledger>(RuleSet::Compile(list), 4);
      ledger_->ContinuePeriod(list);
      accountant_ = std::make_unique<Accountant>(*ledger_, std::vector<std::string>{}, false);
    }
    return *accountant_;
  }
  std::int64_t now_us_ = 1700000000000000;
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

std::uint64_t Count(Counting& rules, std::size_t n) {
  return rules.Books().Snapshot().rules[n].period_bytes;
}

MatchResult Match(Counting& rules, const Bytes& packet, std::uint8_t interface = 0) {
  return rules.Match(packet, interface);
}

// --- repeats -----------------------------------------------------------------

TEST(RepeatWindowTest, ACopyFromAnotherInterfaceIsSkippedForOneSecondOfCaptureTime) {
  Counting rules;
  Add(rules, {});
  const Bytes packet = MakePacket({.payload = 40, .fill = 0xEE});
  EXPECT_EQ(rules.Match(packet, 0), MatchResult::kCounted);
  // However long the other capture took to hand it over, within the window.
  EXPECT_EQ(rules.Match(packet, 1, 999000), MatchResult::kSkipped);
  EXPECT_EQ(rules.Match(packet, 2, 999), MatchResult::kSkipped);
  // Past the window (exact to 64 µs) the same packet is a new one.
  EXPECT_EQ(rules.Match(packet, 1, 200), MatchResult::kCounted);
  EXPECT_EQ(Count(rules, 0), 2 * packet.size());
  const CounterSnapshot snapshot = rules.Books().Snapshot();
  EXPECT_EQ(snapshot.accounting.repeats_skipped, 2u);
  EXPECT_EQ(snapshot.rules[0].total_packets, 2u);
}

TEST(RepeatWindowTest, IdenticalPacketsOnOneInterfaceAreAllCounted) {
  Counting rules;
  Add(rules, {});
  const Bytes reset = MakePacket({.id = 0, .payload = 40, .fill = 0x11});  // a TCP reset sent twice
  EXPECT_EQ(rules.Match(reset, 0), MatchResult::kCounted);
  EXPECT_EQ(rules.Match(reset, 0), MatchResult::kCounted);
  EXPECT_EQ(rules.Match(reset, 1), MatchResult::kSkipped);
  EXPECT_EQ(Count(rules, 0), 2 * reset.size());
}

TEST(RepeatWindowTest, CopiesAreFoundWhileOldEntriesAreSweptOut) {
  RepeatWindow window(1000);
  for (std::int64_t t = 0; t < 200000; ++t) {
    const auto signature = static_cast<std::uint64_t>(t) * 0x9E3779B97F4A7C15ull;
    ASSERT_FALSE(window.SeenElsewhereOrRecord(signature, t, 0)) << t;
    if (t >= 500) {
      // The copy of the packet of 500 µs ago, from the other interface.
      const auto earlier = static_cast<std::uint64_t>(t - 500) * 0x9E3779B97F4A7C15ull;
      ASSERT_TRUE(window.SeenElsewhereOrRecord(earlier, t, 1)) << t;
    }
  }
}

TEST(RepeatWindowTest, StaysBoundedByTheWindow) {
  RepeatWindow window(1000);
  for (std::int64_t t = 0; t < 100000; ++t) {
    ASSERT_FALSE(window.SeenElsewhereOrRecord(static_cast<std::uint64_t>(t) * 7919, t, 0));
  }
  // At one packet per µs the window holds about a thousand signatures (it
  // is exact to 64 µs), and the table stays a few times that.
  EXPECT_GE(window.HighestSize(), 900u);
  EXPECT_LE(window.HighestSize(), 1100u);
  EXPECT_LE(window.TableSlots(), 8192u);
  // A quiet second later, the table is back to its first size.
  window.Advance(100000 + 2000);
  EXPECT_LE(window.TableSlots(), 1024u);
}

TEST(RepeatWindowTest, RoutedPacketSeenOnTwoInterfacesIsCountedOnce) {
  Counting rules;
  Add(rules, {});
  const Bytes received =
      MakePacket({.id = 0x4711, .tos = 0, .ttl = 64, .checksum = 0x1111, .payload = 40});
  const Bytes forwarded =
      MakePacket({.id = 0x4711, .tos = 0x10, .ttl = 63, .checksum = 0x2222, .payload = 40});
  EXPECT_EQ(Match(rules, received, 0), MatchResult::kCounted);
  EXPECT_EQ(Match(rules, forwarded, 1), MatchResult::kSkipped);
  EXPECT_EQ(Count(rules, 0), received.size());
}

TEST(RepeatWindowTest, DistinctPacketsThatShareAnIdentificationAreCounted) {
  Counting rules;
  Add(rules, {});
  const std::vector<Bytes> packets = {
      // Hosts that send identification 0 on every unfragmented datagram; the
      // first also meets a ring that has seen nothing yet.
      MakePacket({.src_port = 40000, .id = 0, .payload = 40}),
      MakePacket({.src_port = 40001, .id = 0, .payload = 40}),
      MakePacket({.src_port = 40000, .id = 0, .payload = 40, .fill = 1}),
      // A reply that echoes its request: same identification and payload,
      // addresses and ports swapped.
      MakePacket({.src = "10.0.0.1",
                  .dst = "10.0.0.2",
                  .protocol = 17,
                  .src_port = 7,
                  .dst_port = 7,
                  .id = 99,
                  .payload = 40,
                  .fill = 0x5A}),
      MakePacket({.src = "10.0.0.2",
                  .dst = "10.0.0.1",
                  .protocol = 17,
                  .src_port = 7,
                  .dst_port = 7,
                  .id = 99,
                  .payload = 40,
                  .fill = 0x5A}),
      // The fragments of one datagram: one identification, the fragment
      // word alone tells the last two apart.
      MakePacket({.id = 7, .fragment = 0x2000, .payload = 1480}),
      MakePacket({.id = 7, .fragment = 0x2000 | 185, .payload = 1480, .fill = 3}),
      MakePacket({.id = 7, .fragment = 370, .payload = 1480, .fill = 3}),
  };
  std::uint64_t total = 0;
  std::uint8_t interface = 0;
  for (const Bytes& packet : packets) {
    // Seen on alternate interfaces, as the copies of one packet would be.
    EXPECT_EQ(Match(rules, packet, interface ^= 1), MatchResult::kCounted);
    total += packet.size();
  }
  EXPECT_EQ(Count(rules, 0), total);
}

TEST(PacketSignatureTest, CoversWhatRoutersKeepAndNothingElse) {
  const Bytes base = MakePacket({.payload = 80});
  const auto with = [&](std::size_t offset, std::uint8_t value) {
    Bytes changed = base;
    changed[offset] = value;
    return changed;
  };
  const struct {
    const char* what;
    Bytes packet;
    bool same;
  } cases[] = {
      {"type of service", with(1, 0xB8), true},
      {"TTL", with(8, 1), true},
      {"checksum", with(10, 0xFF), true},
      {"byte 57 of the payload", with(20 + 56, 0xFF), true},
      {"total length", with(3, 0xFF), false},
      {"identification", with(5, 0x99), false},
      {"fragment offset", with(7, 1), false},
      {"protocol", with(9, 17), false},
      {"source address", with(15, 9), false},
      {"destination address", with(19, 9), false},
      {"first payload byte", with(20, 0x99), false},
      {"byte 56 of the payload", with(20 + 55, 0xFF), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PacketSignature(View(c.packet)) == PacketSignature(View(base)), c.same);
  }
}

TEST(PacketSignatureTest, PayloadStartsBehindTheHeaderLength) {
  // A 24-byte header: its options are rewritten by routers too.
  Bytes with_options = MakePacket({.payload = 60});
  with_options[0] = 0x46;
  const auto signature = PacketSignature(View(with_options));
  with_options[21] = 0x77;  // an option byte
  EXPECT_EQ(PacketSignature(View(with_options)), signature);
  with_options[24] = 0x77;  // the first payload byte
  EXPECT_NE(PacketSignature(View(with_options)), signature);
}

TEST(PacketSignatureTest, ReadsOnlyCapturedBytes) {
  // Exactly-sized heap buffers: a read past them is caught by ASan.
  Bytes short_packet = MakePacket({.payload = 4});
  short_packet[0] = 0x4F;  // claims a 60-byte header
  PacketSignature(View(short_packet));

  Bytes packet = MakePacket({.payload = 30});
  const auto signature = PacketSignature(View(packet, 30));
  packet[35] = 0x42;  // not captured
  EXPECT_EQ(PacketSignature(View(packet, 30)), signature);
  packet[25] = 0x42;
  EXPECT_NE(PacketSignature(View(packet, 30)), signature);
}

TEST(PacketSignatureTest, LinkPaddingOfAShortPacketIsNotPartOfIt) {
  // A 40-byte TCP ACK as received on Ethernet, padded to the 46 bytes of the
  // smallest frame's payload, and as forwarded onto a link without padding.
  const Bytes ack = MakePacket({.payload = 20});
  Bytes padded = ack;
  padded.resize(46, 0xA5);
  EXPECT_EQ(PacketSignature(View(padded)), PacketSignature(View(ack)));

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

TEST(PortMatchTest, NoListFitsEverything) {
  EXPECT_TRUE(PortMatch(htons(80), 47, {}));
  RuleBuildLists lists;
  ASSERT_TRUE(ParsePorts("100-200", kPortUdp, lists).empty());
  EXPECT_TRUE(PortMatch(htons(150), 17, lists.src_ports));
  EXPECT_FALSE(PortMatch(htons(201), 17, lists.src_ports));
  EXPECT_FALSE(PortMatch(htons(150), 6, lists.src_ports));
}

TEST(CountTest, CounterWrapsAround) {
  Counting rules;
  Add(rules, {});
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
