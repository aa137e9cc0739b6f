// The control signals on real named semaphores. Each test uses an instance
// name of its own process, so that it meets no running service's signals.
#include "support/control_signal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace ferlux {
namespace {

constexpr uid_t kNobody = 65534;

// Tests of one process share instance_, so each must leave no names behind for the next; gtest
// runs TearDown even after a failed ASSERT.
class ControlSignalTest : public ::testing::Test {
 protected:
  void TearDown() override { RemoveControlSignals(instance_); }

  // Makes the signal's name as if someone had left it behind.
  void Plant(ControlSignal signal, uid_t owner) {
    // The count of 3 tells a reused semaphore from a new one, which starts at 0. Without O_EXCL an
    // existing name would merely be opened, its count unchanged.
    sem_t* handle = sem_open(ControlSignalName(signal, instance_).c_str(), O_CREAT, 0600, 3);
    ASSERT_NE(handle, SEM_FAILED);
    // Closing drops only this handle; the name and its count stay until unlinked.
    sem_close(handle);
    ASSERT_EQ(::chown(ControlSignalFile(signal, instance_).c_str(), owner, owner), 0);
  }

  // On failure the zeroed status comes back, whose st_uid of 0 looks like root's; the EXPECT here
  // is what exposes a missing file.
  static struct stat StatusOf(const std::string& file) {
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
    return status;
  }

  const std::string instance_ = "test" + std::to_string(::getpid());
};

TEST_F(ControlSignalTest, NamesOfAnInstanceAndTheirFiles) {
  EXPECT_EQ(ControlSignalName(ControlSignal::kStop), "/FERLUXSTOPSEM");
  EXPECT_EQ(ControlSignalName(ControlSignal::kReset, "replay"), "/FERLUXRESET-replay");
  EXPECT_EQ(ControlSignalFile(ControlSignal::kGetStat, "replay"),
            "/dev/shm/sem.FERLUXGETSTAT-replay");
}

TEST_F(ControlSignalTest, MadeExclusivelyForTheServiceUserAndPostedOnlyAsTheirs) {
  // A name left by a crash of our own user, posts included.
  Plant(ControlSignal::kStop, ::geteuid());
  ControlSignals signals(instance_);
  ASSERT_TRUE(signals.Made()) << signals.Failure();
  EXPECT_EQ(signals.PostCount(ControlSignal::kStop), 0) << "made again, not reused";
  for (const ControlSignal signal :
       {ControlSignal::kStop, ControlSignal::kGetStat, ControlSignal::kReset}) {
    const struct stat status = StatusOf(ControlSignalFile(signal, instance_));
    EXPECT_EQ(status.st_uid, ::geteuid());
    // The mask covers the group and other bits: 0600 & 077 is 0, while 0644 would give 044.
    EXPECT_EQ(status.st_mode & 077, 0u);
  }

  // The file belongs to geteuid(), so one uid higher is a mismatch, and the count must stay 0.
  EXPECT_EQ(PostControlSignal(ControlSignal::kGetStat, instance_, ::geteuid() + 1),
            PostResult::kForeign);
  EXPECT_EQ(signals.PostCount(ControlSignal::kGetStat), 0);
  EXPECT_EQ(PostOwnControlSignal(ControlSignal::kGetStat, instance_), PostResult::kPosted);
  EXPECT_EQ(signals.PostCount(ControlSignal::kGetStat), 1);

  signals.Close();
  EXPECT_EQ(PostOwnControlSignal(ControlSignal::kGetStat, instance_), PostResult::kAbsent);
}

TEST_F(ControlSignalTest, AnotherUsersNameIsReplacedByRootAndRefusesAnyOtherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a name of another user";
  Plant(ControlSignal::kReset, kNobody);
  {
    // The scope ends before the next Plant, so that the destructor has removed this name and Plant
    // makes a fresh one.
    ControlSignals signals(instance_);
    ASSERT_TRUE(signals.Made()) << signals.Failure();
    EXPECT_EQ(StatusOf(ControlSignalFile(ControlSignal::kReset, instance_)).st_uid, 0u);
    EXPECT_EQ(signals.PostCount(ControlSignal::kReset), 0);
  }

  // Root's name, met by a service of nobody.
  Plant(ControlSignal::kReset, 0);
  // Only the effective uid changes, which lets the process return to root below. Inside the block
  // a non-fatal EXPECT_FALSE is used, so a failure there still reaches that return.
  ASSERT_EQ(::seteuid(kNobody), 0);
  std::string failure;
  {
    ControlSignals signals(instance_);
    EXPECT_FALSE(signals.Made());
    failure = signals.Failure();
  }
  ASSERT_EQ(::seteuid(0), 0);
  const std::string file = ControlSignalFile(ControlSignal::kReset, instance_);
  EXPECT_EQ(failure,
            "/FERLUXRESET-" + instance_ + ": \"" + file +
                "\" belongs to user root (uid 0), and only that user or root may remove it");
  EXPECT_EQ(StatusOf(file).st_uid, 0u) << "left as it was";
}

}  // namespace
}  // namespace ferlux
