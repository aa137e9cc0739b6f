// Installing: `cmake --install` into a temporary DESTDIR puts every file where
// the systemd unit and the manual page say it is, never overwrites an
// operator's /etc/ferlux files, and the installed executable accounts the
// installed sample capture with the installed example configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The README's worked example, installed with the documentation.
constexpr const char* kExamples[] = {"office.cfg", "office.lst", "office-lan0.pcap",
                                     "office-wan0.pcap"};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kExamples) {
      if (!fs::exists(SourcePath(std::string("examples/") + name))) {
        GTEST_SKIP() << name << " is not in examples/ yet";
      }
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
  for (const char* name : kExamples) {
    EXPECT_EQ(ReadFile(Examples() + "/" + name),
              ReadFile(SourcePath(std::string("examples/") + name)))
        << name;
  }
  EXPECT_EQ(RunShell("gzip -dc " + ShellQuote(Installed("/usr/share/man/man8/ferlux.8.gz"))).output,
            ReadFile(SourcePath("docs/ferlux.8")));
  EXPECT_NE(ReadFile(Installed("/usr/lib/tmpfiles.d/ferlux.conf")).find("d /var/lib/ferlux "),
            std::string::npos);
  EXPECT_NE(ReadFile(Installed("/usr/lib/sysusers.d/ferlux.conf")).find("u ferlux "),
            std::string::npos);

  const std::string unit = ReadFile(Installed("/usr/lib/systemd/system/ferlux.service"));
  for (const char* line : {"\nExecStart=/usr/bin/ferlux -C /etc/ferlux/ferlux.cfg\n",
                           "\nExecReload=/usr/bin/ferlux -S RELOAD\n", "\nTimeoutStopSec=45\n",
                           "\nRestart=on-failure\n", "\nRestartPreventExitStatus=64 78\n",
                           "\nType=notify\n", "\nUser=ferlux\n", "\nStateDirectory=ferlux\n",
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
  const std::vector<std::string> example = Lines(ReadFile(SourcePath("examples/office.cfg")));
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
            ReadFile(SourcePath("examples/office.lst")));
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

TEST_F(InstallTest, InstalledServiceAccountsTheInstalledExampleCaptures) {
  Install();
  TempDir work;
  // The installed example as it is, with a free monitoring port so that
  // tests running side by side do not meet; its relative STATFILE lands in
  // the directory the service is started in.
  const std::string config =
      work.Write("office.cfg", "INCLUDE " + Examples() + "/office.cfg\nRULES " + Examples() +
                                   "/office.lst\nPORT " + std::to_string(FreePort()) + "\n");
  const ScopedEnv exe("FERLUX_EXE", Installed("/usr/bin/ferlux"));
  const RunResult run =
      RunFerlux({config},
                {"IPSPY_FILE_lan0=" + Examples() + "/office-lan0.pcap",
                 "IPSPY_FILE_wan0=" + Examples() + "/office-wan0.pcap", "IPSPY_FILE_END=stop"},
                work.path(), std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Ready.\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Stop.\r\n"), std::string::npos) << run.out;

  ASSERT_TRUE(work.Exists("office.stat")) << run.out;
  const std::string statistics = work.Read("office.stat");
  EXPECT_EQ(statistics.rfind("Period: ", 0), 0u) << statistics;
  const std::string rules = ReadFile(Examples() + "/office.lst");
  std::size_t rule_count = 0;
  for (const std::string& line : Lines(rules)) {
    if (line.rfind("RULE ", 0) == 0) ++rule_count;
  }
  EXPECT_EQ(Occurrences(statistics, "\r\nend rule\r\n"), rule_count) << statistics;
  EXPECT_EQ(Occurrences(statistics, "  Bytes 0\r\n"), 0u)
      << "every rule of the example counts some of its captures:\n"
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

// make install puts the build on a gateway: it builds (with what is
// installed) and installs, stripped, but installs no package.
TEST(MakeInstallTest, InstallsNoPackageAndStrips) {
  if (!OnPath("make")) GTEST_SKIP() << "make is not installed";
  const CommandResult plan = RunShell("make -n -C " + ShellQuote(SourcePath("")) +
                                      " install BUILD=" + ShellQuote(BuildDir()));
  ASSERT_EQ(plan.exit_code, 0) << plan.output;
  EXPECT_EQ(plan.output.find("setup.sh"), std::string::npos) << plan.output;
  EXPECT_EQ(plan.output.find("apt-get"), std::string::npos) << plan.output;
  EXPECT_NE(plan.output.find(" --strip"), std::string::npos) << plan.output;
}

// The Debian package, as an operator meets it: make package's CPack run,
// then dpkg-deb, lintian, an installation into a throw-away root through
// the maintainer scripts, an upgrade over an edited conffile, and systemd's
// verdict on the installed unit.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "dpkg --root needs root";
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "file"}) {
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh build)";
    }
  }

  // CPack of the build tree, into a directory of its own.
  std::string BuildPackage() {
    const std::string cpack = fs::path(CMakeCommand()).parent_path().string() + "/cpack";
    const CommandResult made =
        RunShell(ShellQuote(cpack) + " -G DEB --config " +
                 ShellQuote(BuildDir() + "/CPackConfig.cmake") + " -B " + ShellQuote(out_.path()));
    EXPECT_EQ(made.exit_code, 0) << made.output;
    const std::string arch = Trimmed(RunShell("dpkg --print-architecture").output);
    return out_.File("ferlux_1.0.0_" + arch + ".deb");
  }

  std::string Field(const std::string& deb, const std::string& name) {
    return Trimmed(RunShell("dpkg-deb -f " + ShellQuote(deb) + " " + name).output);
  }

  // dpkg run on root_ as its root directory.
  CommandResult Dpkg(const std::string& args) {
    return RunShell("dpkg --root=" + ShellQuote(root_.path()) +
                    " --force-script-chrootless --force-depends --force-confold " + args);
  }

  static std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  TempDir out_;
  TempDir root_;
};

