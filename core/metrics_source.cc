/*
 * Turns the service's counters into console lines and scrape figures. The control thread calls
 * NoteControlCycle, which adds the cycle's save and reset to the atomics below and prints growth
 * in drops and overflows against marks that only this thread touches. A scrape takes the other
 * path: Fill copies one ledger snapshot, the atomics, the interface names and the client count
 * into the caller's MetricsSnapshot. StartMetrics joins the two by creating the source and the
 * endpoint that reads it, both kept in static storage.
 */
#include "core/metrics_source.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "capture/capture.h"
#include "capture/ipspy.h"
#include "metrics/endpoint.h"
#include "packet/decode.h"
#include "server/session.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/exit_status.h"

namespace ferlux {
namespace {

// Written by the control thread, read by scrapes: atomics.
std::atomic<std::uint64_t> saves{0};
// Also counted in saves, so the successful saves are saves minus save_failures.
std::atomic<std::uint64_t> save_failures{0};
std::atomic<std::uint64_t> resets{0};
// Seconds since the epoch of the latest successful save; 0 until there is one, and a failed save
// leaves it as it was.
std::atomic<std::int64_t> last_save{0};

// Drop counts (kernel and interface) seen by the previous cycle, by
// interface position. Owned by the control thread.
std::vector<std::uint64_t>& DropsAtLastLook() {
  static std::vector<std::uint64_t> drops;
  return drops;
}

// Repeat-window overflows seen by the previous cycle. Owned by the control
// thread.
std::uint64_t overflows_at_last_look = 0;

// Compares totals since start with the marks of the previous look and moves a mark only after
// printing its line. With a mark of 100 and a total of 130, the line says 30 grown and 130 since
// start, and the mark becomes 130.
void ReportGrownDrops(const Ledger& ledger) {
  const CounterSnapshot counts = ledger.Snapshot();
  if (counts.accounting.window_overflow > overflows_at_last_look) {
    PrintLine(OverflowLine(DateTimeText(),
                           counts.accounting.window_overflow - overflows_at_last_look,
                           counts.accounting.window_overflow));
    overflows_at_last_look = counts.accounting.window_overflow;
  }
  std::vector<std::uint64_t>& seen = DropsAtLastLook();
  // Interfaces not seen before start at 0, so the first look reports everything dropped since
  // start.
  seen.resize(counts.interfaces.size(), 0);
  std::string when;  // read once, only when there is something to report
  // Counts and names come from two separate lists matched by position; the double bound keeps the
  // index inside both.
  for (std::size_t i = 0; i < counts.interfaces.size() && i < TheInterfaceTable.Count(); ++i) {
    const InterfaceEntry& entry = TheInterfaceTable.entries[i];
    const InterfaceCounts& figures = counts.interfaces[i];
    const std::uint64_t dropped = figures.kernel_drops + figures.interface_drops;
    // Also keeps the unsigned subtraction below from wrapping if a total were ever lower than its
    // mark.
    if (dropped <= seen[i]) continue;
    if (when.empty()) when = DateTimeText();
    PrintLine(DropLine(when, entry.name, dropped - seen[i], dropped), Priority::kWarning);
    seen[i] = dropped;
  }
}

std::string LibpcapVersion() {
  std::string text;
  IpSpyVersion(text);
  // "libpcap version 1.10.3 (with TPACKET_V3)": the number is what matters.
  constexpr std::string_view kPrefix = "libpcap version ";
  // Text without the prefix is returned whole.
  if (text.rfind(kPrefix, 0) == 0) {
    text.erase(0, kPrefix.size());
    // Without a space, find gives npos, and erase would throw for a position past the end; capped
    // at the size, it removes nothing. "1.10.3 (with TPACKET_V3)" becomes "1.10.3".
    text.erase(std::min(text.find(' '), text.size()));
  }
  return text;
}

}  // namespace

void NoteControlCycle(const ControlCycle& cycle, const Ledger& ledger) {
  if (cycle.save_attempted) {
    // Counts attempts, whether or not they succeed.
    saves.fetch_add(1);
    if (cycle.saved) {
      last_save.store(static_cast<std::int64_t>(std::time(nullptr)));
    } else {
      save_failures.fetch_add(1);
    }
  }
  if (cycle.reset) resets.fetch_add(1);
  ReportGrownDrops(ledger);
}

std::string DropLine(const std::string& when, const std::string& interface, std::uint64_t grown,
                     std::uint64_t since_start) {
  return when + " " + interface + ": " + std::to_string(grown) +
         " frames dropped before capture (" + std::to_string(since_start) + " since start)";
}

std::string OverflowLine(const std::string& when, std::uint64_t grown, std::uint64_t since_start) {
  return when + " Repeat window full (REPEATMEMORY): " + std::to_string(grown) +
         " packets counted without a full repeat check (" + std::to_string(since_start) +
         " since start)";
}

std::int64_t LocalTimeSeconds(const std::string& text) {
  std::tm fields{};
  int consumed = 0;
  // %n stores how many characters were read and is not part of the 6 conversions. Comparing it
  // with the length refuses trailing text: "24/12/2026 13:05:00 " has 20 characters, of which 19
  // are read.
  if (std::sscanf(text.c_str(), "%2d/%2d/%4d %2d:%2d:%2d%n", &fields.tm_mday, &fields.tm_mon,
                  &fields.tm_year, &fields.tm_hour, &fields.tm_min, &fields.tm_sec,
                  &consumed) != 6 ||
      static_cast<std::size_t>(consumed) != text.size()) {
    return 0;
  }
  // std::tm counts months from 0 and years from 1900: 12/2026 becomes 11 and 126.
  fields.tm_mon -= 1;
  fields.tm_year -= 1900;
  fields.tm_isdst = -1;  // the local clock's own rule for that date
  const std::time_t seconds = std::mktime(&fields);
  return seconds == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(seconds);
}

namespace {

// The top METRICSHOSTS hosts of each HOSTS rule by bytes since start, then
// the rest of its hosts as one "other".
void FillHosts(const CounterSnapshot& counts, MetricsSnapshot& snapshot) {
  const RuleList& rules = counts.rules_in_force->List();
  const auto top = static_cast<std::size_t>(TheSettings.MetricsHosts);
  snapshot.hosts.clear();
  for (std::size_t n = 0; n < counts.hosts.size(); ++n) {
    const HostTable* table = counts.host_tables[n].get();
    if (table == nullptr) continue;
    // A copy, because the snapshot is const and sorting must not disturb it.
    std::vector<HostRow> rows = counts.hosts[n];
    // A row already marked as other goes last whatever its size; the rest go by falling bytes,
    // with equal hosts kept in the ledger's order.
    std::stable_sort(rows.begin(), rows.end(), [](const HostRow& a, const HostRow& b) {
      if (a.other != b.other) return b.other;
      return a.TotalBytes() > b.TotalBytes();
    });
    HostMetricFigures other{static_cast<std::uint32_t>(n), rules[n].Comment, "other"};
    std::size_t shown = 0;
    for (const HostRow& row : rows) {
      HostMetricFigures figures{static_cast<std::uint32_t>(n), rules[n].Comment,
                                table->HostText(row),          row.total[kSentBytes],
                                row.total[kSentPackets],       row.total[kReceivedBytes],
                                row.total[kReceivedPackets]};
      // With a top of 2 and hosts of 50, 30 and 20 bytes plus an other row of 5, the first two are
      // listed and the sum gets 25. A top of 0 puts everything into the sum.
      if (!row.other && shown < top) {
        ++shown;
        snapshot.hosts.push_back(std::move(figures));
        continue;
      }
      other.sent_bytes += figures.sent_bytes;
      other.sent_packets += figures.sent_packets;
      other.received_bytes += figures.received_bytes;
      other.received_packets += figures.received_packets;
    }
    // Added even when nothing was summed, so each rule with a host table has an "other" entry,
    // possibly all zeros.
    snapshot.hosts.push_back(std::move(other));
  }
}

}  // namespace

void ServiceMetricsSource::Fill(MetricsSnapshot& snapshot) {
  // One snapshot feeds hosts, rules and interfaces alike, so their figures belong to the same
  // moment.
  const CounterSnapshot counts = ledger_.Snapshot(WithHosts::kYes);
  FillHosts(counts, snapshot);
  const RuleList& rules = counts.rules_in_force->List();
  // Each list is resized and overwritten or cleared first, so a MetricsSnapshot passed in again
  // does not pile up old entries.
  snapshot.rules.resize(counts.rules.size());
  for (std::size_t n = 0; n < counts.rules.size(); ++n) {
    RuleFigures& figures = snapshot.rules[n];
    figures.number = static_cast<std::uint32_t>(n);
    figures.calc = rules[n].IsCalc();
    figures.comment = rules[n].Comment;
    figures.bytes_total = counts.rules[n].total_bytes;
    figures.packets_total = counts.rules[n].total_packets;
    figures.period_bytes = counts.rules[n].period_bytes;
  }
  snapshot.period_start = LocalTimeSeconds(GetPeriodStart());
  snapshot.resets = resets.load();
  snapshot.saves = saves.load();
  snapshot.save_failures = save_failures.load();
  snapshot.last_save = last_save.load();
  snapshot.interfaces.clear();
  for (std::size_t i = 0; i < counts.interfaces.size() && i < TheInterfaceTable.Count(); ++i) {
    const InterfaceCounts& figures = counts.interfaces[i];
    InterfaceFigures& entry = snapshot.interfaces.emplace_back();
    entry.name = TheInterfaceTable.entries[i].name;
    entry.frames = figures.frames_read;
    entry.dropped_kernel = figures.kernel_drops;
    entry.dropped_interface = figures.interface_drops;
    entry.read_errors = figures.read_errors;
    entry.up = figures.up;
    for (const DropReason reason : kDropReasons) {
      entry.undecoded.push_back({std::string(DropReasonName(reason)),
                                 figures.undecoded[static_cast<std::size_t>(reason)]});
    }
  }
  snapshot.packets_skipped = counts.accounting.repeats_skipped;
  snapshot.packets_unmatched = counts.accounting.not_counted;
  snapshot.repeat_window_overflow = counts.accounting.window_overflow;
  snapshot.frames_undecoded = counts.NotDecoded();
  snapshot.monitoring_clients = UsersConnected.load();
}

int StartMetrics(const Ledger& ledger) {
  const std::string& address = TheSettings.Metrics;
  if (address.empty()) return kExitOk;
  PrintLine("Metrics address: " + address);
  std::string error;
  // Starts as a default configuration, so that without METRICSCONFIG the check below passes; only
  // a failed read empties it.
  std::optional<WebConfig> web = WebConfig{};
  if (!TheSettings.MetricsConfig.empty()) web = ReadWebConfig(TheSettings.MetricsConfig, error);
  if (!web) {
    PrintLine("Invalid metrics web configuration: " + error, Priority::kError);
    return kExitConfig;
  }
  // Both live as long as the process: scrapes may come until it ends.
  static ServiceMetricsSource source(ledger);
  static std::unique_ptr<MetricsEndpoint> endpoint;
  endpoint =
      MetricsEndpoint::Start(address, *web, source, {FERLUX_VERSION, LibpcapVersion()}, error);
  if (!endpoint) {
    PrintLine("Metrics bind error: " + address + ": " + error, Priority::kError);
    return kExitUnavailable;
  }
  return kExitOk;
}

}  // namespace ferlux
