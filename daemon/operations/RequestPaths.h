#pragma once
// RequestPaths: what the root daemon does with a folder named in a request
// (a restore location, a local backup destination), done with the rights of
// the profile's user, never with root's. Nothing is chowned afterwards: the
// engine writes as that user.
//
// Thread safety: resolveRequestPath changes the file-system identity of the
// calling thread only (setfsuid/setfsgid) and restores it before returning.

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/runtime/Status.h"

namespace tarsel {

// The canonical form of `path` when it lies inside one of `roots` (the
// profile's home folder, mounted volumes) and the user may write there. With
// `create`, missing folders are made 0755 as that user (so they belong to
// it); a missing part may not be "." or "..". Links in the existing part are
// resolved before the check.
Result<std::string> resolveRequestPath(const std::string& path, const std::vector<std::string>& roots, uid_t uid,
                                       gid_t gid, bool create);

}  // namespace tarsel
