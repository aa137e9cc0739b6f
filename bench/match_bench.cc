// MatchPacket over a mix of packets like a gateway sees them, against rule
// lists of 10, 100 and 1000 rules with address, port and interface
// conditions and some deny rules. Reports the time per packet and per rule.
//
//   build-x/bench/match_bench --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rules/rule.h"
#include "rules/rule_parsers.h"

namespace ferlux {
namespace {

// Distinct packets, far more than the ring holds. Each keeps its first
// kSlot bytes, all that matching reads, in one array that stays in the
// cache, as a packet in a capture thread's buffer right after decoding does.
constexpr std::size_t kPacketMix = 256;
constexpr std::size_t kSlot = 128;
constexpr int kInterfaces = 3;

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

// A rule list in the shape operators write them: per-subnet and per-host
// accounting, service ports, interface-limited rules, deny rules that cut
// off traffic counted elsewhere, and a catch-all at the end.
void BuildRules(RuleList& rules, int count, std::mt19937& random) {
  auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
  for (int n = 0; n + 1 < count; ++n) {
    InterfaceRefs interfaces;
    PortList src_ports;
    PortList dst_ports;
    std::uint32_t src = 0, src_mask = 0, dst = 0, dst_mask = 0;
    bool calc = true;
    switch (n % 10) {
      case 0:
      case 1:  // a local subnet, either direction
        src = Address(10, 0, byte(), 0);
        src_mask = PrefixMask(24);
        break;
      case 2:
        dst = Address(10, 0, byte(), 0);
        dst_mask = PrefixMask(24);
        break;
      case 3:  // one server's web traffic
        dst = Address(10, 0, byte(), byte());
        dst_mask = PrefixMask(32);
        dst_ports = Ports("*:80,443,8080-8090", kPortTcp, true);
        break;
      case 4:  // DNS and NTP of a subnet
        src = Address(10, 0, byte(), 0);
        src_mask = PrefixMask(24);
        dst_ports = Ports("*:53,123", kPortUdp, true);
        break;
      case 5:  // per interface
        interfaces = {static_cast<std::uint8_t>(n % kInterfaces)};
        src = Address(10, byte(), 0, 0);
        src_mask = PrefixMask(16);
        break;
      case 6:  // deny: a host whose traffic must not reach later rules
        calc = false;
        src = Address(10, 0, byte(), byte());
        src_mask = PrefixMask(32);
        break;
      case 7:  // high ports of a remote network
        src = Address(byte(), byte(), 0, 0);
        src_mask = PrefixMask(16);
        src_ports = Ports("1024-65535", kPortTcp, false);
        break;
      case 8:  // ICMP of an interface pair
        interfaces = {0, 2};
        src_ports = Ports("0-255", kPortIcmp, false);
        break;
      default:  // deny a remote network
        calc = false;
        dst = Address(byte(), byte(), 0, 0);
        dst_mask = PrefixMask(16);
        break;
    }
    rules.AppendRule(calc, n % 7 == 0, interfaces, "", src, dst, src_mask, dst_mask, src_ports,
                     dst_ports);
  }
  rules.AppendRule(true, false, {}, "everything", 0, 0, 0, 0, {}, {});
}

struct Packet {
  PacketView view;
  std::uint16_t frame_length;
  std::uint8_t interface;
};

// Mostly TCP (web both ways), some UDP (DNS, NTP, others) and ICMP, between
// local 10.0.0.0/16 hosts and remote ones; lengths from ACKs to full frames.
class PacketMix {
 public:
  explicit PacketMix(std::mt19937& random) : bytes_(kPacketMix * kSlot) {
    auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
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

      std::uint8_t* b = bytes_.data() + n * kSlot;
      const std::size_t captured = std::min<std::size_t>(length, kSlot);
      for (std::size_t i = 24; i < captured; ++i) b[i] = byte();
      b[0] = 0x45;
      std::memcpy(&b[2], &length, 2);  // host order, as the capture loop leaves it
      const std::uint16_t id = htons(static_cast<std::uint16_t>(random()));
      std::memcpy(&b[4], &id, 2);
      b[8] = 64;
      b[9] = protocol;
      const std::uint32_t src = outgoing ? local : remote;
      const std::uint32_t dst = outgoing ? remote : local;
      const std::uint16_t src_port = htons(outgoing ? local_port : remote_port);
      const std::uint16_t dst_port = htons(outgoing ? remote_port : local_port);
      std::memcpy(&b[12], &src, 4);
      std::memcpy(&b[16], &dst, 4);
      std::memcpy(&b[20], &src_port, 2);
      std::memcpy(&b[22], &dst_port, 2);
      packets_.push_back({PacketView{b, static_cast<std::uint16_t>(captured)},
                          static_cast<std::uint16_t>(length + 14),
                          static_cast<std::uint8_t>(random() % kInterfaces)});
    }
  }
  const Packet& operator[](std::size_t n) const { return packets_[n]; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<Packet> packets_;
};

void BM_MatchPacket(benchmark::State& state) {
  const int rule_count = static_cast<int>(state.range(0));
  std::mt19937 random(12345);
  RuleList rules;
  BuildRules(rules, rule_count, random);
  const PacketMix packets(random);

  std::size_t next = 0;
  std::int64_t counted = 0;
  for (auto _ : state) {
    const Packet& packet = packets[next];
    const MatchResult result =
        rules.MatchPacket(packet.view, packet.frame_length, packet.interface);
    counted += result == MatchResult::kCounted;
    benchmark::DoNotOptimize(result);
    next = (next + 1) % kPacketMix;
  }
  state.counters["rules"] = rule_count;
  state.counters["per_rule"] = benchmark::Counter(
      rule_count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["counted"] =
      static_cast<double>(counted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MatchPacket)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

void BM_PacketSignature(benchmark::State& state) {
  std::mt19937 random(12345);
  const PacketMix packets(random);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PacketSignature(packets[next].view));
    next = (next + 1) % kPacketMix;
  }
}
BENCHMARK(BM_PacketSignature);

}  // namespace
}  // namespace ferlux

BENCHMARK_MAIN();
