#pragma once
// Atomic file writes: the bytes go to a temporary file in the same folder, are
// flushed to disk, and the temporary file is renamed over the target, so a
// reader sees the old file or the new one, never a half-written one. On any
// failure (a full disk, a failed rename) the target keeps its old contents,
// the temporary file is removed and the failure comes back with its errno.
//
// The writes go through a FileSystem. The forms without one use the process's
// RealFileSystem (they are called from many places that have no seam of their
// own); writers that are objects take a FileSystem in their constructor and
// use the forms with one, so tests can fail a step.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/files/FileSystem.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

// Writes `bytes` to `path` atomically with the given mode (the umask does not
// apply). Fails when the folder does not exist. A symbolic link at `path` is
// replaced, never followed.
Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0644);
// The same, and the file is given to `owner`:`group` before it takes the name,
// so it never stands at `path` with another owner (needs the right to chown).
Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, uid_t owner,
                           gid_t group);
// The same through `fs`.
Status writeFileAtomically(FileSystem& fs, const std::string& path, std::string_view bytes, mode_t mode = 0644);
Status writeFileAtomically(FileSystem& fs, const std::string& path, std::string_view bytes, mode_t mode,
                           uid_t owner, gid_t group);

// Removes what a writer of "<name>.tmp.XXXXXX" temporary files (these writes,
// the log writer) leaves when its process dies between making its temporary
// file and renaming it: such files in `folder` and its subfolders (links are
// not followed) last changed before `before`, so a write another process is
// making now keeps its file. Returns how many were removed.
std::size_t removeLeftoverTemporaries(const std::string& folder, std::chrono::system_clock::time_point before);

// Reads a whole file. `maxBytes` bounds what is read (a larger file fails).
Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes = 256u << 20);

}  // namespace tarsel
