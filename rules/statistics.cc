// The statistics file: writing it from the rules list and reading its
// period start and counters back at start-up.
#include "rules/statistics.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <string_view>

#include "lexer/lexer.h"
#include "support/byte_counter.h"
#include "support/clock.h"
#include "support/console.h"

namespace ferlux {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Dotted decimal of an address in network byte order. inet_ntop writes into
// our own buffer: inet_ntoa's shared one is not safe across threads.
std::string DottedAddress(std::uint32_t address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text.data(), text.size());
  return text.data();
}

void AppendLine(std::string& out, std::string_view line) {
  out += line;
  out += kLineEnd;
}

void AppendBlock(std::string& out, const RuleList& rules, std::size_t n, ByteCounter counter,
                 const InterfaceTable& interfaces) {
  const Rule& rule = rules[n];
  AppendLine(out, "rule " + std::to_string(n) + (rule.IsCalc() ? " calc" : " deny"));
  if (!rule.Comment.empty()) AppendLine(out, "  Comment " + rule.Comment);
  for (const std::uint8_t position : rule.Interfaces) {
    // The rules reader only stores positions of configured interfaces.
    if (position < interfaces.Count()) {
      AppendLine(out, "  interface " + interfaces.entries[position].name);
    }
  }
  if (rule.HasCalcHdr()) AppendLine(out, "  CalcHdr Y");
  AppendLine(out, "  SrcAddr " + DottedAddress(rule.SrcAddr));
  AppendLine(out, "  SrcMask " + DottedAddress(rule.SrcMask));
  AppendLine(out, "  DstAddr " + DottedAddress(rule.DstAddr));
  AppendLine(out, "  DstMask " + DottedAddress(rule.DstMask));
  AppendLine(out, "  SrcPorts:" + PortText(rule.SrcPorts));
  AppendLine(out, "  DstPorts:" + PortText(rule.DstPorts));
  AppendLine(out, "  Bytes " + CounterToText(counter));
  AppendLine(out, "end rule");
}

// The start date-time of a "Period: start - end" value: the text before the
// first "-" without the character just before it (the space).
std::string PeriodStartOf(const std::string& params) {
  const std::size_t dash = params.find('-');
  if (dash == std::string::npos || dash == 0) return "";
  return params.substr(0, dash - 1);
}

// Reads the rule blocks that follow the header, rule by rule by position.
void ReadBlocks(Lexer& lexer, RuleList& rules, std::size_t& rule) {
  bool inside_blocks = false;
  while (rule < rules.Count() && lexer.Next()) {
    const std::string& keyword = lexer.Keyword();
    if (!inside_blocks) {
      if (keyword != "RULE") {
        lexer.Error("Identifier expected");
        return;
      }
      inside_blocks = true;
    } else if (keyword == "COMMENT") {
      if (lexer.Params() != rules[rule].Comment) {
        PrintLine("Warning. Rule #" + std::to_string(rule) +
                  " in rules list and statistic's files has different comments.");
      }
    } else if (keyword == "BYTES") {
      if (!CounterFromText(lexer.Params(), rules.CounterAtStartUp(rule))) {
        lexer.Error("Invalid value");
        return;
      }
    } else if (keyword == "END") {
      ++rule;
    }
  }
}

}  // namespace

std::string StatisticsText(const RuleList& rules, const InterfaceTable& interfaces) {
  std::string out = PeriodLine();
  out += kLineEnd;
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    AppendBlock(out, rules, n, rules[n].Bytes, interfaces);
  }
  return out;
}

std::string StatisticsText(const RuleList& rules, const std::vector<ByteCounter>& counters,
                           const InterfaceTable& interfaces) {
  std::string out = PeriodLine();
  out += kLineEnd;
  for (std::size_t n = 0; n < rules.Count() && n < counters.size(); ++n) {
    AppendBlock(out, rules, n, counters[n], interfaces);
  }
  return out;
}

void ReadStatistics(const std::string& file_name, RuleList& rules) {
  PrintLine("Read statistics: " + file_name + "...");
  std::unique_ptr<Lexer> lexer = Lexer::Open(file_name, '#');
  if (!lexer) return;
  if (!lexer->Next()) return;
  if (lexer->Keyword() == "DATE" || lexer->Keyword() == "PERIOD:") {
    SetPeriodStart(PeriodStartOf(lexer->Params()));
  }
  std::size_t rule = 0;
  ReadBlocks(*lexer, rules, rule);
  if (rule != rules.Count()) {
    PrintLine("Warning. rules list and statistic's files has different numbers of rules.");
  }
}

}  // namespace ferlux
