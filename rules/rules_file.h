// The rules list file: RULE CALC|DENY ... END blocks, read once at start-up
// into a RuleList. Also the value parsers of its lines.
#ifndef FERLUX_RULES_RULES_FILE_H_
#define FERLUX_RULES_RULES_FILE_H_

#include <string>

#include "rules/rule.h"
#include "support/run_state.h"

namespace ferlux {

// Prints "Read list-file: <name>...", reads the file through the lexer and
// appends its rules to rules; interface names are looked up in interfaces.
// Returns true iff no error was reported. Sets PeriodStart after every read
// that could open the file.
bool ReadRulesFile(const std::string& file_name, RuleList& rules,
                   const InterfaceTable& interfaces = TheInterfaceTable);

}  // namespace ferlux

#endif  // FERLUX_RULES_RULES_FILE_H_
