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

}  // namespace
}  // namespace ferlux
