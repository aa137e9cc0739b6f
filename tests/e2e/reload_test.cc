// Reloading the rules while the service counts live traffic: -S RELOAD and
// SIGHUP put a new rules list in force between two packets, each rule
// carrying the counts of the rule it is paired with, and a list with an
// error is refused while the old rules count on. Frames of known size go
// to one UDP port per rule through veth pairs in this test program's own
// network namespace, so each rule's count is known by the identity of its
// packets.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/statistics_helpers.h"
#include "tests/harness/harness.h"
#include "tests/harness/packets.h"
#include "tests/harness/text_pattern.h"

namespace ferlux::testing {
namespace {

using namespace std::chrono_literals;

// A rule counting the UDP datagrams to one port.
std::string PortRule(const std::string& comment, int port) {
  return "RULE CALC\n  COMMENT " + comment + "\n  UDP *:" + std::to_string(port) + "\nEND\n";
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot() || !IsIsolated()) {
      GTEST_SKIP() << "needs root and a network namespace of this test's own";
    }
    ASSERT_TRUE(AddVethPair("ra0", "ra1"));
    ASSERT_TRUE(AddVethPair("rb0", "rb1"));
  }
  void TearDown() override {
    if (IsRoot() && IsIsolated()) {
      Shell("ip link del ra0");
      Shell("ip link del rb0");
    }
  }

  std::unique_ptr<FerluxProcess> Start(const std::string& interfaces,
                                       const std::string& extra = "") {
    const std::string config =
        dir_.Write("ferlux.cfg", interfaces + "RULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                                     dir_.File("ferlux.stat") + "\nSAVESTATFREQ 0\n" + extra);
    auto service = std::make_unique<FerluxProcess>(std::vector<std::string>{config});
    EXPECT_TRUE(service->WaitForOutput("Ready.\r\n")) << service->Out();
    return service;
  }

  // Sends n datagrams to port into ra0 and returns the bytes a rule counts.
  std::uint64_t Send(int port, int n) {
    if (!sender_) sender_ = std::make_unique<FrameSender>("ra1");
    std::uint64_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      const Bytes packet = Ipv4Packet({.src = "10.9.0.1",
                                       .dst = "10.9.0.2",
                                       .protocol = 17,
                                       .src_port = 4000,
                                       .dst_port = static_cast<std::uint16_t>(port),
                                       .id = ++next_id_,
                                       .payload = static_cast<std::size_t>(i % 5) * 10});
      EXPECT_TRUE(sender_->Send(EthernetFrame(packet)));
      bytes += packet.size();
    }
    sent_[port] += bytes;
    return bytes;
  }

  // Posts GETSTAT until the file shows counters, then returns them.
  std::vector<std::uint64_t> SaveUntil(const std::vector<std::uint64_t>& counters) {
    WaitUntil(
        [&] {
          SendCommand("GETSTAT");
          return WaitUntil([&] { return CountersOf(dir_.Read("ferlux.stat")) == counters; },
                           1500ms);
        },
        30s);
    return CountersOf(dir_.Read("ferlux.stat"));
  }

  TempDir dir_;
  std::unique_ptr<FrameSender> sender_;
  std::uint16_t next_id_ = 0;
  std::map<int, std::uint64_t> sent_;
};

