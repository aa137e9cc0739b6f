// The golden cases: each line of tests/golden/cases.txt replays captures
// through the real executable with the clock fixed, and compares what the
// service wrote (console, statistics file and history copies, the replies
// of a scripted monitoring session) with the files under expected/, byte
// for byte. With FERLUX_GOLDEN_UPDATE=1 the expected files are written
// instead, so that a deliberate change shows as their diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/text_pattern.h"

namespace ferlux::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFixedTime = "2026-12-24T10:00:00";
constexpr const char* kConfigName = "golden.cfg";
constexpr const char* kRulesName = "rules.lst";
constexpr const char* kStatName = "golden.stat";

struct Capture {
  std::string interface;
  std::string file;
};

struct GoldenCase {
  std::string name;
  std::string config;
  std::string rules;
  std::vector<Capture> captures;
  std::vector<std::string> options;
  std::string session;  // empty: none
  int line = 0;         // in cases.txt
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

std::string GoldenPath(const std::string& relative) {
  return SourcePath("tests/golden/" + relative);
}

bool Updating() {
  const char* update = std::getenv("FERLUX_GOLDEN_UPDATE");
  return update != nullptr && std::string(update) == "1";
}

std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

std::vector<Capture> ParseCaptures(const std::string& field) {
  std::vector<Capture> captures;
  if (field == "-") return captures;
  for (const std::string& item : SplitAt(field, ',')) {
    const std::size_t equals = item.find('=');
    captures.push_back({item.substr(0, equals), item.substr(equals + 1)});
  }
  return captures;
}

std::vector<GoldenCase> ReadCases() {
  std::vector<GoldenCase> cases;
  std::ifstream in(GoldenPath("cases.txt"));
  int line_number = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    GoldenCase c;
    std::string captures, options, session;
    fields >> c.name >> c.config >> c.rules >> captures >> options >> session;
    if (session.empty()) {
      ADD_FAILURE() << "cases.txt:" << line_number << ": six fields expected";
      continue;
    }
    c.captures = ParseCaptures(captures);
    if (options != "-") c.options = SplitAt(options, ',');
    if (session != "-") c.session = session;
    c.line = line_number;
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

bool IsDebugLine(const std::string& line) {
  return line.find(" -> ") != std::string::npos && line.find(" len: ") != std::string::npos;
}

// Replayed frames are read from the moment their capture thread starts,
// before the rest of the start-up has said "Ready.": the line goes in front
// of the first debug line, where a slower replay would have put it.
void PutReadyBeforeTheFrames(std::vector<std::string>& lines) {
  const auto ready = std::find(lines.begin(), lines.end(), "Ready.\r");
  if (ready == lines.end()) return;
  const auto first_frame = std::find_if(lines.begin(), ready, IsDebugLine);
  std::rotate(first_frame, ready, ready + 1);
}

// The console output without what belongs to the machine or the run rather
// than to the service: the libpcap version and the free port it was given.
std::string NormalizedConsole(const std::string& out, std::uint16_t port) {
  std::vector<std::string> lines = SplitAt(out, '\n');
  PutReadyBeforeTheFrames(lines);
  std::string result;
  for (const std::string& line : lines) {
    if (line.rfind("IpSpy Version: ", 0) == 0) {
      result += "IpSpy Version: (libpcap)";
    } else if (line.rfind("Server port: ", 0) == 0) {
      result += Replace(line, std::to_string(port), "@PORT@");
    } else {
      result += line;
    }
    result += '\n';
  }
  return result;
}

// Bytes made visible for a diff: CR as "\r", a 0 byte as "\0" and a line end.
std::string Visible(const std::string& bytes) {
  std::string text;
  for (char c : bytes) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\0') {
      text += "\\0\n";
    } else {
      text += c;
    }
  }
  return text;
}

// "diff -u" of the visible forms of the two texts.
std::string Diff(const std::string& expected, const std::string& actual, const std::string& label) {
  TempDir dir;
  WriteFile(dir.File("expected"), Visible(expected));
  WriteFile(dir.File("actual"), Visible(actual));
  const std::string output = dir.File("diff");
  Shell("diff -u --label " + ShellQuote("expected/" + label) + " --label " +
        ShellQuote("actual/" + label) + " " + ShellQuote(dir.File("expected")) + " " +
        ShellQuote(dir.File("actual")) + " > " + ShellQuote(output));
  return ReadFile(output);
}

