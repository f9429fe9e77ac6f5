#pragma once
// UserStateFolder: the one folder per local user that holds what the user's
// monitor writes for that user and the daemon reads (schedule items, the
// scheduler switch and state, continuous-protection settings, pause state,
// cut-off and notification settings, and the monitor's own files such as a
// downloaded update package).
//
//   parent  key "UserStateParentFolderPath"  root:root 0755
//   folder  key "UserStateFolderPath" ("%@" = the local user's login name):
//           owned by that user, 0700, never a link
//
// The parent belongs to root, so no user can rename, replace or reach into
// another user's folder; the folder belongs to its user, so the monitor
// writes there with its own rights and no other user can read or change it.
// The daemon reads from it without following links, with a size cap, and
// accepts from it only what concerns that folder's owner.
//
// A name enters a path only as one component: a user or file name with "/",
// "..", NUL or a line break (or an empty one) gives "" and nothing is touched.
//
// Stateless; any thread.

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/files/UniqueFd.h"
#include "foundation/runtime/Status.h"

namespace tarsel::UserStateFolder {

inline constexpr mode_t kParentMode = 0755;
inline constexpr mode_t kFolderMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// The parent of every user's folder.
std::string parent();
// The folder of `localUser`; "" for a name that is not one path component.
std::string path(std::string_view localUser);
// A file of that folder; "" when either name is not one path component.
std::string file(std::string_view localUser, std::string_view fileName);
// The value of a key-table template whose first "%@" is the local user and
// whose further "%@" are `more` (an account, ...), standardized; "" when any
// of the names is not one path component or the template does not lie in
// the user's folder.
std::string keyPath(std::string_view key, std::string_view localUser,
                    std::initializer_list<std::string_view> more = {});

// Root only. Makes the parent (root's, 0755) and the user's folder (owned by
// uid:gid, 0700) when missing and sets their owner and mode when they exist.
// Fails without changing anything when either is a link or not a folder.
Status ensure(std::string_view localUser, uid_t uid, gid_t gid);

// Root writing a file of a user's folder (or any folder): atomically, without
// following links on the way, mode `mode`, given to the owner of the folder
// it lies in, so that the folder's user can read and replace it.
Status writeAsFolderOwner(const std::string& filePath, std::string_view bytes, mode_t mode = kFileMode);

// The owner of the user's folder when it is a real folder: the local user's
// uid and gid as the daemon gave them (no user list needed).
std::optional<std::pair<uid_t, gid_t>> ownerOf(std::string_view localUser);

// True when the user's folder is a real folder (not a link) owned by `uid`.
// The daemon reads a user's files only from a folder that passes this.
bool isOwnedBy(std::string_view localUser, uid_t uid);

// The daemon's way into a user's folder when it reads a file the user wrote:
// the parent is reached as openWithoutLinks reaches a folder (a link is
// followed only when root made it) and must be root's and writable by root
// alone; the user's folder is opened with O_NOFOLLOW and must be a real
// folder owned by `uid`. Everything inside is then opened relative to the
// descriptor, with O_NOFOLLOW, so no link the user plants is ever followed.
// Fails with ENOENT when the folder does not exist, ELOOP for a link, EPERM
// for a wrong owner or a parent others may write.
Result<UniqueFd> openFolder(std::string_view localUser, uid_t uid);

}  // namespace tarsel::UserStateFolder
