// The statistics file: a "Period: start - now" line, an empty line, then one
// block per rule with its criteria and counter, every line ended by CR LF.
// Written by the control thread, read back with -C at start-up.
#ifndef FERLUX_RULES_STATISTICS_H_
#define FERLUX_RULES_STATISTICS_H_

#include <string>
#include <vector>

#include "lexer/lexer.h"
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

// Prints "Read statistics: <name>..." and loads the period start and the
// counters, each rule's from the block paired with it (rules/rule_pairing.h).
// Warnings and errors are printed; so is every block whose counter no rule
// takes. kNoFile (after its line) when there is no file of that name: the
// period starts anew. kFailed when the file cannot be opened or has an
// error (what was read before the error stays loaded); kWarned when it was
// read with warnings only. With LexerErrors::kReportAll an error does not
// end the reading.
enum class StatisticsReading { kClean, kWarned, kNoFile, kFailed };
// The rules' interfaces are named from interfaces.
StatisticsReading ReadStatistics(const std::string& file_name, RuleList& rules,
                                 LexerErrors errors = LexerErrors::kStopAtFirst,
                                 const InterfaceTable& interfaces = TheInterfaceTable);

}  // namespace ferlux

#endif  // FERLUX_RULES_STATISTICS_H_
