// Start-up, the idle loop and every way the real service ends: the exit
// statuses of failed starts, the saving stops (-S STOP, SIGINT, SIGTERM), the
// one instance, and what is left in /dev/shm afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/e2e/statistics_helpers.h"
#include "tests/harness/harness.h"
#include "tests/harness/packets.h"
#include "tests/harness/text_pattern.h"

namespace ferlux::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The time differs on every run, so output that carries it is compared through FitsPattern and not
// with ==.
const std::string kDate = "##/##/#### ##:##:## ";
// The number of frames in the savefile and also the number of debug lines that StartCounting waits
// for, so both follow a change here.
constexpr int kFrames = 6;

// What the service makes in /dev/shm, which is this program's own when it
// runs isolated.
std::vector<std::string> LeftInShm() {
  std::vector<std::string> left;
  // Outside isolation /dev/shm is shared with the host, where these names may belong to another
  // service. The list is then empty, and the checks for leftovers pass without having looked.
  if (!IsIsolated()) return left;
  // These are the names without an instance suffix, which fits because no configuration in these
  // tests has an INSTANCE line. An instance called x would have ferlux-x.lock instead.
  for (const char* name :
       {"sem.FERLUXSTOPSEM", "sem.FERLUXGETSTAT", "sem.FERLUXRESET", "ferlux.lock"}) {
    if (std::filesystem::exists(std::string("/dev/shm/") + name)) left.push_back(name);
  }
  return left;
}

long long MillisecondsSince(Clock::time_point start) {
  // The cast drops the fraction, so 1999.9 ms gives 1999. The steady clock keeps a change of the
  // system time out of the measurement.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A savefile stands in for lo, so no capture rights are needed.
    std::vector<PcapRecord> records;
    for (std::uint16_t id = 1; id <= kFrames; ++id) {
      Ipv4Spec packet;
      packet.id = id;
      packet.payload = 60;
      records.push_back({EthernetFrame(Ipv4Packet(packet))});
      // The sum takes the IP packet without its Ethernet header, because that is what the service
      // is expected to count. The tests compare the saved counter with this sum exactly.
      frame_bytes_ += Ipv4Packet(packet).size();
    }
    WritePcap(dir_.File("lo.pcap"), kLinkEthernet, records);
    // One CALC rule without conditions takes every frame, so the statistics file holds a single
    // counter. That is why the tests compare it with a vector of one element.
    dir_.Write("rules.lst", "RULE CALC\n  COMMENT all\nEND\n");
  }

  // Every call writes the same ferlux.cfg, so a later call in a test replaces the earlier
  // configuration. An argument replaces the default interface line rather than adding to it: a
  // caller that still wants lo must repeat "INTERFACE lo", and Config("PORT 0\n") gives a
  // configuration with no interface at all.
  std::string Config(const std::string& extra = "INTERFACE lo\n") {
    return dir_.Write("ferlux.cfg", "RULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                                        dir_.File("ferlux.stat") + "\n" + extra);
  }

  // With this alone the service keeps running after the last frame of the savefile until something
  // stops it. A test that wants it to end by itself adds IPSPY_FILE_END=stop.
  std::vector<std::string> Env() { return {"IPSPY_FILE_lo=" + dir_.File("lo.pcap")}; }

  // Starts with debug lines and waits until every frame has been counted.
  std::unique_ptr<FerluxProcess> StartCounting(const std::string& config) {
    auto service = std::make_unique<FerluxProcess>(std::vector<std::string>{"-D", config}, Env());
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
    // return. A wait that times out is recorded as a failure and the caller still gets the
    // process.
    EXPECT_TRUE(service->WaitForOutput("Ready.\r\n")) << service->Out();
    // Option -D prints one line per counted frame, so the sixth line means the counters are
    // complete. A stop sent after this point can be held to the full byte sum.
    EXPECT_TRUE(WaitUntil([&] { return DebugLines(service->Out()) == kFrames; })) << service->Out();
    return service;
  }

  static int DebugLines(const std::string& out) {
    int lines = 0;
    // rfind with position 0 matches only at the start of the line: "lo: ..." adds 1, while a line
    // with "lo: " further on adds 0.
    for (const std::string& line : SplitCrLf(out)) lines += line.rfind("lo: ", 0) == 0;
    return lines;
  }

  TempDir dir_;
  std::uint64_t frame_bytes_ = 0;
};

