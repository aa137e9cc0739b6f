#include "ledger/ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rules/rule.h"
#include "support/clock.h"

namespace ferlux {
namespace {

// Two rules that count everything.
RuleList TwoRules() {
  RuleList rules;
  rules.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  rules.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  return rules;
}

void AddPacket(Ledger& ledger, std::uint32_t length) {
  ledger.BeginPacket();
  ledger.AddToRule(0, length);
  ledger.AddToRule(1, length);
  ledger.EndPacket();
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
  for (std::uint32_t n = 1; n <= 2000000; ++n) AddPacket(ledger, n % 1500);
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(ledger.Snapshot().rules[0].total_packets, 2000000u);
}

// A reset takes off what its save wrote, not what came meanwhile; the
// counts since start stay.
TEST(LedgerTest, AResetDeductsWhatTheSaveSawAndKeepsWhatCameAfter) {
  Ledger ledger(RuleSet::Compile(TwoRules()), 1);
  AddPacket(ledger, 100);
  const CounterSnapshot saved = ledger.Snapshot();
  AddPacket(ledger, 50);
  SetPeriodStart("");
  ledger.DeductCounters(saved);
  const CounterSnapshot after = ledger.Snapshot();
  EXPECT_EQ(after.rules[0].period_bytes, 50u);
  EXPECT_EQ(after.rules[0].period_packets, 1u);
  EXPECT_EQ(after.rules[0].total_bytes, 150u);
  EXPECT_EQ(GetPeriodStart().size(), 19u);
  ledger.ResetCounters();
  EXPECT_EQ(ledger.Snapshot().rules[1].period_bytes, 0u);
  EXPECT_EQ(ledger.Snapshot().rules[1].total_bytes, 150u);
}

// -C: the period goes on from the bytes the statistics file held; the
// counts since start begin at 0, and a reset takes the loaded bytes off too.
TEST(LedgerTest, AContinuedPeriodStartsFromTheLoadedBytes) {
  RuleList loaded = TwoRules();
  loaded.CounterAtStartUp(0).value = 1000;
  loaded.CounterAtStartUp(1).value = ~std::uint64_t{0};  // wraps with the next byte
  Ledger ledger(RuleSet::Compile(loaded), 1);
  ledger.ContinuePeriod(loaded);
  EXPECT_EQ(ledger.Snapshot().rules[0].period_bytes, 1000u);
  AddPacket(ledger, 10);
  const CounterSnapshot snapshot = ledger.Snapshot();
  EXPECT_EQ(snapshot.rules[0].period_bytes, 1010u);
  EXPECT_EQ(snapshot.rules[0].total_bytes, 10u);
  EXPECT_EQ(snapshot.rules[1].period_bytes, 9u);
  SetPeriodStart("");
  ledger.DeductCounters(snapshot);
  EXPECT_EQ(ledger.Snapshot().rules[0].period_bytes, 0u);
  EXPECT_EQ(ledger.Snapshot().rules[1].period_bytes, 0u);
}

}  // namespace
}  // namespace ferlux
