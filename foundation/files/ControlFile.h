#pragma once
// Control files: the few bytes (a cancel mark, a bandwidth percentage, "-1"
// for a pause) that the daemon changes while an engine runs and the engine
// reads again before every file. An engine that runs with a user's rights
// reaches them through descriptors it was handed once, so a new value must
// land in the same file: a temporary file renamed over the name would be a
// new file the engine never reads. These are written in place instead.
//
// The write goes over the old bytes from the start and the file is then cut
// to the new length, so a reader never sees an empty file; between the two
// steps it may see the new bytes followed by the tail of a longer old value
// ("-1" over "100" reads "-10" for that moment, still a pause).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "foundation/runtime/Status.h"

namespace tarsel {

// Writes `text` into the file at `path`, keeping the file (its inode) when it
// exists; creates it with `mode` (the umask does not apply) when it does not.
// A symbolic link at `path` or anything but a regular file fails, untouched.
// Fails with the errno and the path; the folder must exist.
Status writeControlFile(const std::string& path, std::string_view text, mode_t mode = 0644);

}  // namespace tarsel
