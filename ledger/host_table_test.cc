// Host tables: slots in first-seen order up to MAXHOSTS, other beyond,
// dense and hashed alike; a reset's deduction keeps only what was counted
// after its save and frees the slots of hosts that counted nothing since;
// readers see a pending deduction as the writer will apply it; and the
// ledger merges two resets that the writer has not applied yet.
#include "ledger/host_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledger.h"
#include "rules/rule_parsers.h"

namespace ferlux {
namespace {

HostsLine LineOf(const std::string& text) {
  HostsLine line;
  EXPECT_TRUE(ParseHosts(text, line).empty()) << text;
  return line;
}

Packet PacketOf(const std::string& src, const std::string& dst) {
  Packet packet;
  const bool v6 = src.find(':') != std::string::npos;
  packet.family = v6 ? AddressFamily::kIpv6 : AddressFamily::kIpv4;
  inet_pton(v6 ? AF_INET6 : AF_INET, src.c_str(), packet.src.data());
  inet_pton(v6 ? AF_INET6 : AF_INET, dst.c_str(), packet.dst.data());
  return packet;
}

// "host sent_bytes/sent_packets received_bytes/received_packets" per row.
std::vector<std::string> Texts(const HostTable& table, const std::vector<HostRow>& rows) {
  std::vector<std::string> texts;
  for (const HostRow& row : rows) {
    texts.push_back(table.HostText(row) + " " + std::to_string(row.period[kSentBytes]) + "/" +
                    std::to_string(row.period[kSentPackets]) + " " +
                    std::to_string(row.period[kReceivedBytes]) + "/" +
                    std::to_string(row.period[kReceivedPackets]));
  }
  return texts;
}

std::vector<HostRow> RowsOf(const HostTable& table, const HostDeduction* pending = nullptr) {
  std::vector<std::uint64_t> words(table.WordCount());
  table.CopyWords(words);
  return table.Rows(words, pending);
}

class HostTableTest : public ::testing::TestWithParam<const char*> {};

// The same hosts in a dense table (/24 of /32 hosts) and a hashed one (/8
// of /32 hosts: 2^24 hosts).
INSTANTIATE_TEST_SUITE_P(Kinds, HostTableTest, ::testing::Values("10.1.1.0/24", "10.0.0.0/8"));

TEST_P(HostTableTest, SlotsGoInFirstSeenOrderAndResetFreesTheQuietOnes) {
  HostTable table(LineOf(GetParam()), 2, ProcessSipKey());
  EXPECT_EQ(table.Dense(), std::string(GetParam()) == "10.1.1.0/24");
  table.Add(PacketOf("10.1.1.9", "192.0.2.1"), 100);
  table.Add(PacketOf("192.0.2.1", "10.1.1.20"), 50);
  table.Add(PacketOf("10.1.1.30", "10.1.1.9"), 10);  // no slot left for .30
  EXPECT_EQ(
      Texts(table, RowsOf(table)),
      (std::vector<std::string>{"10.1.1.9 100/1 10/1", "10.1.1.20 0/0 50/1", "other 10/1 0/0"}));
  EXPECT_NE(table.OverflowMark(), 0u);

  // The save wrote these rows; .9 counts once more before the reset is
  // applied, so it keeps its slot with that alone, and .20 frees its own.
  const std::vector<HostRow> saved = RowsOf(table);
  table.Add(PacketOf("10.1.1.9", "192.0.2.1"), 7);
  HostDeduction deduction;
  deduction.Add(saved);
  const std::vector<HostRow> pending_view = RowsOf(table, &deduction);
  EXPECT_EQ(Texts(table, pending_view), (std::vector<std::string>{"10.1.1.9 7/1 0/0"}));
  table.ApplyDeduction(deduction);
  EXPECT_EQ(RowsOf(table), pending_view);
  // Since start goes on for the host that kept its slot.
  EXPECT_EQ(pending_view[0].total[kSentBytes], 107u);

  table.Add(PacketOf("10.1.1.30", "192.0.2.1"), 5);
  table.Add(PacketOf("10.1.1.31", "192.0.2.1"), 6);
  EXPECT_EQ(Texts(table, RowsOf(table)),
            (std::vector<std::string>{"10.1.1.9 7/1 0/0", "10.1.1.30 5/1 0/0", "other 6/1 0/0"}));
}

TEST(HostTextTest, HostsAreTheirPrefixAndReadBack) {
  struct Case {
    const char* hosts;
    const char* address;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"192.168.1.0/24", "192.168.1.5", "192.168.1.5"},
           {"0.0.0.0/0 /16", "198.51.100.7", "198.51.0.0/16"},
           {"2001:db8:10::/48", "2001:db8:10:1::5", "2001:db8:10:1::/64"},
           {"2001:db8:10::/48 /56", "2001:db8:10:1ff::5", "2001:db8:10:100::/56"},
           {"2001:db8::/32 /128", "2001:db8::1", "2001:db8::1"},
       }) {
    HostTable table(LineOf(c.hosts), 4, ProcessSipKey());
    table.Add(PacketOf(c.address, c.address), 1);
    const std::vector<HostRow> rows = RowsOf(table);
    ASSERT_EQ(rows.size(), 1u) << c.hosts;
    EXPECT_EQ(table.HostText(rows[0]), c.text);
    EXPECT_EQ(table.KeyOfText(c.text), rows[0].key) << c.text;
  }
  HostTable table(LineOf("192.168.1.0/24"), 4, ProcessSipKey());
  for (const char* text : {"192.168.2.1", "192.168.1.1/32", "other", "2001:db8::1", ""}) {
    EXPECT_FALSE(table.KeyOfText(text)) << text;
  }
}

