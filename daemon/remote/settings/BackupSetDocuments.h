#pragma once
// BackupSetDocuments: the documents kept beside a backup set for the web
// console and the de-duplicating enumeration, as pure functions over what
// was read; the settings store reads and writes the files.
//
//   display order    index text ("0", "1", ...) -> path ("DedupBackupsetOrder")
//   entry details    path -> {"IsFile": "0" folder / "1" file}, {} missing,
//                    with what the enumeration added ("fileSize",
//                    "fileCount") kept ("DedupBackupsetSize")
//   size list        path -> size text ("--" while not measured)
//   size details     [{"path", "size", "count"}], all texts, for the console
//
// The startup volume is shown to the console as "/Volumes/<its display
// name>" (the key "StartupVolumeDisplayName"); the folders where other
// volumes appear (the mount table's roots) stand for "/Volumes".
//
// Paths are data: every folder and existence test is the caller's, run with
// the profile user's rights. Pure functions; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel::remote::BackupSetDocuments {

enum class EntryKind { Folder, File, Missing };
using KindOf = std::function<EntryKind(const std::string& path)>;

// The order of a de-duplicating set: "/" and the volume roots that are
// folders, then the other folders, then files and missing paths; each group
// sorted ignoring case (full case folding), equal texts by their bytes.
std::vector<std::string> dedupOrder(const std::vector<std::string>& paths, const std::vector<std::string>& volumeRoots,
                                    const KindOf& kindOf);

struct DedupDocuments {
  Value order;    // index text -> path
  Value details;  // path -> details
  Value sizes;    // path -> size text: the old one, else "0"
};
// The documents of the set `ordered` (dedupOrder's result): a path keeps its
// old details and size; paths no longer in the set are left out.
DedupDocuments dedupDocuments(const std::vector<std::string>& ordered, const Value& oldSizes, const Value& oldDetails,
                              const KindOf& kindOf);

// The local set's size list: a volume root (`usedSpace` answers for it) gets
// its file system's used space as decimal text, any other path its old size
// or "--". Only the set's paths are kept.
using UsedSpace = std::function<std::optional<std::uint64_t>(const std::string& path)>;
Value localSizes(const std::vector<std::string>& paths, const Value& oldSizes, const UsedSpace& usedSpace);

// `second` with exactly the keys of `sizes` (extra keys gone, missing ones
// added with their size from `sizes`); none when nothing changed.
std::optional<Value> withKeysOf(const Value& second, const Value& sizes);

// The console's size details. `dedupDetails`: the entry details of a
// de-duplicating account's online set; else `sizeList`, a size list. An
// existing folder's path ends in "/"; `shown` gives a path its console form.
struct SizeDetailsInput {
  const Value* dedupDetails = nullptr;
  const Value* sizeList = nullptr;
  KindOf kindOf;
  std::function<std::string(const std::string&)> shown;
};
Value sizeDetails(const SizeDetailsInput& in);

// "/Volumes/" and the startup volume's display name.
std::string startupVolumePrefix(const std::string& displayName);
// A path as the console shows it: the prefix before every path that lies in
// no volume root; "//" (the root shown as a folder) becomes the prefix and
// "/". A path in a volume root, and the empty path, stay as they are.
std::string addCurrentVolumePathComponent(const std::string& path, const std::string& displayName,
                                          const std::vector<std::string>& volumeRoots);
// The reverse, for a path the console sends: a path longer than the prefix
// that begins with it (in any case) loses it; "/", the prefix itself (with or
// without a trailing "/") and any other path stay as they are.
std::string removeCurrentVolumePathComponent(const std::string& path, const std::string& displayName);

}  // namespace tarsel::remote::BackupSetDocuments
