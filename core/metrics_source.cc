#include "core/metrics_source.h"

#include <ctime>
#include <memory>

#include "capture/capture.h"
#include "capture/ipspy.h"
#include "server/session.h"
#include "support/clock.h"
#include "support/console.h"

namespace ferlux {
namespace {

// Written by the control thread, read by scrapes: atomics.
std::atomic<std::uint64_t> saves{0};
std::atomic<std::uint64_t> save_failures{0};
std::atomic<std::uint64_t> resets{0};
std::atomic<std::int64_t> last_save{0};

IpSpyStats StatisticsOf(const InterfaceEntry& entry) {
  IpSpyStats stats;
  if (entry.handle >= 0) IpSpyStatistics(entry.handle, stats);
  return stats;
}

// Drop counts (kernel and interface) seen by the previous cycle, by
// interface position. Owned by the control thread.
std::vector<std::uint64_t>& DropsAtLastLook() {
  static std::vector<std::uint64_t> drops;
  return drops;
}

void ReportGrownDrops() {
  std::vector<std::uint64_t>& seen = DropsAtLastLook();
  seen.resize(TheInterfaceTable.Count(), 0);
  std::string when;  // read once, only when there is something to report
  for (std::size_t i = 0; i < TheInterfaceTable.Count(); ++i) {
    const InterfaceEntry& entry = TheInterfaceTable.entries[i];
    const IpSpyStats stats = StatisticsOf(entry);
    const std::uint64_t dropped = stats.dropped_kernel + stats.dropped_interface;
    if (dropped <= seen[i]) continue;
    if (when.empty()) when = DateTimeText();
    PrintLine(DropLine(when, entry.name, dropped - seen[i], dropped));
    seen[i] = dropped;
  }
}

std::string LibpcapVersion() {
  std::string text;
  IpSpyVersion(text);
  // "libpcap version 1.10.3 (with TPACKET_V3)": the number is what matters.
  constexpr std::string_view kPrefix = "libpcap version ";
  if (text.rfind(kPrefix, 0) == 0) {
    text.erase(0, kPrefix.size());
    text.erase(std::min(text.find(' '), text.size()));
  }
  return text;
}

}  // namespace

void RuleTotals::Start(const RuleList& rules) {
  const std::vector<ByteCounter> counters = rules.ReadCounters();
  std::lock_guard<std::mutex> lock(lock_);
  base_.assign(counters.size(), 0);
  for (std::size_t n = 0; n < counters.size(); ++n) base_[n] -= counters[n].value;
}

void RuleTotals::DeductPeriod(RuleList& rules, const std::vector<ByteCounter>& saved) {
  std::lock_guard<std::mutex> lock(lock_);
  rules.DeductCounters(saved);
  base_.resize(rules.Count(), 0);
  for (std::size_t n = 0; n < saved.size() && n < base_.size(); ++n) base_[n] += saved[n].value;
}

void RuleTotals::Read(const RuleList& rules, std::vector<ByteCounter>& period,
                      std::vector<std::uint64_t>& since_start) const {
  std::lock_guard<std::mutex> lock(lock_);
  period = rules.ReadCounters();
  since_start.resize(period.size());
  for (std::size_t n = 0; n < period.size(); ++n) {
    since_start[n] = period[n].value + (n < base_.size() ? base_[n] : 0);
  }
}

RuleTotals& TheRuleTotals() {
  static RuleTotals totals;
  return totals;
}

void NoteControlCycle(const ControlCycle& cycle) {
  if (cycle.save_attempted) {
    saves.fetch_add(1);
    if (cycle.saved) {
      last_save.store(static_cast<std::int64_t>(std::time(nullptr)));
    } else {
      save_failures.fetch_add(1);
    }
  }
  if (cycle.reset) resets.fetch_add(1);
  ReportGrownDrops();
}

std::string DropLine(const std::string& when, const std::string& interface, std::uint64_t grown,
                     std::uint64_t since_start) {
  return when + " " + interface + ": " + std::to_string(grown) +
         " frames dropped before capture (" + std::to_string(since_start) + " since start)";
}

std::int64_t LocalTimeSeconds(const std::string& text) {
  std::tm fields{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%2d/%2d/%4d %2d:%2d:%2d%n", &fields.tm_mday, &fields.tm_mon,
                  &fields.tm_year, &fields.tm_hour, &fields.tm_min, &fields.tm_sec,
                  &consumed) != 6 ||
      static_cast<std::size_t>(consumed) != text.size()) {
    return 0;
  }
  fields.tm_mon -= 1;
  fields.tm_year -= 1900;
  fields.tm_isdst = -1;  // the local clock's own rule for that date
  const std::time_t seconds = std::mktime(&fields);
  return seconds == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(seconds);
}

void ServiceMetricsSource::Fill(MetricsSnapshot& snapshot) {
  std::vector<ByteCounter> period;
  std::vector<std::uint64_t> since_start;
  TheRuleTotals().Read(rules_, period, since_start);
  snapshot.rules.resize(period.size());
  for (std::size_t n = 0; n < period.size(); ++n) {
    RuleFigures& figures = snapshot.rules[n];
    figures.number = static_cast<std::uint32_t>(n);
    figures.calc = rules_[n].IsCalc();
    figures.comment = rules_[n].Comment;
    figures.bytes_total = since_start[n];
    figures.period_bytes = period[n].value;
    figures.packets_total = 0;  // not counted per rule yet
  }
  snapshot.period_start = LocalTimeSeconds(GetPeriodStart());
  snapshot.resets = resets.load();
  snapshot.saves = saves.load();
  snapshot.save_failures = save_failures.load();
  snapshot.last_save = last_save.load();
  for (const InterfaceEntry& entry : TheInterfaceTable.entries) {
    const IpSpyStats stats = StatisticsOf(entry);
    snapshot.interfaces.push_back({entry.name, stats.frames, stats.dropped_kernel,
                                   stats.dropped_interface, stats.read_errors});
  }
  // Skipped, unmatched and undecoded packets are not counted yet: 0.
  snapshot.monitoring_clients = UsersConnected.load();
}

bool StartMetrics(const RuleList& rules) {
  const std::string& address = TheSettings.Metrics;
  if (address.empty()) return true;
  PrintLine("Metrics address: " + address);
  // Both live as long as the process: scrapes may come until it ends.
  static ServiceMetricsSource source(rules);
  static std::unique_ptr<MetricsEndpoint> endpoint;
  std::string error;
  endpoint = MetricsEndpoint::Start(address, source, {FERLUX_VERSION, LibpcapVersion()}, error);
  if (!endpoint) {
    PrintLine("Metrics bind error: " + address + ": " + error);
    return false;
  }
  return true;
}

}  // namespace ferlux
