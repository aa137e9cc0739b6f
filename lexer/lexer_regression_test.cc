// Inputs that the fuzz targets under fuzz/ found, kept as ordinary cases.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "lexer/lexer.h"
#include "tests/harness/temp_dir.h"

namespace ferlux {
namespace {

class LexerRegressionTest : public ::testing::Test {
 protected:
  static void Write(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }

 private:
  testing::TempDir dir_;
  testing::ScopedWorkingDir working_dir_{dir_.path()};
};

// Allows `levels` more open files than the process holds now, for one test.
class NestingRoom {
 public:
  explicit NestingRoom(rlim_t levels) {
    getrlimit(RLIMIT_NOFILE, &old_);
    const auto open_now =
        static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator{}));
    rlimit lowered = old_;
    lowered.rlim_cur = std::min(open_now + levels, old_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NestingRoom() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// Found by the config, rules and statistics fuzz targets: a file that
// includes itself twice was read once for every path through a binary tree
// as deep as the open-file limit, 2^depth times, so with the usual limit of
// 1024 or more descriptors the start-up never ended. A file that is already
// being read is now refused at once.
TEST_F(LexerRegressionTest, FileIncludingItselfTwiceEndsAtOnce) {
  Write("self.inc", "S 1\nINCLUDE self.inc\nINCLUDE self.inc\n");
  ::testing::internal::CaptureStdout();
  NestingRoom room(16);
  int statements = 0;
  {
    std::unique_ptr<Lexer> lexer = Lexer::Open("self.inc", '#');
    ASSERT_TRUE(lexer);
    while (lexer->Next() && statements < 1000000) ++statements;
    EXPECT_FALSE(lexer->Succeeded());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "INCLUDE cycle: \"self.inc\" is already being read in \"self.inc\" at line 2\r\n");
  EXPECT_EQ(statements, 1);
}

// Without a cycle the same growth comes from files that each include the
// next one twice: 2^13 readings of the last. The bound on INCLUDE lines per
// reading ends it, with one message, also when every statement may report.
TEST_F(LexerRegressionTest, IncludeBoundEndsATreeOfIncludesWithOneMessage) {
  constexpr int kLevels = 13;
  for (int n = 0; n < kLevels; ++n) {
    const std::string next = "level" + std::to_string(n + 1) + ".inc";
    Write("level" + std::to_string(n) + ".inc",
          n + 1 < kLevels ? "INCLUDE " + next + "\nINCLUDE " + next + "\n" : "S 1\n");
  }
  for (const LexerErrors errors : {LexerErrors::kStopAtFirst, LexerErrors::kReportAll}) {
    ::testing::internal::CaptureStdout();
    int statements = 0;
    {
      std::unique_ptr<Lexer> lexer = Lexer::Open("level0.inc", '#', errors);
      ASSERT_TRUE(lexer);
      while (lexer->Next() && statements < 1000000) ++statements;
      EXPECT_FALSE(lexer->Succeeded());
    }
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_LE(statements, kMaxIncludesPerReading);
    EXPECT_EQ(output.rfind("Too many INCLUDE lines (at most 4096 in one reading) in \"level", 0),
              0u)
        << output;
    EXPECT_EQ(output.find("\r\n"), output.size() - 2) << "more than one line";
  }
}

}  // namespace
}  // namespace ferlux
