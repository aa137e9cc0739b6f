// A namespace router: two hosts in network namespaces of their own, each
// behind a veth pair whose other end is in this test program's namespace,
// which forwards between them. The service captures both router ends (or
// the any device) while UDP datagrams go from one host to the other at
// several rates, in bursts too: every forwarded datagram must be counted
// once, by the rules of the interface where it was captured first. The two
// ends are captured with tcpdump as well, and replaying those files gives
// the same counts on every run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/packets.h"

namespace ferlux::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPayload = 100;                           // bytes of each datagram's payload
constexpr std::uint64_t kIpLength = 20 + 8 + kPayload;  // what a rule counts per datagram
constexpr std::uint16_t kPort = 9999;

// Rule 0: the datagrams seen on the host A side; rule 1: on the host B side;
// rule 2: all of them wherever seen.
constexpr char kRules[] =
    "RULE CALC\n  COMMENT from a, on ra\n  INTERFACE ra\n  UDP *:9999\nEND\n"
    "RULE CALC\n  COMMENT from a, on rb\n  INTERFACE rb\n  UDP *:9999\nEND\n"
    "RULE CALC\n  COMMENT all\n  UDP *:9999\nEND\n";
// On the any device: rule 0 there, rule 1 all.
// The hosts of both sides in one rule, wherever a datagram was seen.
constexpr char kHostRules[] =
    "RULE CALC\n  COMMENT hosts\n  SRCADDR 0.0.0.0/0\n  DSTADDR 0.0.0.0/0\n  UDP *:9999\n"
    "  HOSTS 10.20.0.0/16\nEND\n";
constexpr char kAnyRules[] =
    "RULE CALC\n  COMMENT from a, on any\n  INTERFACE any\n  UDP *:9999\nEND\n"
    "RULE CALC\n  COMMENT all\n  UDP *:9999\nEND\n";

struct Traffic {
  int datagrams;
  int burst;       // datagrams sent back to back
  int per_second;  // average rate
};

// Sends traffic from inside the namespace netns (a child process that
// joins it), to 10.20.2.2. Each datagram carries its number, so that no two
// are alike.
bool SendFrom(const std::string& netns, const Traffic& traffic) {
  const pid_t child = fork();
  if (child == 0) {
    const int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(2);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, "10.20.2.2", &to.sin_addr);
    std::vector<std::uint8_t> payload(kPayload, 0x42);
    const auto pause = std::chrono::microseconds(1000000LL * traffic.burst / traffic.per_second);
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; n < traffic.datagrams; ++n) {
      std::memcpy(payload.data(), &n, sizeof n);
      if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) != kPayload) {
        _exit(3);
      }
      if ((n + 1) % traffic.burst == 0) {
        next += pause;
        std::this_thread::sleep_until(next);
      }
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot() || !IsIsolated()) {
      GTEST_SKIP() << "the router needs root and a network namespace of this test's own";
    }
    // Named namespaces live in a directory all test programs share.
    const std::string a = host_a_, b = host_b_;
    const std::string setup[] = {
        "ip netns add " + a,
        "ip netns add " + b,
        "ip link add ra type veth peer name fxa0 netns " + a,
        "ip link add rb type veth peer name fxb0 netns " + b,
        "ip addr add 10.20.1.1/24 dev ra",
        "ip addr add 10.20.2.1/24 dev rb",
        "ip netns exec " + a + " ip addr add 10.20.1.2/24 dev fxa0",
        "ip netns exec " + b + " ip addr add 10.20.2.2/24 dev fxb0",
        "ip link set ra up",
        "ip link set rb up",
        "ip link set lo up",
        "ip netns exec " + a + " ip link set fxa0 up",
        "ip netns exec " + b + " ip link set fxb0 up",
        "ip netns exec " + a + " ip route add default via 10.20.1.1",
        "ip netns exec " + b + " ip route add default via 10.20.2.1",
        "sysctl -qw net.ipv4.ip_forward=1",
    };
    for (const std::string& command : setup) ASSERT_TRUE(Shell(command)) << command;
    for (const char* name : {"ra", "rb"}) {
      Shell(std::string("sysctl -qw net.ipv6.conf.") + name + ".disable_ipv6=1");
    }
    // The first datagram must not wait for address resolution.
    ASSERT_TRUE(Shell("ip netns exec " + a + " ping -c 1 -W 2 10.20.2.2 > /dev/null"));
    dir_.Write("rules.lst", kRules);
    dir_.Write("any.lst", kAnyRules);
    dir_.Write("hosts.lst", kHostRules);
  }
  void TearDown() override {
    if (!IsRoot() || !IsIsolated()) return;
    Shell("ip link del ra");
    Shell("ip link del rb");
    Shell("ip netns del " + host_a_);
    Shell("ip netns del " + host_b_);
  }

  std::string Config(const std::vector<std::string>& interfaces,
                     const std::string& rules = "rules.lst") {
    std::string text = "RULES " + dir_.File(rules) + "\nSTATFILE " + dir_.File("ferlux.stat") +
                       "\nSAVESTATFREQ 0\n";
    for (const std::string& name : interfaces) text += "INTERFACE " + name + "\n";
    return dir_.Write("ferlux.cfg", text);
  }

  // Posts GETSTAT until two saves in a row show the same counters.
  std::vector<std::uint64_t> SettledCounters() {
    std::vector<std::uint64_t> last;
    for (int round = 0; round < 20; ++round) {
      std::remove(dir_.File("ferlux.stat").c_str());
      SendCommand("GETSTAT");
      WaitUntil([&] { return !CountersOf(dir_.Read("ferlux.stat")).empty(); }, 3s);
      const std::vector<std::uint64_t> now = CountersOf(dir_.Read("ferlux.stat"));
      if (!now.empty() && now == last) return now;
      last = now;
      std::this_thread::sleep_for(300ms);
    }
    return last;
  }

  static std::vector<std::uint64_t> CountersOf(const std::string& text) {
    std::vector<std::uint64_t> counters;
    for (const std::string& line : SplitCrLf(text)) {
      if (line.rfind("  Bytes ", 0) == 0) counters.push_back(std::stoull(line.substr(8)));
    }
    return counters;
  }

  const std::string host_a_ = "fxa" + std::to_string(getpid());
  const std::string host_b_ = "fxb" + std::to_string(getpid());
  TempDir dir_;
};

