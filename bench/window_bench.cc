// The repeat window and the signature beside the unkeyed, uncapped ones they
// replaced (bench/legacy_window.h), in one run:
//   1. the counting stage per packet (repeat check, classifier at 10 rules,
//      ledger), two interfaces at 1 M packets a second of capture time, one
//      packet in ten a copy from the other interface, least of 5;
//   2. the signature alone (computed on the capture threads);
//   3. the longest single call while the rate ramps from 0 to 2 M packets a
//      second of capture time, and the memory it ends with;
//   4. packets chosen to crowd one part of the old table (50 k a second for
//      5 s), against random ones, in each window.
//
//   build-release/bench/window_bench
#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "accounting/accountant.h"
#include "bench/legacy_window.h"
#include "ledger/ledger.h"
#include "packet/packet.h"
#include "rules/rule.h"
#include "rules/rule_set.h"
#include "tests/harness/packets.h"

namespace ferlux {
namespace {

using Clock = std::chrono::steady_clock;

// CPU time of this thread: what a call cost, without the times the loaded
// machine took the thread off its core.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Packet BasePacket() {
  const testing::Bytes bytes = testing::Ipv4Packet({.protocol = 17, .payload = 40});
  Packet packet;
  ReadIpv4Packet(bytes, static_cast<std::uint16_t>(bytes.size() + 14), packet);
  return packet;
}

// Packet n: the base with n in its data.
Packet Numbered(const Packet& base, std::uint64_t n) {
  Packet packet = base;
  std::memcpy(packet.payload.data() + 8, &n, sizeof n);
  return packet;
}

std::shared_ptr<const RuleSet> TenRules() {
  RuleList list;
  for (int i = 0; i < 9; ++i) {
    list.AppendRule(true, false, {}, "", htonl(0x0A000000u | static_cast<std::uint32_t>(i) << 8), 0,
                    htonl(0xFFFFFF00), 0, {}, {});
  }
  list.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  return RuleSet::Compile(list);
}

// A stream of captured packets: two origins, one packet in ten a copy of one
// a few hundred packets back from the other origin.
std::vector<CapturedPacket> Stream(std::size_t count, std::int64_t gap_ns, bool legacy) {
  const Packet base = BasePacket();
  std::vector<CapturedPacket> stream(count);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < count; ++i) {
    CapturedPacket& c = stream[i];
    const bool copy = i > 1000 && random() % 10 == 0;
    const std::uint64_t n = copy ? i - 300 - random() % 300 : i;
    c.packet = Numbered(base, n);
    c.signature = legacy ? bench::LegacySignature(c.packet) : PacketSignature(c.packet);
    c.timestamp_us = 1700000000000000 + static_cast<std::int64_t>(i) * gap_ns / 1000;
    c.origin = copy ? 1 : 0;
    c.interface = static_cast<std::uint8_t>(c.origin);
  }
  return stream;
}

// What Accountant::Count did with the old window.
struct LegacyStage {
  Ledger& ledger;
  bench::LegacyRepeatWindow window{};
  void Count(const CapturedPacket& c) {
    ledger.WriterOf().BeginPacket();
    if (window.SeenElsewhereOrRecord(c.signature, c.timestamp_us, c.origin)) {
      ledger.WriterOf().CountRepeat();
    } else if (!ledger.Rules().Classify(
                   c.packet, c.interface,
                   [this](std::size_t n, std::uint32_t l) { ledger.WriterOf().AddToRule(n, l); })) {
      ledger.WriterOf().CountNotCounted();
    }
    ledger.WriterOf().EndPacket();
  }
};

void CountingStage() {
  constexpr std::size_t kWarm = 1500000;  // 1.5 s of capture time
  constexpr std::size_t kMeasured = 3000000;
  const std::vector<CapturedPacket> keyed = Stream(kWarm + kMeasured, 1000, false);
  const std::vector<CapturedPacket> legacy = Stream(kWarm + kMeasured, 1000, true);
  double best_keyed = 1e9, best_legacy = 1e9;
  for (int round = 0; round < 5; ++round) {
    {
      Ledger ledger(TenRules(), 2);
      Accountant accountant(ledger, {}, false);
      for (std::size_t i = 0; i < kWarm; ++i) accountant.Count(keyed[i]);
      const auto start = Clock::now();
      for (std::size_t i = kWarm; i < keyed.size(); ++i) {
        if (i + 4 < keyed.size()) accountant.Prefetch(keyed[i + 4]);
        accountant.Count(keyed[i]);
      }
      best_keyed = std::min(best_keyed, Seconds(Clock::now() - start) * 1e9 / kMeasured);
    }
    {
      Ledger ledger(TenRules(), 2);
      LegacyStage stage{ledger};
      for (std::size_t i = 0; i < kWarm; ++i) stage.Count(legacy[i]);
      const auto start = Clock::now();
      for (std::size_t i = kWarm; i < legacy.size(); ++i) {
        if (i + 4 < legacy.size()) stage.window.Prefetch(legacy[i + 4].signature);
        stage.Count(legacy[i]);
      }
      best_legacy = std::min(best_legacy, Seconds(Clock::now() - start) * 1e9 / kMeasured);
    }
  }
  std::printf("counting stage, 10 rules, 1 Mpps of capture time, least of 5:\n");
  std::printf(
      "  keyed window   %6.1f ns a packet\n  legacy window  %6.1f ns a packet\n"
      "  ratio          %6.2f\n",
      best_keyed, best_legacy, best_keyed / best_legacy);
}

