// The figures behind the metrics endpoint, gathered from the parts of the
// running service: the ledger's counters (counts since start and the
// period's, one consistent snapshot per scrape), the control thread's saves
// and resets, the capture threads' per-interface figures and the monitoring
// server's clients. Also the console line for frames dropped before capture.
#ifndef FERLUX_CORE_METRICS_SOURCE_H_
#define FERLUX_CORE_METRICS_SOURCE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "metrics/metrics.h"
#include "support/run_state.h"

namespace ferlux {

// What one control cycle did.
struct ControlCycle {
  bool save_attempted = false;
  bool saved = false;  // meaningful only with save_attempted
  bool reset = false;  // the period's counts were taken off
};

// Called by the control thread once per cycle: counts the save and the
// reset, and prints one line per interface whose drop count grew since the
// last cycle: "DD/MM/YYYY hh:mm:ss <name>: <n> frames dropped before
// capture (<total> since start)", and one when the repeat window overflowed
// (OverflowLine).
void NoteControlCycle(const ControlCycle& cycle, const Ledger& ledger);

// The console line above, for one interface.
std::string DropLine(const std::string& when, const std::string& interface, std::uint64_t grown,
                     std::uint64_t since_start);

// "DD/MM/YYYY hh:mm:ss Repeat window full (REPEATMEMORY): <n> packets
// counted without a full repeat check (<total> since start)".
std::string OverflowLine(const std::string& when, std::uint64_t grown, std::uint64_t since_start);

// The service's own MetricsSource: reads the ledger, the cycle counts,
// TheInterfaceTable's names and the server's clients.
class ServiceMetricsSource final : public MetricsSource {
 public:
  explicit ServiceMetricsSource(const Ledger& ledger) : ledger_(ledger) {}
  void Fill(MetricsSnapshot& snapshot) override;

 private:
  const Ledger& ledger_;
};

// Seconds since the epoch of a "DD/MM/YYYY hh:mm:ss" local time; 0 when
// text is not of that form.
std::int64_t LocalTimeSeconds(const std::string& text);

// With METRICS set, prints "Metrics address: <address>" and starts the
// endpoint for the process's rules with the METRICSCONFIG file's web
// configuration. Returns kExitOk when it runs (or without METRICS);
// kExitConfig when the web configuration cannot be read, after printing
// "Invalid metrics web configuration: <reason>"; kExitUnavailable when it
// cannot listen, after printing "Metrics bind error: <address>: <reason>".
int StartMetrics(const Ledger& ledger);

}  // namespace ferlux

#endif  // FERLUX_CORE_METRICS_SOURCE_H_
