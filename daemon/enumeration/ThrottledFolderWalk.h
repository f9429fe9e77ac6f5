#pragma once
// ThrottledFolderWalk: the folder walk that both backup-set walkers share
// (FolderEnumerator's de-duplicating walk and TarselFileSystemEnumerator).
// Below a root R it asks the rules about every file and folder, reports the
// files they keep, never enters an excluded folder, and slows itself down by
// the enumeration settings on the clock:
//  - trash is never reported: files whose path holds "/.Trashes" or "/.Trash",
//    and nothing below a ".Trash", ".Trashes" or ".local/share/Trash" folder;
//  - a walk of the whole startup volume enters no volume folder (the mount
//    roots) and no pseudo file system (proc, sysfs, devtmpfs, ...);
//  - a folder the system refuses to list (EPERM, EACCES) is recorded;
//  - "folderDelay" after each folder, "fileDelay" after every "fileMultiple"
//    listed items (the count restarting at each folder when so set).
//
// Threads: one walk per object at a time, on the caller's thread; the
// callbacks run there. stop() is read before every item.

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/enumeration/DirectoryWalk.h"
#include "daemon/enumeration/EnumerationSettings.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class ThrottledFolderWalk {
 public:
  struct Callbacks {
    std::function<bool(const std::string& path, const struct stat& facts)> shouldExclude;
    std::function<void(const std::string& path, const struct stat& facts)> didFoundFile;
    std::function<void(const std::string& folder)> permissionDenied;
    std::function<bool()> stopRequested;
  };

  // The folders a walk of the startup volume leaves alone: the mount roots
  // and the mount points of pseudo file systems.
  struct VolumeFolders {
    std::vector<std::string> mountRoots;
    std::set<std::string> pseudoMounts;
    static VolumeFolders of(const MountTable* mounts);
    bool isInsideMountRoot(const std::string& path) const;
  };

  static void walk(const std::string& root, bool isRootVolume, const VolumeFolders& volumes,
                   const EnumerationSettings& settings, Clock& clock, const DirectoryWalk& directory,
                   const Callbacks& callbacks);

  static bool isPseudoFileSystem(const std::string& fsType);
};

}  // namespace tarsel
