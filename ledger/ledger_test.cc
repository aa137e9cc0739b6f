// The ledger's figures: the period against the counts since start (a saved
// start-up count, a reset that takes off what its save wrote), and the
// frames not decoded of every interface by reason and as their sum.
#include "ledger/ledger.h"

#include <gtest/gtest.h>

#include "rules/rule_set.h"

namespace ferlux {
namespace {

RuleList TwoRules() {
  RuleList rules;
  for (int n = 0; n < 2; ++n) rules.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  return rules;
}

void CountPacket(Ledger& ledger, std::size_t rule, std::uint32_t length) {
  ledger.BeginPacket();
  ledger.AddToRule(rule, length);
  ledger.EndPacket();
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
