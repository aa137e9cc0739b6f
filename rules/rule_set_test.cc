// The classifier against the plain walk over the rules: random rule lists
// with every kind of condition (masks that are not prefixes, port lists of
// each protocol, ranges, interfaces, deny rules, rules without lists) and
// random packets, whose values are drawn mostly from the rules' own.
#include "rules/rule_set.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace ferlux {
namespace {

using Matches = std::vector<std::pair<std::size_t, std::uint32_t>>;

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
      const auto last = static_cast<std::uint16_t>(first + random() % 2000);
      list.push_back(bit | 5);
      list.push_back(static_cast<std::uint8_t>(first >> 8));
      list.push_back(static_cast<std::uint8_t>(first));
      list.push_back(static_cast<std::uint8_t>(last >> 8));
      list.push_back(static_cast<std::uint8_t>(last));
    }
  }
  if (!list.empty()) list.push_back(0);
  return list;
}

std::uint32_t RandomMask(std::mt19937& random) {
  switch (random() % 4) {
    case 0:
      return 0;
    case 1:
      return htonl(~std::uint32_t{0} << (random() % 32));
    case 2:
      return ~std::uint32_t{0};
    default:
      return static_cast<std::uint32_t>(random());  // not a prefix
  }
}

Matches Collect(const RuleSet& set, const Packet& packet, std::uint8_t position, bool plain) {
  Matches matches;
  auto visit = [&](std::size_t n, std::uint32_t length) { matches.emplace_back(n, length); };
  const bool counted =
      plain ? set.PlainWalk(packet, position, visit) : set.Classify(packet, position, visit);
  EXPECT_EQ(counted, !matches.empty());
  return matches;
}

TEST(RuleSetTest, ClassifierGivesThePlainWalksAnswerForEveryPacket) {
  std::mt19937 random(20240601);
  const std::vector<std::uint16_t> ports = {0, 1, 7, 53, 80, 123, 443, 1023, 1024, 8080, 65535};
  for (const int count : {0, 1, 5, 63, 64, 65, 200, 700}) {
    SCOPED_TRACE(count);
    RuleList rules;
    std::vector<std::uint32_t> addresses;
    for (int n = 0; n < count; ++n) {
      const std::uint32_t src = static_cast<std::uint32_t>(random());
      const std::uint32_t dst = static_cast<std::uint32_t>(random());
      addresses.push_back(src);
      addresses.push_back(dst);
      InterfaceRefs interfaces;
      for (std::uint8_t p = 0; p < 4; ++p) {
        if (random() % 4 == 0) interfaces.push_back(p);
      }
      rules.AppendRule(random() % 5 != 0, random() % 3 == 0, interfaces, "", src, dst,
                       RandomMask(random), RandomMask(random), RandomPorts(random, ports),
                       RandomPorts(random, ports));
    }
    const std::shared_ptr<const RuleSet> set = RuleSet::Compile(rules);
    for (int k = 0; k < 3000; ++k) {
      Packet packet;
      const std::uint32_t src = addresses.empty() || random() % 3 == 0
                                    ? random()
                                    : addresses[random() % addresses.size()];
      const std::uint32_t dst = addresses.empty() || random() % 3 == 0
                                    ? random()
                                    : addresses[random() % addresses.size()];
      std::memcpy(packet.src.data(), &src, 4);
      std::memcpy(packet.dst.data(), &dst, 4);
      static constexpr std::uint8_t kProtocols[] = {1, 6, 17, 47};
      packet.protocol = kProtocols[random() % 4];
      packet.src_port = random() % 2 ? ports[random() % ports.size()] : random();
      packet.dst_port = random() % 2 ? ports[random() % ports.size()] : random();
      packet.total_length = static_cast<std::uint16_t>(random());
      packet.frame_length = static_cast<std::uint16_t>(random());
      const auto position = static_cast<std::uint8_t>(random() % 5);
      ASSERT_EQ(Collect(*set, packet, position, false), Collect(*set, packet, position, true))
          << "packet " << k;
    }
  }
}

TEST(RuleSetTest, CompiledSetKeepsTheRulesAsRead) {
  RuleList rules;
  rules.AppendRule(false, true, {1}, "kept", htonl(0x0A000000), 0, htonl(0xFF000000), 0, {}, {});
  const std::shared_ptr<const RuleSet> set = RuleSet::Compile(rules);
  ASSERT_EQ(set->Count(), 1u);
  EXPECT_EQ((*set)[0].Comment, "kept");
  EXPECT_EQ((*set)[0].Flags, kRuleCalcHdr);
  EXPECT_GT(set->CompiledBytes(), 0u);
}

}  // namespace
}  // namespace ferlux
