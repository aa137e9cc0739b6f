// Installing: `cmake --install` into a temporary DESTDIR puts every file where
// the systemd unit and the manual page say it is, never overwrites an
// operator's /etc/ferlux files, and the installed executable accounts the
// installed sample capture with the installed example configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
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

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

CommandResult RunShell(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), n);
  }
  const int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool OnPath(const std::string& program) {
  return RunShell("command -v " + ShellQuote(program)).exit_code == 0;
}

// The build tree is where CTest's FERLUX_EXE lives; its cache names the
// cmake that configured it.
std::string BuildDir() { return fs::path(FerluxExe()).parent_path().string(); }

std::string CMakeCommand() {
  std::istringstream cache(ReadFile(BuildDir() + "/CMakeCache.txt"));
  const std::string key = "CMAKE_COMMAND:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "cmake";
}

// Lines of a text file without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"examples/ferlux.cfg", "examples/rules.lst", "examples/sample.pcap"}) {
      if (!fs::exists(SourcePath(name))) GTEST_SKIP() << SourcePath(name) << " is not there yet";
    }
  }

  // cmake --install into root_ (the DESTDIR) under prefix.
  void Install(const std::string& prefix = "/usr") {
    const CommandResult result =
        RunShell("DESTDIR=" + ShellQuote(root_.path()) + " " + ShellQuote(CMakeCommand()) +
                 " --install " + ShellQuote(BuildDir()) + " --prefix " + ShellQuote(prefix));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    install_log_ = result.output;
  }

  std::string Installed(const std::string& path) const { return root_.path() + path; }
  std::string Examples() const { return Installed("/usr/share/doc/ferlux/examples"); }

  TempDir root_;
  std::string install_log_;
};

TEST_F(InstallTest, PutsEveryFileWhereTheUnitAndTheManualPageNameIt) {
  Install();
  EXPECT_TRUE(IsExecutable(Installed("/usr/bin/ferlux")));
  EXPECT_FALSE(std::filesystem::exists(Installed("/usr/libexec/ferlux/ferlux-stop")))
      << "stopping saves by itself: no stop helper";
  for (const char* name : {"ferlux.cfg", "rules.lst", "sample.pcap"}) {
    EXPECT_EQ(ReadFile(Examples() + "/" + name),
              ReadFile(SourcePath(std::string("examples/") + name)))
        << name;
  }
  EXPECT_EQ(ReadFile(Installed("/usr/share/man/man8/ferlux.8")),
            ReadFile(SourcePath("docs/ferlux.8")));
  EXPECT_NE(ReadFile(Installed("/usr/lib/sysusers.d/ferlux.conf")).find("u ferlux "),
            std::string::npos);

  const std::string unit = ReadFile(Installed("/usr/lib/systemd/system/ferlux.service"));
  for (const char* line :
       {"\nExecStart=/usr/bin/ferlux -C /etc/ferlux/ferlux.cfg\n", "\nTimeoutStopSec=45\n",
        "\nRestart=on-failure\n", "\nRestartPreventExitStatus=64 78\n", "\nType=simple\n",
        "\nUser=ferlux\n", "\nStateDirectory=ferlux\n",
        "\nAmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN\n",
        "\nCapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << "in:\n" << unit;
  }
  // Options that would cut the service off from the interfaces or from the
  // control signals of an administrator's shell.
  for (const char* absent :
       {"\nPrivateNetwork=", "\nPrivateIPC=", "\nPrivateUsers=", "\nDynamicUser="}) {
    EXPECT_EQ(unit.find(absent), std::string::npos) << absent;
  }

  // The operator's configuration is the example with the installed paths.
  const std::vector<std::string> example = Lines(ReadFile(SourcePath("examples/ferlux.cfg")));
  const std::vector<std::string> etc = Lines(ReadFile(Installed("/etc/ferlux/ferlux.cfg")));
  std::vector<std::string> statements;
  for (const std::string& line : etc) {
    if (!line.empty() && line[0] != '#') statements.push_back(line);
  }
  std::vector<std::string> expected;
  for (const std::string& line : example) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("RULES ", 0) == 0) {
      expected.push_back("RULES /etc/ferlux/rules.lst");
    } else if (line.rfind("STATFILE ", 0) == 0) {
      expected.push_back("STATFILE /var/lib/ferlux/ferlux.stat");
    } else {
      expected.push_back(line);
    }
  }
  EXPECT_EQ(statements, expected);
  EXPECT_EQ(ReadFile(Installed("/etc/ferlux/rules.lst")),
            ReadFile(SourcePath("examples/rules.lst")));
}

