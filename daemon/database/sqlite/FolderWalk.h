#pragma once
// FolderWalk: a folder opened by a walk from "/" that never follows a link,
// for databases whose folders lie where a user can write (a drive, a home):
// a link at any component (a folder swapped for one that leads into a
// root-only folder) ends the walk instead of leading root there.
//
// Stateless; any thread.

#include <string>

#include "foundation/files/UniqueFd.h"

namespace tarsel::folderwalk {

// The folder, opened with `openFlags` (O_RDONLY or O_PATH; O_DIRECTORY,
// O_NOFOLLOW and O_CLOEXEC are added) one component at a time from its
// parent's descriptor. With `create`, a missing folder is made 0755 (the
// umask applies) on the way. Invalid, errno set, for a relative path, a ".."
// component, a link or a file at any component, or a folder that cannot be
// made or opened.
UniqueFd openFolder(const std::string& folder, bool create, int openFlags);

}  // namespace tarsel::folderwalk
