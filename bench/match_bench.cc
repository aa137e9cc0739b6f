// Classifying a mix of packets like a gateway sees them against rule lists
// of 1 to 10000 rules with address, port and interface conditions and some
// deny rules: the classifier and the plain walk side by side, the same for
// IPv6 rules and packets (BM_Classifier6), the whole
// count of one packet (repeat window, classifier, ledger), the classifier
// with the ledger's additions with and without HOSTS, the signature,
// and the compiled size and build time of the rule set.
//
//   build-x/bench/match_bench --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "accounting/accountant.h"
#include "bench/bench_support.h"
#include "ledger/ledger.h"
#include "packet/packet.h"
#include "rules/rule.h"
#include "rules/rule_parsers.h"
#include "rules/rule_set.h"
#include "support/text.h"
#include "tests/harness/packets.h"

namespace ferlux {
namespace {

// Distinct packets, far more than the ring holds. Each keeps its first
// kSlot bytes, all that matching reads, in one array that stays in the
// cache, as a packet in a capture thread's buffer right after decoding does.
constexpr std::size_t kPacketMix = 256;
constexpr std::size_t kSlot = 128;
constexpr int kInterfaces = 3;

using bench::Address;

// A rule list in the shape operators write them, a catch-all at the end.
void BuildRules(RuleList& rules, int count, std::mt19937& random) {
  bench::AppendRuleMix(rules, count, kInterfaces, random,
                       {.calc_headers = true, .catch_all = true});
}

struct MixedPacket {
  Packet packet;
  std::uint8_t interface;
};

// Mostly TCP (web both ways), some UDP (DNS, NTP, others) and ICMP, between
// local 10.0.0.0/16 hosts and remote ones; lengths from ACKs to full frames.
class PacketMix {
 public:
  explicit PacketMix(std::mt19937& random) : bytes_(kPacketMix * kSlot) {
    auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
    std::array<std::uint8_t, kSlot> behind_header{};
    for (std::size_t n = 0; n < kPacketMix; ++n) {
      const unsigned kind = random() % 10;
      const std::uint8_t protocol = kind < 6 ? 6 : kind < 9 ? 17 : 1;
      const unsigned size_kind = random() % 3;
      const std::uint16_t length = size_kind == 0 ? 40
                                   : size_kind == 1
                                       ? static_cast<std::uint16_t>(60 + random() % 500)
                                       : 1500;
      const std::uint32_t local = Address(10, 0, byte(), byte());
      const std::uint32_t remote = Address(byte(), byte(), byte(), byte());
      const auto local_port = static_cast<std::uint16_t>(1024 + random() % 60000);
      const std::uint16_t remote_port = protocol == 6 ? (random() % 2 ? 80 : 443)
                                        : protocol == 17
                                            ? (random() % 2 ? 53 : 123)
                                            : static_cast<std::uint16_t>(random() % 16);
      const bool outgoing = random() % 2;

      // Random bytes behind the ports; a short packet is whole in its slot.
      const std::size_t captured = std::min<std::size_t>(length, kSlot);
      for (std::size_t i = 24; i < captured; ++i) behind_header[i - 20] = byte();
      const std::span<std::uint8_t> slot(bytes_.data() + n * kSlot, captured);
      testing::WriteIpv4Packet(
          {.src = Ipv4Text(outgoing ? local : remote),
           .dst = Ipv4Text(outgoing ? remote : local),
           .protocol = protocol,
           .src_port = outgoing ? local_port : remote_port,
           .dst_port = outgoing ? remote_port : local_port,
           .id = static_cast<std::uint16_t>(random()),
           .payload = length - 20u,
           .pattern = std::span<const std::uint8_t>(behind_header).first(captured - 20),
           .ports_only = true},
          slot);
      MixedPacket mixed{};
      ReadIpv4Packet(slot, static_cast<std::uint16_t>(length + 14), mixed.packet);
      mixed.interface = static_cast<std::uint8_t>(random() % kInterfaces);
      packets_.push_back(mixed);
    }
  }
  const MixedPacket& operator[](std::size_t n) const { return packets_[n]; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<MixedPacket> packets_;
};

std::shared_ptr<const RuleSet> CompiledRules(int rule_count) {
  std::mt19937 random(12345);
  RuleList rules;
  BuildRules(rules, rule_count, random);
  return RuleSet::Compile(rules);
}

void SetRuleCounters(benchmark::State& state, int rule_count, std::int64_t matches) {
  state.counters["rules"] = rule_count;
  state.counters["per_rule"] = benchmark::Counter(
      rule_count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["matches"] =
      static_cast<double>(matches) / static_cast<double>(state.iterations());
}

// plain: false for the classifier, true for the plain walk.
void ClassifyMix(benchmark::State& state, bool plain) {
  const int rule_count = static_cast<int>(state.range(0));
  const std::shared_ptr<const RuleSet> rules = CompiledRules(rule_count);
  std::mt19937 random(54321);
  const PacketMix packets(random);
  std::size_t next = 0;
  std::int64_t matches = 0;
  std::uint64_t added = 0;
  auto visit = [&](std::size_t, std::uint32_t length) {
    ++matches;
    added += length;
  };
  for (auto _ : state) {
    const MixedPacket& mixed = packets[next];
    const bool counted = plain ? rules->PlainWalk(mixed.packet, mixed.interface, visit)
                               : rules->Classify(mixed.packet, mixed.interface, visit);
    benchmark::DoNotOptimize(counted);
    next = (next + 1) % kPacketMix;
  }
  benchmark::DoNotOptimize(added);
  SetRuleCounters(state, rule_count, matches);
}

void BM_Classifier(benchmark::State& state) { ClassifyMix(state, false); }
void BM_PlainWalk(benchmark::State& state) { ClassifyMix(state, true); }
BENCHMARK(BM_Classifier)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PlainWalk)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// The same rule shapes and packet mix in IPv6: local subnets are /64 of
// 2001:db8:0:X::, servers and hosts /128, interface networks /48, remote
// networks /32. With hosts among the rules every address byte is masked by
// some rule, the classifier's most costly case.
using bench::V6;

// The same list with IPv6 networks of the same kinds.
void BuildRules6(RuleList& rules, int count, std::mt19937& random) {
  bench::AppendRuleMix(rules, count, kInterfaces, random,
                       {.family = AddressFamily::kIpv6, .calc_headers = true, .catch_all = true});
}

// The IPv4 mix's packets with IPv6 addresses of the same kinds: protocol,
// ports, lengths and interfaces as they are; ICMP becomes ICMPv6.
std::vector<MixedPacket> Ipv6Mix(std::mt19937& random) {
  const PacketMix ipv4(random);
  auto group = [&] { return static_cast<std::uint16_t>(random() & 0xFF); };
  std::vector<MixedPacket> packets;
  for (std::size_t n = 0; n < kPacketMix; ++n) {
    MixedPacket mixed = ipv4[n];
    Packet& packet = mixed.packet;
    const bool outgoing = (packet.src[0] == 10);
    const IpValue local = V6(0x2001, 0xdb8, 0, group(), group());
    const IpValue remote =
        V6(static_cast<std::uint16_t>(0x2000 | group()), group(), group(), group(), group());
    packet.family = AddressFamily::kIpv6;
    packet.src = (outgoing ? local : remote).bytes;
    packet.dst = (outgoing ? remote : local).bytes;
    if (packet.protocol == kProtocolIcmp) packet.protocol = kProtocolIcmpV6;
    packets.push_back(mixed);
  }
  return packets;
}

void BM_Classifier6(benchmark::State& state) {
  const int rule_count = static_cast<int>(state.range(0));
  std::mt19937 build(12345);
  RuleList list;
  BuildRules6(list, rule_count, build);
  const std::shared_ptr<const RuleSet> rules = RuleSet::Compile(list);
  std::mt19937 random(54321);
  const std::vector<MixedPacket> packets = Ipv6Mix(random);
  std::size_t next = 0;
  std::int64_t matches = 0;
  std::uint64_t added = 0;
  auto visit = [&](std::size_t, std::uint32_t length) {
    ++matches;
    added += length;
  };
  for (auto _ : state) {
    const MixedPacket& mixed = packets[next];
    benchmark::DoNotOptimize(rules->Classify(mixed.packet, mixed.interface, visit));
    next = (next + 1) % kPacketMix;
  }
  benchmark::DoNotOptimize(added);
  SetRuleCounters(state, rule_count, matches);
}
BENCHMARK(BM_Classifier6)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// What the accounting stage does per packet: the repeat window, the
// classifier and the ledger's additions under its sequence count.
void BM_CountPacket(benchmark::State& state) {
  const int rule_count = static_cast<int>(state.range(0));
  Ledger ledger(CompiledRules(rule_count), kInterfaces);
  Accountant accountant(ledger, {}, false);
  std::mt19937 random(54321);
  const PacketMix packets(random);
  std::vector<CapturedPacket> captured(kPacketMix);
  for (std::size_t n = 0; n < kPacketMix; ++n) {
    captured[n].packet = packets[n].packet;
    captured[n].interface = packets[n].interface;
    captured[n].origin = packets[n].interface;
  }
  std::size_t next = 0;
  std::int64_t now_us = 0;
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    CapturedPacket& packet = captured[next];
    packet.signature = ++sequence * 0x9E3779B97F4A7C15ull;  // every packet new
    packet.timestamp_us = now_us += 2;                      // 500 k packets a second
    benchmark::DoNotOptimize(accountant.Count(packet));
    next = (next + 1) % kPacketMix;
  }
  state.counters["rules"] = rule_count;
  state.counters["window"] = static_cast<double>(accountant.HighestWindowSize());
}
// Second argument: 1 when the repeat window is prefetched a few packets
// ahead, as the merge of several interfaces does.
BENCHMARK(BM_CountPacket)->Args({10, 0})->Args({10, 1})->Args({1000, 0})->Args({1000, 1});

// The classifier and the ledger's additions, as the accounting stage makes
// them, for 10 rules: without HOSTS, and with a HOSTS line over the local
// network (10.0.0.0/16 of /32 hosts, a dense table of 5.8 MB) on the
// catch-all rule, which counts every packet.
// "host_adds" is the number of additions to a HOSTS rule per packet, so the
// cost of one is the difference of the two runs divided by it.
void BM_ClassifyAndCount(benchmark::State& state) {
  const int rule_count = static_cast<int>(state.range(0));
  const bool hosts = state.range(1) != 0;
  std::mt19937 random(12345);
  RuleList rules;
  BuildRules(rules, rule_count, random);
  RuleList with_hosts;
  HostsLine office;
  ParseHosts("10.0.0.0/16", office);
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    const Rule& rule = rules[n];
    with_hosts.AppendRule(rule.IsCalc(), rule.HasCalcHdr(), rule.Interfaces, rule.Comment,
                          rule.SrcAddr, rule.DstAddr, rule.SrcMask, rule.DstMask, rule.SrcPorts,
                          rule.DstPorts);
    // One HOSTS rule: the catch-all at the end, which counts every packet.
    if (hosts && n + 1 == rules.Count()) with_hosts.SetLastRuleHosts(office);
  }
  Ledger ledger(RuleSet::Compile(with_hosts), kInterfaces);
  const RuleSet& set = ledger.Rules();
  std::mt19937 packet_random(54321);
  const PacketMix packets(packet_random);
  std::size_t next = 0;
  std::int64_t host_adds = 0;
  for (auto _ : state) {
    const MixedPacket& mixed = packets[next];
    ledger.WriterOf().BeginPacket();
    const bool counted =
        set.Classify(mixed.packet, mixed.interface, [&](std::size_t n, std::uint32_t length) {
          ledger.WriterOf().AddToRule(n, length);
          ledger.WriterOf().AddToHosts(n, mixed.packet, length);
          host_adds += set[n].Hosts.has_value();
        });
    ledger.WriterOf().EndPacket();
    benchmark::DoNotOptimize(counted);
    next = (next + 1) % kPacketMix;
  }
  state.counters["rules"] = rule_count;
  state.counters["host_adds"] =
      static_cast<double>(host_adds) / static_cast<double>(state.iterations());
}
// Second argument: 1 with HOSTS.
BENCHMARK(BM_ClassifyAndCount)->Args({10, 0})->Args({10, 1});

// Building the rule set: the time, and the bytes of its compiled form.
// Compiles rules in each round; counts the rules and the compiled bytes.
void MeasureCompile(benchmark::State& state, const RuleList& rules, int rule_count) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::shared_ptr<const RuleSet> set = RuleSet::Compile(rules);
    bytes = set->CompiledBytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rules"] = rule_count;
  state.counters["compiled_KiB"] = static_cast<double>(bytes) / 1024.0;
}

