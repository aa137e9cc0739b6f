// The search for rules that can never count, run once at start-up and by
// the check of the files: lists of 1000 to 100000 rules of the shape
// operators write (subnets, hosts, service ports, interface-limited rules,
// one rule in five a deny rule). Reports the time per list and per rule.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "rules/rule.h"
#include "rules/rule_parsers.h"
#include "rules/shadow.h"

namespace ferlux {
namespace {

constexpr std::size_t kInterfaces = 3;

std::uint32_t Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return htonl(std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d);
}

std::uint32_t PrefixMask(int bits) {
  return bits == 0 ? 0 : htonl(~std::uint32_t{0} << (32 - bits));
}

PortList Ports(const char* text, std::uint8_t protocol_bit, bool destination) {
  RuleBuildLists lists;
  ParsePorts(text, protocol_bit, lists);
  return destination ? lists.dst_ports : lists.src_ports;
}

void BuildRules(RuleList& rules, int count, std::mt19937& random) {
  auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
  for (int n = 0; n < count; ++n) {
    InterfaceRefs interfaces;
    PortList src_ports, dst_ports;
    std::uint32_t src = 0, src_mask = 0, dst = 0, dst_mask = 0;
    bool calc = true;
    switch (n % 10) {
      case 0:
      case 1:
        src = Address(10, byte(), byte(), 0);
        src_mask = PrefixMask(24);
        break;
      case 2:
        dst = Address(10, byte(), byte(), 0);
        dst_mask = PrefixMask(24);
        break;
      case 3:
        dst = Address(10, byte(), byte(), byte());
        dst_mask = PrefixMask(32);
        dst_ports = Ports("*:80,443,8080-8090", kPortTcp, true);
        break;
      case 4:
        src = Address(10, byte(), byte(), 0);
        src_mask = PrefixMask(24);
        dst_ports = Ports("*:53,123", kPortUdp, true);
        break;
      case 5:
        interfaces = {static_cast<std::uint8_t>(n % kInterfaces)};
        src = Address(10, byte(), 0, 0);
        src_mask = PrefixMask(16);
        break;
      case 6:
        calc = false;
        src = Address(10, byte(), byte(), byte());
        src_mask = PrefixMask(32);
        break;
      case 7:
        src = Address(byte(), byte(), 0, 0);
        src_mask = PrefixMask(16);
        src_ports = Ports("1024-65535", kPortTcp, false);
        break;
      case 8:
        interfaces = {0, 2};
        src_ports = Ports("0-255", kPortIcmp, false);
        break;
      default:
        calc = false;
        dst = Address(byte(), byte(), 0, 0);
        dst_mask = PrefixMask(16);
        break;
    }
    rules.AppendRule(calc, false, interfaces, "", src, dst, src_mask, dst_mask, src_ports,
                     dst_ports);
  }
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
