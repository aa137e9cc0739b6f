// Captures of both families (tools/make_mixed_pcap.py) counted by the real
// executable, against the sums that tshark's reading of the same frames
// gives (tools/mixed_sums.py, kept in tests/golden/sums/).
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/statistics_helpers.h"
#include "tests/harness/harness.h"

namespace ferlux::testing {
namespace {

std::vector<std::uint64_t> SumsOf(const std::string& text) {
  std::vector<std::uint64_t> sums;
  std::istringstream lines(text);
  std::string rule;
  std::size_t n = 0;
  std::uint64_t bytes = 0;
  while (lines >> rule >> n >> bytes) sums.push_back(bytes);
  return sums;
}

struct CaptureCase {
  const char* name;
  std::vector<std::string> interfaces;  // INTERFACE=capture of tests/golden/captures
  const char* sums;                     // of tests/golden/sums
};

void PrintTo(const CaptureCase& c, std::ostream* out) { *out << c.name; }

class MixedFamiliesTest : public ::testing::TestWithParam<CaptureCase> {
 protected:
  TempDir dir_;
};

TEST_P(MixedFamiliesTest, EveryRuleCountsWhatTsharkSums) {
  const CaptureCase& c = GetParam();
  const std::vector<std::uint64_t> sums =
      SumsOf(ReadFile(SourcePath(std::string("tests/golden/sums/") + c.sums)));
  ASSERT_EQ(sums.size(), 11u);
  std::string config = "RULES rules.lst\nSTATFILE ferlux.stat\n";
  std::vector<std::string> env = {"IPSPY_FILE_END=stop"};
  for (const std::string& entry : c.interfaces) {
    const std::string name = entry.substr(0, entry.find('='));
    config += "INTERFACE " + name + "\n";
    env.push_back("IPSPY_FILE_" + name + "=" +
                  SourcePath("tests/golden/captures/" + entry.substr(entry.find('=') + 1)));
  }
  dir_.Write("rules.lst", ReadFile(SourcePath("tests/golden/rules/mixed.lst")));
  const RunResult result = RunFerlux({dir_.Write("ferlux.cfg", config)}, env, dir_.path());
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), sums);

  // With -C the saved period goes on: the same capture again doubles
  // every count, and the blocks of both families are read without a
  // warning.
  const RunResult again = RunFerlux({"-C", dir_.File("ferlux.cfg")}, env, dir_.path());
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(again.out.find("Warning"), std::string::npos) << again.out;
  std::vector<std::uint64_t> doubled = sums;
  for (std::uint64_t& sum : doubled) sum *= 2;
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), doubled);
}

// The committed sums are what tshark gives today.
TEST_P(MixedFamiliesTest, CommittedSumsAreTsharksOwn) {
  if (!Shell("command -v tshark >/dev/null")) {
    GTEST_SKIP() << "tshark is not installed: the committed sums are not checked against it "
                    "(apt install tshark)";
  }
  const CaptureCase& c = GetParam();
  std::string capture = c.interfaces.front();
  capture = capture.substr(capture.find('=') + 1);
  const std::string out = dir_.File("sums");
  ASSERT_TRUE(Shell("python3 " + SourcePath("tools/mixed_sums.py") + " " +
                    SourcePath("tests/golden/rules/mixed.lst") + " " +
                    SourcePath("tests/golden/captures/" + capture) + " > " + out));
  EXPECT_EQ(ReadFile(out), ReadFile(SourcePath(std::string("tests/golden/sums/") + c.sums)));
}

INSTANTIATE_TEST_SUITE_P(Captures, MixedFamiliesTest,
                         ::testing::Values(CaptureCase{"mixed", {"lan0=mixed.pcap"}, "mixed.sums"},
                                           // The uplink's copies of the office's packets are
                                           // skipped: the office side alone is the sum.
                                           CaptureCase{
                                               "routed",
                                               {"lan0=routed6_lan.pcap", "wan0=routed6_wan.pcap"},
                                               "routed6_lan.sums"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferlux::testing
