// The local clock, the date-time text of the statistics file and the server
// ("21/12/2002 09:05:07", day first), and the start of the accounting period.
#ifndef FERLUX_SUPPORT_CLOCK_H_
#define FERLUX_SUPPORT_CLOCK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Where the service reads the time. Production reads the system's clocks;
// a fixed clock lets the dated outputs (statistics file, replies) be
// compared byte for byte.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual ClockReading LocalTime() const = 0;
  virtual std::uint64_t UptimeUs() const = 0;
};

// The clock the process reads: the system's, unless UseClock replaced it.
const Clock& TheClock();
// Makes clock the process's clock; nullptr goes back to the system's. The
// clock must outlive its use. Meant for start-up and tests.
void UseClock(const Clock* clock);

// A clock that always reads the same time, with 0 microseconds since boot.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(const ClockReading& reading) : reading_(reading) {}
  ClockReading LocalTime() const override { return reading_; }
  std::uint64_t UptimeUs() const override { return 0; }

 private:
  ClockReading reading_;
};

// "YYYY-MM-DDThh:mm:ss" as a reading; nothing when the text is not exactly
// that with a valid date and time.
std::optional<ClockReading> ParseFixedTime(std::string_view text);

// The test aid: when the environment variable FERLUX_FAKE_TIME holds a time
// as ParseFixedTime reads it, the process clock stays at that time. Returns
// the time it fixed, for the start-up warning; nothing when the variable is
// unset or malformed (then the system's clock is kept).
std::optional<ClockReading> FixClockFromEnvironment();

// The local date and time from one reading of the process clock.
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

// Microseconds since the epoch on the system's real-time clock, the clock of
// live capture timestamps. Never the process clock: a fixed clock must not
// stop the capture's idea of the present.
std::int64_t RealTimeUs();

// Milliseconds since the system started (by the process clock), as a
// wrapping unsigned 32-bit count.
std::uint32_t UptimeMs();

// Microseconds on the system's monotonic clock, read cheaply and so only to
// the kernel's tick (a few milliseconds): the clock of hand-over times,
// which no step of the real-time clock moves. Not through the process clock:
// the accounting stage has a seam of its own.
std::int64_t CoarseMonotonicUs();

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_CLOCK_H_
