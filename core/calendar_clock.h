// The control thread's clock: the local date and time as seconds in a
// calendar of 31-day months and 372-day years counted from 2000, and the
// check of the scheduled reset, which runs on every reading.
//
// The calendar makes the value jump ahead across the end of a month shorter
// than 31 days (from 30 April 23:59:59 to 1 May 00:00:00 it grows by one day
// and one second); a save period that spans such an end is shortened by the
// missing days.
#ifndef FERLUX_CORE_CALENDAR_CLOCK_H_
#define FERLUX_CORE_CALENDAR_CLOCK_H_

#include <cstdint>
#include <functional>
#include <optional>

#include "support/clock.h"
#include "support/run_state.h"

namespace ferlux {

// (year - 2000) * 32140800 + (month - 1) * 2678400 + (day - 1) * 86400 +
// hour * 3600 + minute * 60 + second, wrapping as signed 32-bit arithmetic.
std::int32_t CalendarSeconds(const ClockReading& reading);

// later - earlier in wrapping signed 32-bit arithmetic: negative when the
// clock was set back.
std::int32_t CalendarElapsed(std::int32_t later, std::int32_t earlier);

// True when the reading falls in the minute the schedule names: the minute
// equal, and each of hour, day, month and year equal or 255 (any). A year
// field matches the current year modulo 100, the two digits it was read
// from. A schedule whose minute is 255 never fires, nor does the default of
// five zeros (no date has day 0).
bool ScheduleMatches(const ResetSchedule& schedule, const ClockReading& reading);

// Owned by the control thread. Every Now() reads the clock once and runs the
// scheduled-reset check: at most once per minute, so a schedule fires at
// most once in the minute it names, however often the clock is read then.
class CalendarClock {
 public:
  using ClockSource = std::function<ClockReading()>;

  // post_reset is called when the scheduled time has come (it posts RESET).
  CalendarClock(const ResetSchedule& schedule, std::function<void()> post_reset,
                ClockSource source = ReadClock);

  std::int32_t Now();
  // A new RESET key (a reload): the next check uses it.
  void SetSchedule(const ResetSchedule& schedule) { schedule_ = schedule; }

 private:
  void CheckSchedule(const ClockReading& reading);

  ResetSchedule schedule_;
  std::function<void()> post_reset_;
  ClockSource source_;
  // The minute in which the check last ran; none before the first.
  std::optional<int> last_tested_minute_;
};

}  // namespace ferlux

#endif  // FERLUX_CORE_CALENDAR_CLOCK_H_
