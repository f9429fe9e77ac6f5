#pragma once
// Reading a file that another user can write (a file in a home folder, a
// settings file of the monitors) from a process that runs as root.
//
// No component of the path is followed through a symbolic link a user made
// (openWithoutLinks), the file is opened without blocking, it must be a regular file, and at most `maxBytes`
// are read. So a user can neither point the reader at another file (a link,
// at the end or on the way), nor stall its thread (a FIFO, a device), nor
// make it hold unbounded memory.
//
// Stateless; any thread.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/runtime/Status.h"

namespace tarsel {

inline constexpr std::size_t kMaxUntrustedFileBytes = 8u << 20;

// open(2) of an absolute path, one component at a time, that fails (ELOOP)
// when the last component is a symbolic link, or a folder on the way is one
// that root does not own: the links an administrator made (a home folder
// moved elsewhere) are followed, a user's never. `flags` are open's; O_CLOEXEC and, for the last component,
// O_NOFOLLOW are added. Returns the descriptor or -1 with errno set.
int openWithoutLinks(const std::string& path, int flags);

// The file's bytes; fails (with the reason) when it is missing, a link, not a
// regular file, larger than maxBytes or unreadable.
Result<std::string> readUntrustedFile(const std::string& path, std::size_t maxBytes = kMaxUntrustedFileBytes);
// The same for a file the caller has opened itself (e.g. relative to a
// folder's descriptor); `name` is what the failure says.
Result<std::string> readOpenedUntrustedFile(int fd, const std::string& name,
                                            std::size_t maxBytes = kMaxUntrustedFileBytes);

// Writes a file atomically (temporary file beside it, fsync, rename) in a
// folder another user can write, as root writes the files it keeps in a
// home: the folder is reached with openWithoutLinks and everything after
// happens relative to it, so a link planted on the way makes the write fail
// instead of landing outside the home. With an owner the file is given to
// that user before it takes its name.
Status writeFileInUserFolder(const std::string& path, std::string_view bytes, mode_t mode,
                             std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt);

// Removes a folder another user can write and everything in it, as root
// removes a work folder it lent to a user: the folder is reached with
// openWithoutLinks and every entry is removed relative to its own folder's
// descriptor, never through a link (a link is removed itself), so a link
// swapped in during the removal cannot send it outside the tree. A missing
// folder is success. Deeper than 256 levels fails (ELOOP).
Status removeTreeWithoutLinks(const std::string& path);

}  // namespace tarsel
