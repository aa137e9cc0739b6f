// Saving the statistics file by replacement and rotating its history copies,
// on real files in a temporary directory.
#include "core/control_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ferlux {
namespace {

namespace fs = std::filesystem;

class StatFileTest : public ::testing::Test {
 protected:
  StatFileTest() {
    dir_ = fs::temp_directory_path() /
           ("ferlux-save-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    stat_ = (dir_ / "ferlux.stat").string();
  }
  ~StatFileTest() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : "<missing>";
  }
  static void Write(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
  std::string Copy(int k) const { return stat_ + "." + std::to_string(k); }

  // Saves and returns what was printed.
  static std::string Save(const std::string& name, const std::string& text) {
    ::testing::internal::CaptureStdout();
    SaveStatisticsFile(name, text);
    return ::testing::internal::GetCapturedStdout();
  }

  // The names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string stat_;
};

TEST_F(StatFileTest, SaveReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  Write(stat_, std::string(10000, 'x'));
  EXPECT_EQ(Save(stat_, "new\r\n"), "");
  EXPECT_EQ(Read(stat_), "new\r\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"ferlux.stat"});
}

TEST_F(StatFileTest, SaveKeepsThePermissionsOfTheReplacedFile) {
  Write(stat_, "old");
  fs::permissions(stat_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  EXPECT_EQ(Save(stat_, "new\r\n"), "");
  EXPECT_EQ(fs::status(stat_).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(StatFileTest, FailedSaveReportsAndKeepsThePreviousFile) {
  // A file in a directory that does not exist cannot be created.
  const std::string missing = (dir_ / "none" / "ferlux.stat").string();
  EXPECT_EQ(Save(missing, "new\r\n"), "Error open/create file: " + missing + "\r\n");

  // A directory in the place of the file: the new text cannot replace it.
  fs::create_directory(stat_);
  Write(stat_ + "/kept", "old");
  EXPECT_EQ(Save(stat_, "new\r\n"), "Error open/create file: " + stat_ + "\r\n");
  EXPECT_EQ(Read(stat_ + "/kept"), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"ferlux.stat"}) << "temporary file removed";
}

TEST_F(StatFileTest, RotationWithThreeCopiesMovesEachOneStepOlder) {
  Write(stat_, "current");
  Write(Copy(0), "zero");
  Write(Copy(1), "one");
  Write(Copy(2), "two");
  RotateStatHistory(stat_, 3);
  EXPECT_EQ(Read(stat_), "<missing>");
  EXPECT_EQ(Read(Copy(0)), "current");
  EXPECT_EQ(Read(Copy(1)), "zero");
  EXPECT_EQ(Read(Copy(2)), "one");
  EXPECT_EQ(Read(Copy(3)), "<missing>");
}

TEST_F(StatFileTest, RotationIgnoresMissingCopiesAndHonoursSmallCounts) {
  Write(stat_, "first");
  RotateStatHistory(stat_, 3);  // no copies yet
  EXPECT_EQ(Names(), std::vector<std::string>{"ferlux.stat.0"});

  Write(stat_, "second");
  RotateStatHistory(stat_, 1);  // copy 0 is deleted, the file becomes copy 0
  EXPECT_EQ(Read(Copy(0)), "second");
  EXPECT_EQ(Names(), std::vector<std::string>{"ferlux.stat.0"});

  Write(stat_, "third");
  RotateStatHistory(stat_, 0);  // no history: nothing moves
  EXPECT_EQ(Read(stat_), "third");
  EXPECT_EQ(Read(Copy(0)), "second");
}

}  // namespace
}  // namespace ferlux
