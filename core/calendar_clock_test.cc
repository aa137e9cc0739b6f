// The control thread's calendar of 31-day months and the scheduled-reset
// check, driven by a clock the test sets.
#include "core/calendar_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferlux {
namespace {

ClockReading At(int year, int month, int day, int hour, int minute, int second) {
  return ClockReading{year, month, day, hour, minute, second};
}

TEST(CalendarSecondsTest, CountsInMonthsOf31DaysAndYearsOf372) {
  EXPECT_EQ(CalendarSeconds(At(2000, 1, 1, 0, 0, 0)), 0);
  EXPECT_EQ(CalendarSeconds(At(2002, 3, 5, 7, 8, 9)),
            2 * 32140800 + 2 * 2678400 + 4 * 86400 + 7 * 3600 + 8 * 60 + 9);
  // From the last second of 30 April to the first of 1 May: one day and one
  // second.
  EXPECT_EQ(CalendarElapsed(CalendarSeconds(At(2026, 5, 1, 0, 0, 0)),
                            CalendarSeconds(At(2026, 4, 30, 23, 59, 59))),
            86401);
  // Across the end of a year: one second.
  EXPECT_EQ(CalendarElapsed(CalendarSeconds(At(2027, 1, 1, 0, 0, 0)),
                            CalendarSeconds(At(2026, 12, 31, 23, 59, 59))),
            1);
  // A save period of a day that began at noon on 30 April ends as May begins.
  EXPECT_GE(CalendarElapsed(CalendarSeconds(At(2026, 5, 1, 0, 0, 0)),
                            CalendarSeconds(At(2026, 4, 30, 12, 0, 0))),
            86400);
  EXPECT_LT(CalendarElapsed(CalendarSeconds(At(2026, 4, 30, 23, 59, 59)),
                            CalendarSeconds(At(2026, 4, 30, 12, 0, 0))),
            86400);
}

TEST(CalendarSecondsTest, WrapsAsSigned32BitArithmetic) {
  // 2066 is the first year past 2^31 seconds.
  const std::int32_t late_2066 = CalendarSeconds(At(2066, 12, 31, 23, 59, 59));
  EXPECT_LT(late_2066, 0);
  EXPECT_EQ(CalendarElapsed(late_2066, CalendarSeconds(At(2066, 12, 31, 23, 59, 58))), 1);
  EXPECT_EQ(CalendarElapsed(CalendarSeconds(At(2066, 1, 1, 0, 0, 0)),
                            CalendarSeconds(At(2065, 12, 31, 23, 59, 59))),
            1);
}

// A clock the test moves; every reading is counted.
class FakeClock {
 public:
  ClockReading now = At(2026, 12, 1, 0, 0, 0);
  int readings = 0;
  CalendarClock::ClockSource Source() {
    return [this] {
      ++readings;
      return now;
    };
  }
};

struct ScheduleRun {
  FakeClock clock;
  int resets = 0;
  CalendarClock calendar_clock;
  explicit ScheduleRun(ResetSchedule schedule)
      : calendar_clock(
            schedule, [this] { ++resets; }, clock.Source()) {}
};

TEST(CalendarClockTest, DailyMidnightFiresOnceThoughReadEverySecondOfThatMinute) {
  ScheduleRun run(ResetSchedule{0, 0, kScheduleAny, kScheduleAny, kScheduleAny});
  run.clock.now = At(2026, 4, 30, 23, 59, 0);
  for (int day = 0; day < 2; ++day) {
    for (int second = 0; second < 60; ++second) {
      run.clock.now.second = second;
      run.calendar_clock.Now();
    }
    EXPECT_EQ(run.resets, day) << "not before midnight";
    run.clock.now = At(2026, 5, 1 + day, 0, 0, 0);
    for (int second = 0; second < 60; ++second) {
      run.clock.now.second = second;
      run.calendar_clock.Now();
    }
    EXPECT_EQ(run.resets, day + 1) << "once in the minute it names";
    run.clock.now = At(2026, 5, 1 + day, 23, 59, 0);
  }
  EXPECT_EQ(run.clock.readings, 240);
}

TEST(CalendarClockTest, ClockSetBackIntoTheNamedMinuteFiresAgainOnlyAfterAnotherMinute) {
  ScheduleRun run(ResetSchedule{30, 9, kScheduleAny, kScheduleAny, kScheduleAny});
  run.clock.now = At(2026, 12, 1, 9, 30, 10);
  run.calendar_clock.Now();
  EXPECT_EQ(run.resets, 1);
  // Set back within the same minute: the check has already run for it.
  run.clock.now = At(2026, 12, 1, 9, 30, 0);
  run.calendar_clock.Now();
  EXPECT_EQ(run.resets, 1);
  // Set back an hour: the minute seen last differs, then 9:30 comes again.
  run.clock.now = At(2026, 12, 1, 8, 29, 0);
  run.calendar_clock.Now();
  run.clock.now = At(2026, 12, 1, 9, 30, 0);
  run.calendar_clock.Now();
  EXPECT_EQ(run.resets, 2);
}

TEST(ScheduleMatchesTest, FieldsAndAnyValues) {
  const auto any = kScheduleAny;
  struct Case {
    ResetSchedule schedule;
    ClockReading reading;
    bool fires;
  };
  const std::vector<Case> cases = {
      // RESET 2612010000: 1 December 2026 at 00:00, year by its two digits.
      {{0, 0, 1, 12, 26}, At(2026, 12, 1, 0, 0, 0), true},
      {{0, 0, 1, 12, 26}, At(2027, 12, 1, 0, 0, 0), false},
      {{0, 0, 1, 12, 26}, At(2026, 12, 1, 0, 1, 0), false},
      // RESET 010000: the first of every month.
      {{0, 0, 1, any, any}, At(2026, 2, 1, 0, 0, 30), true},
      {{0, 0, 1, any, any}, At(2026, 2, 2, 0, 0, 0), false},
      // RESET 930: minute 30 of every hour.
      {{30, any, any, any, any}, At(2026, 7, 9, 17, 30, 0), true},
      // The default of five zeros never fires: no date has day 0.
      {{0, 0, 0, 0, 0}, At(2000, 1, 1, 0, 0, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScheduleMatches(c.schedule, c.reading), c.fires)
        << DateTimeText(c.reading) << " schedule " << int{c.schedule.minute} << " "
        << int{c.schedule.hour} << " " << int{c.schedule.day} << " " << int{c.schedule.month} << " "
        << int{c.schedule.year};
  }
}

TEST(CalendarClockTest, AnyMinuteNeverFires) {
  ScheduleRun run(
      ResetSchedule{kScheduleAny, kScheduleAny, kScheduleAny, kScheduleAny, kScheduleAny});
  for (int minute = 0; minute < 60; ++minute) {
    run.clock.now.minute = minute;
    run.calendar_clock.Now();
  }
  EXPECT_EQ(run.resets, 0);
}

}  // namespace
}  // namespace ferlux
