// The statistics file of the real service: saves on GETSTAT, periodically
// and on RESET, the history copies, STOP, a file that cannot be written, and
// the counts carried on with -C. Packets come from a replayed capture on lo.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "tests/e2e/statistics_helpers.h"
#include "tests/harness/text_pattern.h"

namespace ferlux::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The date and time in front of every line of the control thread.
const std::string kDate = "##/##/#### ##:##:## ";

class StatisticsTest : public StatisticsFixture {
 protected:
  // Waits until the watch has seen `saves` saves of the statistics file.
  bool WaitForSaves(DirectoryWatch& watch, int saves) {
    return WaitUntil([&] { return watch.MovedTo("ferlux.stat") >= saves; }, 20s);
  }
};

// The debug lines of the capture on lo in out, and out without them.
int DebugLines(const std::string& out) {
  int lines = 0;
  for (const std::string& line : SplitCrLf(out)) lines += line.rfind("lo: ", 0) == 0;
  return lines;
}
std::string WithoutDebugLines(const std::string& out) {
  std::string kept;
  for (const std::string& line : SplitCrLf(out)) {
    if (line.rfind("lo: ", 0) != 0) kept += line + "\r\n";
  }
  return kept;
}

// Posts while the service is frozen, so that one cycle sees them all.
void PostWhileFrozen(FerluxProcess& service, const std::vector<std::string>& commands) {
  service.Signal(SIGSTOP);
  for (const std::string& command : commands) SendCommand(command);
  service.Signal(SIGCONT);
}

class NoPeriodicSaveTest : public StatisticsTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(NoPeriodicSaveTest, GetStatPostedThreeTimesInOneCycleSavesOnce) {
  FerluxProcess service({Config(std::string("SAVESTATFREQ ") + GetParam() + "\n")}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  DirectoryWatch watch(dir_.path());
  ASSERT_TRUE(watch.ok());
  ASSERT_EQ(SaveUntil(Expected()), Expected()) << service.Out();
  const int saves = watch.MovedTo("ferlux.stat");

  PostWhileFrozen(service, {"GETSTAT", "GETSTAT", "GETSTAT"});
  ASSERT_TRUE(WaitForSaves(watch, saves + 1));
  SendCommand("STOP");
  EXPECT_EQ(service.Wait(), 0);
  // One save for the three posts and one for the stop; neither a save for
  // the other posts nor a periodic one.
  EXPECT_EQ(watch.MovedTo("ferlux.stat"), saves + 2);
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), Expected());
  EXPECT_FALSE(dir_.Exists("ferlux.stat.tmp"));
}

// A negative SAVESTATFREQ is refused by the configuration reader.
INSTANTIATE_TEST_SUITE_P(Zero, NoPeriodicSaveTest, ::testing::Values("0"));

TEST_F(StatisticsTest, GetStatPostedDuringASaveGetsASaveOfItsOwn) {
  dir_.Write("rules.lst", ManyRules(2000));  // a save long enough to post into
  FerluxProcess service({Config()}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n", 30s)) << service.Out();
  DirectoryWatch watch(dir_.path());
  SendCommand("GETSTAT");
  while (watch.Opened("ferlux.stat.tmp") == 0 && service.Running()) watch.WaitForEvent(100);
  // The save has read the posts it answers; this one comes after.
  PostWhileFrozen(service, {"GETSTAT"});
  ASSERT_TRUE(WaitForSaves(watch, 2)) << "the second GETSTAT was lost";
  SendCommand("STOP");
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(StatisticsTest, StopAloneSavesOnceThenEnds) {
  FerluxProcess service({"-D", Config()}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  // Every frame of the capture is counted (its debug line is out) before
  // the stop.
  ASSERT_TRUE(WaitUntil([&] { return DebugLines(service.Out()) == 15; })) << service.Out();
  DirectoryWatch watch(dir_.path());
  PostWhileFrozen(service, {"STOP"});
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), Expected());
  EXPECT_EQ(watch.MovedTo("ferlux.stat"), 1);
  std::string out = service.Out();
  out = out.substr(out.find("Ready."));
  EXPECT_TRUE(FitsPattern(WithoutDebugLines(out), "Ready.\r\n" + kDate + "STOP received\r\n" +
                                                      kDate + "Statistics saved to \"" +
                                                      StatFile() + "\"\r\nStop.\r\n"))
      << out;
}

TEST_F(StatisticsTest, StopTogetherWithGetStatSavesOnceThenEnds) {
  FerluxProcess service({Config()}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  ASSERT_EQ(SaveUntil(Expected()), Expected());
  std::filesystem::remove(StatFile());
  DirectoryWatch watch(dir_.path());
  PostWhileFrozen(service, {"GETSTAT", "STOP"});
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), Expected());
  EXPECT_EQ(watch.MovedTo("ferlux.stat"), 1);
}

