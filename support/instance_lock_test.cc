// The instance lock on real files in a temporary directory. A second open
// of the file conflicts with the first one's flock even within one process,
// so one test program can play both instances.
#include "support/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

TEST_F(InstanceLockTest, NamedInstancesHaveLockFilesOfTheirOwn) {
  EXPECT_EQ(InstanceLockPath(""), "/dev/shm/ferlux.lock");
  EXPECT_EQ(InstanceLockPath("replay"), "/dev/shm/ferlux-replay.lock");
}

// Another user's file, made 0600 before the start: root removes it and
// takes the lock (whoever holds a flock on the old file), any other user is
// refused with the file's owner and cannot look into it.
TEST_F(InstanceLockTest, AnotherUsersFileIsReplacedByRootAndRefusesOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  constexpr uid_t kNobody = 65534;
  fs::permissions(dir_, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  std::ofstream(path_) << "1\n";
  ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  {
    const InstanceLock lock = InstanceLock::Take(path_);
    ASSERT_EQ(lock.outcome(), InstanceLock::Outcome::kTaken) << lock.error();
    EXPECT_EQ(Content(), std::to_string(::getpid()) + "\n");
    struct stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    ASSERT_EQ(::seteuid(kNobody), 0);
    const InstanceLookup lookup = LookUpInstance(path_);
    const InstanceLock refused = InstanceLock::Take(path_);
    ASSERT_EQ(::seteuid(0), 0);
    EXPECT_EQ(lookup.state, InstanceLookup::State::kDenied);
    EXPECT_EQ(refused.outcome(), InstanceLock::Outcome::kFailed);
    EXPECT_EQ(refused.error(), "\"" + path_ +
                                   "\" belongs to user root (uid 0), and only that user or root "
                                   "may remove it");
  }
}

}  // namespace
}  // namespace ferlux
