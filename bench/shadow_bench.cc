// The search for rules that can never count, run once at start-up and by
// the check of the files: lists of 1000 to 100000 rules of the shape
// operators write (subnets, hosts, service ports, interface-limited rules,
// one rule in five a deny rule). Reports the time per list and per rule.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "bench/bench_support.h"
#include "rules/rule.h"
#include "rules/shadow.h"

namespace ferlux {
namespace {

constexpr std::size_t kInterfaces = 3;

// Local networks spread over 10.0.0.0/8, so that a long list repeats few.
void BuildRules(RuleList& rules, int count, std::mt19937& random) {
  bench::AppendRuleMix(rules, count, kInterfaces, random, {.spread_local = true});
}

void BM_FindShadowedRules(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  std::mt19937 random(7);
  RuleList rules;
  BuildRules(rules, count, random);
  std::size_t found = 0;
  for (auto _ : state) {
    found = FindShadowedRules(rules, kInterfaces).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["rules"] = count;
  state.counters["shadowed"] = static_cast<double>(found);
  state.counters["per_rule"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

BENCHMARK(BM_FindShadowedRules)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferlux

BENCHMARK_MAIN();