void CompareOrUpdate(const std::string& label, const std::string& actual) {
  const std::string path = GoldenPath("expected/" + label);
  if (Updating()) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, actual);
    return;
  }
  if (!fs::exists(path)) {
    ADD_FAILURE() << "expected/" << label << " is missing; "
                  << "tests/golden/run.sh --update writes it";
    return;
  }
  const std::string expected = ReadFile(path);
  if (expected != actual) {
    ADD_FAILURE() << "expected/" << label << " differs (tests/golden/run.sh --update rewrites "
                  << "it after a deliberate change):\n"
                  << Diff(expected, actual, label);
  }
}

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {
 protected:
  void SetUp() override {
    const GoldenCase& c = GetParam();
    port_ = FreePort();
    const std::string config = ReadFile(GoldenPath("configs/" + c.config));
    ASSERT_FALSE(config.empty()) << "configs/" << c.config;
    dir_.Write(kConfigName, Replace(config, "@PORT@", std::to_string(port_)));
    const std::string rules = ReadFile(GoldenPath("rules/" + c.rules));
    ASSERT_FALSE(rules.empty()) << "rules/" << c.rules;
    dir_.Write(kRulesName, rules);
    const std::string initial = GoldenPath("initial/" + c.name + ".stat");
    if (fs::exists(initial)) dir_.Write(kStatName, ReadFile(initial));
  }

  std::vector<std::string> Environment(const char* replay_end) const {
    std::vector<std::string> env = {std::string("FERLUX_FAKE_TIME=") + kFixedTime,
                                    std::string("IPSPY_FILE_END=") + replay_end};
    for (const Capture& capture : GetParam().captures) {
      env.push_back("IPSPY_FILE_" + capture.interface + "=" +
                    GoldenPath("captures/" + capture.file));
    }
    return env;
  }

  std::vector<std::string> Arguments() const {
    std::vector<std::string> args = GetParam().options;
    args.push_back(kConfigName);
    return args;
  }

  // Replays the captures to their end: the service saves and stops.
  std::string RunOffline() {
    const RunResult run = RunFerlux(Arguments(), Environment("stop"), dir_.path());
    exit_code_ = run.exit_code;
    return run.out + run.err;
  }

  // Replays the captures, waits for the save at their end, runs the session
  // against the monitoring port, then stops the service.
  std::string RunWithSession(std::string& replies) {
    FerluxProcess ferlux(Arguments(), Environment("save"), dir_.path());
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(ferlux.Out(), "Statistics saved") > 0; }))
        << "no save at the end of the replay\n"
        << ferlux.Out();
    RunSession(ferlux, replies);
    EXPECT_EQ(SendCommand("STOP").exit_code, 0);
    exit_code_ = ferlux.Wait(std::chrono::seconds(20));
    return ferlux.Out() + ferlux.Err();
  }

  void RunSession(FerluxProcess& ferlux, std::string& replies) {
    std::ifstream script(GoldenPath("sessions/" + GetParam().session));
    ASSERT_TRUE(script) << "sessions/" << GetParam().session;
    Client client(port_);
    ASSERT_TRUE(client.connected());
    replies = client.ReadUntilZero();
    for (std::string line; std::getline(script, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("-S ", 0) == 0) {
        PostAndAwaitSave(ferlux, line.substr(3));
        continue;
      }
      if (line.rfind("!rules ", 0) == 0) {
        // The rules list the next reload reads.
        dir_.Write("rules.lst", ReadFile(GoldenPath("rules/" + line.substr(7))));
        continue;
      }
      client.Send(line + "\r\n");
      if (line == "QUIT") break;
      const std::string reply = client.ReadUntilZero();
      replies += reply;
      if (reply.empty() || reply.back() != '\0') break;  // the service ended the connection
    }
    client.WaitClosed();
  }

  // Posts command from a second copy and waits for the console line that
  // says it was carried out, so that the next reply sees its effect.
  void PostAndAwaitSave(FerluxProcess& ferlux, const std::string& command) {
    const auto done = [&] {
      const std::string out = ferlux.Out();
      if (command == "RESET") return Occurrences(out, "Counters reset");
      if (command == "RELOAD") {
        return Occurrences(out, "Rules reloaded") + Occurrences(out, "Reload refused");
      }
      return Occurrences(out, "Statistics saved");
    };
    const std::size_t before = done();
    SendCommand(command);
    EXPECT_TRUE(WaitUntil([&] { return done() > before; })) << command << "\n" << ferlux.Out();
  }

  // The statistics file and its history copies, as the service left them.
  void CompareFiles() {
    const std::string& name = GetParam().name;
    CompareOrUpdate(name + ".stat", dir_.Read(kStatName));
    for (int n = 0; n < 16; ++n) {
      const std::string copy = std::string(kStatName) + "." + std::to_string(n);
      const std::string label = name + ".stat." + std::to_string(n);
      if (!dir_.Exists(copy)) {
        EXPECT_FALSE(fs::exists(GoldenPath("expected/" + label)) && !Updating())
            << "no history copy " << copy << " written";
        if (Updating()) fs::remove(GoldenPath("expected/" + label));
        continue;
      }
      CompareOrUpdate(label, dir_.Read(copy));
    }
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
  int exit_code_ = -1;
};

TEST_P(GoldenTest, OutputsAreAsStored) {
  const GoldenCase& c = GetParam();
  SCOPED_TRACE("cases.txt:" + std::to_string(c.line) + " " + c.name);
  if (c.session.empty()) {
    const std::string console = RunOffline();
    // The console and the statistics file say the rest; the status is
    // compared as the last line of the console text.
    CompareOrUpdate(c.name + ".out", NormalizedConsole(console, port_) + "exit status " +
                                         std::to_string(exit_code_) + "\n");
  } else {
    std::string replies;
    const std::string console = RunWithSession(replies);
    CompareOrUpdate(c.name + ".out", NormalizedConsole(console, port_) + "exit status " +
                                         std::to_string(exit_code_) + "\n");
    CompareOrUpdate(c.name + ".replies", replies);
  }
  CompareFiles();
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, ::testing::ValuesIn(ReadCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace ferlux::testing