void BM_CompileRuleSet(benchmark::State& state) {
  const int rule_count = static_cast<int>(state.range(0));
  std::mt19937 random(12345);
  RuleList rules;
  BuildRules(rules, rule_count, random);
  MeasureCompile(state, rules, rule_count);
}
BENCHMARK(BM_CompileRuleSet)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Rules of one TCP port each (a server's port per rule, as a port-per-
// customer list has them): the compiled bytes, which grow with the rules.
void BM_CompileSinglePortRules(benchmark::State& state) {
  const int rule_count = static_cast<int>(state.range(0));
  RuleList rules;
  for (int n = 0; n < rule_count; ++n) {
    const auto port = static_cast<std::uint16_t>(1 + n % 65535);
    const PortList ports = {kPortTcp | 3, static_cast<std::uint8_t>(port >> 8),
                            static_cast<std::uint8_t>(port), 0};
    rules.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, ports);
  }
  MeasureCompile(state, rules, rule_count);
}
BENCHMARK(BM_CompileSinglePortRules)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_PacketSignature(benchmark::State& state) {
  std::mt19937 random(12345);
  const PacketMix packets(random);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PacketSignature(packets[next].packet));
    next = (next + 1) % kPacketMix;
  }
}
BENCHMARK(BM_PacketSignature);

}  // namespace
}  // namespace ferlux

BENCHMARK_MAIN();
