// Live capture through the real executable: a veth pair inside this test
// program's own network namespace, the service capturing on one end, known
// frames sent into the other end from a packet socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/capture_rules.h"
#include "tests/harness/harness.h"
#include "tests/harness/packets.h"

namespace ferlux::testing {
namespace {

// The capturing end has a long kernel name and the short alternative name
// lan0 that the configuration uses.
class LiveCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot() || !IsIsolated()) {
      GTEST_SKIP() << "live capture needs root and a network namespace of this test's own";
    }
    ASSERT_TRUE(Shell("ip link add fxcapture0 type veth peer name fxs0"));
    ASSERT_TRUE(Shell("ip link property add dev fxcapture0 altname lan0"));
    for (const char* name : {"fxcapture0", "fxs0"}) {
      // No IPv6 chatter of the stack itself: only the frames sent here pass.
      Shell(std::string("sysctl -qw net.ipv6.conf.") + name + ".disable_ipv6=1");
      ASSERT_TRUE(Shell(std::string("ip link set ") + name + " up"));
    }
    dir_.Write("rules.lst", CaptureRules(false));
  }
  void TearDown() override {
    if (IsRoot() && IsIsolated()) Shell("ip link del fxcapture0");
  }

  std::string Config(const std::string& interface_line) {
    return dir_.Write("ferlux.cfg", "RULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                                        dir_.File("ferlux.stat") + "\nSAVESTATFREQ 0\n" +
                                        interface_line + "\n");
  }

  // The capture ring is attached before "Ready.", so nothing sent after it
  // is missed.
  bool SendAndWait(FerluxProcess& service, const std::vector<Bytes>& frames,
                   const std::string& expected) {
    FrameSender sender("fxs0");
    for (const Bytes& frame : frames) {
      if (!sender.Send(frame)) return false;
    }
    return service.WaitForOutput(expected);
  }

  TempDir dir_;
};

Bytes EchoRequest(std::uint16_t id) {
  return Ipv4Packet({.src = "10.1.1.5",
                     .dst = "10.1.1.1",
                     .protocol = 1,
                     .src_port = 0,
                     .dst_port = 8,
                     .id = id,
                     .payload = 56});
}

std::vector<std::string> DebugLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitCrLf(out)) {
    if (line.find(" -> ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST_F(LiveCaptureTest, FramesOnAnInterfaceNamedByItsAltnameShowTheirDebugLines) {
  FerluxProcess service({"-D", Config("INTERFACE lan0 11")});
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  // Frames without IPv4 come first and must leave no line.
  const std::vector<Bytes> frames = {EthernetFrame(Bytes(28, 0), 0x0806),
                                     EthernetFrame(Bytes(40, 0x60), 0x86DD),
                                     EthernetFrame(NameQuery(1)), EthernetFrame(EchoRequest(2))};
  ASSERT_TRUE(
      SendAndWait(service, frames, "lan0: 10.1.1.5:0 -> 10.1.1.1:8 len: 84/98 id: 512 calc\r\n"))
      << service.Out();
  const std::string out = service.Out();
  const std::vector<std::string> lines = DebugLines(out);
  ASSERT_GE(lines.size(), 2u) << out;
  EXPECT_EQ(lines[lines.size() - 2], "lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 calc");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("lan0: 10.1.1.5:", 0), 0u) << line;  // nothing else was decoded
  }
  const RunResult stop = SendCommand("STOP");
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_NE(service.Out().find("Stop.\r\n"), std::string::npos);
}

TEST_F(LiveCaptureTest, TheAnyDeviceRefusesPromiscuousModeCapturesAnywayAndSeesBothEnds) {
  FerluxProcess service({"-D", Config("INTERFACE any 8")});
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  EXPECT_NE(service.Out().find("any: Promiscuous mode not supported\r\n"), std::string::npos)
      << service.Out();
  // Linux cooked frames: the frame length is the IP length. The frame leaves
  // one end and enters the other, so the second sighting is a repeat.
  ASSERT_TRUE(SendAndWait(service, {EthernetFrame(NameQuery(3))},
                          "any: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/61 id: 768 skip\r\n"))
      << service.Out();
  EXPECT_NE(service.Out().find("any: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/61 id: 768 calc\r\n"),
            std::string::npos)
      << service.Out();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// Three sockets of one fanout group share the interface's frames out by
// flow: each frame is counted once, in no lane a second time, and none is
// taken for the copy of another.
TEST_F(LiveCaptureTest, SocketsOfAFanoutCountEveryFrameOnce) {
  FerluxProcess service({"-D", Config("INTERFACE lan0 11\nCAPTURETHREADS 3")});
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  constexpr int kFrames = 120;
  std::vector<Bytes> frames;
  for (int n = 0; n < kFrames; ++n) {
    frames.push_back(EthernetFrame(Ipv4Packet({.src = "10.1.1.5",
                                               .dst = "10.1.1.1",
                                               .protocol = 17,
                                               .src_port = static_cast<std::uint16_t>(2000 + n),
                                               .dst_port = 53,
                                               .id = static_cast<std::uint16_t>(n + 1),
                                               .payload = 20})));
  }
  ASSERT_TRUE(SendAndWait(service, frames, "")) << service.Out();
  const auto counted = [&] {
    int lines = 0;
    for (const std::string& line : DebugLines(service.Out())) lines += line.ends_with(" calc");
    return lines;
  };
  for (int wait = 0; wait < 100 && counted() < kFrames; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A frame counted twice would show by now, within the hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string out = service.Out();
  EXPECT_EQ(counted(), kFrames) << out;
  EXPECT_EQ(out.find(" skip\r\n"), std::string::npos) << out;
  for (int n = 0; n < kFrames; ++n) {
    const std::string line = "lan0: 10.1.1.5:" + std::to_string(2000 + n) + " -> 10.1.1.1:53 ";
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(LiveCaptureTest, UnknownInterfaceIsNoSuchDevice) {
  const RunResult result = RunFerlux({Config("INTERFACE nx0")});
  EXPECT_EQ(result.exit_code, 69);
  EXPECT_NE(result.out.find("nx0: IpSpyInit SocketError: [19] "), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Ready."), std::string::npos);
}

}  // namespace
}  // namespace ferlux::testing
