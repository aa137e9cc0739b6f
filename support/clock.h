// The local clock, the date-time text of the statistics file and the server
// ("21/12/2002 09:05:07", day first), and the start of the accounting period.
#ifndef FERLUX_SUPPORT_CLOCK_H_
#define FERLUX_SUPPORT_CLOCK_H_

#include <cstdint>
#include <string>

namespace ferlux {

// One reading of the local date and time.
struct ClockReading {
  int year = 2000;  // full year, e.g. 2002
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
  int second = 0;   // 0..59
};

// The local date and time from one reading of the system clock.
ClockReading ReadClock();

// Decimal text of n with a "0" in front when it has one digit: 7 -> "07".
std::string TwoDigits(unsigned n);

// "DD/MM/YYYY hh:mm:ss" of the given reading, or of ReadClock().
std::string DateTimeText(const ClockReading& reading);
std::string DateTimeText();

// "Period: " + PeriodStart + " - " + DateTimeText() + CR LF.
std::string PeriodLine();

// The start of the accounting period, at most 20 characters; empty at
// process start. Readers and writers on any thread always see a whole value.
std::string GetPeriodStart();
// Stores text cut to 20 characters.
void SetPeriodStart(const std::string& text);
// PeriodStart := DateTimeText().
void StartPeriodNow();

// Milliseconds since the system started, as a wrapping unsigned 32-bit count.
std::uint32_t MillisecondsSinceBoot();

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_CLOCK_H_
