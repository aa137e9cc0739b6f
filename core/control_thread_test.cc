// Saving the statistics file by replacement and rotating its history copies,
// on real files in a temporary directory.
#include "core/control_thread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/harness/temp_dir.h"
#include "tests/harness/text_pattern.h"

namespace ferlux {
namespace {

namespace fs = std::filesystem;
using ::ferlux::testing::FitsPattern;

// The date and time in front of every line of the control thread.
const std::string kDate = "##/##/#### ##:##:## ";

std::string SavedLine(const std::string& name) {
  return kDate + "Statistics saved to \"" + name + "\"\r\n";
}
std::string FailedLine(const std::string& name) {
  return kDate + "Statistics not saved: Error open/create file: " + name + "\r\n";
}

// Permissions hold for this test only when it does not run as root: as root
// it runs as nobody while the object lives.
class Unprivileged {
 public:
  static constexpr uid_t kNobody = 65534;
  Unprivileged() {
    if (::geteuid() != 0) return;
    switched_ = ::setegid(kNobody) == 0 && ::seteuid(kNobody) == 0;
  }
  ~Unprivileged() {
    if (!switched_) return;
    (void)::seteuid(0);
    (void)::setegid(0);
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;
  // The user the files must belong to for this test to write them.
  static uid_t User() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

 private:
  bool switched_ = false;
};

class StatFileTest : public ::testing::Test {
 protected:
  // Parts of these tests run as nobody, who must reach the files.
  StatFileTest() {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }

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
  static std::string Save(StatisticsSaver& saver, const std::string& text) {
    ::testing::internal::CaptureStdout();
    saver.Save(text);
    return ::testing::internal::GetCapturedStdout();
  }
  static std::string Save(const std::string& name, const std::string& text) {
    StatisticsSaver saver(name);
    return Save(saver, text);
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

  ::ferlux::testing::TempDir temp_;
  const fs::path dir_{temp_.path()};
  const std::string stat_ = temp_.File("ferlux.stat");
};

TEST_F(StatFileTest, SaveReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  Write(stat_, std::string(10000, 'x'));
  EXPECT_TRUE(FitsPattern(Save(stat_, "new\r\n"), SavedLine(stat_)));
  EXPECT_EQ(Read(stat_), "new\r\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"ferlux.stat"});
}

TEST_F(StatFileTest, SavedFileIsTheServiceUsersWithMode0644WhateverThePreviousFileHad) {
  Write(stat_, "old");
  fs::permissions(stat_, fs::perms::all, fs::perm_options::replace);
  const mode_t umask_before = ::umask(022);
  const std::string out = Save(stat_, "new\r\n");
  ::umask(umask_before);
  EXPECT_TRUE(FitsPattern(out, SavedLine(stat_))) << out;
  struct stat saved {};
  ASSERT_EQ(::stat(stat_.c_str(), &saved), 0);
  EXPECT_EQ(saved.st_mode & 07777, 0644u);
  EXPECT_EQ(saved.st_uid, ::geteuid());
}

// Names another user plants beside the statistics file, in a world-writable
// directory with the sticky bit as /tmp is, to redirect or forge a save. The
// kernel's fs.protected_* settings play no part: the writer resolves links
// itself and creates its temporary file exclusively.
class PlantedStatFileTest : public StatFileTest {
 protected:
  static constexpr uid_t kPlanter = Unprivileged::kNobody;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
    fs::create_directory(public_);
    fs::permissions(public_, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    Write(victim_, "victim's own bytes\n");
  }
  // Makes name another user's, as if that user had made it.
  static void Plant(const std::string& name) {
    ASSERT_EQ(::lchown(name.c_str(), kPlanter, kPlanter), 0) << name;
  }
  static uid_t Owner(const std::string& name) {
    struct stat status {};
    return ::lstat(name.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
  }

  const fs::path public_ = dir_ / "public";
  const std::string stat_in_public_ = (public_ / "ferlux.stat").string();
  const std::string victim_ = (dir_ / "victim").string();
};

TEST_F(PlantedStatFileTest, LinkOfAnotherUserIsNotFollowedAndTheLineSaysWhy) {
  fs::create_symlink(victim_, stat_in_public_);
  Plant(stat_in_public_);
  const std::string out = Save(stat_in_public_, "forged\r\n");
  EXPECT_TRUE(FitsPattern(out, kDate + "Statistics not saved: Error open/create file: " +
                                   stat_in_public_ + ": \"" + stat_in_public_ +
                                   "\" is a symbolic link of user nobody (uid 65534); only links "
                                   "of root or of the service's user are followed\r\n"))
      << out;
  EXPECT_EQ(Read(victim_), "victim's own bytes\n");
  EXPECT_FALSE(fs::exists(victim_ + ".tmp"));
}

TEST_F(PlantedStatFileTest, OwnLinkInAnotherUsersWorldWritableDirectoryIsNotFollowed) {
  // The rule of fs.protected_symlinks: in a world-writable directory only a
  // link of the directory's owner is followed.
  ASSERT_EQ(::chown(public_.c_str(), kPlanter, kPlanter), 0);
  fs::create_symlink(victim_, stat_in_public_);
  const std::string out = Save(stat_in_public_, "forged\r\n");
  EXPECT_NE(
      out.find("\"" + stat_in_public_ +
               "\" is a symbolic link of user root (uid 0) in the world-writable directory \"" +
               public_.string() +
               "\" of user nobody (uid 65534); such a link is followed only when its owner "
               "owns the directory\r\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(Read(victim_), "victim's own bytes\n");
}

TEST_F(PlantedStatFileTest, PlantedTemporaryFilesAreReplacedByTheServiceAsRoot) {
  struct Case {
    const char* what;
    bool link;  // a link to the victim; otherwise an empty file anyone may write
  };
  for (const Case& planted : {Case{"link", true}, Case{"file", false}}) {
    SCOPED_TRACE(planted.what);
    const std::string temporary = stat_in_public_ + ".tmp";
    if (planted.link) {
      fs::create_symlink(victim_, temporary);
    } else {
      Write(temporary, "");
      ASSERT_EQ(::chmod(temporary.c_str(), 0666), 0);
    }
    Plant(temporary);
    const mode_t umask_before = ::umask(022);
    const std::string out = Save(stat_in_public_, "counts\r\n");
    ::umask(umask_before);
    EXPECT_TRUE(FitsPattern(out, SavedLine(stat_in_public_))) << out;
    EXPECT_EQ(Read(victim_), "victim's own bytes\n");
    EXPECT_EQ(Read(stat_in_public_), "counts\r\n");
    struct stat saved {};
    ASSERT_EQ(::lstat(stat_in_public_.c_str(), &saved), 0);
    EXPECT_TRUE(S_ISREG(saved.st_mode));
    EXPECT_EQ(saved.st_uid, 0u);
    EXPECT_EQ(saved.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    fs::remove(stat_in_public_);
  }
}

TEST_F(PlantedStatFileTest, AnotherUsersTemporaryFileFailsTheSaveOfAnUnprivilegedService) {
  // Planted by root this time: the service runs as nobody, who may not
  // remove it from the sticky directory.
  const std::string temporary = stat_in_public_ + ".tmp";
  Write(temporary, "");
  std::string out;
  {
    const Unprivileged unprivileged;
    out = Save(stat_in_public_, "counts\r\n");
  }
  EXPECT_TRUE(FitsPattern(out, kDate + "Statistics not saved: Error open/create file: " +
                                   stat_in_public_ + ": \"" + temporary +
                                   "\" belongs to user root (uid 0), and only that user or root "
                                   "may remove it\r\n"))
      << out;
  EXPECT_EQ(Owner(temporary), 0u);
  EXPECT_FALSE(fs::exists(stat_in_public_));
}

TEST_F(StatFileTest, FailedSaveReportsAndKeepsThePreviousFile) {
  // A file in a directory that does not exist cannot be created.
  const std::string missing = (dir_ / "none" / "ferlux.stat").string();
  EXPECT_TRUE(FitsPattern(Save(missing, "new\r\n"), FailedLine(missing)));

  // A directory in the place of the file: the new text cannot replace it.
  fs::create_directory(stat_);
  Write(stat_ + "/kept", "old");
  EXPECT_TRUE(FitsPattern(Save(stat_, "new\r\n"), FailedLine(stat_)));
  EXPECT_EQ(Read(stat_ + "/kept"), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"ferlux.stat"}) << "temporary file removed";
}

TEST_F(StatFileTest, DirectoryThatCannotBeReadIsNoFailedSaveAndWarnsOnce) {
  // Names can be made and renamed in it, but it cannot be opened to flush.
  const fs::path dir = dir_ / "write-only";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), Unprivileged::User(), Unprivileged::User()), 0);
  fs::permissions(dir, fs::perms::owner_write | fs::perms::owner_exec, fs::perm_options::replace);
  const std::string stat = (dir / "ferlux.stat").string();
  std::string first;
  std::string second;
  {
    const Unprivileged unprivileged;
    StatisticsSaver saver(stat);
    first = Save(saver, "one\r\n");
    second = Save(saver, "two\r\n");
  }
  EXPECT_TRUE(FitsPattern(first, kDate + "Warning. The directory of \"" + stat +
                                     "\" cannot be flushed: a save may not survive a power "
                                     "loss.\r\n" +
                                     SavedLine(stat)))
      << first;
  EXPECT_TRUE(FitsPattern(second, SavedLine(stat))) << second;
  EXPECT_EQ(Read(stat), "two\r\n");
}

TEST_F(StatFileTest, WritableFileInADirectoryThatIsNotIsRewrittenInPlace) {
  Write(stat_, std::string(100, 'x'));
  ASSERT_EQ(::chown(stat_.c_str(), Unprivileged::User(), Unprivileged::User()), 0);
  fs::permissions(dir_,
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                      fs::perms::others_exec,
                  fs::perm_options::replace);
  std::string first;
  std::string second;
  {
    const Unprivileged unprivileged;
    StatisticsSaver saver(stat_);
    first = Save(saver, "longer text\r\n");
    second = Save(saver, "short\r\n");
  }
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_TRUE(FitsPattern(first, kDate + "Warning. The directory of \"" + stat_ +
                                     "\" is not writable: the file is rewritten in place, and a "
                                     "crash while it is written can damage it.\r\n" +
                                     SavedLine(stat_)))
      << first;
  EXPECT_TRUE(FitsPattern(second, SavedLine(stat_))) << second;
  EXPECT_EQ(Read(stat_), "short\r\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"ferlux.stat"});
}

TEST_F(StatFileTest, SymbolicLinkIsSavedThroughToItsTargetAndStays) {
  fs::create_directory(dir_ / "real");
  Write((dir_ / "real" / "counts").string(), "old");
  fs::create_symlink("real/counts", stat_);
  EXPECT_TRUE(FitsPattern(Save(stat_, "new\r\n"), SavedLine(stat_)));
  EXPECT_TRUE(fs::is_symlink(stat_));
  EXPECT_EQ(Read((dir_ / "real" / "counts").string()), "new\r\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"ferlux.stat", "real"}));
  std::vector<std::string> real;
  for (const auto& entry : fs::directory_iterator(dir_ / "real")) {
    real.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(real, std::vector<std::string>{"counts"}) << "no temporary file left beside it";
}

TEST_F(StatFileTest, FailingSavesPrintTheirErrorLineAtMostOnceAMinute) {
  const std::string missing = (dir_ / "none" / "ferlux.stat").string();
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  StatisticsSaver saver(missing, [&now] { return now; });
  std::vector<std::string> lines;
  // Three minutes of a cycle a second.
  for (int attempt = 1; attempt <= 180; ++attempt) {
    const std::string out = Save(saver, "text\r\n");
    if (!out.empty()) lines.push_back(std::to_string(attempt) + ": " + out);
    now += std::chrono::seconds(1);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(FitsPattern(lines[0], "1: " + FailedLine(missing))) << lines[0];
  const std::string repeated = " (61 failed attempts)\r\n";
  EXPECT_TRUE(FitsPattern(
      lines[1], "61: " + FailedLine(missing).substr(0, FailedLine(missing).size() - 2) + repeated))
      << lines[1];
  EXPECT_NE(lines[2].find("121: "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" (121 failed attempts)\r\n"), std::string::npos) << lines[2];

  // The save that works again says after how many failures; the next
  // failure is reported at once again.
  fs::create_directory(dir_ / "none");
  EXPECT_TRUE(FitsPattern(
      Save(saver, "text\r\n"),
      SavedLine(missing) + kDate + "Statistics saved again after 180 failed attempts\r\n"));
  EXPECT_TRUE(FitsPattern(Save(saver, "text\r\n"), SavedLine(missing)));
  fs::remove_all(dir_ / "none");
  EXPECT_TRUE(FitsPattern(Save(saver, "text\r\n"), FailedLine(missing)));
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

// In a directory that refuses new names, the history is kept by rewriting
// the existing copies in place; a copy that does not exist cannot be made
// there, and the rotation stays pending with the closed period untouched.
TEST_F(StatFileTest, RotationInADirectoryThatRefusesNewNamesCopiesInPlaceOrStaysPending) {
  Write(stat_, "closed");
  Write(Copy(0), "older");
  for (const std::string& name : {stat_, Copy(0)}) {
    ASSERT_EQ(::chown(name.c_str(), Unprivileged::User(), Unprivileged::User()), 0);
  }
  fs::permissions(dir_,
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                      fs::perms::others_exec,
                  fs::perm_options::replace);
  bool two_copies = false;
  bool one_copy = false;
  HistoryRotation pending;
  {
    const Unprivileged unprivileged;
    one_copy = RotateStatHistory(stat_, 1);
    Write(stat_, "closed again");
    pending.Begin(2);
    two_copies = pending.Continue(stat_);  // copy 1 does not exist
  }
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_TRUE(one_copy);
  EXPECT_FALSE(two_copies);
  EXPECT_TRUE(pending.Pending());
  EXPECT_EQ(pending.Failure(),
            "the closed period cannot become \"" + Copy(1) + "\": Permission denied");
  EXPECT_EQ(Read(stat_), "closed again");
  EXPECT_EQ(Read(Copy(0)), "closed");
  // Once the directory takes new names the rotation goes on where it
  // stopped.
  EXPECT_TRUE(pending.Continue(stat_));
  EXPECT_FALSE(pending.Pending());
  EXPECT_EQ(Read(Copy(1)), "closed");
  EXPECT_EQ(Read(Copy(0)), "closed again");
}

}  // namespace
}  // namespace ferlux
