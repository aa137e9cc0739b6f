// Pairing saved rules with the rules of a new list, so that saved counts
// follow their rule rather than their position: the blocks of a statistics
// file read with -C, or the rules in force at a reload, against the rules
// just read.
//
// Rules are paired in three steps, each only among the rules still
// unpaired on both sides, and only where the key is unique on both sides:
//  1. the comment (a rule without one has no comment key);
//  2. the criteria: the action, the interfaces, CALCHDR, the addresses and
//     masks and the port lists, as the statistics file writes them;
//  3. the rule number (the position in the list or in the file).
// A list that matches the saved rules position by position is therefore
// paired position by position.
#ifndef FERLUX_RULES_RULE_PAIRING_H_
#define FERLUX_RULES_RULE_PAIRING_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule.h"
#include "support/run_state.h"

namespace ferlux {

// What a rule is recognised by.
struct PairingKey {
  std::optional<std::string> comment;  // none: the rule has no comment
  // The action and the criteria lines, normalised as the lexer reads them
  // back ("CALC", "INTERFACE lan0", "SRCADDR 10.0.0.0", ...), one per line.
  std::string criteria;
};

// The key of rule, with its interfaces named from interfaces.
PairingKey PairingKeyOf(const Rule& rule, const InterfaceTable& interfaces);

// Builds the criteria of a saved block line by line, from the statements
// of the statistics file as the lexer delivers them.
void AddRuleLine(PairingKey& key, std::string_view params);  // the "rule n action" line
void AddCriteriaLine(PairingKey& key, std::string_view keyword, std::string_view params);

// For each rule of fresh, the index of the saved rule paired with it.
std::vector<std::optional<std::size_t>> PairRules(const std::vector<PairingKey>& saved,
                                                  const std::vector<PairingKey>& fresh);

// The line for a saved rule that was paired with no rule: its counts are
// not carried. source: "the statistics file" or "the rules in force".
std::string NotCarriedLine(std::size_t number, const std::optional<std::string>& comment,
                           const std::string& source, std::uint64_t bytes);

}  // namespace ferlux

#endif  // FERLUX_RULES_RULE_PAIRING_H_
