// Start-up, the idle loop and the three ways of stopping the real service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/harness/harness.h"
#include "tests/harness/packets.h"

namespace ferlux::testing {
namespace {

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty savefile stands in for lo, so no capture rights are needed.
    WritePcap(dir_.File("empty.pcap"), kLinkEthernet, {});
    dir_.Write("rules.lst", "RULE CALC\n  COMMENT all\nEND\n");
  }

  std::string Config(const std::string& extra = "INTERFACE lo\n") {
    return dir_.Write("ferlux.cfg", "RULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                                        dir_.File("ferlux.stat") + "\n" + extra);
  }

  std::vector<std::string> Env() { return {"IPSPY_FILE_lo=" + dir_.File("empty.pcap")}; }

  TempDir dir_;
};

TEST_F(LifecycleTest, StartsInOrderAndPrintsReady) {
  FerluxProcess service({Config()}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  const std::string expected_start = "Ferlux 1.0.0 - IP traffic accounting\r\n\r\nIpSpy Version: ";
  EXPECT_EQ(service.Out().substr(0, expected_start.size()), expected_start);
  EXPECT_NE(service.Out().find("Read config file: " + dir_.File("ferlux.cfg") + "...\r\n" +
                               "Read list-file: " + dir_.File("rules.lst") + "...\r\n"),
            std::string::npos)
      << service.Out();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

class InterruptTest : public LifecycleTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptTest, InterruptEndsWithoutSaving) {
  FerluxProcess service({Config()}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  service.Signal(GetParam());
  EXPECT_EQ(service.Wait(), 0);
  const std::string out = service.Out();
  EXPECT_EQ(out.substr(out.find("Ready.")), "Ready.\r\nTerminated by user.\r\nStop.\r\n");
  EXPECT_FALSE(dir_.Exists("ferlux.stat"));
  EXPECT_EQ(service.Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::Values(SIGINT, SIGTERM));

TEST_F(LifecycleTest, StopFromSecondCopyEndsTheServiceAndRemovesTheSignals) {
  FerluxProcess service({Config()}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  const RunResult stop = SendCommand("STOP");
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "Ferlux 1.0.0 - IP traffic accounting\r\n\r\n");
  EXPECT_EQ(service.Wait(), 0);
  const std::string out = service.Out();
  EXPECT_EQ(out.substr(out.find("Ready.")), "Ready.\r\nStop.\r\n");
  EXPECT_FALSE(dir_.Exists("ferlux.stat")) << "stopping does not save";
  // Nothing is left to post to.
  EXPECT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_FALSE(IsIsolated() && std::filesystem::exists("/dev/shm/sem.FERLUXSTOPSEM"));
}

TEST_F(LifecycleTest, NoInterfaceEndsTheStartWithoutStop) {
  const RunResult result = RunFerlux({Config("PORT 0\n")}, Env());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(
      result.out.find("Interface(s) must be specified in \"" + dir_.File("ferlux.cfg") + "\"\r\n"),
      std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Ready."), std::string::npos);
  EXPECT_EQ(result.out.find("Stop."), std::string::npos);
}

TEST_F(LifecycleTest, RulesErrorEndsTheStartWithItsPosition) {
  dir_.Write("rules.lst", "RULE CALC\n  PROTO 6\nEND\n");
  const RunResult result = RunFerlux({Config()}, Env());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("Identifier expected: PROTO in \"" + dir_.File("rules.lst") +
                            "\" at line 2\r\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Ready."), std::string::npos);
}

TEST_F(LifecycleTest, RuleThatCanNeverCountIsAWarningAndTheStartGoesOn) {
  dir_.Write("rules.lst",
             "RULE DENY\n  COMMENT all from office\n  SRCADDR 192.168.1.0/24\nEND\n"
             "RULE CALC\n  COMMENT ssh to servers\n  SRCADDR 192.168.1.7/32\n  TCP *:22\nEND\n");
  FerluxProcess service({Config()}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  EXPECT_NE(
      service.Out().find("...\r\nWarning: rule 1 (\"ssh to servers\") can never count: rule 0 "
                         "(\"all from office\", deny) takes all its packets\r\n"),
      std::string::npos)
      << service.Out();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// Files that each include the next one twice: reading them takes seconds,
// long enough to interrupt. Until the files are read nothing has started,
// so the interrupt ends the process at once, by its default action.
TEST_F(LifecycleTest, InterruptWhileTheFilesAreReadEndsAtOnce) {
  std::string lines;
  for (int n = 0; n < 20000; ++n) lines += "# line\n";
  dir_.Write("level12.inc", lines);
  for (int n = 11; n >= 0; --n) {
    const std::string next = dir_.File("level" + std::to_string(n + 1) + ".inc");
    dir_.Write("level" + std::to_string(n) + ".inc",
               "INCLUDE " + next + "\nINCLUDE " + next + "\n");
  }
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    FerluxProcess service({Config("INCLUDE " + dir_.File("level0.inc") + "\nINTERFACE lo\n")},
                          Env());
    ASSERT_TRUE(service.WaitForOutput("Read config file: "));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(service.Running()) << "the reading ended too soon to be interrupted";
    const auto sent = std::chrono::steady_clock::now();
    service.Signal(signal);
    EXPECT_EQ(service.Wait(std::chrono::seconds(5)), -1) << "ended by the signal";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    EXPECT_EQ(service.Out().find("Ready."), std::string::npos);
  }
}

}  // namespace
}  // namespace ferlux::testing