TEST_F(PackageTest, BuildsLintsInstallsAndVerifies) {
  const std::string deb = BuildPackage();
  ASSERT_TRUE(fs::exists(deb)) << deb;

  // Control fields: Depends from the shared libraries the executable links.
  EXPECT_EQ(Field(deb, "Package"), "ferlux");
  EXPECT_EQ(Field(deb, "Version"), "1.0.0");
  EXPECT_EQ(Field(deb, "Section"), "net");
  const std::string depends = Field(deb, "Depends");
  for (const char* library : {"libc6 (>= ", "libpcap0.8 (>= ", "libsystemd0", "libstdc++6"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  }
  EXPECT_NE(depends.find("systemd,"), std::string::npos) << depends;

  // Contents: every installed file, and nothing else.
  std::vector<std::string> files;
  for (const std::string& line : Lines(RunShell("dpkg-deb -c " + ShellQuote(deb)).output)) {
    if (!line.empty() && line[0] != 'd') files.push_back(line.substr(line.find("./") + 1));
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected = {"/etc/ferlux/ferlux.cfg",
                                       "/etc/ferlux/rules.lst",
                                       "/usr/bin/ferlux",
                                       "/usr/lib/systemd/system/ferlux.service",
                                       "/usr/lib/sysusers.d/ferlux.conf",
                                       "/usr/lib/tmpfiles.d/ferlux.conf",
                                       "/usr/share/doc/ferlux/changelog.gz",
                                       "/usr/share/doc/ferlux/copyright",
                                       "/usr/share/doc/ferlux/grafana-dashboard.json",
                                       "/usr/share/man/man8/ferlux.8.gz"};
  for (const auto& entry : fs::directory_iterator(SourcePath("examples"))) {
    expected.push_back("/usr/share/doc/ferlux/examples/" + entry.path().filename().string());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);

  TempDir control;
  ASSERT_EQ(RunShell("dpkg-deb -e " + ShellQuote(deb) + " " + ShellQuote(control.path())).exit_code,
            0);
  EXPECT_EQ(control.Read("conffiles"), "/etc/ferlux/ferlux.cfg\n/etc/ferlux/rules.lst\n");
  // The commands of the maintainer scripts (their comments aside) never
  // enable or start the service.
  for (const char* script : {"postinst", "postrm"}) {
    for (const std::string& line : Lines(control.Read(script))) {
      if (line.find_first_not_of(' ') == std::string::npos ||
          line[line.find_first_not_of(' ')] == '#')
        continue;
      for (const char* never : {"enable", "start", "deb-systemd-", "invoke-rc.d"}) {
        EXPECT_EQ(line.find(never), std::string::npos) << script << ": " << line;
      }
    }
  }
  TempDir unpacked;
  ASSERT_EQ(
      RunShell("dpkg-deb -x " + ShellQuote(deb) + " " + ShellQuote(unpacked.path())).exit_code, 0);
  const std::string type =
      RunShell("file -b " + ShellQuote(unpacked.File("usr/bin/ferlux"))).output;
  EXPECT_NE(type.find(", stripped"), std::string::npos) << type;

  if (OnPath("lintian")) {
    const CommandResult lint = RunShell("lintian " + ShellQuote(deb));
    EXPECT_EQ(lint.output.find("\nE: "), std::string::npos) << lint.output;
    EXPECT_NE(lint.output.rfind("E: ", 0), 0u) << lint.output;
  } else {
    ADD_FAILURE() << "lintian is not installed (scripts/setup.sh test)";
  }

  // A root of its own: dpkg's database, and the maintainer scripts run
  // against it through DPKG_ROOT.
  for (const char* dir :
       {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"}) {
    fs::create_directories(root_.File(dir));
  }
  root_.Write("var/lib/dpkg/status", "");
  root_.Write("var/lib/dpkg/available", "");
  const CommandResult installed = Dpkg("-i " + ShellQuote(deb));
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  EXPECT_NE(installed.output.find("Creating user 'ferlux'"), std::string::npos) << installed.output;
  const std::string status = Dpkg("-s ferlux").output;
  EXPECT_NE(status.find("Status: install ok installed"), std::string::npos) << status;
  EXPECT_NE(status.find("\n /etc/ferlux/ferlux.cfg "), std::string::npos) << status;
  const std::string passwd = root_.Read("etc/passwd");
  EXPECT_NE(passwd.find("ferlux:x:"), std::string::npos) << passwd;
  struct stat state {};
  ASSERT_EQ(stat(root_.File("var/lib/ferlux").c_str(), &state), 0);
  EXPECT_EQ(state.st_mode & 07777, 0750u);
  EXPECT_NE(state.st_uid, 0u) << "owned by the service user";
  EXPECT_EQ(Dpkg("--audit").output, "");

  // An upgrade keeps the operator's configuration.
  const std::string mine = "# this gateway's\nINTERFACE eth0\n";
  root_.Write("etc/ferlux/ferlux.cfg", mine);
  const CommandResult again = Dpkg("-i " + ShellQuote(deb));
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(root_.Read("etc/ferlux/ferlux.cfg"), mine);

  if (OnPath("systemd-analyze")) {
    // systemd's own units, as the Depends bring them.
    const CommandResult copied = RunShell("cp -an /usr/lib/systemd/system/. " +
                                          ShellQuote(root_.File("usr/lib/systemd/system/")));
    ASSERT_EQ(copied.exit_code, 0) << copied.output;
    // With the README's drop-in that checks the files before every start.
    fs::create_directories(root_.File("etc/systemd/system/ferlux.service.d"));
    root_.Write("etc/systemd/system/ferlux.service.d/check.conf",
                "[Service]\nExecStartPre=/usr/bin/ferlux -t -C /etc/ferlux/ferlux.cfg\n");
    const CommandResult verify = RunShell(
        "systemd-analyze verify --man=no --root=" + ShellQuote(root_.path()) + " ferlux.service");
    EXPECT_EQ(verify.exit_code, 0) << verify.output;
    EXPECT_EQ(verify.output, "");
  }

  const CommandResult removed = Dpkg("--purge ferlux");
  EXPECT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_FALSE(fs::exists(root_.File("usr/bin/ferlux")));
  EXPECT_FALSE(fs::exists(root_.File("etc/ferlux/ferlux.cfg")));
}

}  // namespace
}  // namespace ferlux::testing
