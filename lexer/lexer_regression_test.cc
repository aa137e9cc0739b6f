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

namespace ferlux {
namespace {

class LexerRegressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lexer_regression.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_dir_);
    std::filesystem::remove_all(dir_);
  }

  static void Write(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_dir_;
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
// includes itself twice is read once for every path through a binary tree
// as deep as the open-file limit, 2^depth times, so with the usual limit of
// 1024 or more descriptors the start-up never ended. A reading now carries
// out a bounded number of INCLUDE lines, whatever the open-file limit.
TEST_F(LexerRegressionTest, FileIncludingItselfTwiceEndsSoon) {
  Write("self.inc", "S 1\nINCLUDE self.inc\nINCLUDE self.inc\n");
  testing::internal::CaptureStdout();
  NestingRoom room(16);
  int statements = 0;
  {
    std::unique_ptr<Lexer> lexer = Lexer::Open("self.inc", '#');
    ASSERT_TRUE(lexer);
    while (lexer->Next() && statements < 1000000) ++statements;
    EXPECT_TRUE(lexer->Succeeded());
  }
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_LE(statements, kMaxIncludesPerReading + 1);
  EXPECT_EQ(output.substr(0, 21), "Error open \"self.inc\"");
}

// The same with the whole open-file limit of the process: the bound, not
// the limit, ends the reading.
TEST_F(LexerRegressionTest, IncludeBoundHoldsWithManyDescriptors) {
  Write("self.inc", "S 1\nINCLUDE self.inc\nINCLUDE self.inc\n");
  testing::internal::CaptureStdout();
  int statements = 0;
  {
    std::unique_ptr<Lexer> lexer = Lexer::Open("self.inc", '#');
    ASSERT_TRUE(lexer);
    while (lexer->Next() && statements < 1000000) ++statements;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(statements, kMaxIncludesPerReading + 1);
}

}  // namespace
}  // namespace ferlux
