#pragma once
// The backup set as the cleanups see it: the keys of the profile's sized
// backup set ("DedupBackupsetSize", path -> {"IsFile": "0" for a folder}),
// folders ending with "/" (except "/"), and paths inside the machine's mount
// roots kept only while a local disk is mounted at or above them (matched at
// path-component boundaries). An empty or unreadable list of mounted disks
// keeps no such path: a volume that cannot be seen is never cleaned.
//
// Stateless; any thread.

#include <optional>
#include <string>
#include <vector>

#include "foundation/platform_api/MountTable.h"

namespace tarsel::cleanup {

// True when `inner` is `outer` or lies below it, component-wise.
bool isAtOrBelow(std::string_view inner, std::string_view outer);

struct BackupSetSource {
  std::string home;   // the profile's home folder
  std::string user;   // the cloud account
  const MountTable* mounts = nullptr;  // none: no path inside a mount root stays
  const char* traceLabel = "cleanup";  // "archive cleanup & cdp" or "periodic cleanup"
};

// The whole set (`chosen` nullopt) or the chosen part of it (exact matches only).
std::vector<std::string> backupSetForCleanup(const BackupSetSource& source,
                                             const std::optional<std::vector<std::string>>& chosen);

}  // namespace tarsel::cleanup
