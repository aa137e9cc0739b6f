// The statistics file: a "Period: start - now" line, an empty line, then one
// block per rule with its criteria and counter, every line ended by CR LF.
// Written by the control thread, read back with -C at start-up.
#ifndef FERLUX_RULES_STATISTICS_H_
#define FERLUX_RULES_STATISTICS_H_

#include <string>
#include <vector>

#include "rules/rule.h"
#include "support/run_state.h"

namespace ferlux {

// The whole file text for the rules with the counters they hold (as the
// statistics reader loaded them).
std::string StatisticsText(const RuleList& rules,
                           const InterfaceTable& interfaces = TheInterfaceTable);
// The same with the counters read before (one per rule, as
// CounterSnapshot::PeriodBytes gives them).
// REQUIRES: counters.size() == rules.Count().
std::string StatisticsText(const RuleList& rules, const std::vector<ByteCounter>& counters,
                           const InterfaceTable& interfaces = TheInterfaceTable);

// The port text of a list, as in the file and in the server's replies:
// " TCP(80) TCP(1024-65535)"; empty for no list.
std::string PortText(const PortList& list);

// Prints "Read statistics: <name>..." and loads the period start and the
// counters, block by block by position. Warnings and errors are printed; the
// start-up goes on whatever happens.
void ReadStatistics(const std::string& file_name, RuleList& rules);

}  // namespace ferlux

#endif  // FERLUX_RULES_STATISTICS_H_
