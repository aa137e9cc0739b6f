// Placeholder until the rules library lands.
#include "rules/rule.h"
#include "rules/rules_file.h"

namespace ferlux {

RecentIdRing::RecentIdRing(std::uint8_t size) : size_(size) {}
RuleList& TheRuleList() {
  static RuleList list;
  return list;
}
void RuleList::CreateRing(std::uint8_t size) { ring_ = RecentIdRing(size); }
bool ReadRulesFile(const std::string&, RuleList&, const InterfaceTable&) { return true; }

}  // namespace ferlux
