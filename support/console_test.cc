/*
 * Checks the journal test against real open files and the priority framing against literal texts.
 * DeviceAndInode builds from fstat the "device:inode" value that IsJournalStream compares, so the
 * matching case needs no running journal.
 */
#include "support/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/harness/temp_dir.h"

namespace ferlux {
namespace {

std::string DeviceAndInode(int fd) {
  struct stat status {};
  EXPECT_EQ(fstat(fd, &status), 0);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(ConsoleTest, JournalStreamMustNameTheDescriptorsFile) {
  testing::TempDir dir;
  const int fd = open(dir.Write("out", "").c_str(), O_RDONLY | O_CLOEXEC);
  const int other = open(dir.Write("other", "").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  const std::string own = DeviceAndInode(fd);
  EXPECT_TRUE(IsJournalStream(own.c_str(), fd));
  // A stream inherited from a service manager by a program whose output
  // was sent elsewhere.
  EXPECT_FALSE(IsJournalStream(DeviceAndInode(other).c_str(), fd));
  // The values are empty, without a colon, with a second colon, with a letter behind or in front,
  // without a device and without an inode. The split is at the first colon, so own + ":1" leaves a
  // colon in the second number, which is refused.
  for (const std::string& malformed :
       {std::string(), own.substr(0, own.find(':')), own + ":1", own + "x", "x" + own,
        ":" + own.substr(own.find(':') + 1), own.substr(0, own.find(':') + 1)}) {
    EXPECT_FALSE(IsJournalStream(malformed.c_str(), fd)) << malformed;
  }
  EXPECT_FALSE(IsJournalStream(nullptr, fd));
  // fstat fails on descriptor -1, and that counts as no match.
  EXPECT_FALSE(IsJournalStream(own.c_str(), -1));
  close(fd);
  close(other);
}

TEST(ConsoleTest, EveryLineOfATextCarriesThePriority) {
  const struct {
    std::string text;
    Priority priority;
    std::string framed;
  } cases[] = {
      {"Ready.\r\n", Priority::kInfo, "<6>Ready.\r\n"},
      {"\r\n", Priority::kInfo, "<6>\r\n"},
      {"Warning: rule 7\r\n", Priority::kWarning, "<4>Warning: rule 7\r\n"},
      {"where\r\n-C\r\n-D\r\n", Priority::kInfo, "<6>where\r\n<6>-C\r\n<6>-D\r\n"},
      {"Socket Error\r\n", Priority::kError, "<3>Socket Error\r\n"},
      {"no line end", Priority::kError, "<3>no line end"},
  };
  // Only an LF with text after it brings another prefix, so the three-line text gets three and
  // "\r\n" gets one. A text without a line end is not given one.
  for (const auto& c : cases) EXPECT_EQ(WithPriority(c.text, c.priority), c.framed) << c.text;
}

}  // namespace
}  // namespace ferlux
