/*
 * Supplies the time through a replaceable process-wide Clock pointer, turns readings into text and
 * keeps the period's start text. The dated texts and UptimeMs go through TheClock, so UseClock
 * redirects them together, while RealTimeUs and CoarseMonotonicUs ask the kernel directly. The
 * clock pointer is shared through an atomic, the period text through a mutex.
 */
#include "support/clock.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "support/mutex.h"

namespace ferlux {
namespace {

constexpr std::size_t kPeriodStartLength = 20;

// Guards period_start: it is written by start-up and by resets on the
// control thread and read by the statistics writer and client sessions.
Mutex period_mutex;
std::string period_start GUARDED_BY(period_mutex);

class SystemClock final : public Clock {
 public:
  ClockReading LocalTime() const override;
  std::uint64_t UptimeUs() const override;
};

const SystemClock system_clock;
std::atomic<const Clock*> process_clock{&system_clock};

// The fixed clock that FERLUX_FAKE_TIME installs; lives as long as the
// process.
std::optional<FixedClock> environment_clock;

// The caller must have checked that the digits characters from at lie inside text. from_chars
// stops at the first character it cannot use, so "1a" yields 1 with end short of last and is
// refused. value may be written even when the result is false.
bool ReadField(std::string_view text, std::size_t at, std::size_t digits, int low, int high,
               int& value) {
  const char* first = text.data() + at;
  const char* last = first + digits;
  const auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc() && end == last && value >= low && value <= high;
}

// The month must already be 1..12, because it indexes kDays. 2024 divides by 4 and keeps 29 days
// in February, 2026 gets 28, and 2000 is a leap year by the 400 rule.
bool IsValidDay(const ClockReading& r) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (r.year % 4 == 0 && r.year % 100 != 0) || r.year % 400 == 0;
  const int days = (r.month == 2 && !leap) ? 28 : kDays[r.month - 1];
  return r.day <= days;
}

}  // namespace

const Clock& TheClock() { return *process_clock.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in TheClock: a thread that sees the new pointer
// also sees the clock object built before it.
void UseClock(const Clock* clock) {
  process_clock.store(clock != nullptr ? clock : &system_clock, std::memory_order_release);
}

std::optional<ClockReading> ParseFixedTime(std::string_view text) {
  // YYYY-MM-DDThh:mm:ss
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  ClockReading r;
  // The chain runs left to right, so IsValidDay sees only a month that passed its range check.
  if (!ReadField(text, 0, 4, 1970, 9999, r.year) || !ReadField(text, 5, 2, 1, 12, r.month) ||
      !ReadField(text, 8, 2, 1, 31, r.day) || !ReadField(text, 11, 2, 0, 23, r.hour) ||
      !ReadField(text, 14, 2, 0, 59, r.minute) || !ReadField(text, 17, 2, 0, 59, r.second) ||
      !IsValidDay(r)) {
    return std::nullopt;
  }
  return r;
}

std::optional<ClockReading> FixClockFromEnvironment() {
  const char* value = std::getenv("FERLUX_FAKE_TIME");
  if (value == nullptr) return std::nullopt;
  const std::optional<ClockReading> reading = ParseFixedTime(value);
  if (!reading) return std::nullopt;
  environment_clock.emplace(*reading);
  UseClock(&*environment_clock);
  return reading;
}

ClockReading ReadClock() { return TheClock().LocalTime(); }

ClockReading SystemClock::LocalTime() const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  ClockReading reading;
  // tm_year counts from 1900 and tm_mon from 0: 102 and 11 become 2002 and 12.
  reading.year = local.tm_year + 1900;
  reading.month = local.tm_mon + 1;
  reading.day = local.tm_mday;
  reading.hour = local.tm_hour;
  reading.minute = local.tm_min;
  reading.second = local.tm_sec;
  return reading;
}

std::string TwoDigits(unsigned n) {
  std::string text = std::to_string(n);
  if (text.size() == 1) text.insert(text.begin(), '0');
  return text;
}

std::string DateTimeText(const ClockReading& r) {
  return TwoDigits(r.day) + "/" + TwoDigits(r.month) + "/" + TwoDigits(r.year) + " " +
         TwoDigits(r.hour) + ":" + TwoDigits(r.minute) + ":" + TwoDigits(r.second);
}

std::string DateTimeText() { return DateTimeText(ReadClock()); }

std::string PeriodLine() { return "Period: " + GetPeriodStart() + " - " + DateTimeText() + "\r\n"; }

std::string GetPeriodStart() {
  MutexLock lock(period_mutex);
  return period_start;
}

void SetPeriodStart(const std::string& text) {
  // Cut before locking, so that the lock covers only the move. A date-time text with a four-digit
  // year has 19 characters and is kept whole.
  std::string cut = text.substr(0, kPeriodStartLength);
  MutexLock lock(period_mutex);
  period_start = std::move(cut);
}

void StartPeriodNow() { SetPeriodStart(DateTimeText()); }

std::uint64_t SystemClock::UptimeUs() const {
  // CLOCK_BOOTTIME also counts the time the system was suspended. 12 s and 345678901 ns give
  // 12345678.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::int64_t RealTimeUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The cast keeps the low 32 bits, so the count starts again from 0 after 2^32 ms, about 49.7 days.
std::uint32_t UptimeMs() { return static_cast<std::uint32_t>(TheClock().UptimeUs() / 1000u); }

std::int64_t CoarseMonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace ferlux
