/*
 * Gives benchmark programs their shared groundwork: a capture file to replay, timed runs of a
 * service process, and synthetic rule lists. The rule mix is built from small address, mask and
 * port helpers, which a private class combines into random networks of one family. Random draws
 * come from the caller's generator, so equal seeds and arguments repeat a mix within one build,
 * and successive calls continue the sequence. Addresses and masks for IPv4 are kept in network
 * byte order throughout.
 */
#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "rules/rule_parsers.h"

namespace ferlux::bench {

// An empty TMPDIR counts as unset, since using it would put the file in the root directory.
std::string BenchFile(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name;
}

void WriteSavefileIfMissing(const std::string& path, std::size_t frames,
                            const std::function<testing::Ipv4Spec(std::size_t)>& shape) {
  struct stat info {};
  // Size stands in for completeness: a file of 100 MB or less is written anew on each call, a
  // larger one is kept whatever shape it was made with.
  if (stat(path.c_str(), &info) == 0 && info.st_size > 100'000'000) return;
  std::fprintf(stderr, "writing %zu frames to %s\n", frames, path.c_str());
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    std::fprintf(stderr, "%s\n", pcap_geterr(dead));
    std::exit(1);
  }
  std::array<std::uint8_t, 128> frame{};
  for (std::size_t n = 0; n < frames; ++n) {
    const std::size_t length = testing::WriteEthernetFrame(shape(n), frame);
    pcap_pkthdr header{};
    // Capture time advances one second per 100000 frames, with the microseconds left at 0: frame
    // 250000 is stamped 2 s after the first.
    header.ts.tv_sec = 1767603600 + static_cast<long>(n / 100000);
    header.caplen = header.len = static_cast<bpf_u_int32>(length);
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

double CpuSeconds(const rusage& usage) {
  // The microsecond parts may sum past a second without a carry: 600000 and 700000 simply add 1.3
  // s.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

ProcessRun RunServiceOnce(const char* exe, const std::string& config,
                          const std::vector<std::string>& env) {
  const auto start = std::chrono::steady_clock::now();
  // Output still buffered at the fork would be copied into the child, whose freopen would flush it
  // a second time.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0) {
      // Mounts are made private first, or the tmpfs below could propagate to the parent's
      // namespace. With it, a root run sees a fresh /dev/shm; otherwise the child uses the
      // existing one.
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
      mount("tmpfs", "/dev/shm", "tmpfs", 0, nullptr);
    }
    for (const std::string& variable : env) {
      // Only the first equals sign splits, so A=b=c sets A to b=c.
      const std::size_t equals = variable.find('=');
      setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    execl(exe, exe, config.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent.
    _exit(127);
  }
  ProcessRun run;
  rusage usage{};
  // The status is stored raw, so callers need the WIFEXITED family of macros to read it. Wall time
  // also covers the fork and the child's setup.
  wait4(child, &run.status, 0, &usage);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  run.cpu = CpuSeconds(usage);
  run.wall = wall.count();
  return run;
}

std::uint32_t Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return htonl(std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d);
}

std::uint32_t PrefixMask(int bits) {
  // Shifting a 32-bit value by 32 is undefined, hence the case for 0. For 24 bits the shift is 8,
  // giving 255.255.255.0.
  return bits == 0 ? 0 : htonl(~std::uint32_t{0} << (32 - bits));
}

PortList Ports(const char* text, std::uint8_t protocol_bit, bool destination) {
  RuleBuildLists lists;
  ParsePorts(text, protocol_bit, lists);
  return destination ? lists.dst_ports : lists.src_ports;
}

IpValue V6(std::uint16_t g0, std::uint16_t g1, std::uint16_t g2, std::uint16_t g3,
           std::uint16_t g7) {
  IpValue value;
  value.family = AddressFamily::kIpv6;
  // Groups 4 to 6 stay zero, and each group is stored high byte first: 0xdb8 becomes 0x0d, 0xb8.
  const std::uint16_t groups[8] = {g0, g1, g2, g3, 0, 0, 0, g7};
  for (int i = 0; i < 8; ++i) {
    value.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    value.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return value;
}

IpValue V6Mask(int bits) {
  IpValue mask;
  mask.family = AddressFamily::kIpv6;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // The low byte of the shifted word has its top bits set: 8 or more bits left give 0xFF, 3 give
    // 0x1FE0 and so 0xE0.
    mask.bytes[i] = static_cast<std::uint8_t>(0xFF00u >> std::min(bits, 8));
  }
  return mask;
}

namespace {

struct Network {
  IpValue address;
  IpValue mask;
};

// The kinds of network the mix names, drawn from random in one family.
class NetworkDraw {
 public:
  // Keeps references only, so the generator and the shape must outlive this object.
  NetworkDraw(std::mt19937& random, const RuleMixShape& shape) : random_(random), shape_(shape) {}

  // A local subnet (/24, /64), one local host (/32, /128), a local site
  // (/16, /48), a remote network (/16, /32).
  Network Subnet() {
    if (Ipv6()) return {V6(0x2001, 0xdb8, 0, Group()), V6Mask(64)};
    return V4(Address(10, Local(), Byte(), 0), 24);
  }
  Network Host() {
    if (Ipv6()) return {V6(0x2001, 0xdb8, 0, Group(), Group()), V6Mask(128)};
    return V4(Address(10, Local(), Byte(), Byte()), 32);
  }
  Network Site() {
    if (Ipv6()) return {V6(0x2001, 0xdb8, Group(), 0), V6Mask(48)};
    return V4(Address(10, Byte(), 0, 0), 16);
  }
  Network Remote() {
    if (Ipv6())
      return {V6(static_cast<std::uint16_t>(0x2000 | Group()), Group(), 0, 0), V6Mask(32)};
    return V4(Address(Byte(), Byte(), 0, 0), 16);
  }
  Network Any() const {
    if (Ipv6()) return {V6Mask(0), V6Mask(0)};
    return V4(0, 0);
  }

 private:
  bool Ipv6() const { return shape_.family == AddressFamily::kIpv6; }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(random_() & 0xFF); }
  std::uint16_t Group() { return static_cast<std::uint16_t>(random_() & 0xFF); }
  std::uint8_t Local() { return shape_.spread_local ? Byte() : std::uint8_t{0}; }
  static Network V4(std::uint32_t address, int bits) {
    return {IpValue::FromIpv4(address), IpValue::FromIpv4(PrefixMask(bits))};
  }

  std::mt19937& random_;
  const RuleMixShape& shape_;
};

}  // namespace

void AppendRuleMix(RuleList& rules, int count, int interfaces, std::mt19937& random,
                   const RuleMixShape& shape) {
  NetworkDraw draw(random, shape);
  // The catch-all counts towards the requested total, so it takes the place of one mixed rule.
  const int mixed = shape.catch_all ? count - 1 : count;
  for (int n = 0; n < mixed; ++n) {
    InterfaceRefs refs;
    PortList src_ports;
    PortList dst_ports;
    // Any draws nothing from the generator, so these defaults do not shift the random sequence.
    Network src = draw.Any();
    Network dst = draw.Any();
    bool calc = true;
    switch (n % 10) {
      case 0:
      case 1:  // a local subnet, either direction
        src = draw.Subnet();
        break;
      case 2:
        dst = draw.Subnet();
        break;
      case 3:  // one server's web traffic
        dst = draw.Host();
        dst_ports = Ports("*:80,443,8080-8090", kPortTcp, true);
        break;
      case 4:  // DNS and NTP of a subnet
        src = draw.Subnet();
        dst_ports = Ports("*:53,123", kPortUdp, true);
        break;
      case 5:  // per interface
        // The modulo needs at least one interface; with 4, rules 5, 15 and 25 name interfaces 1, 3
        // and 1.
        refs = {static_cast<std::uint8_t>(n % interfaces)};
        src = draw.Site();
        break;
      case 6:  // deny: a host whose traffic must not reach later rules
        calc = false;
        src = draw.Host();
        break;
      case 7:  // high ports of a remote network
        src = draw.Remote();
        src_ports = Ports("1024-65535", kPortTcp, false);
        break;
      case 8:  // ICMP of an interface pair
        refs = {0, static_cast<std::uint8_t>(interfaces - 1)};
        src_ports = Ports("0-255", kPortIcmp, false);
        break;
      default:  // deny a remote network
        calc = false;
        dst = draw.Remote();
        break;
    }
    // As 7 and 10 share no factor, the header flag falls on each of the ten kinds once in every 70
    // rules.
    rules.AppendRule(calc, shape.calc_headers && n % 7 == 0, refs, "", src.address, dst.address,
                     src.mask, dst.mask, src_ports, dst_ports);
  }
  // Appended last, so that the deny rules above can keep their traffic from reaching it.
  if (shape.catch_all) {
    const Network any = draw.Any();
    rules.AppendRule(true, false, {}, "everything", any.address, any.address, any.mask, any.mask,
                     {}, {});
  }
}

void RunBenchmarks(int argc, char** argv) {
#ifndef NDEBUG
  std::fprintf(stderr, "note: built without NDEBUG; figures mean little\n");
#endif
  // Initialize must come before the run, as it reads the benchmark flags that choose what is run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
}

}  // namespace ferlux::bench
