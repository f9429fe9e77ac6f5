#pragma once
// The two forms of an engine search's output as every search controller
// reads them:
//  - item lines (storage-service accounts): one `item` element per file
//    with fname, file_ver, size, mod_time, thumb, in_trash, ref_id; folders
//    (fname ending in "/") are left out;
//  - flat lines (older rsync-protocol accounts): "[perm] [size] [mtime] [path]"
//    or an `item` element; ".", folders, the account's own log and list
//    files and paths that do not match the search key are left out.
// Unparsable lines are skipped. Each line is read into a fresh record.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel::searchoutput {

// Entries {"FileName", "VersionInfo", "FileSize", "FileModificationDate",
// "ThumbnailStatus", "InTrash", "RefId"} (the fields the line has). With
// `snapshotNames` the name carries its version: "a.txt_MVVER003" for version 3.
Value itemEntries(const std::vector<std::string>& lines, bool snapshotNames);

// Entries {"FileName": `parent` followed by the path, "FileSize" (blanks
// trimmed), "FileModificationDate"}; nullopt as soon as `cancelled` is seen
// set (nothing of the batch is delivered then).
std::optional<Value> flatEntries(const std::vector<std::string>& lines, const std::string& searchKey,
                                 const std::string& parent, const std::atomic<bool>& cancelled);

// The lines of every chunk file of `folder`, in name order (the executer
// names them by time and sequence); each file is removed once read. Stops
// before the next file once `cancelled` is set. Links and other non-regular
// entries are removed unread.
std::vector<std::string> takeChunkLines(const std::string& folder, const std::atomic<bool>& cancelled);

}  // namespace tarsel::searchoutput
