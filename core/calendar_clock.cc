/*
 * Converts a clock reading into a single count of seconds and, from the same reading, decides
 * whether a scheduled reset is due. Now() reads the source once, runs the check and then converts,
 * so post_reset_ runs inside Now(), before the caller gets its value.
 */
#include "core/calendar_clock.h"

#include <utility>

namespace ferlux {
namespace {

constexpr std::uint32_t kSecondsPerYear = 32140800;  // 372 days
constexpr std::uint32_t kSecondsPerMonth = 2678400;  // 31 days
constexpr std::uint32_t kSecondsPerDay = 86400;

bool FieldMatches(std::uint8_t field, int value) { return field == kScheduleAny || field == value; }

}  // namespace

std::int32_t CalendarSeconds(const ClockReading& r) {
  // Unsigned arithmetic wraps where signed would be undefined; the cast
  // back gives the two's-complement value of the 32-bit sum.
  const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
  // On 1 January 2067 the sum is 67 * 32140800 = 2153433600, past 2^31, and is returned as
  // -2141533696.
  const std::uint32_t seconds =
      (u(r.year) - 2000u) * kSecondsPerYear + (u(r.month) - 1u) * kSecondsPerMonth +
      (u(r.day) - 1u) * kSecondsPerDay + u(r.hour) * 3600u + u(r.minute) * 60u + u(r.second);
  return static_cast<std::int32_t>(seconds);
}

std::int32_t CalendarElapsed(std::int32_t later, std::int32_t earlier) {
  // The difference stays right across a wrap as long as the true gap is under 2^31 seconds.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(later) -
                                   static_cast<std::uint32_t>(earlier));
}

bool ScheduleMatches(const ResetSchedule& schedule, const ClockReading& r) {
  return schedule.minute == r.minute && FieldMatches(schedule.hour, r.hour) &&
         FieldMatches(schedule.day, r.day) && FieldMatches(schedule.month, r.month) &&
         FieldMatches(schedule.year, r.year % 100);
}

CalendarClock::CalendarClock(const ResetSchedule& schedule, std::function<void()> post_reset,
                             ClockSource source)
    : schedule_(schedule), post_reset_(std::move(post_reset)), source_(std::move(source)) {}

std::int32_t CalendarClock::Now() {
  const ClockReading reading = source_();
  CheckSchedule(reading);
  return CalendarSeconds(reading);
}

void CalendarClock::CheckSchedule(const ClockReading& reading) {
  if (schedule_.minute == kScheduleAny) return;
  if (last_tested_minute_ == reading.minute) return;
  // Stored before the callback, so a post_reset_ that calls Now() in the same minute does not fire
  // twice. A schedule set during a minute already tested waits until the minute changes.
  last_tested_minute_ = reading.minute;
  if (ScheduleMatches(schedule_, reading)) post_reset_();
}

}  // namespace ferlux
