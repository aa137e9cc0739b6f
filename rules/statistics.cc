// The statistics file: writing it from the rules list and reading its
// period start and counters back at start-up.
#include "rules/statistics.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "lexer/lexer.h"
#include "rules/rule_pairing.h"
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

// One block of the file as read: what pairs it with a rule, and its counter.
struct SavedBlock {
  PairingKey key;
  ByteCounter bytes;
};

// Reads the rule blocks that follow the header into blocks; complete counts
// the blocks ended by "end rule". Statements after an "end rule" belong to
// the next block. After an error the next Next() ends the loop, unless
// every problem is to be reported.
void ReadBlocks(Lexer& lexer, std::vector<SavedBlock>& blocks, std::size_t& complete) {
  bool inside_blocks = false;
  bool open = false;
  while (lexer.Next()) {
    const std::string& keyword = lexer.Keyword();
    if (!inside_blocks) {
      if (keyword != "RULE") {
        lexer.Error("Identifier expected: " + lexer.KeywordAsWritten());
        continue;
      }
      inside_blocks = true;
    }
    if (!open) {
      blocks.emplace_back();
      open = true;
    }
    SavedBlock& block = blocks.back();
    if (keyword == "RULE") {
      AddRuleLine(block.key, lexer.Params());
    } else if (keyword == "COMMENT") {
      block.key.comment = lexer.Params();
    } else if (keyword == "BYTES") {
      if (!CounterFromText(lexer.Params(), block.bytes)) lexer.Error("Invalid value");
    } else if (keyword == "END") {
      open = false;
      ++complete;
    } else {
      AddCriteriaLine(block.key, keyword, lexer.Params());
    }
  }
}

// Loads each rule's counter from the block paired with it and prints what
// the pairing leaves behind. False when it printed a warning.
bool LoadPairedCounters(const std::vector<SavedBlock>& blocks, std::size_t complete,
                        RuleList& rules, const InterfaceTable& interfaces) {
  std::vector<PairingKey> saved;
  saved.reserve(blocks.size());
  for (const SavedBlock& block : blocks) saved.push_back(block.key);
  std::vector<PairingKey> fresh;
  fresh.reserve(rules.Count());
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    fresh.push_back(PairingKeyOf(rules[n], interfaces));
  }
  const std::vector<std::optional<std::size_t>> pairs = PairRules(saved, fresh);
  bool clean = true;
  std::vector<bool> carried(blocks.size(), false);
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    if (!pairs[n]) continue;
    const std::size_t b = *pairs[n];
    carried[b] = true;
    rules.CounterAtStartUp(n) = blocks[b].bytes;
    // A rule that kept its place and lost or changed its comment.
    const std::optional<std::string>& comment = blocks[b].key.comment;
    if (b == n && comment && *comment != rules[n].Comment) {
      PrintLine("Warning. Rule #" + std::to_string(n) +
                    " in rules list and statistic's files has different comments.",
                Priority::kWarning);
      clean = false;
    }
  }
  if (complete != rules.Count()) {
    PrintLine("Warning. rules list and statistic's files has different numbers of rules.",
              Priority::kWarning);
    clean = false;
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (carried[b]) continue;
    PrintLine(
        NotCarriedLine(b, blocks[b].key.comment, "the statistics file", blocks[b].bytes.value),
        Priority::kWarning);
    clean = false;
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

StatisticsReading ReadStatistics(const std::string& file_name, RuleList& rules, LexerErrors errors,
                                 const InterfaceTable& interfaces) {
  PrintLine("Read statistics: " + file_name + "...");
  struct stat named {};
  if (::lstat(file_name.c_str(), &named) != 0 && errno == ENOENT) {
    PrintLine("No statistics file \"" + file_name + "\" yet: a new period starts");
    return StatisticsReading::kNoFile;
  }
  std::unique_ptr<Lexer> lexer = Lexer::Open(file_name, '#', errors);
  if (!lexer) return StatisticsReading::kFailed;
  if (!lexer->Next()) {
    return lexer->Succeeded() ? StatisticsReading::kClean : StatisticsReading::kFailed;
  }
  if (lexer->Keyword() == "DATE" || lexer->Keyword() == "PERIOD:") {
    SetPeriodStart(PeriodStartOf(lexer->Params()));
  }
  std::vector<SavedBlock> blocks;
  std::size_t complete = 0;
  ReadBlocks(*lexer, blocks, complete);
  const bool clean = LoadPairedCounters(blocks, complete, rules, interfaces);
  if (!lexer->Succeeded()) return StatisticsReading::kFailed;
  return clean ? StatisticsReading::kClean : StatisticsReading::kWarned;
}

}  // namespace ferlux
