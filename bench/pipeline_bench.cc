// The capture pipeline against a bare libpcap read of the same savefile:
// five million small TCP, UDP and ICMP Ethernet frames (generated under
// $TMPDIR, or /tmp, on first use), read through IpSpyReadFrame, decoded and
// counted (repeat window, classifier, ledger) against 10 rules, beside a
// loop that only calls pcap_next_ex. Prints frames per second of both and
// their ratio.
//
// With FERLUX_EXE set to the executable, it then accounts the same file with
// the whole service (IPSPY_FILE_END=stop) and compares the CPU seconds (user
// + system) of that process with those of one bare read. FERLUX_BENCH_RULES
// (default 10) sets the rules of that run: the ten, with rules that match
// nothing put before the last one. With FERLUX_BENCH_HOSTS=1 as well, it
// accounts the file with 1,000 rules of one /24 each, without and with a
// HOSTS line over each rule's /24, and prints the ratio of their CPU time.
//
// Build: cmake -B build-bench -DFERLUX_BENCH=ON -DCMAKE_BUILD_TYPE=Release
// Run:   FERLUX_EXE=build-bench/ferlux build-bench/bench/pipeline_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounting/accountant.h"
#include "bench/bench_support.h"
#include "capture/capture_thread.h"
#include "capture/ipspy.h"
#include "ledger/ledger.h"
#include "packet/decode.h"
#include "rules/rule.h"
#include "rules/rule_set.h"
#include "support/run_state.h"
#include "support/text.h"
#include "tests/harness/packets.h"

