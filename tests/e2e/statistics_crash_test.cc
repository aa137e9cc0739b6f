// A save never damages the statistics file: not when the service is killed
// in the middle of it, and not when the file system is full.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "tests/e2e/statistics_helpers.h"
#include "tests/harness/text_pattern.h"

namespace ferlux::testing {
namespace {

using namespace std::chrono_literals;

// What a start with -C printed from the reading of the file to "Ready.".
std::string ReadingMessages(const std::string& out) {
  const std::size_t from = out.find("Read statistics: ");
  const std::size_t to = out.find("Ready.");
  if (from == std::string::npos || to == std::string::npos || to < from) return "<" + out + ">";
  const std::size_t line_end = out.find("\r\n", from) + 2;
  return out.substr(line_end, to - line_end);
}

class StatisticsCrashTest : public StatisticsFixture {};

TEST_F(StatisticsCrashTest, KilledWhileSavingLeavesACompleteFileTheReaderAccepts) {
  constexpr int kRules = 2000;
  constexpr int kKills = 30;
  dir_.Write("rules.lst", ManyRules(kRules));
  const std::string config = Config("SAVESTATFREQ 1\n");

  int killed_mid_save = 0;
  for (int round = 0; round < kKills; ++round) {
    const bool reload = dir_.Exists("ferlux.stat");
    FerluxProcess service(
        reload ? std::vector<std::string>{"-C", config} : std::vector<std::string>{config}, Env());
    ASSERT_TRUE(service.WaitForOutput("Ready.\r\n", 30s)) << service.Out();
    if (reload) {
      // The file left by the killed service before is whole and fits.
      ASSERT_EQ(ReadingMessages(service.Out()), "") << "round " << round;
    }

    DirectoryWatch watch(dir_.path());
    PostSignal("GETSTAT");
    // Kill as soon as a save has opened its new file, a little later each
    // round, so that the kills land in the writing, the flushing, the rename.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (watch.Opened("ferlux.stat.tmp") == 0 && std::chrono::steady_clock::now() < deadline) {
      watch.WaitForEvent(100);
    }
    ASSERT_GT(watch.Opened("ferlux.stat.tmp"), 0) << "no save began";
    std::this_thread::sleep_for(std::chrono::microseconds(round * 150));
    service.Signal(SIGKILL);
    service.Wait();
    if (watch.MovedTo("ferlux.stat") == 0) ++killed_mid_save;

    if (dir_.Exists("ferlux.stat")) {
      ASSERT_TRUE(IsCompleteStatistics(dir_.Read("ferlux.stat"), kRules)) << "round " << round;
    }
  }
  // Without kills that landed inside a save the test would show nothing.
  EXPECT_GT(killed_mid_save, 0);

  FerluxProcess last({"-C", config}, Env());
  ASSERT_TRUE(last.WaitForOutput("Ready.\r\n", 30s)) << last.Out();
  EXPECT_EQ(ReadingMessages(last.Out()), "");
  SendCommand("STOP");
  EXPECT_EQ(last.Wait(), 0);
}

// A small file system of its own, mounted in this test program's private
// mount namespace, which the service started from here shares.
class FullFileSystemTest : public StatisticsFixture {
 protected:
  void SetUp() override {
    if (!IsRoot() || !IsIsolated()) {
      GTEST_SKIP() << "needs root and a private mount namespace to mount a small tmpfs";
    }
    StatisticsFixture::SetUp();
    small_ = dir_.File("small");
    std::filesystem::create_directory(small_);
    ASSERT_EQ(mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=256k"), 0);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(small_.c_str(), MNT_DETACH);
  }

  // Writes a file until the file system refuses more.
  void Fill(const std::string& name) {
    std::FILE* file = std::fopen(name.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size() &&
           std::fflush(file) == 0) {
    }
    std::fclose(file);
  }

  std::string small_;
  bool mounted_ = false;
};

TEST_F(FullFileSystemTest, FailedSaveKeepsThePreviousFileAndTheNextOneSucceeds) {
  dir_.Write("rules.lst", ManyRules(150));  // a file of about 45 KB
  const std::string stat_file = small_ + "/ferlux.stat";
  FerluxProcess service({Config("STATFILE " + stat_file + "\n")}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  const auto complete = [&] { return IsCompleteStatistics(ReadFile(stat_file), 150); };

  SendCommand("GETSTAT");
  ASSERT_TRUE(WaitUntil(complete, 20s));
  const std::string saved = ReadFile(stat_file);

  Fill(small_ + "/filler");
  const std::string error = "Error open/create file: " + stat_file + "\r\n";
  SendCommand("GETSTAT");
  ASSERT_TRUE(service.WaitForOutput(error, 20s)) << service.Out();
  EXPECT_EQ(ReadFile(stat_file), saved);
  EXPECT_FALSE(std::filesystem::exists(stat_file + ".tmp"));

  // With room again the next save succeeds; its period line ends a later
  // second than the kept file's.
  std::filesystem::remove(small_ + "/filler");
  const std::time_t seen = std::time(nullptr);
  while (std::time(nullptr) == seen) std::this_thread::sleep_for(20ms);
  SendCommand("GETSTAT");
  ASSERT_TRUE(WaitUntil([&] { return complete() && ReadFile(stat_file) != saved; }, 20s));
  SendCommand("STOP");
  EXPECT_EQ(service.Wait(), 0);
  const std::string out = service.Out();
  const std::string date = "##/##/#### ##:##:## ";
  const std::string getstat = date + "GETSTAT received\r\n";
  const std::string done = date + "Statistics saved to \"" + stat_file + "\"\r\n";
  EXPECT_TRUE(FitsPattern(out.substr(out.find("Ready.")),
                          "Ready.\r\n" + getstat + done + getstat + date +
                              "Statistics not saved: " + error + getstat + done + date +
                              "Statistics saved again after 1 failed attempts\r\n" + date +
                              "STOP received\r\n" + done + "Stop.\r\n"))
      << out;
}

}  // namespace
}  // namespace ferlux::testing