TEST_F(InstallTest, NeverOverwritesTheOperatorsFiles) {
  Install();
  const std::string config = "INTERFACE eth0\r\nRULES /etc/ferlux/mine.lst\r\n";
  const std::string rules = "# mine\n";
  WriteFile(Installed("/etc/ferlux/ferlux.cfg"), config);
  WriteFile(Installed("/etc/ferlux/rules.lst"), rules);

  Install("/usr/local");
  EXPECT_EQ(ReadFile(Installed("/etc/ferlux/ferlux.cfg")), config);
  EXPECT_EQ(ReadFile(Installed("/etc/ferlux/rules.lst")), rules);
  EXPECT_NE(install_log_.find("Kept: "), std::string::npos) << install_log_;
  // The unit of that installation names its own executable.
  const std::string unit = ReadFile(Installed("/usr/local/lib/systemd/system/ferlux.service"));
  EXPECT_NE(unit.find("\nExecStart=/usr/local/bin/ferlux -C /etc/ferlux/ferlux.cfg\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("ExecStop="), std::string::npos) << unit;
}

TEST_F(InstallTest, InstalledServiceAccountsTheInstalledSampleCapture) {
  Install();
  TempDir work;
  // The installed example as it is, with a free monitoring port so that
  // tests running side by side do not meet; its relative STATFILE lands in
  // the directory the service is started in.
  const std::string config =
      work.Write("ferlux.cfg", "INCLUDE " + Examples() + "/ferlux.cfg\nRULES " + Examples() +
                                   "/rules.lst\nPORT " + std::to_string(FreePort()) + "\n");
  const ScopedEnv exe("FERLUX_EXE", Installed("/usr/bin/ferlux"));
  const RunResult run =
      RunFerlux({config}, {"IPSPY_FILE_lo=" + Examples() + "/sample.pcap", "IPSPY_FILE_END=stop"},
                work.path(), std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Ready.\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Stop.\r\n"), std::string::npos) << run.out;

  ASSERT_TRUE(work.Exists("ferlux.stat")) << run.out;
  const std::string statistics = work.Read("ferlux.stat");
  EXPECT_EQ(statistics.rfind("Period: ", 0), 0u) << statistics;
  const std::string rules = ReadFile(Examples() + "/rules.lst");
  std::size_t rule_count = 0;
  for (const std::string& line : Lines(rules)) {
    if (line.rfind("RULE ", 0) == 0) ++rule_count;
  }
  EXPECT_EQ(Occurrences(statistics, "\r\nend rule\r\n"), rule_count) << statistics;
  EXPECT_LT(Occurrences(statistics, "  Bytes 0\r\n"), rule_count)
      << "the sample capture counted nowhere:\n"
      << statistics;
}

TEST_F(InstallTest, SystemdAcceptsTheInstalledUnitAndUser) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  Install();
  // verify checks that the commands exist: point them into the DESTDIR.
  std::string unit = ReadFile(Installed("/usr/lib/systemd/system/ferlux.service"));
  for (const std::string path : {"/usr/bin/ferlux"}) {
    for (std::size_t at = unit.find("=" + path); at != std::string::npos;
         at = unit.find("=" + path, at + 1)) {
      unit.insert(at + 1, root_.path());
    }
  }
  TempDir units;
  const std::string copy = units.Write("ferlux.service", unit);
  const CommandResult verify = RunShell("systemd-analyze verify --man=no " + ShellQuote(copy));
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  EXPECT_EQ(verify.output, "");

  if (OnPath("systemd-sysusers")) {
    const CommandResult users =
        RunShell("systemd-sysusers --dry-run --root=" + ShellQuote(root_.path()));
    EXPECT_EQ(users.exit_code, 0) << users.output;
    EXPECT_NE(users.output.find("Creating user 'ferlux'"), std::string::npos) << users.output;
  }
}

}  // namespace
}  // namespace ferlux::testing
