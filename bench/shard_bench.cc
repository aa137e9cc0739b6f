// The accounting stage in shards, offline, with the whole service: four
// interfaces of 2.5 million frames each (traffic of their own, and every
// fourth frame a copy forwarded from the interface before, a TTL less),
// counted with ACCOUNTINGTHREADS 1, 2 and 4, beside one interface that
// carries the same 10 million frames (its single shard counts on its
// capture thread). The files are generated under $TMPDIR, or /tmp, on
// first use. Least CPU seconds (user + system) and least wall seconds of
// five interleaved runs each, the CPU of four interfaces against one, the
// wall time of one shard against two and four, and whether the statistics
// file of every shard count equals that of one shard.
//
// Build: cmake -B build-bench -DFERLUX_BENCH=ON -DCMAKE_BUILD_TYPE=Release
// Run:   FERLUX_EXE=build-bench/ferlux build-bench/bench/shard_bench
#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_support.h"
#include "support/text.h"
#include "tests/harness/packets.h"

namespace ferlux {
namespace {

constexpr std::size_t kInterfaces = 4;
constexpr std::size_t kFramesEach = 2'500'000;
constexpr std::int64_t kStartUs = 1767603600'000000;
// Frame n of every interface is captured at kStartUs + n * kSpacingUs plus
// the interface's position: 1 M frames a second of capture time in all.
constexpr std::int64_t kSpacingUs = 4;
const char* const kNames[kInterfaces] = {"lan0", "wan0", "dmz0", "vpn0"};

// Frame n of the traffic of interface i: TCP, UDP or ICMP between hosts of
// its own network and hosts beyond, 60 to 70 bytes.
testing::Ipv4Spec OwnFrame(std::size_t i, std::size_t n) {
  static constexpr std::uint32_t kRemote[] = {0xC6336407, 0x0A000035, 0xC0A80101, 0x08080808,
                                              0xCB007135};
  static constexpr std::uint16_t kPorts[] = {80, 443, 53, 123, 25, 8080, 22};
  const std::uint8_t protocol = n % 7 == 0 ? 1 : n % 3 == 0 ? 17 : 6;
  const bool icmp = protocol == 1;
  const std::uint32_t local = 0xC0A80000u | static_cast<std::uint32_t>(i) << 8 | (n % 200 + 1);
  return {.src = Ipv4Text(htonl(local)),
          .dst = Ipv4Text(htonl(kRemote[(n / 5) % 5])),
          .protocol = protocol,
          .src_port = icmp ? std::uint16_t{0} : static_cast<std::uint16_t>(1024 + n % 50000),
          .dst_port = icmp ? std::uint16_t(n % 2 ? 8 : 0) : kPorts[n % 7],
          .id = static_cast<std::uint16_t>(n),
          .fragment = 0x4000,
          .payload = n % 11,
          .fill = 0x5A};
}

// Frame n of interface i: every fourth one the copy of the frame that the
// interface before had just before it, forwarded.
testing::Ipv4Spec FrameOf(std::size_t i, std::size_t n) {
  if (n % 4 != 1) return OwnFrame(i, n);
  testing::Ipv4Spec copy = OwnFrame((i + kInterfaces - 1) % kInterfaces, n - 1);
  copy.ttl = 63;
  return copy;
}

class Dumper {
 public:
  explicit Dumper(const std::string& path)
      : dead_(pcap_open_dead(DLT_EN10MB, 65535)), dumper_(pcap_dump_open(dead_, path.c_str())) {
    if (dumper_ == nullptr) {
      std::fprintf(stderr, "%s\n", pcap_geterr(dead_));
      std::exit(1);
    }
  }
  ~Dumper() {
    pcap_dump_close(dumper_);
    pcap_close(dead_);
  }
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  void Write(const testing::Ipv4Spec& shape, std::int64_t at_us) {
    const std::size_t length = testing::WriteEthernetFrame(shape, frame_);
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<long>(at_us / 1000000);
    header.ts.tv_usec = static_cast<long>(at_us % 1000000);
    header.caplen = header.len = static_cast<bpf_u_int32>(length);
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame_.data());
  }

