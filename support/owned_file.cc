/*
 * Creates files and follows links where other users may change what a name stands for, and words
 * the refusals. CreateExclusively tries the create first and calls MakeWayForExclusiveCreate only
 * when the name is taken; FollowTrustedLinks goes one link at a time and asks DistrustOfLink
 * before reading each. Reasons that name an owner get their words from OwnerPhrase and UserText.
 * The file system may change between two steps, so results are checked again after each look.
 */
#include "support/owned_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/system_call.h"

namespace ferlux {
namespace {

// Empty both for a uid without an entry and for a failed lookup; UserText then shows the number
// alone.
std::string UserName(uid_t uid) {
  // sysconf gives -1 when the system names no limit; 4096 bytes are taken then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 4096));
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid is no error to getpwuid_r: it returns 0 and leaves found null, hence both
  // tests.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return "";
  }
  return found->pw_name;
}

// Not for regular files, which would come out as special; OwnerPhrase rules them out first.
const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Symbolic links followed from one name to a file, as the kernel allows for
// one path.
constexpr int kMaxLinkHops = 40;

// Why the link at link (described by status) is not followed, or nullopt.
std::optional<std::string> DistrustOfLink(const std::string& link, const struct stat& status) {
  const uid_t owner = status.st_uid;
  if (owner != 0 && owner != ::geteuid()) {
    return "\"" + link + "\" " + OwnerPhrase(status) +
           "; only links of root or of the service's user are followed";
  }
  const std::string directory = DirectoryOf(link);
  struct stat dir_status {};
  // stat, not lstat: when the directory's name is itself a link, the owner and mode that count are
  // those of the directory it leads to.
  if (::stat(directory.c_str(), &dir_status) != 0) {
    return "\"" + directory + "\": " + std::strerror(errno);
  }
  // In a /tmp of root with mode 1777, a link of root is followed, but one of uid 1000 is refused
  // even when the service runs as uid 1000.
  if ((dir_status.st_mode & S_IWOTH) != 0 && dir_status.st_uid != owner) {
    return "\"" + link + "\" " + OwnerPhrase(status) + " in the world-writable directory \"" +
           directory + "\" of " + UserText(dir_status.st_uid) +
           "; such a link is followed only when its owner owns the directory";
  }
  return std::nullopt;
}

}  // namespace

std::string DirectoryOf(const std::string& file_name) {
  const std::size_t slash = file_name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file_name.substr(0, slash);
}

std::optional<std::string> FollowTrustedLinks(const std::string& name, std::string* why) {
  std::string current = name;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat status {};
    // A name that lstat fails on, such as a missing file, is returned as it stands, with no reason
    // set.
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    // 40 links have been followed by now and current is still a link.
    if (hop == kMaxLinkHops) break;
    if (std::optional<std::string> distrust = DistrustOfLink(current, status)) {
      *why = std::move(*distrust);
      return std::nullopt;
    }
    // readlink cuts a long target without notice, so the spare byte makes a full buffer mean that
    // the target grew.
    std::vector<char> target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) +
                             1);
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
      // Changed between the look and the read: not the link we trusted.
      *why = "\"" + current + "\" changed while it was read";
      return std::nullopt;
    }
    std::string next(target.data(), static_cast<std::size_t>(length));
    // A relative target counts from the link's directory: "/etc/a" pointing to "b" gives "/etc/b".
    if (next.empty() || next.front() != '/') next = DirectoryOf(current) + "/" + next;
    current = std::move(next);
  }
  *why = "\"" + name + "\": " + std::strerror(ELOOP);
  return std::nullopt;
}

std::string UserText(uid_t uid) {
  const std::string name = UserName(uid);
  const std::string number = "uid " + std::to_string(uid);
  return name.empty() ? number : "user " + name + " (" + number + ")";
}

bool MayReplaceOthersFiles() { return ::geteuid() == 0; }

std::string OwnerPhrase(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return "belongs to " + UserText(status.st_uid);
  return std::string("is ") + KindOf(status.st_mode) + " of " + UserText(status.st_uid);
}

bool OwnedRegularFile(const struct stat& status) {
  // Mode 0644 passes, 0664 does not.
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> MakeWayForExclusiveCreate(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return "\"" + path + "\": " + std::strerror(errno);
  }
  const bool ours = S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
  if (!ours && !MayReplaceOthersFiles()) {
    return "\"" + path + "\" " + OwnerPhrase(status) + ", and only that user or root may remove it";
  }
  // unlink removes the name itself, never what a link points to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return "\"" + path + "\" " + OwnerPhrase(status) +
           " and cannot be removed: " + std::strerror(errno);
  }
  return std::nullopt;
}

int CreateExclusively(const std::string& path, int flags, mode_t mode, std::string* refusal) {
  for (int attempt = 0; attempt < kExclusiveCreateTries; ++attempt) {
    const int fd = RetryOnInterrupt([&] {
      return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    // Errors other than a taken name go straight back, with *refusal untouched.
    if (fd >= 0 || errno != EEXIST) return fd;
    if (std::optional<std::string> why = MakeWayForExclusiveCreate(path)) {
      *refusal = std::move(*why);
      // Set last, since the calls above may have changed errno.
      errno = EEXIST;
      return -1;
    }
  }
  *refusal = "\"" + path + "\" is made again by someone else each time it is removed";
  errno = EEXIST;
  return -1;
}

}  // namespace ferlux
