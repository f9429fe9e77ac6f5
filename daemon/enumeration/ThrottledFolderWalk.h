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
    // Optional: shouldExclude's answer for an item inside a folder that
    // shouldExclude (or this) kept, path.substr(0, parentLength) being that
    // folder's path; it may skip what the folder's answer settles. Unset:
    // shouldExclude answers for every item.
    std::function<bool(const std::string& path, std::size_t parentLength, const struct stat& facts)>
        shouldExcludeEntry;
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

  // What the walk of a list of backup-set entries tells about each entry.
  struct EntryHooks {
    std::function<void()> reset;                                 // an entry begins
    std::function<void(const std::string& entry)> missing;      // it does not exist
    std::function<void(const std::string& entry)> fileEntry;    // a file entry kept, before its didFoundFile
    std::function<void(const std::string& entry)> done;         // walked (or left out)
    std::function<void(const std::string& entry)> written;      // finished; also for a link (alias) entry
  };
  // Walks the entries in order: a link entry is not walked, an existing entry
  // is asked about and then reported (a file) or walked (a folder), a
  // missing one is reported, one the walking user may not look at is
  // recorded as refused. Stops before the next entry or item on a stop.
  // The callbacks and hooks that go straight to a walker's delegate (both
  // delegate interfaces name their operations alike).
  template <typename Delegate>
  static Callbacks callbacksFor(Delegate& d) {
    Callbacks c;
    c.shouldExclude = [&d](const std::string& p, const struct stat& st) {
      return d.shouldExcludeFromEnumerationForFolder(p, st);
    };
    c.shouldExcludeEntry = [&d](const std::string& p, std::size_t parentLength, const struct stat& st) {
      return d.shouldExcludeEntryFromEnumeration(p, parentLength, st);
    };
    c.didFoundFile = [&d](const std::string& p, const struct stat& st) { d.didFoundFile(p, st); };
    return c;
  }
  template <typename Delegate>
  static EntryHooks hooksFor(Delegate& d) {
    EntryHooks h;
    h.reset = [&d] { d.resetFileSizeCount(); };
    h.missing = [&d](const std::string& e) { d.backupsetFileFolderDoesNotExistDuringEnumeration(e); };
    h.done = [&d](const std::string& e) { d.didCalculateSizeofFolder(e, 0); };
    h.written = [&d](const std::string& e) { d.writeSizeInPlist(e); };
    return h;
  }

  static void walkEntries(const std::vector<std::string>& entries, const MountTable* mounts,
                          const EnumerationSettings& settings, Clock& clock, const DirectoryWalk& directory,
                          const Callbacks& callbacks, const EntryHooks& hooks);

  static bool isPseudoFileSystem(const std::string& fsType);
};

}  // namespace tarsel
