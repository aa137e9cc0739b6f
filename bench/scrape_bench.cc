// The metrics endpoint: the time of one scrape with 10, 1000 and 10000
// rules, once as the rendering alone (snapshot, families, text) and once as
// a whole HTTP GET of /metrics on loopback.
//
// With FERLUX_EXE set to the executable, it then accounts a savefile of two
// million small frames with the whole service (IPSPY_FILE_END=stop) three
// times each without METRICS, with a scraper polling every second and with
// one polling every 100 ms, runs interleaved, and prints the least wall and
// CPU seconds of each side by side.
//
// Build: cmake -B build-bench -DFERLUX_BENCH=ON -DCMAKE_BUILD_TYPE=Release
// Run:   FERLUX_EXE=build-bench/ferlux build-bench/bench/scrape_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/metrics_source.h"
#include "ledger/ledger.h"
#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "rules/rule.h"
#include "rules/rule_set.h"
#include "support/text.h"
#include "tests/harness/packets.h"

namespace ferlux {
namespace {

// A ledger of n rules with comments of a typical length, counters set.
std::unique_ptr<Ledger> MakeLedger(std::size_t n) {
  RuleList rules;
  for (std::size_t i = 0; i < n; ++i) {
    rules.AppendRule(i % 5 != 4, false, {}, "customer " + std::to_string(i) + " upstream traffic",
                     htonl(0x0A000000u + static_cast<std::uint32_t>(i) * 256), 0, htonl(0xFFFFFF00),
                     0, {}, {});
    rules.CounterAtStartUp(i).value = 1234567890123ull + i;
  }
  auto ledger = std::make_unique<Ledger>(RuleSet::Compile(rules), 1);
  ledger->ContinuePeriod(rules);
  return ledger;
}

void BM_RenderScrape(benchmark::State& state) {
  const auto ledger = MakeLedger(static_cast<std::size_t>(state.range(0)));
  ServiceMetricsSource source(*ledger);
  std::size_t bytes = 0;
  for (auto _ : state) {
    MetricsSnapshot snapshot;
    source.Fill(snapshot);
    const std::string text = MetricsText(MetricFamilies(snapshot, {"1.0.0", "1.10"}, {}));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// One GET of target on 127.0.0.1:port; the reply's size.
std::size_t HttpGet(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t size = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    if (send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      std::vector<char> buffer(1 << 16);
      for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) size += n;
    }
  }
  close(fd);
  return size;
}

void BM_HttpScrape(benchmark::State& state) {
  const auto ledger = MakeLedger(static_cast<std::size_t>(state.range(0)));
  ServiceMetricsSource source(*ledger);
  std::string error;
  const auto endpoint = MetricsEndpoint::Start("127.0.0.1:0", {}, source, {"1.0.0", "1.10"}, error);
  if (!endpoint) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int port = endpoint->Port();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = HttpGet(port, "/metrics");
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_RenderScrape)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpScrape)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---- The whole service with and without a scraper ----

constexpr std::size_t kFrames = 2'000'000;
const std::string kSavefile = bench::BenchFile("ferlux_scrape_bench.pcap");

// Ethernet, IPv4, UDP or TCP ports, a few payload bytes; distinct ids.
testing::Ipv4Spec FrameShape(std::size_t n) {
  const bool udp = n % 3 == 0;
  return {.src = Ipv4Text(htonl(0xC0A80100u + n % 7)),
          .dst = Ipv4Text(htonl(0x0A000000u + n % 13)),
          .protocol = std::uint8_t(udp ? 17 : 6),
          .src_port = static_cast<std::uint16_t>(1024 + n % 50000),
          .dst_port = std::uint16_t(udp ? 53 : 443),
          .id = static_cast<std::uint16_t>(n),
          .payload = n % 11,
          .fill = 0x5A};
}

void WriteSavefileIfMissing() { bench::WriteSavefileIfMissing(kSavefile, kFrames, FrameShape); }

constexpr char kRulesFile[] =
    "RULE CALC\n COMMENT office\n SRCADDR 192.168.1.0\n SRCMASK 255.255.255.0\nEND\n"
    "RULE CALC\n COMMENT name service\n SRCADDR 0.0.0.0\n SRCMASK 0.0.0.0\n UDP *:53\nEND\n"
    "RULE CALC\n COMMENT web\n TCP *:443\nEND\n"
    "RULE CALC\n COMMENT net 10\n DSTADDR 10.0.0.0\n DSTMASK 255.0.0.0\nEND\n"
    "RULE DENY\n COMMENT everything\n DSTADDR 0.0.0.0\n DSTMASK 0.0.0.0\nEND\n";

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

using bench::CpuSeconds;

struct RunFigures {
  double wall = 1e9;
  double cpu = 1e9;
  int scrapes = 0;
  double slowest_scrape = 0;  // seconds
};

// One accounting of the savefile. With poll_ms 0 the service has no METRICS
// key; otherwise it serves metrics, and with poll_ms > 0 a scraper here
// polls them every poll_ms.
void RunOnce(const char* exe, const std::filesystem::path& dir, int poll_ms, RunFigures& best) {
  const int port = FreePort();
  const std::filesystem::path config = dir / (poll_ms != 0 ? "metrics.cfg" : "plain.cfg");
  std::ofstream(config) << "INTERFACE bnch\nRULES " << (dir / "rules.lst").string() << "\nSTATFILE "
                        << (dir / "ferlux.stat").string() << "\nSAVESTATFREQ 0\n"
                        << (poll_ms != 0 ? "METRICS 127.0.0.1:" + std::to_string(port) + "\n"
                                         : std::string());
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    setenv("IPSPY_FILE_bnch", kSavefile.c_str(), 1);
    setenv("IPSPY_FILE_END", "stop", 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    execl(exe, exe, config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  double slowest = 0;  // written by the scraper, read after joining it
  std::thread scraper([&] {
    while (poll_ms > 0 && !done) {
      const auto begin = std::chrono::steady_clock::now();
      if (HttpGet(port, "/metrics") > 0) {
        ++scrapes;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        slowest = std::max(slowest, took.count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
  });
  rusage usage{};
  int status = 0;
  wait4(child, &status, 0, &usage);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  done = true;
  scraper.join();
  best.wall = std::min(best.wall, wall.count());
  best.cpu = std::min(best.cpu, CpuSeconds(usage));
  best.scrapes = std::max(best.scrapes, scrapes.load());
  best.slowest_scrape = std::max(best.slowest_scrape, slowest);
}

constexpr int kRuns = 5;

void CompareWholeProcess(const char* exe) {
  WriteSavefileIfMissing();
  const std::filesystem::path dir = bench::BenchFile("ferlux_scrape_bench.d");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "rules.lst") << kRulesFile;
  RunFigures plain;
  RunFigures unscraped;
  RunFigures every_second;
  RunFigures every_100ms;
  // Interleaved, the least of five each: the machine may be busy.
  for (int run = 0; run < kRuns; ++run) {
    RunOnce(exe, dir, 0, plain);
    RunOnce(exe, dir, -1, unscraped);
    RunOnce(exe, dir, 1000, every_second);
    RunOnce(exe, dir, 100, every_100ms);
  }
  std::printf(
      "whole process, %zu frames, least of %d (wall s / CPU s / most scrapes / slowest scrape "
      "ms):\n",
      kFrames, kRuns);
  std::printf("  no metrics:           %.3f / %.3f\n", plain.wall, plain.cpu);
  std::printf("  metrics, no scraper:  %.3f / %.3f        ratio %.3f / %.3f\n", unscraped.wall,
              unscraped.cpu, unscraped.wall / plain.wall, unscraped.cpu / plain.cpu);
  for (const auto& [name, figures] : {std::pair{"scraped every 1 s:   ", &every_second},
                                      std::pair{"scraped every 100 ms:", &every_100ms}}) {
    std::printf("  %s %.3f / %.3f / %d / %.1f   ratio %.3f / %.3f\n", name, figures->wall,
                figures->cpu, figures->scrapes, 1000 * figures->slowest_scrape,
                figures->wall / plain.wall, figures->cpu / plain.cpu);
  }
}

}  // namespace
}  // namespace ferlux

int main(int argc, char** argv) {
  ferlux::bench::RunBenchmarks(argc, argv);
  if (const char* exe = std::getenv("FERLUX_EXE")) ferlux::CompareWholeProcess(exe);
  return 0;
}
