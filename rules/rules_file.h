// The rules list file: RULE CALC|DENY ... END blocks, read once at start-up
// into a RuleList. Also the value parsers of its lines.
#ifndef FERLUX_RULES_RULES_FILE_H_
#define FERLUX_RULES_RULES_FILE_H_

#include <string>

#include "lexer/lexer.h"
#include "rules/rule.h"
#include "support/run_state.h"

namespace ferlux {

// Prints "Read list-file: <name>...", reads the file through the lexer and
// appends its rules to rules; interface names are looked up in interfaces.
// Returns true iff no error was reported. A rule that the input ends inside
// is reported ("END expected" at its RULE line). Sets PeriodStart after every
// read that could open the file. With LexerErrors::kReportAll every problem
// is reported and the rules read (the faulty ones too) are appended.
bool ReadRulesFile(const std::string& file_name, RuleList& rules,
                   const InterfaceTable& interfaces = TheInterfaceTable,
                   LexerErrors errors = LexerErrors::kStopAtFirst);

}  // namespace ferlux

#endif  // FERLUX_RULES_RULES_FILE_H_
