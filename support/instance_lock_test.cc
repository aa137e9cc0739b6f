// The instance lock on real files in a temporary directory. A second open
// of the file conflicts with the first one's flock even within one process,
// so one test program can play both instances.
#include "support/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/harness/temp_dir.h"

namespace ferlux {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  std::string Content() const {
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir temp_;
  const fs::path dir_{temp_.path()};
  const std::string path_ = temp_.File("ferlux.lock");
};

TEST_F(InstanceLockTest, HolderIsSeenByEveryOtherStartUntilItEnds) {
  EXPECT_FALSE(InstanceRunning(path_));
  {
    const InstanceLock first = InstanceLock::Take(path_);
    ASSERT_EQ(first.outcome(), InstanceLock::Outcome::kTaken) << first.error();
    EXPECT_EQ(Content(), std::to_string(::getpid()) + "\n");
    EXPECT_TRUE(InstanceRunning(path_));

    const InstanceLock second = InstanceLock::Take(path_);
    EXPECT_EQ(second.outcome(), InstanceLock::Outcome::kHeld);
    EXPECT_EQ(second.holder(), ::getpid());
    EXPECT_TRUE(fs::exists(path_)) << "a refused start leaves the holder's file";
  }
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(InstanceRunning(path_));
}

TEST_F(InstanceLockTest, FileLeftByAKilledHolderIsTakenOver) {
  std::ofstream(path_) << "999999\n";
  EXPECT_FALSE(InstanceRunning(path_)) << "a file nobody locks is no running service";
  const InstanceLock lock = InstanceLock::Take(path_);
  ASSERT_EQ(lock.outcome(), InstanceLock::Outcome::kTaken);
  EXPECT_EQ(Content(), std::to_string(::getpid()) + "\n");
}

TEST_F(InstanceLockTest, LockFileThatCannotBeMadeIsAFailureWithItsReason) {
  const InstanceLock lock = InstanceLock::Take((dir_ / "missing" / "ferlux.lock").string());
  EXPECT_EQ(lock.outcome(), InstanceLock::Outcome::kFailed);
  EXPECT_EQ(lock.error(), "No such file or directory");
}

}  // namespace
}  // namespace ferlux
