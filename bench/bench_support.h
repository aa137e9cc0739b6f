// What the benchmarks share: their files under TMPDIR, a generated capture,
// CPU seconds of a child, the rule lists of the shape operators write, and
// the run of the registered benchmarks.
#ifndef FERLUX_BENCH_BENCH_SUPPORT_H_
#define FERLUX_BENCH_BENCH_SUPPORT_H_

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rules/address.h"
#include "rules/rule.h"
#include "tests/harness/packets.h"

namespace ferlux::bench {

// TMPDIR/name, /tmp/name without TMPDIR.
std::string BenchFile(const std::string& name);

// Writes frames Ethernet frames of shape(n) to path as a classic pcap file,
// unless a file of more than 100 MB is there already from an earlier run.
void WriteSavefileIfMissing(const std::string& path, std::size_t frames,
                            const std::function<testing::Ipv4Spec(std::size_t)>& shape);

// User plus system seconds of a getrusage reading.
double CpuSeconds(const rusage& usage);

// One run of the whole service: its CPU seconds (user + system), wall
// seconds and wait status.
struct ProcessRun {
  double cpu = 1e9;
  double wall = 0;
  int status = 0;
};

// Runs exe on config with the variables of env (NAME=value) added, its
// standard output thrown away, as root in a /dev/shm of its own (a stop
// that another instance's control posts must not end the run early).
ProcessRun RunServiceOnce(const char* exe, const std::string& config,
                          const std::vector<std::string>& env);

// The address a.b.c.d and a prefix mask, both in network byte order.
std::uint32_t Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
std::uint32_t PrefixMask(int bits);
// The IPv6 address g0:g1:g2:g3::g7 and an IPv6 prefix mask.
IpValue V6(std::uint16_t g0, std::uint16_t g1, std::uint16_t g2, std::uint16_t g3,
           std::uint16_t g7 = 0);
IpValue V6Mask(int bits);
// The source or destination list of a port line's value, e.g. "*:80,443".
PortList Ports(const char* text, std::uint8_t protocol_bit, bool destination);

// How AppendRuleMix varies its lists.
struct RuleMixShape {
  // IPv4: local networks in 10.0.0.0/8, remote ones anywhere; IPv6: local in
  // 2001:db8::/32, remote in 2000::/8, the same kinds of network.
  AddressFamily family = AddressFamily::kIpv4;
  // IPv4 local networks anywhere in 10.0.0.0/8, not only in 10.0.0.0/16: a long
  // list then repeats fewer of them.
  bool spread_local = false;
  bool calc_headers = false;  // every seventh rule counts the frame length
  bool catch_all = false;     // the last rule counts everything
};

// count rules over interfaces 0..interfaces-1 in the shape operators write
// them: per-subnet and per-host accounting, service ports, interface-limited
// rules, deny rules that cut off traffic counted elsewhere (one in five).
void AppendRuleMix(RuleList& rules, int count, int interfaces, std::mt19937& random,
                   const RuleMixShape& shape);

// Runs the benchmarks the command line selects; says so first when the
// build is not optimised.
void RunBenchmarks(int argc, char** argv);

}  // namespace ferlux::bench

#endif  // FERLUX_BENCH_BENCH_SUPPORT_H_