TEST_F(LifecycleTest, StartsInOrderAndPrintsReady) {
  FerluxProcess service({Config()}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  // The text ends just before the version number, so any version of the capture library passes.
  const std::string expected_start = "Ferlux 1.0.0 - IP traffic accounting\r\n\r\nIpSpy Version: ";
  EXPECT_EQ(service.Out().substr(0, expected_start.size()), expected_start);
  // Searching for both lines as one string also proves their order and that nothing is printed
  // between them.
  EXPECT_NE(service.Out().find("Read config file: " + dir_.File("ferlux.cfg") + "...\r\n" +
                               "Read list-file: " + dir_.File("rules.lst") + "...\r\n"),
            std::string::npos)
      << service.Out();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// However the stop arrives, the statistics file is written first and holds
// every frame counted before it; then nothing of the service is left.
struct StopWay {
  const char* name;
  int signal;  // 0: -S STOP from a second copy
};

// GoogleTest finds this function by its name and argument types. Without it a failure would show
// the parameter as raw bytes.
void PrintTo(const StopWay& way, std::ostream* os) { *os << way.name; }

class StopTest : public LifecycleTest, public ::testing::WithParamInterface<StopWay> {};

TEST_P(StopTest, SavesEveryFrameCountedBeforeTheStopThenEndsCleanly) {
  auto service = StartCounting(Config());
  // Taken before the stop is sent, so for -S STOP the time includes the whole run of the second
  // copy.
  const auto start = Clock::now();
  if (GetParam().signal == 0) {
    const RunResult stop = SendCommand("STOP");
    EXPECT_EQ(stop.exit_code, 0);
    // A command that was delivered prints nothing beyond the banner.
    EXPECT_EQ(stop.out, "Ferlux 1.0.0 - IP traffic accounting\r\n\r\n");
  } else {
    service->Signal(GetParam().signal);
  }
  // Status 0 matters for the signals too: a process that died of SIGINT or SIGTERM would give -1
  // here, as the killed one does further down.
  EXPECT_EQ(service->Wait(), 0);
  const long long took = MillisecondsSince(start);
  std::printf("[ measured ] %s to the end of the process: %lld ms\n", GetParam().name, took);
  EXPECT_LT(took, 2000) << "the stop is acted on at once";

  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), std::vector<std::uint64_t>{frame_bytes_});
  std::string out;
  for (const std::string& line : SplitCrLf(service->Out())) {
    // SplitCrLf took the line ends away, so they are put back for the comparison below.
    if (line.rfind("lo: ", 0) != 0) out += line + "\r\n";  // all counted before
  }
  // Drops the banner and the file messages. StartCounting has waited for "Ready."; if it were
  // missing, find would give npos and substr would throw, which fails the test.
  out = out.substr(out.find("Ready.\r\n"));
  // Only a signal announces itself with this line. From "STOP received" on, all three ways must
  // print the same.
  const std::string interrupt = GetParam().signal == 0 ? "" : "Terminated by user.\r\n";
  EXPECT_TRUE(FitsPattern(out, "Ready.\r\n" + interrupt + kDate + "STOP received\r\n" + kDate +
                                   "Statistics saved to \"" + dir_.File("ferlux.stat") +
                                   "\"\r\nStop.\r\n"))
      << out;
  EXPECT_EQ(service->Err(), "");
  EXPECT_EQ(LeftInShm(), std::vector<std::string>{});

  // With the service gone nobody holds the lock, so the same command now ends with 69.
  const RunResult again = SendCommand("STOP");
  EXPECT_EQ(again.exit_code, 69);
  EXPECT_EQ(again.out, "Ferlux 1.0.0 - IP traffic accounting\r\n\r\nFerlux is not running.\r\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, StopTest,
                         ::testing::Values(StopWay{"-S STOP", 0}, StopWay{"SIGINT", SIGINT},
                                           StopWay{"SIGTERM", SIGTERM}));

TEST_F(LifecycleTest, OfflineReplayEndsSoonAfterItsLastFrame) {
  std::vector<std::string> env = Env();
  env.push_back("IPSPY_FILE_END=stop");
  FerluxProcess service({Config()}, env);
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  // The frames are read as the capture starts, before "Ready.".
  const auto ready = Clock::now();
  // No stop is sent here; the end of the savefile alone has to bring about the saving and a clean
  // exit.
  EXPECT_EQ(service.Wait(), 0);
  const long long took = MillisecondsSince(ready);
  std::printf("[ measured ] replay end to the end of the process: %lld ms\n", took);
  EXPECT_LT(took, 1500);
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), std::vector<std::uint64_t>{frame_bytes_});
  EXPECT_EQ(LeftInShm(), std::vector<std::string>{});
}

