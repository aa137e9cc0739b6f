// The statistics reader on arbitrary file contents (a main file and a second
// file it may INCLUDE), loading into a fresh copy of a fixed rules list.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "rules/rule.h"
#include "rules/statistics.h"
#include "support/clock.h"
#include "support/run_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferlux;
  fuzz::StartReaderInput(data, size);
  RuleList rules;
  fuzz::AppendFixedRules(rules);
  ReadStatistics(fuzz::kMainFile, rules);
  fuzz::Check(GetPeriodStart().size() <= 20, "period start longer than 20 characters");
  return 0;
}
