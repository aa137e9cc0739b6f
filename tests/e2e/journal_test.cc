// The service under a service manager: on the journal's stream (JOURNAL_STREAM
// names its standard output) every line carries its syslog priority, on a
// terminal or a pipe the lines are as they always were, and a Type=notify
// manager hears READY=1 and STOPPING=1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness/harness.h"

extern char** environ;

namespace ferlux::testing {
namespace {

// Lines that end a start or fail the check (<3>), that warn (<4>), and the
// rest (<6>), in one check of the files.
constexpr char kRules[] =
    "RULE DENY\n  COMMENT all from office\n  SRCADDR 192.168.1.0/24\n  DSTADDR 0.0.0.0/0\nEND\n"
    "RULE CALC\n  COMMENT ssh to servers\n  SRCADDR 192.168.1.7/32\n  TCP *:22\nEND\n";

std::string DeviceAndInode(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// output without the "<N>" in front of each line; false when a line has none.
bool StripPriorities(const std::string& output, std::string* plain,
                     std::vector<std::string>* priorities) {
  for (const std::string& line : SplitCrLf(output)) {
    if (line.size() < 3 || line[0] != '<' || line[2] != '>') return false;
    priorities->push_back(line.substr(0, 3));
    *plain += line.substr(3) + "\r\n";
  }
  return true;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("rules.lst", kRules);
    config_ =
        dir_.Write("ferlux.cfg", "INTERFACE lo\nRULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                                     dir_.File("ferlux.stat") + "\nPORT 70000\n");
    // What a start sets the journal's stream to: the wrapper's own
    // standard output, which ferlux inherits.
    wrapper_ = dir_.Write("journal-stream.sh",
                          "#!/bin/sh\nJOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1)\n"
                          "export JOURNAL_STREAM\nexec " +
                              ShellQuote(FerluxExe()) + " \"$@\"\n");
    chmod(wrapper_.c_str(), 0755);
  }

  TempDir dir_;
  std::string config_;
  std::string wrapper_;
};

TEST_F(JournalTest, EveryLineOnTheJournalsStreamCarriesItsPriority) {
  const RunResult plain = RunFerlux({"-t", config_});
  ASSERT_EQ(plain.exit_code, 78) << plain.out;

  const ScopedEnv exe("FERLUX_EXE", wrapper_);
  const RunResult journal = RunFerlux({"-t", config_});
  EXPECT_EQ(journal.exit_code, 78);
  std::string stripped;
  std::vector<std::string> priorities;
  ASSERT_TRUE(StripPriorities(journal.out, &stripped, &priorities)) << journal.out;
  EXPECT_EQ(stripped, plain.out) << "the same lines, each behind its priority";
  const std::vector<std::string> expected = {
      "<6>",  // the banner
      "<6>",  // its empty line
      "<6>",  // Read config file
      "<3>",  // Invalid port value
      "<6>",  // Read list-file
      "<4>",  // rule 1 can never count
      "<3>",  // Configuration check failed
  };
  EXPECT_EQ(priorities, expected) << journal.out;

  // The usage text: every one of its lines.
  const RunResult usage = RunFerlux({"-?"});
  std::string usage_plain;
  std::vector<std::string> usage_priorities;
  ASSERT_TRUE(StripPriorities(usage.out, &usage_plain, &usage_priorities)) << usage.out;
  EXPECT_EQ(usage_priorities, std::vector<std::string>(usage_priorities.size(), "<6>"));
}

// A datagram socket in the role of the service manager's NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  // Every datagram received so far.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    std::string buffer(4096, '\0');
    for (ssize_t n; (n = recv(fd_, buffer.data(), buffer.size(), 0)) >= 0;) {
      messages.push_back(buffer.substr(0, static_cast<std::size_t>(n)));
    }
    return messages;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(JournalTest, ServiceSaysWhenItIsReadyAndWhenItStops) {
  const std::string config =
      dir_.Write("replay.cfg", "INTERFACE lo\nRULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                                   dir_.File("ferlux.stat") + "\n");
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.bound());
  const ScopedEnv exe("FERLUX_EXE", wrapper_);
  const RunResult run =
      RunFerlux({config},
                {"NOTIFY_SOCKET=" + dir_.File("notify"),
                 "IPSPY_FILE_lo=" + SourcePath("examples/office-lan0.pcap"), "IPSPY_FILE_END=stop"},
                "", std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(manager.Messages(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  for (const char* line :
       {"\r\n<6>Ready.\r\n", "\r\n<4>Warning: rule 1", "STOP received\r\n", "\r\n<6>Stop.\r\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << " in:\n" << run.out;
  }
  EXPECT_EQ(run.out.rfind("<6>Ferlux ", 0), 0u) << run.out;
}

// Output of ferlux run on a terminal of its own (raw, so that the bytes
// arrive as written), with JOURNAL_STREAM inherited from a service manager
// that gave its output to someone else.
std::string RunOnTerminal(const std::vector<std::string>& args, const std::string& stream) {
  // Everything the child needs is made before the fork: it only execs.
  std::vector<std::string> words = {FerluxExe()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"JOURNAL_STREAM=" + stream};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("JOURNAL_STREAM=", 0) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  termios raw{};
  cfmakeraw(&raw);
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, &raw, nullptr);
  if (child < 0) return "forkpty failed";
  if (child == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::string output;
  std::string buffer(4096, '\0');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = read(terminal, buffer.data(), buffer.size());
    if (n <= 0) break;  // EIO: the terminal's last writer has gone
    output.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  return output;
}

TEST_F(JournalTest, TerminalSeesTheLinesWithoutPriorities) {
  const RunResult plain = RunFerlux({"-t", config_});
  ASSERT_NE(plain.out.find("Configuration check failed\r\n"), std::string::npos) << plain.out;
  EXPECT_EQ(RunOnTerminal({"-t", config_}, DeviceAndInode(config_)), plain.out);
  EXPECT_EQ(RunOnTerminal({"-?"}, DeviceAndInode(config_)), RunFerlux({"-?"}).out);
}

}  // namespace
}  // namespace ferlux::testing
