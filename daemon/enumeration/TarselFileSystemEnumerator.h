#pragma once
// TarselFileSystemEnumerator: the walker of the enumeration backup flow. It
// walks the entries of one backup set in order and reports every file it
// finds to its delegate, which decides what is excluded and writes the engine
// lists. It writes no files and computes no sizes; it slows itself by the
// enumeration settings (read afresh at each walk) and records the folders the
// system refused to list.
//
// Each item's own attributes are read once (links not followed) and handed to
// the delegate with its path, so the delegate needs no second look. A
// symbolic-link entry stands for an alias: only writeSizeInPlist is sent.
//
// Threads: enumerateSet runs on the caller's thread and makes every delegate
// call there; setShouldStopEnumeration / stopEnumeration from any thread.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/enumeration/DirectoryWalk.h"
#include "daemon/enumeration/EnumerationSettings.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class fileSystemEnumeratorProtocol {
 public:
  virtual ~fileSystemEnumeratorProtocol() = default;
  virtual void resetFileSizeCount() {}
  // The entry is finished (also sent for an alias entry that is not walked).
  virtual void writeSizeInPlist(const std::string& /*entry*/) {}
  virtual void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) = 0;
  // YES: do not report the item and, for a folder, do not enter it.
  virtual bool shouldExcludeFromEnumerationForFolder(const std::string& path, const struct stat& facts) = 0;
  // The same question for an item inside a walked folder that this delegate
  // was asked about and kept (path.substr(0, parentLength) is that folder's
  // path): always the same answer, which may leave out what the folder's
  // answer settles.
  virtual bool shouldExcludeEntryFromEnumeration(const std::string& path, std::size_t /*parentLength*/,
                                                 const struct stat& facts) {
    return shouldExcludeFromEnumerationForFolder(path, facts);
  }
  virtual void didConsiderBackupsetContentFileForBackup(const std::string& /*entry*/) {}
  virtual void didFoundFile(const std::string& path, const struct stat& facts) = 0;
  // The entry has been walked; the size is always 0.
  virtual void didCalculateSizeofFolder(const std::string& /*entry*/, std::uint64_t /*size*/) {}
  // The walk is over, completed or stopped.
  virtual void didEndEnumeration() = 0;
};

class TarselFileSystemEnumerator {
 public:
  struct Services {
    Clock* clock = nullptr;                     // required
    std::shared_ptr<const MountTable> mounts;   // mount roots and pseudo file systems; none: none
    std::optional<MeasuringUser> rights;        // whose rights read the folders; none: the thread's own
    // none: the settings file is read at the start of every walk
    std::optional<EnumerationSettings> settings;
  };

  explicit TarselFileSystemEnumerator(Services services);

  void setDelegate(fileSystemEnumeratorProtocol* delegate) { delegate_ = delegate; }
  fileSystemEnumeratorProtocol* delegate() const { return delegate_; }
  void setRights(std::optional<MeasuringUser> rights) { services_.rights = std::move(rights); }

  // Walks the entries on the caller's thread; returns after didEndEnumeration.
  void enumerateSet(const std::vector<std::string>& entries);
  void setShouldStopEnumeration(bool stop) { shouldStopEnumeration_ = stop; }
  bool shouldStopEnumeration() const { return shouldStopEnumeration_; }
  void stopEnumeration();

  std::vector<std::string> permissionDeniedFolders() const;
  void clearData();

  // The settings the last walk used.
  const EnumerationSettings& settings() const { return settings_; }

 private:
  void completeEnumeration();

  Services services_;
  Clock* clock_;
  EnumerationSettings settings_;
  fileSystemEnumeratorProtocol* delegate_ = nullptr;
  std::atomic<bool> shouldStopEnumeration_{false};

  mutable Mutex mu_;
  std::vector<std::string> permissionDeniedFolders_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
