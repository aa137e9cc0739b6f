// -S waits for the outcome: the status of the command says what the running
// service did with it, and the command returns only once it is done.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/statistics_helpers.h"
#include "tests/harness/harness.h"

namespace ferlux::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ControlTest : public StatisticsFixture {};

TEST_F(ControlTest, NoServiceIsStatus69) {
  const RunResult result = SendCommand("GETSTAT");
  EXPECT_EQ(result.exit_code, 69);
  EXPECT_NE(result.out.find("Ferlux is not running.\r\n"), std::string::npos) << result.out;
}

// The file is complete the moment -S GETSTAT returns; a start succeeds the
// moment -S STOP returns; RESET and RELOAD are done when they return.
TEST_F(ControlTest, CommandsReturnOnceTheServiceHasActed) {
  for (int round = 0; round < 3; ++round) {
    FerluxProcess service({Config()}, Env());
    ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
    for (int save = 0; save < 3; ++save) {
      fs::remove(StatFile());
      ASSERT_EQ(SendCommand("GETSTAT").exit_code, 0);
      EXPECT_TRUE(IsCompleteStatistics(dir_.Read("ferlux.stat"), 2)) << service.Out();
    }
    ASSERT_EQ(SendCommand("RESET").exit_code, 0);
    EXPECT_NE(service.Out().find("Counters reset"), std::string::npos);
    ASSERT_EQ(SendCommand("RELOAD").exit_code, 0);
    EXPECT_NE(service.Out().find("Rules reloaded"), std::string::npos);
    const RunResult stop = SendCommand("STOP");
    ASSERT_EQ(stop.exit_code, 0) << stop.out;
    // The lock is released: the next start must not meet "already running".
    FerluxProcess again({Config()}, Env());
    ASSERT_TRUE(again.WaitForOutput("Ready.\r\n")) << again.Out();
    EXPECT_EQ(SendCommand("STOP").exit_code, 0);
    EXPECT_EQ(again.Wait(), 0);
    EXPECT_EQ(service.Wait(), 0);
  }
}

TEST_F(ControlTest, FailedSaveIs74AndRefusedReloadIs78WithTheirReasons) {
  const std::string directory = dir_.File("stats");
  fs::create_directory(directory);
  const std::string stat_file = directory + "/ferlux.stat";
  const std::string config =
      dir_.Write("ferlux.cfg", "INTERFACE lo\nRULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                                   stat_file + "\nSAVESTATFREQ 0\n");
  FerluxProcess service({config}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  ASSERT_EQ(SendCommand("GETSTAT").exit_code, 0);

  fs::remove_all(directory);
  const RunResult failed = SendCommand("GETSTAT");
  EXPECT_EQ(failed.exit_code, 74);
  EXPECT_NE(failed.out.find("Statistics not saved: Error open/create file: " + stat_file +
                            ": No such file or directory\r\n"),
            std::string::npos)
      << failed.out;
  fs::create_directory(directory);

  dir_.Write("rules.lst", "RULE CALC\n  UDP *:99999\nEND\n");
  const RunResult refused = SendCommand("RELOAD");
  EXPECT_EQ(refused.exit_code, 78);
  EXPECT_NE(refused.out.find("Reload refused: the rules in force are kept\r\n"), std::string::npos)
      << refused.out;
  EXPECT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(CountersOf(ReadFile(stat_file)), Expected()) << "the old rules counted on";
}

TEST_F(ControlTest, ServiceThatDoesNotAnswerIs75After30Seconds) {
  FerluxProcess service({Config()}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  service.Signal(SIGSTOP);
  // A stop signal takes effect a moment later: every thread must be held.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(service.pid()) + "/task")) {
      const std::string stat = ReadFile(task.path().string() + "/stat");
      const std::size_t paren = stat.rfind(')');
      if (paren == std::string::npos || stat.substr(paren + 2, 1) != "T") return false;
    }
    return true;
  }));
  const auto start = std::chrono::steady_clock::now();
  const RunResult result = RunFerlux({"-S", "GETSTAT"}, {}, "", 60s);
  const auto waited = std::chrono::steady_clock::now() - start;
  service.Signal(SIGCONT);
  EXPECT_EQ(result.exit_code, 75);
  EXPECT_NE(result.out.find("No answer from the service within 30 s.\r\n"), std::string::npos)
      << result.out;
  EXPECT_GE(waited, 29s);
  EXPECT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_EQ(service.Wait(), 0);
}

// Only SIGKILL and a crash end the service without its save: SIGUSR1 saves,
// SIGUSR2 and SIGALRM are ignored with a line, SIGHUP reloads.
TEST_F(ControlTest, SignalsThatDoNotStopTheService) {
  FerluxProcess service({Config()}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  DirectoryWatch watch(dir_.path());
  service.Signal(SIGUSR1);
  ASSERT_TRUE(service.WaitForOutput("GETSTAT received\r\n")) << service.Out();
  ASSERT_TRUE(WaitUntil([&] { return watch.MovedTo("ferlux.stat") >= 1; }));
  EXPECT_TRUE(IsCompleteStatistics(dir_.Read("ferlux.stat"), 2));
  for (const auto& [number, line] :
       {std::pair{SIGUSR2, "SIGUSR2 ignored\r\n"}, std::pair{SIGALRM, "SIGALRM ignored\r\n"},
        std::pair{SIGHUP, "RELOAD received\r\n"}}) {
    service.Signal(number);
    EXPECT_TRUE(service.WaitForOutput(line)) << service.Out();
  }
  EXPECT_TRUE(service.WaitForOutput("Rules reloaded"));
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_EQ(service.Wait(), 0);
}

// A user who is neither root nor the service's user learns that the service
// runs and that the command is not theirs to give.
TEST_F(ControlTest, UserWithoutPermissionIs77NeverNotRunning) {
  if (!IsRoot() || !IsIsolated()) GTEST_SKIP() << "needs root and a /dev/shm of its own";
  const std::string setpriv = "/usr/bin/setpriv";
  if (access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  FerluxProcess service({Config()}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  const std::string ferlux = FerluxExe();
  for (const char* command : {"GETSTAT", "STOP", "RELOAD"}) {
    const ScopedEnv exe("FERLUX_EXE", setpriv);
    const RunResult result =
        RunFerlux({"--reuid=nobody", "--regid=nogroup", "--clear-groups", ferlux, "-S", command});
    EXPECT_EQ(result.exit_code, 77) << command << "\n" << result.out;
    EXPECT_NE(result.out.find("Permission denied: /dev/shm/ferlux.lock\r\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("not running"), std::string::npos) << result.out;
  }
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_EQ(service.Wait(), 0);
}

}  // namespace
}  // namespace ferlux::testing
