// Running without root: as an unprivileged user holding only CAP_NET_RAW and
// CAP_NET_ADMIN (what the systemd unit grants), the service captures live
// packets on lo and saves them when the same user stops it with -S STOP;
// without the capabilities the interface reports its socket error. Needs
// root to change users, and the test program's own network namespace so
// that lo carries nothing but the test's packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/text_pattern.h"

namespace ferlux::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr std::uint16_t kPort = 9999;
constexpr int kDatagrams = 5;
constexpr std::size_t kPayload = 100;
constexpr int kIpAndUdpHeaders = 28;
// CAP_NET_ADMIN (12) and CAP_NET_RAW (13), as /proc/<pid>/status shows them.
const std::string kCaptureCapabilities = "0000000000003000";

std::optional<std::string> FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The value of one "Name:" line of /proc/<pid>/status.
std::string StatusField(pid_t pid, const std::string& name) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// Datagrams to 127.0.0.1:kPort, received by a socket of the test so that no
// ICMP error comes back; each has its own payload, so none repeats another.
void SendDatagrams() {
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (int i = 0; i < kDatagrams; ++i) {
    const std::string payload(kPayload, static_cast<char>('a' + i));
    ASSERT_EQ(sendto(sender, payload.data(), payload.size(), 0,
                     reinterpret_cast<sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(payload.size()));
  }
  close(sender);
  close(receiver);
}

class UnprivilegedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot() || !IsIsolated()) {
      GTEST_SKIP() << "needs root and the test program's own network namespace";
    }
    const std::optional<std::string> setpriv = FindOnPath("setpriv");
    if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    setpriv_ = *setpriv;

    // A configuration nobody can read and a statistics directory nobody owns.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    const std::string stat_dir = dir_.File("stat");
    fs::create_directory(stat_dir);
    ASSERT_EQ(chown(stat_dir.c_str(), kNobody, kNobody), 0);
    stat_file_ = stat_dir + "/ferlux.stat";
    dir_.Write("rules.lst",
               "RULE CALC\n"
               "  COMMENT datagrams to the test port\n"
               "  SRCADDR 127.0.0.0\n  SRCMASK 255.0.0.0\n"
               "  DSTADDR 127.0.0.1\n  DSTMASK 255.255.255.255\n"
               "  UDP *:" +
                   std::to_string(kPort) +
                   "\n"
                   "END\n");
    config_ = dir_.Write("ferlux.cfg", "INTERFACE lo\nRULES " + dir_.File("rules.lst") +
                                           "\nSTATFILE " + stat_file_ + "\nSAVESTATFREQ 0\n");
  }

  // setpriv arguments that run the rest of the command line as nobody,
  // with the capture capabilities as the only ones, or with none.
  static std::vector<std::string> AsNobody(bool with_capture_capabilities) {
    std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    if (with_capture_capabilities) {
      // As the unit runs it: NoNewPrivileges= and the ambient capabilities.
      args.insert(args.end(), {"--no-new-privs", "--inh-caps=+net_raw,+net_admin",
                               "--ambient-caps=+net_raw,+net_admin",
                               "--bounding-set=-all,+net_raw,+net_admin"});
    }
    return args;
  }

  TempDir dir_;
  std::string setpriv_;
  std::string config_;
  std::string stat_file_;
};

TEST_F(UnprivilegedTest, CountsLivePacketsWithOnlyTheCaptureCapabilitiesAndSavesOnStop) {
  const std::string ferlux = FerluxExe();
  std::vector<std::string> args = AsNobody(true);
  args.insert(args.end(), {ferlux, "-D", config_});
  std::optional<FerluxProcess> service;
  {
    const ScopedEnv exe("FERLUX_EXE", setpriv_);
    service.emplace(args);
  }
  ASSERT_TRUE(service->WaitForOutput("Ready.\r\n")) << service->Out();

  const pid_t pid = service->pid();
  EXPECT_EQ(StatusField(pid, "Uid"), "65534\t65534\t65534\t65534");
  for (const char* set : {"CapEff", "CapPrm", "CapBnd"}) {
    EXPECT_EQ(StatusField(pid, set), kCaptureCapabilities) << set;
  }

  SendDatagrams();
  // Counted once the debug line of each datagram is out.
  const std::string seen = " -> 127.0.0.1:" + std::to_string(kPort) +
                           " len: " + std::to_string(kIpAndUdpHeaders + kPayload) + "/";
  EXPECT_TRUE(WaitUntil([&] { return Occurrences(service->Out(), seen) >= kDatagrams; }))
      << service->Out();

  // As the same user: the stop saves first.
  const std::string stop = ShellQuote(setpriv_) +
                           " --reuid=nobody --regid=nogroup --clear-groups " + ShellQuote(ferlux) +
                           " -S STOP";
  EXPECT_EQ(std::system(stop.c_str()), 0);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_NE(service->Out().find("Stop.\r\n"), std::string::npos) << service->Out();

  const std::string statistics = ReadFile(stat_file_);
  EXPECT_NE(
      statistics.find("  Bytes " + std::to_string(kDatagrams * (kIpAndUdpHeaders + kPayload)) +
                      "\r\nend rule\r\n"),
      std::string::npos)
      << statistics;
  struct stat info {};
  ASSERT_EQ(stat(stat_file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
}

TEST_F(UnprivilegedTest, WithoutTheCapabilitiesTheInterfaceReportsItsSocketError) {
  std::vector<std::string> args = AsNobody(false);
  args.insert(args.end(), {FerluxExe(), config_});
  const ScopedEnv exe("FERLUX_EXE", setpriv_);
  const RunResult run = RunFerlux(args);
  EXPECT_EQ(run.exit_code, 69);
  EXPECT_NE(run.out.find("\r\nlo: IpSpyInit SocketError: [1] "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Ready."), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(stat_file_));
}

}  // namespace
}  // namespace ferlux::testing
