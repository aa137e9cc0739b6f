#include "rules/rules_file.h"

#include <optional>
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
// before it. Before the first rule they are the zero address and mask of
// whichever family the rule has (0.0.0.0/0.0.0.0 or ::/::), matching every
// address of it.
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
    // A rule still open when the input ended had no END. (After an error
    // that stopped the reading the input did not end.)
    if (inside_rule_ && lexer_.LineNumber() >= 0) lexer_.ErrorAt(rule_position_, "END expected");
  }

 private:
  void Report(ValueError error) {
    if (!error.empty()) lexer_.Error(error);
  }

  void IdentifierExpected() { lexer_.Error("Identifier expected: " + lexer_.KeywordAsWritten()); }

  void StartRule() {
    if (lexer_.Keyword() != "RULE") {
      IdentifierExpected();
      return;
    }
    const std::string kind = UpperCased(lexer_.Params());
    if (kind == "DENY") {
      calc_ = false;
    } else if (kind == "CALC") {
      calc_ = true;
    } else {
      // When every problem is reported, the lines up to END still belong to
      // this rule and are checked as such.
      lexer_.Error("Invalid type of rule");
      calc_ = true;
    }
    rule_position_ = lexer_.Position();
    calc_hdr_ = false;
    lists_.Clear();
    comment_.clear();
    hosts_.reset();
    inside_rule_ = true;
  }

  void RuleStatement() {
    const std::string& keyword = lexer_.Keyword();
    const std::string& value = lexer_.Params();
    if (keyword == "INTERFACE") {
      Report(AddInterface(value, interfaces_, lists_));
    } else if (keyword == "SRCADDR") {
      Report(ParseAddress(value, src_addr_, src_mask_));
    } else if (keyword == "DSTADDR") {
      Report(ParseAddress(value, dst_addr_, dst_mask_));
    } else if (keyword == "SRCMASK") {
      Report(ParseMask(value, src_mask_));
    } else if (keyword == "DSTMASK") {
      Report(ParseMask(value, dst_mask_));
    } else if (keyword == "ICMP") {
      Report(ParsePorts(value, kPortIcmp, lists_));
    } else if (keyword == "UDP") {
      Report(ParsePorts(value, kPortUdp, lists_));
    } else if (keyword == "TCP") {
      Report(ParsePorts(value, kPortTcp, lists_));
    } else if (keyword == "HOSTS") {
      ReadHosts(value);
    } else if (keyword == "COMMENT") {
      comment_ = value;
    } else if (keyword == "CALCHDR") {
      if (!value.empty() && (value[0] == '1' || value[0] == 'Y' || value[0] == 'y')) {
        calc_hdr_ = true;
      }
    } else if (keyword == "END") {
      EndRule();
    } else {
      IdentifierExpected();
    }
  }

  void ReadHosts(const std::string& value) {
    if (hosts_) {
      lexer_.Error("Duplicate HOSTS");
      return;
    }
    HostsLine hosts;
    const ValueError error = ParseHosts(value, hosts);
    if (!error.empty()) {
      Report(error);
      return;
    }
    hosts_ = hosts;
    hosts_position_ = lexer_.Position();
  }

  // The four values must be of one family once carried over; the rule is
  // then appended with them, and its HOSTS network must be of that family.
  void EndRule() {
    inside_rule_ = false;
    IpValue values[4];
    const ValueError error =
        ResolveRuleAddresses({src_addr_, dst_addr_, src_mask_, dst_mask_}, values);
    if (!error.empty()) {
      Report(error);
      return;
    }
    rules_.AppendRule(calc_, calc_hdr_, lists_.interfaces, comment_, values[0], values[1],
                      values[2], values[3], lists_.src_ports, lists_.dst_ports);
    if (!hosts_) return;
    if (hosts_->network.family != values[0].family) {
      lexer_.ErrorAt(hosts_position_, "HOSTS network of another family than the rule");
      return;
    }
    rules_.SetLastRuleHosts(*hosts_);
  }

  Lexer& lexer_;
  RuleList& rules_;
  const InterfaceTable& interfaces_;

  bool inside_rule_ = false;
  LexerPosition rule_position_;  // of the RULE line of the rule being read
  // The rule under construction.
  bool calc_ = false;
  bool calc_hdr_ = false;
  RuleBuildLists lists_;
  std::string comment_;
  std::optional<HostsLine> hosts_;
  LexerPosition hosts_position_;  // of the HOSTS line
  // Carried over from one rule to the next.
  AddressValue src_addr_;
  AddressValue dst_addr_;
  AddressValue src_mask_;
  AddressValue dst_mask_;
};

}  // namespace

bool ReadRulesFile(const std::string& file_name, RuleList& rules, const InterfaceTable& interfaces,
                   LexerErrors errors) {
  PrintLine("Read list-file: " + file_name + "...");
  std::unique_ptr<Lexer> lexer = Lexer::Open(file_name, '#', errors);
  if (!lexer) return false;
  RulesFileReader(*lexer, rules, interfaces).ReadAll();
  const bool succeeded = lexer->Succeeded();
  lexer.reset();
  StartPeriodNow();
  return succeeded;
}

}  // namespace ferlux