namespace ferlux {
namespace {

constexpr std::size_t kFrames = 5'000'000;
const std::string kSavefile = bench::BenchFile("ferlux_pipeline_bench_5m.pcap");

// Frame n of the savefile: Ethernet, IPv4 without options, then a TCP, UDP
// or ICMP header and a few payload bytes; 60 to 70 bytes in all.
testing::Ipv4Spec FrameShape(std::size_t n) {
  static constexpr std::uint32_t kSources[] = {0xC0A8010A, 0xC0A80114, 0xAC100005, 0xCB00710B,
                                               0x0A000001};
  static constexpr std::uint32_t kDestinations[] = {0xC6336407, 0x0A000035, 0xC0A80101, 0x08080808,
                                                    0xCB007135};
  static constexpr std::uint16_t kPorts[] = {80, 443, 53, 123, 25, 8080, 22};
  const std::uint8_t protocol = n % 7 == 0 ? 1 : n % 3 == 0 ? 17 : 6;
  const bool icmp = protocol == 1;
  return {.src = Ipv4Text(htonl(kSources[n % 5])),
          .dst = Ipv4Text(htonl(kDestinations[(n / 5) % 5])),
          .protocol = protocol,
          .src_port = icmp ? std::uint16_t{0} : static_cast<std::uint16_t>(1024 + n % 50000),
          .dst_port = icmp ? std::uint16_t(n % 2 ? 8 : 0) : kPorts[n % 7],
          .id = static_cast<std::uint16_t>(n),
          .fragment = 0x4000,  // do not fragment
          .payload = n % 11,
          .fill = 0x5A};
}

void WriteSavefileIfMissing() { bench::WriteSavefileIfMissing(kSavefile, kFrames, FrameShape); }

PortList Ports(std::uint8_t protocol_bit, std::uint16_t first, std::uint16_t last) {
  PortList list;
  list.push_back(static_cast<std::uint8_t>(protocol_bit | (first == last ? 3 : 5)));
  list.push_back(static_cast<std::uint8_t>(first >> 8));
  list.push_back(static_cast<std::uint8_t>(first));
  if (first != last) {
    list.push_back(static_cast<std::uint8_t>(last >> 8));
    list.push_back(static_cast<std::uint8_t>(last));
  }
  list.push_back(0);
  return list;
}

PortList Join(PortList a, const PortList& b) {
  a.pop_back();
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::uint32_t Net(const char* text) { return inet_addr(text); }

// The ten rules, as a gateway's list might have them.
void AddTenRules(RuleList& rules) {
  const PortList any_tcp = Ports(kPortTcp, 0, 65535);
  const PortList any_udp = Ports(kPortUdp, 0, 65535);
  const PortList none;
  const InterfaceRefs all;
  rules.AppendRule(true, false, all, "office web", Net("192.168.1.0"), 0, Net("255.255.255.0"), 0,
                   any_tcp, Join(Ports(kPortTcp, 80, 80), Ports(kPortTcp, 443, 443)));
  rules.AppendRule(true, false, all, "name service", 0, Net("10.0.0.0"), 0, Net("255.0.0.0"),
                   any_udp, Ports(kPortUdp, 53, 53));
  rules.AppendRule(true, false, all, "ping", 0, 0, 0, 0, Ports(kPortIcmp, 0, 0),
                   Ports(kPortIcmp, 8, 8));
  rules.AppendRule(true, false, all, "dmz", Net("172.16.0.0"), 0, Net("255.240.0.0"), 0, none,
                   none);
  rules.AppendRule(true, false, InterfaceRefs{0}, "to the office", 0, Net("192.168.1.0"), 0,
                   Net("255.255.255.0"), none, none);
  rules.AppendRule(true, true, all, "high ports", 0, 0, 0, 0, Ports(kPortTcp, 1024, 65535), none);
  rules.AppendRule(true, false, all, "time", 0, 0, 0, 0, any_udp, Ports(kPortUdp, 123, 123));
  rules.AppendRule(false, false, all, "blocked net", Net("203.0.113.0"), 0, Net("255.255.255.0"), 0,
                   none, none);
  rules.AppendRule(true, false, all, "mail", 0, Net("198.51.100.0"), 0, Net("255.255.255.0"),
                   any_tcp, Ports(kPortTcp, 25, 25));
  rules.AppendRule(true, false, all, "everything", 0, 0, 0, 0, none, none);
}

// Best rates of the two loops, for the closing comparison.
double best_bare_rate = 0;
double best_pipeline_rate = 0;

std::size_t BareRead() {
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  pcap_t* pcap = pcap_open_offline(kSavefile.c_str(), errbuf.data());
  if (pcap == nullptr) std::abort();
  std::size_t frames = 0;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(pcap, &header, &data) == 1) {
    benchmark::DoNotOptimize(data);
    ++frames;
  }
  pcap_close(pcap);
  return frames;
}

void BM_BarePcapNextEx(benchmark::State& state) {
  WriteSavefileIfMissing();
  std::size_t frames = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    frames = BareRead();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best_bare_rate = std::max(best_bare_rate, static_cast<double>(frames) / took.count());
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

// IpSpyReadFrame and decoding of every frame, as the capture thread does
// them; with count, the accounting stage's count too. Returns the frames
// read.
template <bool count>
std::size_t ReadThroughIpSpy(Accountant& accountant, std::size_t& counted) {
  std::int32_t handle = -1;
  if (IpSpyInit(handle, "bench") != kIpSpyOk) std::abort();
  std::array<std::uint8_t, kCaptureBufferSize> buffer{};
  CapturedPacket packet;
  std::size_t frames = 0;
  counted = 0;
  for (;;) {
    IpSpyFrame frame;
    const std::uint32_t result = IpSpyReadFrame(handle, buffer, frame);
    if (result == kIpSpyEnd) return frames;
    if (result != kIpSpyOk) std::abort();
    ++frames;
    if (DecodeCapturedFrame({buffer.data(), frame.captured}, frame.link_type, frame.length,
                            frame.timestamp_us, frame.link_index, 0, packet) != DropReason::kNone) {
      continue;
    }
    if constexpr (count) {
      counted += accountant.Count(packet) == MatchResult::kCounted;
    } else {
      ++counted;
      benchmark::DoNotOptimize(packet);
    }
  }
}

template <bool count>
void RunThroughIpSpy(benchmark::State& state, double& best_rate) {
  WriteSavefileIfMissing();
  setenv("IPSPY_FILE_bench", kSavefile.c_str(), 1);
  RuleList rules;
  AddTenRules(rules);
  Ledger ledger(RuleSet::Compile(rules), 1);
  Accountant accountant(ledger, {}, false);
  accountant.SetSeveralOrigins(false);  // one interface, as the service has it here
  std::size_t frames = 0;
  std::size_t counted = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    frames = ReadThroughIpSpy<count>(accountant, counted);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best_rate = std::max(best_rate, static_cast<double>(frames) / took.count());
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames * state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["counted"] = static_cast<double>(counted);
}

double best_decode_rate = 0;

void BM_IpSpyReadAndDecode(benchmark::State& state) {
  RunThroughIpSpy<false>(state, best_decode_rate);
}
void BM_Pipeline(benchmark::State& state) { RunThroughIpSpy<true>(state, best_pipeline_rate); }

BENCHMARK(BM_BarePcapNextEx)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_IpSpyReadAndDecode)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->Iterations(5);

using bench::CpuSeconds;

// The rules above as a rules list file.
constexpr char kRulesFile[] =
    "RULE CALC\n COMMENT office web\n SRCADDR 192.168.1.0\n SRCMASK 255.255.255.0\n"
    " DSTADDR 0.0.0.0\n DSTMASK 0.0.0.0\n TCP *:80,443\nEND\n"
    "RULE CALC\n COMMENT name service\n SRCADDR 0.0.0.0\n SRCMASK 0.0.0.0\n"
    " DSTADDR 10.0.0.0\n DSTMASK 255.0.0.0\n UDP *:53\nEND\n"
    "RULE CALC\n COMMENT ping\n DSTADDR 0.0.0.0\n DSTMASK 0.0.0.0\n ICMP 0:8\nEND\n"
    "RULE CALC\n COMMENT dmz\n SRCADDR 172.16.0.0\n SRCMASK 255.240.0.0\nEND\n"
    "RULE CALC\n COMMENT to the office\n INTERFACE bnch\n SRCADDR 0.0.0.0\n SRCMASK 0.0.0.0\n"
    " DSTADDR 192.168.1.0\n DSTMASK 255.255.255.0\nEND\n"
    "RULE CALC\n COMMENT high ports\n DSTADDR 0.0.0.0\n DSTMASK 0.0.0.0\n TCP 1024-65535\n"
    " CALCHDR Y\nEND\n"
    "RULE CALC\n COMMENT time\n UDP *:123\nEND\n"
    "RULE DENY\n COMMENT blocked net\n SRCADDR 203.0.113.0\n SRCMASK 255.255.255.0\nEND\n"
    "RULE CALC\n COMMENT mail\n SRCADDR 0.0.0.0\n SRCMASK 0.0.0.0\n DSTADDR 198.51.100.0\n"
    " DSTMASK 255.255.255.0\n TCP *:25\nEND\n"
    "RULE CALC\n COMMENT everything\n DSTADDR 0.0.0.0\n DSTMASK 0.0.0.0\nEND\n";

// The rules file of count rules: the ten above, with rules that match none of
// the frames (single hosts of 10.200.0.0/16) before the last.
std::string RulesFileOf(int count) {
  std::string text = kRulesFile;
  const std::size_t last = text.rfind("RULE CALC\n COMMENT everything");
  std::string fillers;
  for (int n = 10; n < count; ++n) {
    fillers += "RULE CALC\n COMMENT filler\n SRCADDR 10.200." + std::to_string(n / 256) + "." +
               std::to_string(n % 256) +
               "\n SRCMASK 255.255.255.255\n TCP *:" + std::to_string(1 + n % 1000) + "\nEND\n";
  }
  return text.insert(last, fillers);
}

using bench::ProcessRun;

// One run of the whole service accounting the savefile with the
// configuration in dir.
ProcessRun RunServiceOnce(const char* exe, const std::filesystem::path& dir) {
  return bench::RunServiceOnce(exe, (dir / "ferlux.cfg").string(),
                               {"IPSPY_FILE_bnch=" + kSavefile, "IPSPY_FILE_END=stop"});
}

// Writes the rules list and the configuration of a run into dir.
void WriteRun(const std::filesystem::path& dir, const std::string& rules_text) {
  std::ofstream(dir / "rules.lst") << rules_text;
  std::ofstream(dir / "ferlux.cfg")
      << "INTERFACE bnch\nRULES " << (dir / "rules.lst").string() << "\nSTATFILE "
      << (dir / "ferlux.stat").string() << "\nSAVESTATFREQ 0\n";
}

std::filesystem::path BenchDirectory() {
  const std::filesystem::path dir = bench::BenchFile("ferlux_pipeline_bench.d");
  std::filesystem::create_directories(dir);
  return dir;
}

// Accounts the savefile with the whole service and compares its CPU time
// with one bare read of the file in this process.
void CompareWholeProcess(const char* exe) {
  const std::filesystem::path dir = BenchDirectory();
  const char* rules_env = std::getenv("FERLUX_BENCH_RULES");
  const int rule_count = rules_env != nullptr ? std::max(10, std::atoi(rules_env)) : 10;
  WriteRun(dir, RulesFileOf(rule_count));
  // The least of five runs each, side by side: the machine may be busy
  // with other work.
  double bare = 1e9;
  ProcessRun whole;
  for (int run = 0; run < 5; ++run) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    BareRead();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    bare = std::min(bare, CpuSeconds(after) - CpuSeconds(before));
    const ProcessRun this_run = RunServiceOnce(exe, dir);
    if (this_run.cpu < whole.cpu) whole = this_run;
  }
  std::printf(
      "whole process (IPSPY_FILE_END=stop, %d rules), least of 5: %.3f s CPU (user+sys), "
      "%.3f s wall, exit %d\n",
      rule_count, whole.cpu, whole.wall, WIFEXITED(whole.status) ? WEXITSTATUS(whole.status) : -1);
  std::printf("bare pcap_next_ex read, least of 5: %.3f s CPU\n", bare);
  std::printf("CPU ratio whole/bare: %.2f\n", bare > 0 ? whole.cpu / bare : 0.0);
  std::printf("statistics file %s\n",
              std::filesystem::exists(dir / "ferlux.stat") ? "written" : "MISSING");
}

// 1,000 rules of one /24 each (the four source networks of the savefile
// first, so that every frame is counted by one of them, then networks
// without traffic) and a catch-all; with hosts, each has a HOSTS line over
// its /24.
std::string NetworkRulesFile(bool hosts) {
  static constexpr const char* kCounted[] = {"192.168.1.0", "172.16.0.0", "203.0.113.0",
                                             "10.0.0.0"};
  std::string text;
  for (int n = 0; n < 1000; ++n) {
    const std::string network =
        n < 4 ? std::string(kCounted[n])
              : "10." + std::to_string(100 + n / 256) + "." + std::to_string(n % 256) + ".0";
    text += "RULE CALC\n COMMENT net " + std::to_string(n) + "\n SRCADDR " + network +
            "/24\n DSTADDR 0.0.0.0/0\n";
    if (hosts) text += " HOSTS " + network + "/24\n";
    text += "END\n";
  }
  return text + "RULE CALC\n COMMENT everything\n SRCADDR 0.0.0.0/0\n DSTADDR 0.0.0.0/0\nEND\n";
}

// The whole process with the 1,000 network rules, without and with HOSTS,
// in turns; the least of five runs each.
void CompareHostRules(const char* exe) {
  const std::filesystem::path plain_dir = BenchDirectory() / "plain";
  const std::filesystem::path hosts_dir = BenchDirectory() / "hosts";
  std::filesystem::create_directories(plain_dir);
  std::filesystem::create_directories(hosts_dir);
  WriteRun(plain_dir, NetworkRulesFile(false));
  WriteRun(hosts_dir, NetworkRulesFile(true));
  double plain = 1e9;
  double hosts = 1e9;
  for (int run = 0; run < 5; ++run) {
    plain = std::min(plain, RunServiceOnce(exe, plain_dir).cpu);
    hosts = std::min(hosts, RunServiceOnce(exe, hosts_dir).cpu);
  }
  std::printf(
      "1000 rules of a /24, least of 5: %.3f s CPU without HOSTS, %.3f s with HOSTS, "
      "ratio %.2f\n",
      plain, hosts, plain > 0 ? hosts / plain : 0.0);
}

}  // namespace
}  // namespace ferlux

int main(int argc, char** argv) {
  ferlux::bench::RunBenchmarks(argc, argv);
  using ferlux::best_bare_rate;
  using ferlux::best_decode_rate;
  using ferlux::best_pipeline_rate;
  if (best_bare_rate > 0 && best_pipeline_rate > 0) {
    std::printf("best of 5: bare %.2f M frames/s, pipeline %.2f M frames/s, ratio %.0f %%\n",
                best_bare_rate / 1e6, best_pipeline_rate / 1e6,
                100.0 * best_pipeline_rate / best_bare_rate);
  }
  if (best_bare_rate > 0 && best_decode_rate > 0) {
    std::printf("IpSpyReadFrame + decoding without matching: %.2f M frames/s, %.0f %% of bare\n",
                best_decode_rate / 1e6, 100.0 * best_decode_rate / best_bare_rate);
  }
  std::fflush(stdout);
  if (const char* exe = std::getenv("FERLUX_EXE")) {
    ferlux::CompareWholeProcess(exe);
    if (std::getenv("FERLUX_BENCH_HOSTS") != nullptr) ferlux::CompareHostRules(exe);
  }
  return 0;
}
