// Faults met by a service left running for months: the statistics file
// system fills up, its directory is removed or turns read-only, the rules
// list includes itself, a captured interface vanishes. Frames of known size
// are sent into veth pairs inside this test program's own network namespace,
// so every count the service saves can be checked exactly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
namespace fs = std::filesystem;

// Rule 0 counts everything, rules 1 and 2 one capturing interface each.
constexpr char kRules[] =
    "RULE CALC\n  COMMENT all\n  SRCADDR 0.0.0.0\n  SRCMASK 0.0.0.0\n"
    "  DSTADDR 0.0.0.0\n  DSTMASK 0.0.0.0\nEND\n"
    "RULE CALC\n  COMMENT first link\n  INTERFACE fa0\nEND\n"
    "RULE CALC\n  COMMENT second link\n  INTERFACE fb0\nEND\n";

// Two veth pairs: the service captures on fa0 and fb0, the test sends into
// fa1 and fb1. Each frame carries its own IP identification, so none is taken
// for a repeat, and the test keeps the counts the service must arrive at.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot() || !IsIsolated()) {
      GTEST_SKIP() << "needs root and a mount and network namespace of this test's own";
    }
    ASSERT_TRUE(AddVethPair("fa0", "fa1"));
    ASSERT_TRUE(AddVethPair("fb0", "fb1"));
    dir_.Write("rules.lst", kRules);
    stat_file_ = dir_.File("ferlux.stat");
  }
  void TearDown() override {
    for (const std::string& mount : mounts_) umount2(mount.c_str(), MNT_DETACH);
    if (IsRoot() && IsIsolated()) {
      Shell("ip link del fa0");
      Shell("ip link del fb0");
    }
  }

  std::unique_ptr<FerluxProcess> Start(const std::string& extra = "") {
    const std::string config =
        dir_.Write("ferlux.cfg", "INTERFACE fa0\nINTERFACE fb0\nRULES " + dir_.File("rules.lst") +
                                     "\nSTATFILE " + stat_file_ + "\nSAVESTATFREQ 0\n" + extra);
    auto service = std::make_unique<FerluxProcess>(std::vector<std::string>{config});
    EXPECT_TRUE(service->WaitForOutput("Ready.\r\n")) << service->Out();
    return service;
  }

  // A small tmpfs of its own at dir_/name, where the statistics file goes.
  void MountSmallFileSystem(const std::string& name) {
    const std::string path = dir_.File(name);
    fs::create_directory(path);
    ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k"), 0);
    mounts_.push_back(path);
    stat_file_ = path + "/ferlux.stat";
  }

  // Sends n frames into the pair of `capturing` and adds them to the counts
  // expected of rule 0 and of that interface's rule.
  void SendFrames(const std::string& capturing, int n) {
    // One socket per interface for the whole test: closing a packet socket
    // waits for the network stack to quiesce, which takes milliseconds.
    std::unique_ptr<FrameSender>& socket = senders_[capturing];
    if (!socket) socket = std::make_unique<FrameSender>(capturing == "fa0" ? "fa1" : "fb1");
    FrameSender& sender = *socket;
    for (int i = 0; i < n; ++i) {
      const Bytes packet = Ipv4Packet({.src = "10.9.0.1",
                                       .dst = "10.9.0.2",
                                       .protocol = 17,
                                       .src_port = 4000,
                                       .dst_port = 4001,
                                       .id = ++next_id_,
                                       .payload = static_cast<std::size_t>(i % 7) * 10});
      ASSERT_TRUE(sender.Send(EthernetFrame(packet)));
      expected_[0] += packet.size();
      expected_[capturing == "fa0" ? 1 : 2] += packet.size();
    }
  }

  std::vector<std::uint64_t> Expected() const {
    return {expected_.at(0), expected_.at(1), expected_.at(2)};
  }
  std::vector<std::uint64_t> Saved() const { return CountersOf(ReadFile(stat_file_)); }

  // Posts GETSTAT until the statistics file shows what was sent (frames may
  // still be on their way through the capture ring), then returns its counts.
  std::vector<std::uint64_t> SaveUntilExpected() {
    WaitUntil(
        [&] {
          SendCommand("GETSTAT");
          return WaitUntil([&] { return Saved() == Expected(); }, 1500ms);
        },
        30s);
    return Saved();
  }

  // Posts GETSTAT, which returns once the service has tried its save: 74
  // says the save failed. The service is still there to ask afterwards.
  bool SaveFails(FerluxProcess& service) {
    const RunResult result = SendCommand("GETSTAT");
    EXPECT_TRUE(service.Running()) << service.Out();
    return result.exit_code == 74;
  }

  void StopAndExpectCleanEnd(FerluxProcess& service) {
    EXPECT_EQ(SendCommand("STOP").exit_code, 0);
    EXPECT_EQ(service.Wait(), 0);
    EXPECT_NE(service.Out().find("Stop.\r\n"), std::string::npos) << service.Out();
  }

  TempDir dir_;
  std::string stat_file_;
  std::vector<std::string> mounts_;
  std::uint16_t next_id_ = 0;
  std::map<int, std::uint64_t> expected_{{0, 0}, {1, 0}, {2, 0}};
  std::map<std::string, std::unique_ptr<FrameSender>> senders_;
};