 private:
  pcap_t* dead_;
  pcap_dumper_t* dumper_;
  std::array<std::uint8_t, 128> frame_{};
};

std::string FileOf(const std::string& name) {
  return bench::BenchFile("ferlux_shard_bench_" + name + ".pcap");
}

bool Present(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && info.st_size > 100'000'000;
}

// The four interfaces' files and the one file of all their frames in
// capture order.
void WriteFilesIfMissing() {
  bool all = Present(FileOf("all0"));
  for (const char* name : kNames) all = all && Present(FileOf(name));
  if (all) return;
  std::fprintf(stderr, "writing %zu x %zu frames and the %zu of one file under %s\n", kInterfaces,
               kFramesEach, kInterfaces * kFramesEach, FileOf("*").c_str());
  std::vector<std::unique_ptr<Dumper>> each;
  for (const char* name : kNames) each.push_back(std::make_unique<Dumper>(FileOf(name)));
  Dumper one(FileOf("all0"));
  for (std::size_t n = 0; n < kFramesEach; ++n) {
    for (std::size_t i = 0; i < kInterfaces; ++i) {
      const testing::Ipv4Spec shape = FrameOf(i, n);
      const std::int64_t at_us =
          kStartUs + static_cast<std::int64_t>(n) * kSpacingUs + static_cast<std::int64_t>(i);
      each[i]->Write(shape, at_us);
      one.Write(shape, at_us);
    }
  }
}

// Ten rules as a gateway's list might have them, one limited to an
// interface.
constexpr char kRules[] =
    "RULE CALC\n COMMENT office web\n SRCADDR 192.168.0.0/16\n DSTADDR 0.0.0.0/0\n"
    " TCP *:80,443\nEND\n"
    "RULE CALC\n COMMENT name service\n SRCADDR 0.0.0.0/0\n DSTADDR 10.0.0.0/8\n UDP *:53\nEND\n"
    "RULE CALC\n COMMENT ping\n ICMP 0:8\nEND\n"
    "RULE CALC\n COMMENT lan hosts\n SRCADDR 192.168.0.0/24\n DSTADDR 0.0.0.0/0\nEND\n"
    "RULE CALC\n COMMENT seen first on lan0\n INTERFACE lan0\n SRCADDR 0.0.0.0/0\nEND\n"
    "RULE CALC\n COMMENT high ports\n TCP 1024-65535\n CALCHDR Y\nEND\n"
    "RULE CALC\n COMMENT time\n UDP *:123\nEND\n"
    "RULE DENY\n COMMENT blocked net\n SRCADDR 203.0.113.0/24\nEND\n"
    "RULE CALC\n COMMENT mail\n SRCADDR 0.0.0.0/0\n DSTADDR 198.51.100.0/24\n TCP *:25\nEND\n"
    "RULE CALC\n COMMENT everything\n DSTADDR 0.0.0.0/0\nEND\n";

// A configuration of its own directory for each set-up.
struct Setup {
  std::string label;
  std::size_t interfaces = 0;
  int shards = 0;  // 0: the default
  std::filesystem::path dir;
  bench::ProcessRun least_cpu;
  double least_wall = 1e9;
};

void Prepare(Setup& setup) {
  setup.dir = bench::BenchFile("ferlux_shard_bench.d") + "/" + setup.label;
  std::filesystem::create_directories(setup.dir);
  std::ofstream(setup.dir / "rules.lst") << kRules;
  std::ofstream config(setup.dir / "ferlux.cfg");
  config << "RULES " << (setup.dir / "rules.lst").string() << "\nSTATFILE "
         << (setup.dir / "ferlux.stat").string() << "\nSAVESTATFREQ 0\n";
  if (setup.interfaces == 1) {
    config << "INTERFACE lan0\n";
  } else {
    for (const char* name : kNames) config << "INTERFACE " << name << "\n";
  }
  if (setup.shards != 0) config << "ACCOUNTINGTHREADS " << setup.shards << "\n";
}

std::vector<std::string> EnvironmentOf(const Setup& setup) {
  std::vector<std::string> env = {"IPSPY_FILE_END=stop"};
  if (setup.interfaces == 1) {
    env.push_back("IPSPY_FILE_lan0=" + FileOf("all0"));
  } else {
    for (const char* name : kNames)
      env.push_back(std::string("IPSPY_FILE_") + name + "=" + FileOf(name));
  }
  return env;
}

// The statistics file without its first line (the period's times).
std::string CountsOf(const Setup& setup) {
  std::ifstream in(setup.dir / "ferlux.stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t first_line = text.find('\n');
  return first_line == std::string::npos ? std::string() : text.substr(first_line + 1);
}

}  // namespace
}  // namespace ferlux