const Traffic kTraffic[] = {
    {300, 1, 1000},    // one at a time
    {800, 8, 2000},    // bursts of 8
    {960, 16, 4000},   // bursts of 16
    {1280, 64, 8000},  // bursts of 64
    {1000, 100, 1000},
};

std::uint64_t AllDatagrams() {
  std::uint64_t datagrams = 0;
  for (const Traffic& traffic : kTraffic)
    datagrams += static_cast<std::uint64_t>(traffic.datagrams);
  return datagrams;
}

TEST_F(RouterTest, ForwardedDatagramsAreCountedOnceOnTheInterfaceThatSawThemFirst) {
  // tcpdump keeps what each router end saw, for the replays below.
  const std::string dump_a = dir_.File("ra.pcap");
  const std::string dump_b = dir_.File("rb.pcap");
  ASSERT_TRUE(Shell("tcpdump -i ra -w " + dump_a +
                    " -U -s 256 udp port 9999 "
                    "> /dev/null 2>&1 & echo $! > " +
                    dir_.File("dump_a.pid")));
  ASSERT_TRUE(Shell("tcpdump -i rb -w " + dump_b +
                    " -U -s 256 udp port 9999 "
                    "> /dev/null 2>&1 & echo $! > " +
                    dir_.File("dump_b.pid")));
  FerluxProcess service({Config({"ra", "rb"})});
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  std::this_thread::sleep_for(500ms);  // tcpdump's rings are attached by now

  for (const Traffic& traffic : kTraffic) ASSERT_TRUE(SendFrom(host_a_, traffic));
  const std::uint64_t all = AllDatagrams() * kIpLength;
  const std::vector<std::uint64_t> live = SettledCounters();
  EXPECT_EQ(live, (std::vector<std::uint64_t>{all, 0, all})) << service.Out();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);

  // tcpdump reads its ring on its own time: a busy machine can leave the last
  // datagrams unread when it is told to stop, so the replays would miss them.
  // Each record is its pcap header and the whole Ethernet frame.
  const std::uintmax_t dump_size = 24 + AllDatagrams() * (16 + 14 + kIpLength);
  const auto dumped = [&](const std::string& dump) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(dump, error);
    return !error && size >= dump_size;
  };
  EXPECT_TRUE(WaitUntil([&] { return dumped(dump_a) && dumped(dump_b); }, 30s))
      << "tcpdump did not write every datagram";
  Shell("kill -INT $(cat " + dir_.File("dump_a.pid") + ") $(cat " + dir_.File("dump_b.pid") + ")");
  std::this_thread::sleep_for(500ms);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::remove(dir_.File("ferlux.stat").c_str());
    const RunResult replay =
        RunFerlux({Config({"ra", "rb"})},
                  {"IPSPY_FILE_ra=" + dump_a, "IPSPY_FILE_rb=" + dump_b, "IPSPY_FILE_END=stop"});
    EXPECT_EQ(replay.exit_code, 0);
    EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), (std::vector<std::uint64_t>{all, 0, all}))
        << replay.out;
  }
}

TEST_F(RouterTest, OnTheAnyDeviceEachForwardedDatagramCountsOnce) {
  FerluxProcess service({Config({"any"}, "any.lst")});
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  for (const Traffic& traffic : kTraffic) ASSERT_TRUE(SendFrom(host_a_, traffic));
  const std::uint64_t all = AllDatagrams() * kIpLength;
  EXPECT_EQ(SettledCounters(), (std::vector<std::uint64_t>{all, all})) << service.Out();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(RouterTest, AForwardedDatagramCountsOnceForEachOfItsHosts) {
  FerluxProcess service({Config({"ra", "rb"}, "hosts.lst")});
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  const Traffic traffic{600, 8, 2000};
  ASSERT_TRUE(SendFrom(host_a_, traffic));
  const std::uint64_t bytes = static_cast<std::uint64_t>(traffic.datagrams) * kIpLength;
  EXPECT_EQ(SettledCounters(), (std::vector<std::uint64_t>{bytes})) << service.Out();
  const std::string n = std::to_string(traffic.datagrams);
  const std::string b = std::to_string(bytes);
  const std::string csv = dir_.Read("ferlux.stat.hosts.csv");
  EXPECT_NE(csv.find(",0,hosts,10.20.1.2," + b + "," + n + ",0,0\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",0,hosts,10.20.2.2,0,0," + b + "," + n + "\n"), std::string::npos) << csv;
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

}  // namespace
}  // namespace ferlux::testing
