// The period start as a timestamp, and the console line for dropped frames.
#include "core/metrics_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace ferlux {
namespace {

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
  EXPECT_EQ(OverflowLine("24/12/2026 13:05:00", 12, 34),
            "24/12/2026 13:05:00 Repeat window full (REPEATMEMORY): 12 packets counted without a "
            "full repeat check (34 since start)");
}

}  // namespace
}  // namespace ferlux