// Writes a file until the file system refuses more.
void Fill(const std::string& name) {
  std::FILE* file = std::fopen(name.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const std::string block(1024, 'f');
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size() &&
         std::fflush(file) == 0) {
  }
  std::fclose(file);
}

TEST_F(FaultTest, FullFileSystemKeepsThePreviousFileAndTheCountingGoesOn) {
  MountSmallFileSystem("small");
  auto service = Start();
  SendFrames("fa0", 10);
  ASSERT_EQ(SaveUntilExpected(), Expected()) << service->Out();
  const std::string saved = ReadFile(stat_file_);

  const std::string filler = fs::path(stat_file_).parent_path() / "filler";
  Fill(filler);
  SendFrames("fa0", 5);
  SendFrames("fb0", 5);
  ASSERT_TRUE(SaveFails(*service)) << service->Out();
  EXPECT_EQ(ReadFile(stat_file_), saved);
  EXPECT_FALSE(fs::exists(stat_file_ + ".tmp"));
  SendFrames("fb0", 5);
  ASSERT_TRUE(SaveFails(*service)) << service->Out();
  EXPECT_EQ(ReadFile(stat_file_), saved);

  fs::remove(filler);
  EXPECT_EQ(SaveUntilExpected(), Expected()) << service->Out();
  EXPECT_TRUE(IsCompleteStatistics(ReadFile(stat_file_), 3));
  StopAndExpectCleanEnd(*service);
}

// A reset closes the period with a save. When that save cannot be made the
// period's counts exist nowhere but in the counters, so they are kept and the
// reset is tried again each cycle until its save succeeds.
TEST_F(FaultTest, ResetWhoseSaveFailsKeepsTheCountsUntilTheSaveSucceeds) {
  MountSmallFileSystem("small");
  auto service = Start();
  SendFrames("fa0", 10);
  ASSERT_EQ(SaveUntilExpected(), Expected()) << service->Out();

  const std::string filler = fs::path(stat_file_).parent_path() / "filler";
  Fill(filler);
  SendFrames("fb0", 10);
  const std::string error = "Error open/create file: " + stat_file_ + "\r\n";
  const std::size_t before = Occurrences(service->Out(), error);
  SendCommand("RESET");
  // The first failed attempt reports itself; the retries of every cycle do
  // not repeat the line (only once a minute).
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(service->Out(), error) == before + 1; }, 20s))
      << service->Out();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Occurrences(service->Out(), error), before + 1) << service->Out();
  DirectoryWatch watch(fs::path(stat_file_).parent_path());
  fs::remove(filler);
  // The reset's save holds the whole period, then the counters start again.
  ASSERT_TRUE(WaitUntil([&] { return watch.MovedTo("ferlux.stat") >= 1; }, 20s)) << service->Out();
  EXPECT_EQ(Saved(), Expected());
  expected_ = {{0, 0}, {1, 0}, {2, 0}};
  ASSERT_EQ(SaveUntilExpected(), Expected()) << service->Out();
  SendFrames("fa0", 3);
  EXPECT_EQ(SaveUntilExpected(), Expected()) << service->Out();
  StopAndExpectCleanEnd(*service);
}

// Frames keep arriving while a RESET writes the closing file: what is counted
// between the reading of the counters and the reset belongs to the new
// period, and the periods together hold every frame. Fewer frames are sent
// than the capture ring holds, so none can be dropped on the way.
// The post count of the running instance's RESET signal; -1 when there is
// none.
int ResetPostCount() {
  sem_t* reset = sem_open("/FERLUXRESET", 0);
  if (reset == SEM_FAILED) return -1;
  int count = -1;
  sem_getvalue(reset, &count);
  sem_close(reset);
  return count;
}