TEST(HostsValueTest, RefusesWhatIsNoNetworkAndHostPrefix) {
  for (const char* text : {"192.168.1.0", "192.168.1.0/33", "192.168.1.0/24 /16", "10.0.0.0/8 24",
                           "10.0.0.0/8 /24 x", "2001:db8::/129", "2001:db8::/48 /129", "/24"}) {
    HostsLine line;
    EXPECT_EQ(ParseHosts(text, line), "Invalid hosts value") << text;
  }
  const HostsLine line = LineOf("  2001:db8:10:ff::/56  ");
  EXPECT_EQ(line.prefix, 56u);
  EXPECT_EQ(line.host_prefix, 64u);
  EXPECT_EQ(IpValueText(line.network), "2001:db8:10::");
  EXPECT_EQ(LineOf("2001:db8::/96").host_prefix, 96u);
}

TEST(LedgerHostsTest, TwoResetsBeforeTheWriterAppliesEitherTakeOffBoth) {
  RuleList list;
  list.AppendRule(true, false, {}, "office", 0, 0, 0, 0, {}, {});
  list.SetLastRuleHosts(LineOf("10.1.1.0/24"));
  Ledger ledger(RuleSet::Compile(list), 1, 8);
  auto count = [&ledger](const char* src, std::uint32_t length) {
    ledger.WriterOf().BeginPacket();
    ledger.WriterOf().AddToRule(0, length);
    ledger.WriterOf().AddToHosts(0, PacketOf(src, "192.0.2.1"), length);
    ledger.WriterOf().EndPacket();
  };
  count("10.1.1.1", 100);
  ledger.DeductCounters(ledger.Snapshot(WithHosts::kYes));
  // No packet since: the writer has applied nothing, readers take it off.
  EXPECT_TRUE(ledger.Snapshot(WithHosts::kYes).hosts[0].empty());
  ledger.DeductCounters(ledger.Snapshot(WithHosts::kYes));
  count("10.1.1.2", 10);
  const CounterSnapshot after = ledger.Snapshot(WithHosts::kYes);
  ASSERT_EQ(after.hosts[0].size(), 1u);
  EXPECT_EQ(ledger.HostsOf(0)->HostText(after.hosts[0][0]), "10.1.1.2");
  EXPECT_EQ(after.hosts[0][0].period[kSentBytes], 10u);
  EXPECT_EQ(after.rules[0].period_bytes, 10u);
}

// Three shards add to one host table at once (more hosts than it has slots,
// so some go to other) while a reset takes off what a save wrote: every
// reading with hosts sums the hosts to the rule, and so does the end.
TEST(LedgerHostsTest, ShardsShareAHostTableAndEveryReadingAddsUp) {
  RuleList list;
  list.AppendRule(true, false, {}, "office", 0, 0, 0, 0, {}, {});
  list.SetLastRuleHosts(LineOf("10.1.1.0/24"));
  constexpr std::size_t kShards = 3;
  Ledger ledger(RuleSet::Compile(list), 1, 16, kShards);
  const auto sent = [](const CounterSnapshot& snapshot) {
    std::uint64_t sum = 0;
    for (const HostRow& row : snapshot.hosts[0]) sum += row.period[kSentBytes];
    return sum;
  };
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int resets = 0;
    while (!done.load()) {
      const CounterSnapshot snapshot = ledger.Snapshot(WithHosts::kYes);
      ASSERT_EQ(sent(snapshot), snapshot.rules[0].period_bytes);
      if (resets++ < 3) ledger.DeductCounters(snapshot);
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    writers.emplace_back([&ledger, shard] {
      Ledger::Writer& writer = ledger.WriterOf(shard);
      for (std::uint32_t n = 0; n < 100000; ++n) {
        const Packet packet =
            PacketOf(("10.1.1." + std::to_string((n * 7 + shard) % 40 + 1)).c_str(), "192.0.2.1");
        writer.BeginPacket();
        writer.WriterAdder()(0, 60 + n % 40, packet);
        writer.EndPacket();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  done = true;
  reader.join();
  const CounterSnapshot last = ledger.Snapshot(WithHosts::kYes);
  EXPECT_EQ(sent(last), last.rules[0].period_bytes);
  EXPECT_EQ(last.rules[0].total_packets, kShards * 100000);
}

}  // namespace
}  // namespace ferlux
