#include "rules/rules_file.h"

#include <string_view>

#include "lexer/lexer.h"
#include "rules/rule_parsers.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/text.h"

namespace ferlux {
namespace {

// Reads the statements of one rules list into a RuleList. The addresses and
// masks outlive each rule: a rule that gives none takes those of the rule
// before it, and 0.0.0.0 with mask 0.0.0.0 before the first rule.
class RulesFileReader {
 public:
  RulesFileReader(Lexer& lexer, RuleList& rules, const InterfaceTable& interfaces)
      : lexer_(lexer), rules_(rules), interfaces_(interfaces) {}

  void ReadAll() {
    while (lexer_.Next()) {
      if (inside_rule_) {
        RuleStatement();
      } else {
        StartRule();
      }
    }
    // A rule still open here had no END: it is dropped.
  }

 private:
  void Report(ValueError error) {
    if (!error.empty()) lexer_.Error(error);
  }

  void StartRule() {
    if (lexer_.Keyword() != "RULE") {
      lexer_.Error("Identifier expected");
      return;
    }
    const std::string kind = UpperCased(lexer_.Params());
    if (kind == "DENY") {
      calc_ = false;
    } else if (kind == "CALC") {
      calc_ = true;
    } else {
      lexer_.Error("Invalid type of rule");
      return;
    }
    calc_hdr_ = false;
    lists_.Clear();
    comment_.clear();
    inside_rule_ = true;
  }

  void RuleStatement() {
    const std::string& keyword = lexer_.Keyword();
    const std::string& value = lexer_.Params();
    if (keyword == "INTERFACE") {
      Report(AddInterface(value, interfaces_, lists_));
    } else if (keyword == "SRCADDR") {
      Report(ParseAddress(value, src_addr_));
    } else if (keyword == "DSTADDR") {
      Report(ParseAddress(value, dst_addr_));
    } else if (keyword == "SRCMASK") {
      src_mask_ = ParseMask(value);
    } else if (keyword == "DSTMASK") {
      dst_mask_ = ParseMask(value);
    } else if (keyword == "ICMP") {
      Report(ParsePorts(value, kPortIcmp, lists_));
    } else if (keyword == "UDP") {
      Report(ParsePorts(value, kPortUdp, lists_));
    } else if (keyword == "TCP") {
      Report(ParsePorts(value, kPortTcp, lists_));
    } else if (keyword == "COMMENT") {
      comment_ = value;
    } else if (keyword == "CALCHDR") {
      if (!value.empty() && (value[0] == '1' || value[0] == 'Y' || value[0] == 'y')) {
        calc_hdr_ = true;
      }
    } else if (keyword == "END") {
      rules_.AppendRule(calc_, calc_hdr_, lists_.interfaces, comment_, src_addr_, dst_addr_,
                        src_mask_, dst_mask_, lists_.src_ports, lists_.dst_ports);
      inside_rule_ = false;
    } else {
      lexer_.Error("Identifier expected");
    }
  }

  Lexer& lexer_;
  RuleList& rules_;
  const InterfaceTable& interfaces_;

  bool inside_rule_ = false;
  // The rule under construction.
  bool calc_ = false;
  bool calc_hdr_ = false;
  RuleBuildLists lists_;
  std::string comment_;
  // Carried over from one rule to the next.
  std::uint32_t src_addr_ = 0;
  std::uint32_t dst_addr_ = 0;
  std::uint32_t src_mask_ = 0;
  std::uint32_t dst_mask_ = 0;
};

}  // namespace

bool ReadRulesFile(const std::string& file_name, RuleList& rules,
                   const InterfaceTable& interfaces) {
  PrintLine("Read list-file: " + file_name + "...");
  std::unique_ptr<Lexer> lexer = Lexer::Open(file_name, '#');
  if (!lexer) return false;
  RulesFileReader(*lexer, rules, interfaces).ReadAll();
  const bool succeeded = lexer->Succeeded();
  lexer.reset();
  StartPeriodNow();
  return succeeded;
}

}  // namespace ferlux
