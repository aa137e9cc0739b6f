// The figures behind the metrics endpoint, gathered from the parts of the
// running service: the rules' counters, the counts since start kept beside
// them, the control thread's saves and resets, the capture library's
// per-interface statistics and the monitoring server's clients. Also the
// console line for frames dropped before capture.
//
// Counts since start: a rule's counter holds the current period only, so
// what each reset takes off is added to a base kept here; since start =
// period + base - the counter's value when capture began (a counter
// reloaded from the statistics file was counted by an earlier process).
#ifndef FERLUX_CORE_METRICS_SOURCE_H_
#define FERLUX_CORE_METRICS_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "rules/rule.h"
#include "support/byte_counter.h"
#include "support/run_state.h"

namespace ferlux {

// The per-rule base of the counts since start.
class RuleTotals {
 public:
  // Start-up, after the statistics reload and before capture: what the
  // counters hold now is not counted by this process.
  void Start(const RuleList& rules);
  // Takes saved (as ReadCounters gave it) off the period's counters and
  // adds it to the base, as one step for every reader of Read.
  void DeductPeriod(RuleList& rules, const std::vector<ByteCounter>& saved);
  // The period's counters and the counts since start of one instant.
  void Read(const RuleList& rules, std::vector<ByteCounter>& period,
            std::vector<std::uint64_t>& since_start) const;

 private:
  // Guards base_ and makes a deduction and its addition to base_ one step;
  // taken before the counters' lock, never inside it.
  mutable std::mutex lock_;
  // Per rule, modulo 2^64: what resets took off minus the counts at start.
  std::vector<std::uint64_t> base_;
};

// The process's totals.
RuleTotals& TheRuleTotals();

// What one control cycle did.
struct ControlCycle {
  bool save_attempted = false;
  bool saved = false;  // meaningful only with save_attempted
  bool reset = false;  // the period's counts were taken off
};

// Called by the control thread once per cycle: counts the save and the
// reset, and prints one line per interface whose drop count grew since the
// last cycle: "DD/MM/YYYY hh:mm:ss <name>: <n> frames dropped before
// capture (<total> since start)".
void NoteControlCycle(const ControlCycle& cycle);

// The console line above, for one interface.
std::string DropLine(const std::string& when, const std::string& interface, std::uint64_t grown,
                     std::uint64_t since_start);

// The service's own MetricsSource: reads TheRuleList, TheRuleTotals, the
// cycle counts, TheInterfaceTable's captures and the server's clients.
class ServiceMetricsSource final : public MetricsSource {
 public:
  explicit ServiceMetricsSource(const RuleList& rules) : rules_(rules) {}
  void Fill(MetricsSnapshot& snapshot) override;

 private:
  const RuleList& rules_;
};

// Seconds since the epoch of a "DD/MM/YYYY hh:mm:ss" local time; 0 when
// text is not of that form.
std::int64_t LocalTimeSeconds(const std::string& text);

// With METRICS set, prints "Metrics address: <address>" and starts the
// endpoint for the process's rules; false when it cannot listen, after
// printing "Metrics bind error: <address>: <reason>". True without METRICS.
bool StartMetrics(const RuleList& rules);

}  // namespace ferlux

#endif  // FERLUX_CORE_METRICS_SOURCE_H_
