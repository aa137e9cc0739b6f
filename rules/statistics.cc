// The statistics file: writing it from the rules list and reading its
// period start and counters back at start-up.
#include "rules/statistics.h"

#include <string_view>

#include "lexer/lexer.h"
#include "rules/rule_text.h"
#include "support/byte_counter.h"
#include "support/clock.h"
#include "support/console.h"

namespace ferlux {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// The start date-time of a "Period: start - end" value: the text before the
// first "-" without the character just before it (the space).
std::string PeriodStartOf(const std::string& params) {
  const std::size_t dash = params.find('-');
  if (dash == std::string::npos || dash == 0) return "";
  return params.substr(0, dash - 1);
}

// Reads the rule blocks that follow the header, rule by rule by position.
// Returns false when it printed a warning. After an error the next Next()
// ends the loop, unless every problem is to be reported.
bool ReadBlocks(Lexer& lexer, RuleList& rules, std::size_t& rule) {
  bool clean = true;
  bool inside_blocks = false;
  while (rule < rules.Count() && lexer.Next()) {
    const std::string& keyword = lexer.Keyword();
    if (!inside_blocks) {
      if (keyword != "RULE") {
        lexer.Error("Identifier expected: " + lexer.KeywordAsWritten());
        continue;
      }
      inside_blocks = true;
    } else if (keyword == "COMMENT") {
      if (lexer.Params() != rules[rule].Comment) {
        PrintLine("Warning. Rule #" + std::to_string(rule) +
                      " in rules list and statistic's files has different comments.",
                  Priority::kWarning);
        clean = false;
      }
    } else if (keyword == "BYTES") {
      if (!CounterFromText(lexer.Params(), rules.CounterAtStartUp(rule))) {
        lexer.Error("Invalid value");
      }
    } else if (keyword == "END") {
      ++rule;
    }
  }
  return clean;
}

}  // namespace

std::string StatisticsText(const RuleList& rules, const InterfaceTable& interfaces) {
  std::vector<ByteCounter> counters;
  counters.reserve(rules.Count());
  for (std::size_t n = 0; n < rules.Count(); ++n) counters.push_back(rules[n].Bytes);
  return StatisticsText(rules, counters, interfaces);
}

std::string StatisticsText(const RuleList& rules, const std::vector<ByteCounter>& counters,
                           const InterfaceTable& interfaces) {
  std::string out = PeriodLine();
  out += kLineEnd;
  for (std::size_t n = 0; n < rules.Count() && n < counters.size(); ++n) {
    AppendRuleBlock(out, rules[n], n, counters[n], interfaces);
  }
  return out;
}

StatisticsReading ReadStatistics(const std::string& file_name, RuleList& rules,
                                 LexerErrors errors) {
  PrintLine("Read statistics: " + file_name + "...");
  std::unique_ptr<Lexer> lexer = Lexer::Open(file_name, '#', errors);
  if (!lexer) return StatisticsReading::kFailed;
  if (!lexer->Next()) {
    return lexer->Succeeded() ? StatisticsReading::kClean : StatisticsReading::kFailed;
  }
  if (lexer->Keyword() == "DATE" || lexer->Keyword() == "PERIOD:") {
    SetPeriodStart(PeriodStartOf(lexer->Params()));
  }
  std::size_t rule = 0;
  bool clean = ReadBlocks(*lexer, rules, rule);
  if (rule != rules.Count()) {
    PrintLine("Warning. rules list and statistic's files has different numbers of rules.",
              Priority::kWarning);
    clean = false;
  }
  if (!lexer->Succeeded()) return StatisticsReading::kFailed;
  return clean ? StatisticsReading::kClean : StatisticsReading::kWarned;
}

}  // namespace ferlux
