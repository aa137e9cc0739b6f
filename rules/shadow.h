// Rules that can never count. Matching stops at the first deny rule that
// fits a packet, so a rule all of whose packets an earlier deny rule fits
// (its interfaces, both address ranges and its port lists inside that
// rule's) never counts a byte. This is worked out exactly from the rule
// values: masks need not be contiguous, and a rule only partly covered is
// not reported.
#ifndef FERLUX_RULES_SHADOW_H_
#define FERLUX_RULES_SHADOW_H_

#include <cstddef>
#include <string>
#include <vector>

#include "rules/rule.h"

namespace ferlux {

// A rule that can never count, and the earlier deny rule that takes all its
// packets.
struct ShadowedRule {
  std::size_t rule;
  std::size_t taken_by;
};

// True iff every packet that `later` fits on one of the first
// interface_count interfaces is fitted by `earlier` too.
bool CoversAllPacketsOf(const Rule& earlier, const Rule& later, std::size_t interface_count);

// Every rule of the list that can never count, in list order, each with the
// first earlier deny rule that takes all its packets. interface_count is the
// number of configured interfaces (a rule without INTERFACE applies on all).
std::vector<ShadowedRule> FindShadowedRules(const RuleList& rules, std::size_t interface_count);

// The line that reports it:
//   Warning: rule 7 ("ssh to servers") can never count: rule 2 ("all from
//   office", deny) takes all its packets
std::string ShadowWarning(const RuleList& rules, const ShadowedRule& shadowed);

// Prints ShadowWarning for each rule that can never count; returns how many.
std::size_t ReportShadowedRules(const RuleList& rules, std::size_t interface_count);

}  // namespace ferlux

#endif  // FERLUX_RULES_SHADOW_H_