int main() {
  using namespace ferlux;
  const char* exe = std::getenv("FERLUX_EXE");
  if (exe == nullptr) {
    std::fprintf(stderr, "FERLUX_EXE must name the executable\n");
    return 2;
  }
  WriteFilesIfMissing();
  std::vector<Setup> setups;
  for (const auto& [label, interfaces, shards] :
       {std::tuple{"one-interface", std::size_t{1}, 0}, std::tuple{"four-k1", kInterfaces, 1},
        std::tuple{"four-k2", kInterfaces, 2}, std::tuple{"four-k4", kInterfaces, 4}}) {
    Setup& setup = setups.emplace_back();
    setup.label = label;
    setup.interfaces = interfaces;
    setup.shards = shards;
  }
  for (Setup& setup : setups) Prepare(setup);
  // Side by side, in turns: the machine may be busy with other work.
  for (int run = 0; run < 5; ++run) {
    for (Setup& setup : setups) {
      const bench::ProcessRun this_run =
          bench::RunServiceOnce(exe, (setup.dir / "ferlux.cfg").string(), EnvironmentOf(setup));
      if (!WIFEXITED(this_run.status) || WEXITSTATUS(this_run.status) != 0) {
        std::fprintf(stderr, "%s: the service failed (status %d)\n", setup.label.c_str(),
                     this_run.status);
        return 1;
      }
      if (this_run.cpu < setup.least_cpu.cpu) setup.least_cpu = this_run;
      setup.least_wall = std::min(setup.least_wall, this_run.wall);
    }
  }
  for (const Setup& setup : setups) {
    std::printf(
        "%-14s %zu interface(s), ACCOUNTINGTHREADS %-7s least of 5: %.3f s CPU, %.3f s wall\n",
        setup.label.c_str(), setup.interfaces,
        setup.shards == 0 ? "default" : std::to_string(setup.shards).c_str(), setup.least_cpu.cpu,
        setup.least_wall);
  }
  const Setup& one = setups[0];
  const Setup& k1 = setups[1];
  std::printf("CPU four interfaces / one interface: k1 %.2f, k2 %.2f, k4 %.2f (target <= 1.3)\n",
              k1.least_cpu.cpu / one.least_cpu.cpu, setups[2].least_cpu.cpu / one.least_cpu.cpu,
              setups[3].least_cpu.cpu / one.least_cpu.cpu);
  std::printf("wall k1 / k2 %.2f, k1 / k4 %.2f (target >= 2.5)\n",
              k1.least_wall / setups[2].least_wall, k1.least_wall / setups[3].least_wall);
  const std::string reference = CountsOf(k1);
  bool same = !reference.empty();
  for (std::size_t n = 2; n < setups.size(); ++n) same = same && CountsOf(setups[n]) == reference;
  std::printf("statistics files of 2 and 4 shards %s that of 1 shard\n",
              same ? "equal" : "DIFFER FROM");
  return same ? 0 : 1;
}
