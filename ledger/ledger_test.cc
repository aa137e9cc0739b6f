// The ledger's figures: snapshots that never hold half a packet, the period
// against the counts since start (a saved start-up count, a reset that takes
// off what its save wrote), and the frames not decoded of every interface by
// reason and as their sum.
#include "ledger/ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rules/rule_set.h"

namespace ferlux {
namespace {

RuleList TwoRules() {
  RuleList rules;
  for (int n = 0; n < 2; ++n) rules.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  return rules;
}

void CountPacket(Ledger& ledger, std::size_t rule, std::uint32_t length) {
  ledger.WriterOf().BeginPacket();
  ledger.WriterOf().AddToRule(rule, length);
  ledger.WriterOf().EndPacket();
}

// Every packet adds to both rules: a reader that ever sees them differ has
// copied half a packet. Run under ThreadSanitizer as well.
TEST(LedgerTest, SnapshotsNeverHoldHalfAPacket) {
  Ledger ledger(RuleSet::Compile(TwoRules()), 1);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const CounterSnapshot snapshot = ledger.Snapshot();
        ASSERT_EQ(snapshot.rules[0].total_bytes, snapshot.rules[1].total_bytes);
        ASSERT_EQ(snapshot.rules[0].period_packets, snapshot.rules[1].period_packets);
      }
    });
  }
  for (std::uint32_t n = 1; n <= 2000000; ++n) {
    ledger.WriterOf().BeginPacket();
    ledger.WriterOf().AddToRule(0, n % 1500);
    ledger.WriterOf().AddToRule(1, n % 1500);
    ledger.WriterOf().EndPacket();
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(ledger.Snapshot().rules[0].total_packets, 2000000u);
}

TEST(LedgerTest, PeriodContinuesTheSavedCountsAndAResetTakesOffWhatItsSaveWrote) {
  RuleList rules = TwoRules();
  rules.CounterAtStartUp(1).value = 500;  // as the statistics file had it
  Ledger ledger(RuleSet::Compile(rules), 1);
  ledger.ContinuePeriod(rules);
  CountPacket(ledger, 0, 60);
  CountPacket(ledger, 1, 40);
  const CounterSnapshot saved = ledger.Snapshot();
  EXPECT_EQ(saved.rules[0].period_bytes, 60u);
  EXPECT_EQ(saved.rules[1].period_bytes, 540u);
  EXPECT_EQ(saved.rules[1].total_bytes, 40u);  // since start: the file is not part of it
  // Counted while the save was written: it opens the next period.
  CountPacket(ledger, 1, 10);
  ledger.DeductCounters(saved);
  const CounterSnapshot after = ledger.Snapshot();
  EXPECT_EQ(after.rules[0].period_bytes, 0u);
  EXPECT_EQ(after.rules[1].period_bytes, 10u);
  EXPECT_EQ(after.rules[1].period_packets, 1u);
  EXPECT_EQ(after.rules[1].total_bytes, 50u);
  EXPECT_EQ(after.rules[1].total_packets, 2u);
}

TEST(LedgerTest, FramesNotDecodedByReasonAddUpPerInterfaceAndOverAll) {
  Ledger ledger(RuleSet::Compile(TwoRules()), 2);
  ledger.Interface(0).CountUndecoded(DropReason::kNotIp);
  ledger.Interface(0).CountUndecoded(DropReason::kNotIp);
  ledger.Interface(1).CountUndecoded(DropReason::kTruncatedIpv6);
  ledger.Interface(1).CountUndecoded(DropReason::kLinkType);
  const CounterSnapshot counts = ledger.Snapshot();
  const auto reason = [](DropReason r) { return static_cast<std::size_t>(r); };
  EXPECT_EQ(counts.interfaces[0].undecoded[reason(DropReason::kNotIp)], 2u);
  EXPECT_EQ(counts.interfaces[0].not_decoded, 2u);
  EXPECT_EQ(counts.interfaces[1].undecoded[reason(DropReason::kTruncatedIpv6)], 1u);
  EXPECT_EQ(counts.interfaces[1].undecoded[reason(DropReason::kTooShort)], 0u);
  EXPECT_EQ(counts.interfaces[1].not_decoded, 2u);
  EXPECT_EQ(counts.NotDecoded(), 4u);
}

// Three shards count at once, each packet into every rule of the rule set
// it counts with (and, as a figure outside the rules, into not counted),
// while a reload adds a rule: a reading sums the shards at one moment (the
// rules and the figure stay equal, also while some shards have the new rule
// set and others not yet), since-start counts never go down across the
// reload, and every packet is in the sum at the end.
TEST(LedgerTest, ShardsAreSummedAtOneMomentAndTakeAReloadTogether) {
  constexpr std::size_t kShards = 3;
  constexpr std::uint32_t kPackets = 300000;
  Ledger ledger(RuleSet::Compile(TwoRules()), 1, 65536, kShards);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::uint64_t highest = 0;
    while (!done.load()) {
      const CounterSnapshot snapshot = ledger.Snapshot();
      ASSERT_EQ(snapshot.rules[0].total_bytes, snapshot.rules[1].total_bytes);
      ASSERT_EQ(snapshot.rules[0].total_packets, snapshot.accounting.not_counted);
      ASSERT_GE(snapshot.rules[0].total_packets, highest);
      highest = snapshot.rules[0].total_packets;
      if (snapshot.rules.size() == 3) {
        ASSERT_LE(snapshot.rules[2].total_packets, highest);
      }
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    writers.emplace_back([&ledger, shard] {
      Ledger::Writer& writer = ledger.WriterOf(shard);
      for (std::uint32_t n = 1; n <= kPackets; ++n) {
        writer.BeginPacket();
        for (std::size_t rule = 0; rule < writer.WriterRules().Count(); ++rule) {
          writer.AddToRule(rule, n % 1500);
        }
        writer.CountNotCounted();
        writer.EndPacket();
      }
      // Idle until the test ends, as the accounting stage would.
      while (ledger.RulesInForce()->Count() != 3) writer.WriterIdle();
    });
  }
  RuleList three = TwoRules();
  three.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  ledger.PutInForce(RuleSet::Compile(three), {0, 1, std::nullopt});
  for (std::thread& writer : writers) writer.join();
  done = true;
  reader.join();
  const CounterSnapshot last = ledger.Snapshot();
  EXPECT_EQ(last.rules[0].total_packets, kShards * kPackets);
  EXPECT_EQ(last.rules[1].total_packets, kShards * kPackets);
  EXPECT_LE(last.rules[2].total_packets, kShards * kPackets);
}

}  // namespace
}  // namespace ferlux