// A start that fails ends with the status of what failed, before "Ready.",
// and leaves nothing behind.
class FailedStartTest;

// The arguments come from a function because the table is built before any fixture exists, while
// the paths depend on the temporary directory of the running test.
struct FailedStart {
  const char* name;
  // Prepares the files and gives the arguments.
  std::function<std::vector<std::string>(FailedStartTest&)> args;
  int exit_code;
  std::string message;  // on standard output or standard error
};

void PrintTo(const FailedStart& c, std::ostream* os) { *os << c.name; }

// The helpers are public because the lambdas of the table call them from outside the class.
class FailedStartTest : public LifecycleTest, public ::testing::WithParamInterface<FailedStart> {
 public:
  // The configuration with an interface line (or another) as given.
  std::vector<std::string> With(const std::string& extra) { return {Config(extra)}; }
  // A configuration whose monitoring port another program holds.
  std::vector<std::string> WithTakenPort() {
    // Stays open until TearDown, so the port is still taken while ferlux tries to start.
    holder_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound to every local address, so the service collides with it whichever address it binds to.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const std::uint16_t port = FreePort();
    address.sin_port = htons(port);
    EXPECT_EQ(bind(holder_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // On Linux SO_REUSEADDR does not let a second socket bind to a port on which another one
    // listens, so listening makes the port firmly taken.
    EXPECT_EQ(listen(holder_, 1), 0);
    return With("INTERFACE lo\nPORT " + std::to_string(port) + "\n");
  }
  TempDir& dir() { return dir_; }

 protected:
  void TearDown() override {
    if (holder_ >= 0) close(holder_);
  }
  int holder_ = -1;
};

TEST_P(FailedStartTest, EndsWithItsStatusAndLeavesNothingBehind) {
  // The function runs after SetUp, so it may overwrite or remove the files written there.
  const RunResult result = RunFerlux(GetParam().args(*this), Env());
  EXPECT_EQ(result.exit_code, GetParam().exit_code) << result.out;
  EXPECT_NE((result.out + result.err).find(GetParam().message), std::string::npos)
      << result.out << result.err;
  EXPECT_EQ(result.out.find("Ready."), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Stop."), std::string::npos) << result.out;
  EXPECT_EQ(LeftInShm(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedStartTest,
    ::testing::Values(
        FailedStart{"BadOption", [](FailedStartTest&) { return std::vector<std::string>{"-X"}; },
                    64, "usage: ferlux "},
        FailedStart{"ConfigTypo", [](FailedStartTest& t) { return t.With("INTERFAC lo\n"); }, 78,
                    "Identifier expected: INTERFAC in \""},
        FailedStart{"MissingRulesFile",
                    [](FailedStartTest& t) {
                      // The configuration still names this file, so the start fails on opening it.
                      std::filesystem::remove(t.dir().File("rules.lst"));
                      return t.With("INTERFACE lo\n");
                    },
                    78, "Error open \""},
        FailedStart{"RulesError",
                    [](FailedStartTest& t) {
                      t.dir().Write("rules.lst", "RULE CALC\n  PROTO 6\nEND\n");
                      return t.With("INTERFACE lo\n");
                    },
                    78, "Identifier expected: PROTO in \""},
        FailedStart{"BadStatisticsFileWithC",
                    [](FailedStartTest& t) {
                      t.dir().Write("ferlux.stat",
                                    "Period: 01/12/2026 00:00:00 - 02/12/2026 00:00:00\r\n\r\n"
                                    "rule 0 calc\r\n  Bytes many\r\nend rule\r\n");
                      std::vector<std::string> args = t.With("INTERFACE lo\n");
                      // The option goes in front of the path, giving {"-C", ".../ferlux.cfg"}.
                      args.insert(args.begin(), "-C");
                      return args;
                    },
                    78, "Invalid value in \""},
        FailedStart{"NoInterface", [](FailedStartTest& t) { return t.With("PORT 0\n"); }, 78,
                    "Interface(s) must be specified in \""},
        FailedStart{"MissingInterface",
                    [](FailedStartTest& t) { return t.With("INTERFACE nx0\n"); }, 69,
                    "nx0: IpSpyInit SocketError: "},
        FailedStart{"TakenPort", [](FailedStartTest& t) { return t.WithTakenPort(); }, 69,
                    "bind() on port "}));

TEST_F(LifecycleTest, SecondInstanceIsRefusedWhileTheFirstCountsAndAnswersOn) {
  const std::uint16_t port = FreePort();
  const std::string config = Config("INTERFACE lo\nPORT " + std::to_string(port) + "\n");
  auto first = StartCounting(config);

  const RunResult second = RunFerlux({config}, Env());
  EXPECT_EQ(second.exit_code, 75);
  EXPECT_NE(second.out.find("\r\nFerlux is already running (pid " + std::to_string(first->pid()) +
                            ").\r\n"),
            std::string::npos)
      << second.out;
  // Refused before the interfaces, the port and the signals.
  EXPECT_EQ(second.out.find("Server port"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("lo: "), std::string::npos) << second.out;
  EXPECT_EQ(second.err, "");

  Client client(port);
  ASSERT_TRUE(client.connected());
  // The length is given because the greeting ends in a zero byte: 6 letters, CR LF and the zero
  // make 9. Built from the literal alone, the string would stop at 8.
  EXPECT_EQ(client.ReadBytes(9), std::string("Ferlux\r\n\0", 9));
  EXPECT_EQ(SendCommand("GETSTAT").exit_code, 0);
  // Status 0 only says that the command was delivered. The service writes the file in its own
  // time, so the content is polled.
  EXPECT_TRUE(WaitUntil([&] {
    return CountersOf(dir_.Read("ferlux.stat")) == std::vector<std::uint64_t>{frame_bytes_};
  }));
  client.Close();
  EXPECT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_EQ(LeftInShm(), std::vector<std::string>{});
}

TEST_F(LifecycleTest, KilledServiceNeitherBlocksTheNextStartNorTakesCommands) {
  {
    FerluxProcess killed({Config()}, Env());
    ASSERT_TRUE(killed.WaitForOutput("Ready.\r\n")) << killed.Out();
    // SIGKILL cannot be caught, so the service neither saves nor removes its names from /dev/shm.
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait(), -1);
  }
  // Its signals are still there, but nobody holds the lock.
  const RunResult orphan = SendCommand("GETSTAT");
  EXPECT_EQ(orphan.exit_code, 69);
  EXPECT_NE(orphan.out.find("Ferlux is not running.\r\n"), std::string::npos) << orphan.out;
  // Neither the killed service nor the refused command has written statistics.
  EXPECT_FALSE(dir_.Exists("ferlux.stat"));

  FerluxProcess next({Config()}, Env());
  ASSERT_TRUE(next.WaitForOutput("Ready.\r\n")) << next.Out();
  EXPECT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_EQ(next.Wait(), 0);
  // The ordinary stop of the second service also clears the names that the killed one left.
  EXPECT_EQ(LeftInShm(), std::vector<std::string>{});
}

TEST_F(LifecycleTest, NoInterfaceEndsTheStartWithoutStop) {
  const RunResult result = RunFerlux({Config("PORT 0\n")}, Env());
  EXPECT_EQ(result.exit_code, 78);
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
  EXPECT_EQ(result.exit_code, 78);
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
  // The leading "...\r\n" is the end of a "Read" line, so the warning has to follow it directly.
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
  // Each level doubles the reading: level0 leads to level12 by 2^12 = 4096 paths, and with 20000
  // lines each that makes about 82 million lines from a few small files.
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
    // The message comes before the reading, so this pause lets the process get well into the
    // included files.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Guards the test itself: had the reading already finished, the signal would no longer test an
    // interrupted start.
    ASSERT_TRUE(service.Running()) << "the reading ended too soon to be interrupted";
    const auto sent = std::chrono::steady_clock::now();
    service.Signal(signal);
    // A handled signal would end in status 0, as in StopTest; -1 shows that the default action
    // ended the process.
    EXPECT_EQ(service.Wait(std::chrono::seconds(5)), -1) << "ended by the signal";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    EXPECT_EQ(service.Out().find("Ready."), std::string::npos);
  }
}

}  // namespace
}  // namespace ferlux::testing
