// The command line of the real executable: options, usage text, -S.
#include <gtest/gtest.h>

#include "tests/harness/harness.h"

namespace ferlux::testing {
namespace {

const std::string kBanner = "Ferlux 1.0.0 - IP traffic accounting\r\n\r\n";
// Stands for the usage text in the cases below: what "ferlux -?" prints
// after the banner, which the golden case "usage" holds byte for byte.
const std::string kUsage = "<usage>";

const std::string& UsageText() {
  static const std::string text = RunFerlux({"-?"}).out.substr(kBanner.size());
  return text;
}

struct EndsAtOnce {
  std::vector<std::string> args;
  std::string output;  // after the banner
  int exit_code;
};

// Names the case by its arguments in test listings.
void PrintTo(const EndsAtOnce& c, std::ostream* os) {
  *os << "ferlux";
  for (const std::string& arg : c.args) *os << " " << arg;
}

class CommandLineEndsTest : public ::testing::TestWithParam<EndsAtOnce> {};

TEST_P(CommandLineEndsTest, PrintsExactlyAndExitsWithItsStatus) {
  const RunResult result = RunFerlux(GetParam().args);
  EXPECT_EQ(result.exit_code, GetParam().exit_code);
  const std::string& output = GetParam().output == kUsage ? UsageText() : GetParam().output;
  EXPECT_EQ(result.out, kBanner + output);
  EXPECT_EQ(result.err, "");
}

const std::string kInvalid = "Invalid command (type ferlux.exe -?)\r\n";
const std::string kNotRunning = "Ferlux is not running.\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineEndsTest,
    ::testing::Values(
        EndsAtOnce{{"-?"}, kUsage, 0}, EndsAtOnce{{"-h"}, kUsage, 0},
        // Not understood: the usage text, and the status of a usage error.
        EndsAtOnce{{"-D", "-?"}, kUsage, 64}, EndsAtOnce{{"-C", "my.cfg", "-D"}, kUsage, 64},
        EndsAtOnce{{"-B65", "x.cfg"}, kUsage, 64}, EndsAtOnce{{"-B0", "x.cfg"}, kUsage, 64},
        EndsAtOnce{{"-B", "x.cfg"}, kUsage, 64}, EndsAtOnce{{"-Bx"}, kUsage, 64},
        EndsAtOnce{{"-X"}, kUsage, 64}, EndsAtOnce{{"a.cfg", "b.cfg"}, kUsage, 64},
        EndsAtOnce{{"-S"}, kInvalid, 64}, EndsAtOnce{{"-S", "PAUSE"}, kInvalid, 64},
        // No instance runs: nothing to post to.
        EndsAtOnce{{"-S", "STOP"}, kNotRunning, 69}, EndsAtOnce{{"-s", "getstat"}, kNotRunning, 69},
        // A configuration names the instance: one that cannot be read
        // addresses none.
        EndsAtOnce{{"-S", "reset", "missing.cfg"},
                   "Error open \"missing.cfg\": No such file or directory\r\n",
                   78},
        EndsAtOnce{{"-S", "pause", "missing.cfg"}, kInvalid, 64}));

TEST(CommandLineTest, NamedConfigurationIsAnnouncedAndItsOpenErrorEndsTheStart) {
  TempDir dir;
  const std::string missing = dir.File("missing.cfg");
  const RunResult result = RunFerlux({"-C", "-D", "-B64", missing});
  EXPECT_EQ(result.exit_code, 78);
  EXPECT_NE(result.out.find("IpSpy Version: "), std::string::npos);
  EXPECT_NE(result.out.find("Read config file: " + missing + "...\r\nError open \"" + missing +
                            "\": No such file or directory\r\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Ready."), std::string::npos);
}

TEST(CommandLineTest, DefaultConfigurationLivesBesideTheExecutable) {
  const RunResult result = RunFerlux({});
  const std::string exe = FerluxExe();
  const std::string dir = exe.substr(0, exe.rfind('/') + 1);
  EXPECT_EQ(result.exit_code, 78);
  EXPECT_NE(result.out.find("Error open \"" + dir + "ferlux.cfg\": No such file or directory\r\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Read config file"), std::string::npos);
}

}  // namespace
}  // namespace ferlux::testing