TEST_F(FaultTest, ResetsUnderTrafficLoseNoFrameBetweenTheSaveAndTheReset) {
  auto service = Start();
  DirectoryWatch watch(dir_.path());
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    for (int burst = 0; burst < 2000; ++burst) {
      SendFrames(burst % 2 ? "fa0" : "fb0", 30);
      std::this_thread::sleep_for(2ms);
    }
    sending = false;
  });
  std::vector<std::uint64_t> closed_periods(3, 0);
  int resets = 0;
  while (sending) {
    const int saves = watch.MovedTo("ferlux.stat");
    // A RESET posted before the cycle of the one before has taken its post
    // away merges into it; posted after, it gets exactly one save of its own.
    ASSERT_TRUE(WaitUntil([] { return ResetPostCount() == 0; }, 20s));
    SendCommand("RESET");
    const bool answered = WaitUntil([&] { return watch.MovedTo("ferlux.stat") > saves; }, 30s);
    if (!answered) {
      ADD_FAILURE() << "no save for a RESET\n" << service->Out();
      break;
    }
    const std::vector<std::uint64_t> period = Saved();
    EXPECT_EQ(period.size(), 3u);
    if (period.size() != 3) break;
    for (std::size_t i = 0; i < 3; ++i) closed_periods[i] += period[i];
    ++resets;
  }
  sender.join();
  EXPECT_GT(resets, 1);
  std::vector<std::uint64_t> all;
  WaitUntil(
      [&] {
        SendCommand("GETSTAT");
        return WaitUntil(
            [&] {
              all = Saved();
              if (all.size() != 3) return false;
              for (std::size_t i = 0; i < 3; ++i) all[i] += closed_periods[i];
              return all == Expected();
            },
            1500ms);
      },
      30s);
  EXPECT_EQ(all, Expected()) << "frames lost at " << resets << " resets";
  StopAndExpectCleanEnd(*service);
}

TEST_F(FaultTest, RemovedStatisticsDirectoryLosesNoCountOnceItIsBack) {
  const std::string directory = dir_.File("stats");
  fs::create_directory(directory);
  stat_file_ = directory + "/ferlux.stat";
  auto service = Start();
  SendFrames("fa0", 8);
  ASSERT_EQ(SaveUntilExpected(), Expected()) << service->Out();

  fs::remove_all(directory);
  SendFrames("fb0", 8);
  ASSERT_TRUE(SaveFails(*service)) << service->Out();
  EXPECT_FALSE(fs::exists(directory));
  SendFrames("fa0", 4);

  fs::create_directory(directory);
  EXPECT_EQ(SaveUntilExpected(), Expected()) << service->Out();
  StopAndExpectCleanEnd(*service);
}