// A stop in the cycle of a reset: the closed period goes to the history, the
// file left behind is the new period's.
TEST_F(StatisticsTest, StopTogetherWithResetLeavesTheNewPeriodBesideTheClosedOne) {
  FerluxProcess service({Config("STATHISTORYCOUNT 1\n")}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  ASSERT_EQ(SaveUntil(Expected()), Expected());
  PostWhileFrozen(service, {"RESET", "STOP"});
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat.0")), Expected());
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(FitsPattern(SplitCrLf(service.Out()).rbegin()[1],
                          kDate + "Statistics saved to \"" + StatFile() + "\""))
      << service.Out();
}

TEST_F(StatisticsTest, ResetWritesTheOldCountsThenZeroesAndRotatesAtTheNextSave) {
  FerluxProcess service({Config("STATHISTORYCOUNT 1\n")}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  DirectoryWatch watch(dir_.path());
  ASSERT_EQ(SaveUntil(Expected()), Expected());
  const std::string first_start = PeriodStartOf(dir_.Read("ferlux.stat"));

  int saves = watch.MovedTo("ferlux.stat");
  SendCommand("RESET");
  ASSERT_TRUE(WaitForSaves(watch, ++saves));
  const std::string closed_period = dir_.Read("ferlux.stat");
  EXPECT_EQ(CountersOf(closed_period), Expected()) << "the save comes before the reset";
  EXPECT_EQ(PeriodStartOf(closed_period), first_start);
  EXPECT_FALSE(dir_.Exists("ferlux.stat.0")) << "no rotation at the reset itself";

  SendCommand("GETSTAT");
  ASSERT_TRUE(WaitForSaves(watch, ++saves));
  EXPECT_EQ(dir_.Read("ferlux.stat.0"), closed_period);
  const std::string new_period = dir_.Read("ferlux.stat");
  EXPECT_EQ(CountersOf(new_period), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(IsCompleteStatistics(new_period, 2)) << new_period;

  // Saves within a period overwrite the file and leave the copy alone.
  SendCommand("GETSTAT");
  ASSERT_TRUE(WaitForSaves(watch, ++saves));
  EXPECT_EQ(dir_.Read("ferlux.stat.0"), closed_period);
  SendCommand("STOP");
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(StatisticsTest, ThreeHistoryCopiesHoldTheLastThreeClosedPeriods) {
  FerluxProcess service({Config("STATHISTORYCOUNT 3\n")}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  DirectoryWatch watch(dir_.path());
  ASSERT_EQ(SaveUntil(Expected()), Expected());

  // Each RESET closes a period; its save holds that period. Waiting for the
  // clock's next second after each save makes every file's text differ.
  std::vector<std::string> closed;
  int saves = watch.MovedTo("ferlux.stat");
  for (int period = 0; period < 5; ++period) {
    const std::time_t seen = std::time(nullptr);
    while (std::time(nullptr) == seen) std::this_thread::sleep_for(20ms);
    SendCommand("RESET");
    ASSERT_TRUE(WaitForSaves(watch, ++saves)) << "period " << period;
    closed.push_back(dir_.Read("ferlux.stat"));
    for (std::size_t i = 0; i + 1 < closed.size(); ++i) ASSERT_NE(closed[i], closed.back());
  }
  EXPECT_EQ(CountersOf(closed[0]), Expected());
  EXPECT_EQ(CountersOf(closed[1]), (std::vector<std::uint64_t>{0, 0}));

  // The file holds the period closed last; copy 0 the one before, and so on;
  // the oldest period was discarded.
  EXPECT_EQ(dir_.Read("ferlux.stat"), closed[4]);
  EXPECT_EQ(dir_.Read("ferlux.stat.0"), closed[3]);
  EXPECT_EQ(dir_.Read("ferlux.stat.1"), closed[2]);
  EXPECT_EQ(dir_.Read("ferlux.stat.2"), closed[1]);
  EXPECT_FALSE(dir_.Exists("ferlux.stat.3"));
  SendCommand("STOP");
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(StatisticsTest, SmallSaveFrequencySavesPeriodicallyWithoutSignals) {
  FerluxProcess service({Config("SAVESTATFREQ 1\n")}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  DirectoryWatch watch(dir_.path());
  ASSERT_TRUE(WaitForSaves(watch, 3));
  EXPECT_TRUE(WaitUntil([&] { return CountersOf(dir_.Read("ferlux.stat")) == Expected(); }, 20s));
  SendCommand("STOP");
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(StatisticsTest, StatFileInAMissingDirectoryIsReportedAndTheServiceGoesOn) {
  const std::string missing = dir_.File("missing/ferlux.stat");
  FerluxProcess service({Config("STATFILE " + missing + "\n")}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  const std::string error = "Statistics not saved: Error open/create file: " + missing + "\r\n";
  const std::string saved = "Statistics saved to \"" + missing + "\"\r\n";
  SendCommand("GETSTAT");
  ASSERT_TRUE(service.WaitForOutput(error)) << service.Out();
  // The next trigger tries again, and succeeds once the directory is there,
  // which a line of its own says.
  std::filesystem::create_directory(dir_.File("missing"));
  SendCommand("GETSTAT");
  ASSERT_TRUE(service.WaitForOutput(saved)) << service.Out();
  // After a save that succeeded, the next failure is reported at once.
  std::filesystem::remove_all(dir_.File("missing"));
  SendCommand("STOP");
  EXPECT_EQ(service.Wait(), 0);
  const std::string out = service.Out();
  EXPECT_TRUE(FitsPattern(out.substr(out.find("Ready.")),
                          "Ready.\r\n" + kDate + "GETSTAT received\r\n" + kDate + error + kDate +
                              "GETSTAT received\r\n" + kDate + saved + kDate +
                              "Statistics saved again after 1 failed attempts\r\n" + kDate +
                              "STOP received\r\n" + kDate + error + "Stop.\r\n"))
      << out;
}

TEST_F(StatisticsTest, RestartWithDashCContinuesTheCountsAndThePeriod) {
  std::vector<std::string> env = Env();
  env.push_back("IPSPY_FILE_END=stop");
  const RunResult first = RunFerlux({Config()}, env);
  ASSERT_EQ(first.exit_code, 0) << first.out;
  const std::string saved = dir_.Read("ferlux.stat");
  ASSERT_EQ(CountersOf(saved), Expected()) << first.out;

  const RunResult second = RunFerlux({"-C", Config()}, env);
  ASSERT_EQ(second.exit_code, 0);
  const std::string read_line = "Read statistics: " + StatFile() + "...\r\n";
  const std::size_t read_at = second.out.find(read_line);
  ASSERT_NE(read_at, std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("Warning"), std::string::npos) << second.out;
  // Nothing but the control thread's own lines (the replay may already have
  // ended) comes between the reading and the start.
  const std::vector<std::string> after = SplitCrLf(second.out.substr(read_at + read_line.size()));
  const auto ready = std::find(after.begin(), after.end(), "Ready.");
  ASSERT_NE(ready, after.end()) << second.out;
  EXPECT_TRUE(std::all_of(after.begin(), ready, IsDatedLine)) << second.out;

  const std::string continued = dir_.Read("ferlux.stat");
  EXPECT_EQ(CountersOf(continued),
            (std::vector<std::uint64_t>{2 * Expected()[0], 2 * Expected()[1]}));
  EXPECT_EQ(PeriodStartOf(continued), PeriodStartOf(saved));
}

// A restart goes on with the period: with -C from its file, or from nothing
// on the first start; without -C the earlier period's file becomes the
// newest history copy instead of being overwritten.
TEST_F(StatisticsTest, RestartsNeverLoseThePeriodSavedBefore) {
  std::vector<std::string> env = Env();
  env.push_back("IPSPY_FILE_END=stop");
  const std::string config = Config("STATHISTORYCOUNT 2\n");

  const RunResult first = RunFerlux({"-C", config}, env);
  ASSERT_EQ(first.exit_code, 0) << first.out;
  EXPECT_NE(first.out.find("Read statistics: " + StatFile() + "...\r\nNo statistics file \"" +
                           StatFile() + "\" yet: a new period starts\r\n"),
            std::string::npos)
      << first.out;
  const std::string period = dir_.Read("ferlux.stat");
  ASSERT_EQ(CountersOf(period), Expected());

  const RunResult without_c = RunFerlux({config}, env);
  ASSERT_EQ(without_c.exit_code, 0) << without_c.out;
  EXPECT_EQ(dir_.Read("ferlux.stat.0"), period) << "the earlier period is the newest copy";
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), Expected()) << "a new period";

  // Without history copies the operator asked for the file to be replaced.
  fs::remove(dir_.File("ferlux.stat.0"));
  ASSERT_EQ(RunFerlux({Config("STATHISTORYCOUNT 0\n")}, env).exit_code, 0);
  EXPECT_FALSE(dir_.Exists("ferlux.stat.0"));
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), Expected());
}

// The rules list is edited between two runs of the same capture: a rule
// inserted at the top, one removed, the others moved, one re-commented.
// With -C each rule goes on from its own count.
TEST_F(StatisticsTest, RestartWithDashCAfterEditingTheRulesCarriesEachCountToItsRule) {
  std::vector<std::string> env = Env();
  env.push_back("IPSPY_FILE_END=stop");
  dir_.Write("rules.lst",
             "RULE CALC\n  COMMENT all\n  SRCADDR 0.0.0.0/0\n  DSTADDR 0.0.0.0/0\nEND\n"
             "RULE CALC\n  COMMENT name service\n  UDP *:53\nEND\n"
             "RULE CALC\n  COMMENT web\n  TCP *:*\nEND\n"
             "RULE CALC\n  COMMENT all udp\n  UDP *:*\nEND\n");
  ASSERT_EQ(RunFerlux({Config()}, env).exit_code, 0);
  const std::uint64_t all = Expected()[0];
  const std::uint64_t dns = Expected()[1];
  ASSERT_EQ(CountersOf(dir_.Read("ferlux.stat")),
            (std::vector<std::uint64_t>{all, dns, all - dns, dns}));

  dir_.Write("rules.lst",
             "RULE CALC\n  COMMENT pings\n  ICMP *:*\nEND\n"
             "RULE CALC\n  COMMENT tcp of every kind\n  TCP *:*\nEND\n"
             "RULE CALC\n  COMMENT name service\n  UDP *:53\nEND\n"
             "RULE CALC\n  COMMENT all\n  SRCADDR 0.0.0.0/0\n  DSTADDR 0.0.0.0/0\nEND\n");
  const RunResult edited = RunFerlux({"-C", Config()}, env);
  ASSERT_EQ(edited.exit_code, 0) << edited.out;
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")),
            (std::vector<std::uint64_t>{0, 2 * (all - dns), 2 * dns, 2 * all}))
      << edited.out;
  EXPECT_NE(edited.out.find("Warning: rule 3 (\"all udp\") of the statistics file is not in the "
                            "rules list: its " +
                            std::to_string(dns) + " bytes are not carried\r\n"),
            std::string::npos)
      << edited.out;
  EXPECT_EQ(Occurrences(edited.out, "Warning"), 1) << edited.out;
}

}  // namespace
}  // namespace ferlux::testing
