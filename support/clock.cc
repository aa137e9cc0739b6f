#include "support/clock.h"

#include <ctime>

#include "support/mutex.h"

namespace ferlux {
namespace {

constexpr std::size_t kPeriodStartLength = 20;

// Guards period_start: it is written by start-up and by resets on the
// control thread and read by the statistics writer and client sessions.
Mutex period_mutex;
std::string period_start GUARDED_BY(period_mutex);

}  // namespace

ClockReading ReadClock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  ClockReading reading;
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
  std::string cut = text.substr(0, kPeriodStartLength);
  MutexLock lock(period_mutex);
  period_start = std::move(cut);
}

void StartPeriodNow() { SetPeriodStart(DateTimeText()); }

std::uint32_t MillisecondsSinceBoot() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace ferlux
