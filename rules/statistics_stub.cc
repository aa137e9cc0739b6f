// Placeholder until the statistics reader lands.
#include "rules/statistics.h"

namespace ferlux {

void ReadStatistics(const std::string&, RuleList&) {}

}  // namespace ferlux