// One interface: its capture thread counts itself, and takes the new rules
// at its next packet or quiet moment.
TEST_F(ReloadTest, ReloadCarriesEachRulesCountsToItsNewPlace) {
  dir_.Write("rules.lst", PortRule("p1", 5001) + PortRule("p2", 5002) + PortRule("p3", 5003));
  const std::uint16_t metrics_port = FreePort();
  auto service =
      Start("INTERFACE ra0\n", "METRICS 127.0.0.1:" + std::to_string(metrics_port) + "\n");
  for (int port : {5001, 5002, 5003}) Send(port, 20);
  ASSERT_EQ(SaveUntil({sent_[5001], sent_[5002], sent_[5003]}),
            (std::vector<std::uint64_t>{sent_[5001], sent_[5002], sent_[5003]}))
      << service->Out();
  const std::string p2_series =
      "ferlux_rule_bytes_total{rule=\"1\",action=\"calc\",comment=\"p2\"}";
  const long long p2_before = MetricValue(HttpGet(metrics_port, "/metrics"), p2_series);
  ASSERT_EQ(p2_before, static_cast<long long>(sent_[5002]));

  // A rule inserted at the top, p2 kept at its number, p1 re-commented and
  // moved, p3 removed.
  dir_.Write("rules.lst",
             PortRule("p4", 5004) + PortRule("p2", 5002) + PortRule("first port", 5001));
  const std::uint64_t p3_bytes = sent_[5003];
  const RunResult reload = SendCommand("RELOAD");
  EXPECT_EQ(reload.exit_code, 0) << reload.out;
  const std::string reloaded = "Rules reloaded from \"" + dir_.File("rules.lst") +
                               "\": 3 rules (2 kept, 1 new, 1 removed)\r\n"
                               "Warning: rule 2 (\"p3\") of the rules in force is not in the "
                               "rules list: its " +
                               std::to_string(p3_bytes) + " bytes are not carried\r\n";
  ASSERT_TRUE(service->WaitForOutput(reloaded, 20s)) << service->Out();
  EXPECT_NE(service->Out().find("RELOAD received\r\n"), std::string::npos);

  for (int port : {5001, 5002, 5003, 5004}) Send(port, 15);
  EXPECT_EQ(SaveUntil({sent_[5004], sent_[5002], sent_[5001]}),
            (std::vector<std::uint64_t>{sent_[5004], sent_[5002], sent_[5001]}))
      << service->Out();
  const std::string scrape = HttpGet(metrics_port, "/metrics");
  EXPECT_EQ(MetricValue(scrape, p2_series), static_cast<long long>(sent_[5002])) << scrape;
  EXPECT_GE(MetricValue(scrape, p2_series), p2_before);
  EXPECT_EQ(MetricValue(scrape,
                        "ferlux_rule_bytes_total{rule=\"2\",action=\"calc\",comment="
                        "\"first port\"}"),
            static_cast<long long>(sent_[5001]));
  EXPECT_EQ(scrape.find("comment=\"p3\""), std::string::npos) << "no mixture of rule sets";
  EXPECT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_EQ(service->Wait(), 0);
}

// Two interfaces: the accounting thread merges them and takes the new rules.
// SIGHUP reloads; a list with an error is refused and the rules in force
// count on untouched.
TEST_F(ReloadTest, HangUpReloadsAndAListWithAnErrorIsRefused) {
  dir_.Write("rules.lst", PortRule("p1", 5001) + PortRule("p2", 5002));
  auto service = Start("INTERFACE ra0\nINTERFACE rb0\n");
  Send(5001, 10);
  Send(5002, 10);
  ASSERT_EQ(SaveUntil({sent_[5001], sent_[5002]}),
            (std::vector<std::uint64_t>{sent_[5001], sent_[5002]}));

  dir_.Write("rules.lst", PortRule("p2", 5002) + "RULE CALC\n  UDP *:99999\nEND\n");
  service->Signal(SIGHUP);
  ASSERT_TRUE(service->WaitForOutput("Reload refused: the rules in force are kept\r\n", 20s))
      << service->Out();
  EXPECT_NE(service->Out().find("Error value of port"), std::string::npos) << service->Out();
  Send(5001, 5);
  Send(5002, 5);
  ASSERT_EQ(SaveUntil({sent_[5001], sent_[5002]}),
            (std::vector<std::uint64_t>{sent_[5001], sent_[5002]}))
      << service->Out();

  // Swapped places: the comments pair them.
  dir_.Write("rules.lst", PortRule("p2", 5002) + PortRule("p1", 5001));
  service->Signal(SIGHUP);
  ASSERT_TRUE(service->WaitForOutput("\": 2 rules (2 kept, 0 new, 0 removed)\r\n", 20s))
      << service->Out();
  Send(5001, 7);
  Send(5002, 3);
  EXPECT_EQ(SaveUntil({sent_[5002], sent_[5001]}),
            (std::vector<std::uint64_t>{sent_[5002], sent_[5001]}))
      << service->Out();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")),
            (std::vector<std::uint64_t>{sent_[5002], sent_[5001]}));
}

}  // namespace
}  // namespace ferlux::testing
