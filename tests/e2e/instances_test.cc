// Several instances on one host: a configuration with INSTANCE has its own
// lock and control signals, so an offline replay runs beside the live
// service, and "-S COMMAND config" reaches only the instance of that
// configuration. The live service captures on a veth pair in this test
// program's own network namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/statistics_helpers.h"
#include "tests/harness/harness.h"
#include "tests/harness/packets.h"
#include "tests/harness/text_pattern.h"

namespace ferlux::testing {
namespace {

constexpr int kReplayedFrames = 5;
constexpr int kLiveFrames = 3;

class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot() || !IsIsolated()) {
      GTEST_SKIP() << "needs root, and a network namespace and /dev/shm of this test's own";
    }
    ASSERT_TRUE(Shell("ip link add fxi0 type veth peer name fxi1"));
    for (const char* name : {"fxi0", "fxi1"}) {
      // No IPv6 chatter of the stack itself: only the frames sent here pass.
      Shell(std::string("sysctl -qw net.ipv6.conf.") + name + ".disable_ipv6=1");
      ASSERT_TRUE(Shell(std::string("ip link set ") + name + " up"));
    }
    std::vector<PcapRecord> records;
    for (std::uint16_t id = 1; id <= kReplayedFrames; ++id) {
      const Bytes packet = Ipv4Packet({.id = id, .payload = 100});
      replayed_bytes_ += packet.size();
      records.push_back({EthernetFrame(packet)});
    }
    WritePcap(dir_.File("monday.pcap"), kLinkEthernet, records);
    dir_.Write("rules.lst", "RULE CALC\n  COMMENT all\nEND\n");
  }
  void TearDown() override {
    if (IsRoot() && IsIsolated()) Shell("ip link del fxi0");
  }

  // A configuration saving only on request to <name>.stat.
  std::string Config(const std::string& name, const std::string& lines) {
    return dir_.Write(name + ".cfg", "RULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                                         dir_.File(name + ".stat") + "\nSAVESTATFREQ 0\n" + lines);
  }
  std::vector<std::string> Replay() const { return {"IPSPY_FILE_lo=" + dir_.File("monday.pcap")}; }

  TempDir dir_;
  std::uint64_t replayed_bytes_ = 0;
};

TEST_F(InstancesTest, ReplayAndNamedInstanceRunBesideTheLiveServiceAndStopAlone) {
  FerluxProcess live({"-D", Config("live", "INTERFACE fxi0\n")});
  ASSERT_TRUE(live.WaitForOutput("Ready.\r\n")) << live.Out();

  // An offline replay to its end, beside the live service.
  std::vector<std::string> replay_to_end = Replay();
  replay_to_end.push_back("IPSPY_FILE_END=stop");
  const RunResult replay =
      RunFerlux({Config("replay", "INSTANCE replay\nINTERFACE lo\n")}, replay_to_end);
  EXPECT_EQ(replay.exit_code, 0) << replay.out;
  EXPECT_EQ(CountersOf(dir_.Read("replay.stat")), std::vector<std::uint64_t>{replayed_bytes_});

  // A named instance that runs until it is told to stop.
  const std::string x_config = Config("x", "INSTANCE x\nINTERFACE lo\n");
  FerluxProcess x({x_config}, Replay());
  ASSERT_TRUE(x.WaitForOutput("Ready.\r\n")) << x.Out();
  EXPECT_TRUE(std::filesystem::exists("/dev/shm/ferlux-x.lock"));
  EXPECT_TRUE(std::filesystem::exists("/dev/shm/sem.FERLUXSTOPSEM-x"));
  const RunResult stop_x = RunFerlux({"-S", "STOP", x_config});
  EXPECT_EQ(stop_x.exit_code, 0) << stop_x.out;
  EXPECT_EQ(x.Wait(), 0) << x.Out();
  EXPECT_EQ(CountersOf(dir_.Read("x.stat")), std::vector<std::uint64_t>{replayed_bytes_});
  EXPECT_EQ(RunFerlux({"-S", "STOP", x_config}).exit_code, 69) << "x has gone";
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/ferlux-x.lock"));

  // The live service heard none of it and counts on.
  ASSERT_TRUE(live.Running()) << live.Out();
  EXPECT_EQ(live.Out().find("received"), std::string::npos) << live.Out();
  std::uint64_t live_bytes = 0;
  {
    FrameSender sender("fxi1");
    for (std::uint16_t id = 1; id <= kLiveFrames; ++id) {
      const Bytes packet = Ipv4Packet({.id = id, .payload = 30});
      live_bytes += packet.size();
      ASSERT_TRUE(sender.Send(EthernetFrame(packet)));
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return Occurrences(live.Out(), "fxi0: ") == kLiveFrames; }))
      << live.Out();
  const RunResult stop_live = SendCommand("STOP");
  EXPECT_EQ(stop_live.exit_code, 0) << stop_live.out;
  EXPECT_EQ(live.Wait(), 0) << live.Out();
  EXPECT_EQ(CountersOf(dir_.Read("live.stat")), std::vector<std::uint64_t>{live_bytes});
}

}  // namespace
}  // namespace ferlux::testing
