/*
 * Checks the clock's text, parsing, period and replacement functions against literal results, or
 * against the mere shape of a date-time text where the real time is read. The period start and the
 * process clock are shared by the whole process, so tests that depend on a certain value set it
 * first, and the fixed-clock test puts the system's clock back at its end.
 */
#include "support/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ferlux {
namespace {

// True iff text has the shape of a date-time text: "99/99/9999 99:99:99"
// with any digit in place of each 9.
bool IsDateTimeText(const std::string& text) {
  const std::string shape = "99/99/9999 99:99:99";
  // Equal lengths keep text[i] in range below. Only the shape counts, so "99/99/9999 99:99:99"
  // itself would pass.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

TEST(ClockTest, TwoDigits) {
  struct Case {
    unsigned n;
    const char* text;
  };
  const Case cases[] = {{0, "00"},  {7, "07"},    {9, "09"},     {10, "10"},
                        {31, "31"}, {100, "100"}, {2002, "2002"}};
  for (const Case& c : cases) EXPECT_EQ(TwoDigits(c.n), c.text) << c.n;
}

TEST(ClockTest, DateTimeTextIsDayFirst) {
  struct Case {
    ClockReading reading;
    const char* text;
  };
  const Case cases[] = {
      {{2002, 3, 5, 7, 8, 9}, "05/03/2002 07:08:09"},
      {{2002, 12, 21, 9, 5, 7}, "21/12/2002 09:05:07"},
      {{1999, 12, 31, 23, 59, 59}, "31/12/1999 23:59:59"},
      {{2026, 1, 1, 0, 0, 0}, "01/01/2026 00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(DateTimeText(c.reading), c.text);
}

TEST(ClockTest, CurrentDateTimeText) {
  // The clock may tick between the readings in this test, so it compares ranges and shape, not
  // values.
  const ClockReading now = ReadClock();
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_TRUE(IsDateTimeText(DateTimeText())) << DateTimeText();
}

TEST(ClockTest, PeriodLine) {
  SetPeriodStart("");
  const std::string empty = PeriodLine();
  // "Period: " has 8 characters, " - " has 3, the date-time text 19 and CR LF 2. With no start
  // text the time therefore begins at 11 and the line end at 30.
  ASSERT_EQ(empty.size(), 8u + 3u + 19u + 2u) << empty;
  EXPECT_EQ(empty.substr(0, 11), "Period:  - ");  // two spaces: no start text
  EXPECT_TRUE(IsDateTimeText(empty.substr(11, 19))) << empty;
  EXPECT_EQ(empty.substr(30), "\r\n");

  SetPeriodStart("01/12/2002 00:00:00");
  const std::string line = PeriodLine();
  // A start text of 19 characters moves the time to 8 + 19 + 3 = 30 and the line end to 49.
  EXPECT_EQ(line.substr(0, 30), "Period: 01/12/2002 00:00:00 - ");
  EXPECT_TRUE(IsDateTimeText(line.substr(30, 19))) << line;
  EXPECT_EQ(line.substr(49), "\r\n");
}

TEST(ClockTest, PeriodStart) {
  SetPeriodStart("0123456789abcdefghijKLMNO");
  EXPECT_EQ(GetPeriodStart(), "0123456789abcdefghij");
  StartPeriodNow();
  EXPECT_TRUE(IsDateTimeText(GetPeriodStart())) << GetPeriodStart();
}

TEST(ClockTest, ReadersNeverSeeAPartlyWrittenPeriodStart) {
  // The two values have 20 and 19 characters and no character in common, so a mixture of them
  // equals neither.
  const std::string first(20, 'a');
  const std::string second = "21/12/2002 09:05:07";
  // Set before the readers start, so that a text left by another test is not counted as torn.
  SetPeriodStart(first);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string seen = GetPeriodStart();
        if (seen != first && seen != second) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) SetPeriodStart(i % 2 == 0 ? second : first);
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(ClockTest, FixedTimeTextIsReadExactly) {
  const std::optional<ClockReading> fixed = ParseFixedTime("2026-12-24T10:00:07");
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(DateTimeText(*fixed), "24/12/2026 10:00:07");
  EXPECT_TRUE(ParseFixedTime("2024-02-29T23:59:59").has_value());
  // Wrong lengths and separators fail first; the others reach the digit, range or day checks. 2026
  // is not a leap year, and April has 30 days.
  for (const char* bad :
       {"", "2026-12-24 10:00:00", "2026-12-24T10:00", "2026-12-24T10:00:007",
        "2026-13-01T00:00:00", "2026-02-29T00:00:00", "2026-04-31T00:00:00", "2026-12-24T24:00:00",
        "2026-12-24T10:60:00", "+026-12-24T10:00:00", "2026-1a-24T10:00:00"}) {
    EXPECT_FALSE(ParseFixedTime(bad).has_value()) << bad;
  }
}

TEST(ClockTest, AFixedClockHoldsEveryDatedText) {
  const FixedClock fixed(*ParseFixedTime("2026-12-24T10:00:00"));
  UseClock(&fixed);
  SetPeriodStart("01/12/2026 00:00:00");
  EXPECT_EQ(DateTimeText(), "24/12/2026 10:00:00");
  EXPECT_EQ(PeriodLine(), "Period: 01/12/2026 00:00:00 - 24/12/2026 10:00:00\r\n");
  EXPECT_EQ(UptimeMs(), 0u);
  // fixed is local, so the process clock must stop pointing to it before the test returns.
  UseClock(nullptr);
  EXPECT_NE(UptimeMs(), 0u);
}

}  // namespace
}  // namespace ferlux