TEST_F(FaultTest, ReadOnlyStatisticsDirectoryKeepsTheFileAndLosesNoCount) {
  MountSmallFileSystem("ro");
  const std::string directory = fs::path(stat_file_).parent_path();
  auto service = Start();
  SendFrames("fb0", 6);
  ASSERT_EQ(SaveUntilExpected(), Expected()) << service->Out();
  const std::string saved = ReadFile(stat_file_);

  // Root ignores permission bits; a read-only mount stops it.
  ASSERT_EQ(mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  SendFrames("fa0", 6);
  ASSERT_TRUE(SaveFails(*service)) << service->Out();
  EXPECT_EQ(ReadFile(stat_file_), saved);

  ASSERT_EQ(mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
  EXPECT_EQ(SaveUntilExpected(), Expected()) << service->Out();
  EXPECT_FALSE(fs::exists(stat_file_ + ".tmp"));
  StopAndExpectCleanEnd(*service);
}

// The save after a RESET first moves the closed period into the history.
// When that cannot be done, nothing may be written over the closed period;
// once the file system is writable again the closed period is in copy 0 and
// the new period in the file.
TEST_F(FaultTest, FailedRotationAfterAResetKeepsTheClosedPeriodForCopyZero) {
  MountSmallFileSystem("ro");
  const std::string directory = fs::path(stat_file_).parent_path();
  auto service = Start("STATHISTORYCOUNT 3\n");
  SendFrames("fa0", 6);
  ASSERT_EQ(SaveUntilExpected(), Expected()) << service->Out();
  const std::string closed_line =
      "Counters reset; the closed period becomes \"" + stat_file_ + ".0\" at the next save\r\n";
  SendCommand("RESET");
  ASSERT_TRUE(service->WaitForOutput(closed_line, 20s)) << service->Out();
  const std::string closed = ReadFile(stat_file_);
  ASSERT_EQ(CountersOf(closed), Expected());
  expected_ = {{0, 0}, {1, 0}, {2, 0}};

  ASSERT_EQ(mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  SendFrames("fb0", 4);
  ASSERT_TRUE(SaveFails(*service)) << service->Out();
  EXPECT_NE(service->Out().find("Statistics not saved: the closed period cannot become \"" +
                                stat_file_ + ".0\": Read-only file system\r\n"),
            std::string::npos)
      << service->Out();
  EXPECT_EQ(ReadFile(stat_file_), closed);
  EXPECT_FALSE(fs::exists(stat_file_ + ".0"));

  ASSERT_EQ(mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
  EXPECT_EQ(SaveUntilExpected(), Expected()) << service->Out();
  EXPECT_EQ(ReadFile(stat_file_ + ".0"), closed);
  EXPECT_FALSE(fs::exists(stat_file_ + ".1"));
  StopAndExpectCleanEnd(*service);
}

// A stop counts what the capture library already holds: a burst sent right
// before STOP, SIGINT or SIGTERM is in the final file, however little time
// the frames had to reach the counters.
TEST_F(FaultTest, BurstSentRightBeforeAStopIsInTheFinalFile) {
  for (const int how : {0, SIGINT, SIGTERM}) {
    expected_ = {{0, 0}, {1, 0}, {2, 0}};
    std::remove(stat_file_.c_str());
    auto service = Start();
    SendFrames("fa0", 400);
    SendFrames("fb0", 400);
    if (how == 0) {
      EXPECT_EQ(SendCommand("STOP").exit_code, 0);
    } else {
      service->Signal(how);
    }
    EXPECT_EQ(service->Wait(), 0);
    EXPECT_EQ(Saved(), Expected()) << "stopped by " << (how == 0 ? "STOP" : strsignal(how)) << "\n"
                                   << service->Out();
  }
}

// An interface that is deleted and made again (a ppp or VPN link, hotplug)
// is watched while it is gone and captured again once it is back, with one
// line for each; the other interface counts on meanwhile.
TEST_F(FaultTest, InterfaceDeletedAndMadeAgainIsCapturedAgain) {
  const std::uint16_t metrics_port = FreePort();
  auto service = Start("METRICS 127.0.0.1:" + std::to_string(metrics_port) + "\n");
  const std::string up_series = "ferlux_interface_up{interface=\"fa0\"}";
  const auto interface_up = [&] {
    return MetricValue(HttpGet(metrics_port, "/metrics"), up_series);
  };
  SendFrames("fa0", 5);
  SendFrames("fb0", 5);
  ASSERT_EQ(SaveUntilExpected(), Expected()) << service->Out();
  EXPECT_EQ(interface_up(), 1);

  ASSERT_TRUE(Shell("ip link del fa0"));
  senders_.erase("fa0");
  ASSERT_TRUE(service->WaitForOutput(" fa0: interface lost: ", 20s)) << service->Out();
  EXPECT_EQ(interface_up(), 0);
  SendFrames("fb0", 7);
  EXPECT_EQ(SaveUntilExpected(), Expected()) << service->Out();

  ASSERT_TRUE(AddVethPair("fa0", "fa1"));
  ASSERT_TRUE(service->WaitForOutput(" fa0: capturing again\r\n", 20s)) << service->Out();
  EXPECT_EQ(interface_up(), 1);
  SendFrames("fa0", 9);
  SendFrames("fb0", 3);
  EXPECT_EQ(SaveUntilExpected(), Expected()) << service->Out();

  // Two lines about it, and no error lines in between.
  const std::string out = service->Out();
  int about_fa0 = 0;
  for (const std::string& line : SplitCrLf(out.substr(out.find("Ready.\r\n") + 8))) {
    if (line.find("fa0") != std::string::npos) ++about_fa0;
    EXPECT_EQ(line.find("IpSpyRead Error"), std::string::npos) << line;
  }
  EXPECT_EQ(about_fa0, 2) << out;
  StopAndExpectCleanEnd(*service);
}

// Files that would make the start-up lose lines or never end: a rules list
// that includes itself, and a device that never ends. Each stops the start
// at once with its position; no rule of them is counted.
TEST(IncludeFaultsTest, CycleAndDeviceStopTheStartAtTheirLine) {
  TempDir dir;
  const std::string rules = dir.File("rules.lst");
  const std::string config =
      dir.Write("ferlux.cfg",
                "INTERFACE lo\nRULES " + rules + "\nSTATFILE " + dir.File("ferlux.stat") + "\n");
  WritePcap(dir.File("lo.pcap"), kLinkEthernet, {{EthernetFrame(Ipv4Packet({}))}});
  const struct {
    std::string include;
    std::string message;
  } cases[] = {
      {rules, "INCLUDE cycle: \"" + rules + "\" is already being read"},
      {"/dev/zero", "Error open \"/dev/zero\": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include);
    dir.Write("rules.lst", "RULE CALC\n  COMMENT level\nEND\nINCLUDE " + c.include + "\n");
    const RunResult result = RunFerlux({config}, {"IPSPY_FILE_lo=" + dir.File("lo.pcap")}, "", 10s);
    EXPECT_EQ(result.exit_code, 78);
    const std::string reading = "Read list-file: " + rules + "...\r\n";
    ASSERT_NE(result.out.find(reading), std::string::npos) << result.out;
    EXPECT_EQ(result.out.substr(result.out.find(reading) + reading.size()),
              c.message + " in \"" + rules + "\" at line 4\r\n");
  }
}

}  // namespace
}  // namespace ferlux::testing