void Signatures() {
  const Packet base = BasePacket();
  std::vector<Packet> packets;
  for (std::uint64_t n = 0; n < 4096; ++n) packets.push_back(Numbered(base, n));
  double best_keyed = 1e9, best_legacy = 1e9;
  std::uint64_t sink = 0;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    for (int r = 0; r < 500; ++r) {
      for (const Packet& p : packets) sink += PacketSignature(p);
    }
    best_keyed = std::min(best_keyed, Seconds(Clock::now() - start) * 1e9 / (500 * 4096));
    start = Clock::now();
    for (int r = 0; r < 500; ++r) {
      for (const Packet& p : packets) sink += bench::LegacySignature(p);
    }
    best_legacy = std::min(best_legacy, Seconds(Clock::now() - start) * 1e9 / (500 * 4096));
  }
  std::printf(
      "signature (capture thread), least of 5: SipHash-1-3 %.1f ns, legacy %.1f ns (%llx)\n",
      best_keyed, best_legacy, static_cast<unsigned long long>(sink & 0xF));
}

// Rate ramps linearly from 0 to 2 M packets a second over 4 s of capture time.
void RampStalls() {
  const Packet base = BasePacket();
  RepeatWindow keyed;
  bench::LegacyRepeatWindow legacy;
  double longest_keyed = 0, longest_legacy = 0;
  double longest_keyed_cpu = 0, longest_legacy_cpu = 0;
  double t_us = 0;
  std::uint64_t packets = 0;
  while (t_us < 4e6) {
    const double rate = 2e6 * t_us / 4e6 + 1000;  // packets a second
    t_us += 1e6 / rate;
    const Packet p = Numbered(base, packets++);
    const auto when = 1700000000000000 + static_cast<std::int64_t>(t_us);
    const std::uint64_t signature = PacketSignature(p);
    const std::uint64_t old_signature = bench::LegacySignature(p);
    auto start = Clock::now();
    double cpu = ThreadCpuSeconds();
    keyed.SeenElsewhereOrRecord(p, signature, when, 0);
    longest_keyed_cpu = std::max(longest_keyed_cpu, ThreadCpuSeconds() - cpu);
    longest_keyed = std::max(longest_keyed, Seconds(Clock::now() - start));
    start = Clock::now();
    cpu = ThreadCpuSeconds();
    legacy.SeenElsewhereOrRecord(old_signature, when, 0);
    longest_legacy_cpu = std::max(longest_legacy_cpu, ThreadCpuSeconds() - cpu);
    longest_legacy = std::max(longest_legacy, Seconds(Clock::now() - start));
  }
  std::printf("ramp to 2 Mpps over 4 s of capture time (%llu packets):\n",
              static_cast<unsigned long long>(packets));
  std::printf(
      "  keyed window   longest call %8.3f ms (CPU %7.3f ms), memory at the end %6.1f MiB\n",
      longest_keyed * 1e3, longest_keyed_cpu * 1e3,
      static_cast<double>(keyed.MemoryBytes()) / (1 << 20));
  std::printf("  legacy window  longest call %8.3f ms (CPU %7.3f ms), table at the end %6.1f MiB\n",
              longest_legacy * 1e3, longest_legacy_cpu * 1e3,
              static_cast<double>(legacy.TableSlots() * 16) / (1 << 20));
}

// Packets whose old slots share their top 10 bits: a run that covers a
// 1024th of the old table.
void Crowding() {
  constexpr std::size_t kPackets = 250000;  // 50 k a second for 5 s
  constexpr std::size_t kOldSlots = std::size_t{1} << 18;
  const Packet base = BasePacket();
  std::vector<Packet> chosen, random_ones;
  for (std::uint64_t n = 0; chosen.size() < kPackets; ++n) {
    const Packet p = Numbered(base, n);
    if (bench::legacy::Home(bench::LegacySignature(p), kOldSlots) >> 8 == 0) chosen.push_back(p);
  }
  for (std::uint64_t n = 0; n < kPackets; ++n) random_ones.push_back(Numbered(base, n << 32));
  auto run_keyed = [](const std::vector<Packet>& packets) {
    RepeatWindow window;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      window.SeenElsewhereOrRecord(packets[i], PacketSignature(packets[i]),
                                   static_cast<std::int64_t>(i) * 20, 0);
    }
    return Seconds(Clock::now() - start);
  };
  auto run_legacy = [](const std::vector<Packet>& packets) {
    bench::LegacyRepeatWindow window;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      window.SeenElsewhereOrRecord(bench::LegacySignature(packets[i]),
                                   static_cast<std::int64_t>(i) * 20, 0);
    }
    return Seconds(Clock::now() - start);
  };
  std::printf("250 k packets chosen against the old slot function (50 k/s for 5 s) vs random:\n");
  std::printf("  keyed window   chosen %8.3f s, random %8.3f s\n", run_keyed(chosen),
              run_keyed(random_ones));
  std::printf("  legacy window  chosen %8.3f s, random %8.3f s\n", run_legacy(chosen),
              run_legacy(random_ones));
}

}  // namespace
}  // namespace ferlux

int main(int argc, char** argv) {
#ifndef NDEBUG
  std::printf("(built without NDEBUG: figures mean little)\n");
#endif
  ferlux::CountingStage();
  if (argc > 1 && std::strcmp(argv[1], "--stage") == 0) return 0;
  ferlux::Signatures();
  ferlux::RampStalls();
  ferlux::Crowding();
  return 0;
}
