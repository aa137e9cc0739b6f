// The counts since start beside the period's counters, the period start as
// a timestamp, and the console line for dropped frames.
#include "core/metrics_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace ferlux {
namespace {

// Matches n distinct 100-byte UDP packets; the one rule counts them all.
void Count(RuleList& rules, int n, std::uint32_t& sequence) {
  std::vector<std::uint8_t> packet(100, 0);
  packet[0] = 0x45;
  packet[9] = 17;
  const std::uint16_t length = 100;
  std::memcpy(&packet[2], &length, 2);
  const PacketView view{packet.data(), length};
  for (int i = 0; i < n; ++i, ++sequence) {
    std::memcpy(&packet[28], &sequence, sizeof sequence);
    rules.MatchPacket(view, length, 0);
  }
}

std::vector<std::uint64_t> SinceStart(const RuleTotals& totals, const RuleList& rules,
                                      std::vector<ByteCounter>* period = nullptr) {
  std::vector<ByteCounter> counters;
  std::vector<std::uint64_t> since_start;
  totals.Read(rules, counters, since_start);
  if (period) *period = counters;
  return since_start;
}

TEST(RuleTotalsTest, ResetsLowerThePeriodButNotTheCountSinceStart) {
  RuleList rules;
  rules.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  rules.CounterAtStartUp(0).value = 7000;  // reloaded: counted by an earlier process
  RuleTotals totals;
  totals.Start(rules);
  std::uint32_t sequence = 0;
  Count(rules, 3, sequence);
  std::vector<ByteCounter> period;
  EXPECT_EQ(SinceStart(totals, rules, &period), std::vector<std::uint64_t>{300});
  EXPECT_EQ(period[0].value, 7300u);

  totals.DeductPeriod(rules, rules.ReadCounters());
  Count(rules, 2, sequence);
  EXPECT_EQ(SinceStart(totals, rules, &period), std::vector<std::uint64_t>{500});
  EXPECT_EQ(period[0].value, 200u);
}

// A reader between a deduction and its addition to the base would see the
// count since start go down: Prometheus takes that for a restart.
TEST(RuleTotalsTest, CountSinceStartNeverGoesDownWhileResetsAndCountingRun) {
  RuleList rules;
  rules.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  RuleTotals totals;
  totals.Start(rules);
  std::atomic<bool> stop{false};
  std::thread counting([&] {
    std::uint32_t sequence = 0;
    while (!stop) Count(rules, 10, sequence);
  });
  std::thread resetting([&] {
    while (!stop) totals.DeductPeriod(rules, rules.ReadCounters());
  });
  std::uint64_t last = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t now = SinceStart(totals, rules)[0];
    ASSERT_GE(now, last);
    ASSERT_EQ(now % 100, 0u);
    last = now;
  }
  stop = true;
  counting.join();
  resetting.join();
}

TEST(LocalTimeSecondsTest, PeriodTextAsTimestamp) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // no zone files needed
  tzset();
  EXPECT_EQ(LocalTimeSeconds("24/12/2026 13:05:00"), 1798113900);  // 12:05:00 UTC, winter time
  EXPECT_EQ(LocalTimeSeconds("01/07/2026 00:00:00"), 1782856800);  // summer time
  for (const char* bad : {"", "24/12/2026", "24/12/2026 13:05:00 ", "yesterday"}) {
    EXPECT_EQ(LocalTimeSeconds(bad), 0) << bad;
  }
  unsetenv("TZ");
  tzset();
}

TEST(DropLineTest, TheConsoleLine) {
  EXPECT_EQ(DropLine("24/12/2026 13:05:00", "lan0", 1234, 5678),
            "24/12/2026 13:05:00 lan0: 1234 frames dropped before capture (5678 since start)");
}

}  // namespace
}  // namespace ferlux
