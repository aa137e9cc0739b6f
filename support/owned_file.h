// Names in directories that other users can write (/dev/shm, a statistics
// directory with the sticky bit): what stands at a name, whether this
// process may remove it, and the words that name its owner in a refusal.
// Nothing here follows a symbolic link.
#ifndef FERLUX_SUPPORT_OWNED_FILE_H_
#define FERLUX_SUPPORT_OWNED_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace ferlux {

// "user nobody (uid 65534)"; "uid 1234" for a uid without a name.
std::string UserText(uid_t uid);

// True iff this process may remove and replace the files of other users:
// its effective user is root.
bool MayReplaceOthersFiles();

// What a file of another user is, for a refusal: "belongs to user nobody
// (uid 65534)", "is a symbolic link of user nobody (uid 65534)".
std::string OwnerPhrase(const struct stat& status);

// True iff status is a regular file of this process's effective user that
// no other user may write.
bool OwnedRegularFile(const struct stat& status);

// Makes way for an exclusive create at path. A name that does not exist is
// no obstacle; a regular file of this process's user (left by a crash) is
// removed; anything else is removed when MayReplaceOthersFiles(). Returns
// nullopt when the name is free now, otherwise why it is not, naming the
// file and its owner.
std::optional<std::string> MakeWayForExclusiveCreate(const std::string& path);

// How many times a create that found its name taken clears it and tries
// again: another user may plant the name again between the two.
inline constexpr int kExclusiveCreateTries = 20;

// Creates path with O_CREAT|O_EXCL|O_NOFOLLOW and mode (less the umask),
// clearing the name first with MakeWayForExclusiveCreate. Returns the
// descriptor (close-on-exec), or -1 with errno set; when what stands at the
// name refused the create, the reason is in *refusal as well.
int CreateExclusively(const std::string& path, int flags, mode_t mode, std::string* refusal);

// Follows the symbolic links from name to the file they lead to, as the
// kernel would with fs.protected_symlinks, since the service resolves them
// itself: a link is followed only when it belongs to root or to this
// process's effective user, and never in a world-writable directory unless
// the link's owner owns that directory. Returns the file (name itself when it
// is no link), or nullopt with the reason in *why.
std::optional<std::string> FollowTrustedLinks(const std::string& name, std::string* why);

// The directory part of a file name: "." without one, "/" for a file in
// the root.
std::string DirectoryOf(const std::string& file_name);

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_OWNED_FILE_H_
