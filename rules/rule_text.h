// The text of a rule, as the statistics file and the monitoring replies
// show it. Both show the same lines in the same order; they differ only in
// where the line ends fall:
//  - the file writes every line with its CR LF;
//  - a reply ends its header line with CR LF and starts every later item
//    with one, so a rule without a comment shows an empty line after its
//    header (the comment item has no line end of its own).
// Interface positions that the table does not have (the rules reader stores
// none) are left out of both.
#ifndef FERLUX_RULES_RULE_TEXT_H_
#define FERLUX_RULES_RULE_TEXT_H_

#include <cstddef>
#include <string>

#include "rules/rule.h"
#include "support/byte_counter.h"
#include "support/run_state.h"

namespace ferlux {

// " TCP(80) TCP(1024-65535)": each entry's protocol and its port or range;
// empty for no list.
std::string PortText(const PortList& list);

// The statistics file's block of rule n with counter, from "rule n calc" to
// "end rule", appended to out.
void AppendRuleBlock(std::string& out, const Rule& rule, std::size_t n, ByteCounter counter,
                     const InterfaceTable& interfaces);

// The RULES reply piece of rule n: every item of the file's block.
std::string FullRuleText(const Rule& rule, std::size_t n, ByteCounter counter,
                         const InterfaceTable& interfaces);
// The COMMENTS reply piece: header, comment and counter.
std::string ShortRuleText(const Rule& rule, std::size_t n, ByteCounter counter);
// The STAT reply piece: "rule n Bytes counter" and CR LF.
std::string CounterLine(std::size_t n, ByteCounter counter);

}  // namespace ferlux

#endif  // FERLUX_RULES_RULE_TEXT_H_
