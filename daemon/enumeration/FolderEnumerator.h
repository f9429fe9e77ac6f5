#pragma once
// FolderEnumerator: walks a list of backup-set entries (absolute paths of
// files and folders) and reports to a delegate. Two walks:
//  - getFolderSize: the catalog walk; reports every file below each entry
//    (only the entries themselves are offered to the exclusion question),
//    adds up sizes and keeps every file with its size (fileListWithSize);
//  - getFolderSizeForDedup: the de-duplicating walk; asks the delegate about
//    every item, reports the files it keeps, computes no sizes, slows itself
//    by the enumeration settings and records refused folders.
// Each item's own attributes are read once and handed to the delegate with
// its path. A symbolic-link entry stands for an alias: it is not walked.
//
// Threads: a walk runs synchronously on the caller's thread and every
// delegate call is made there. shouldEnumerateFolder and stopEnumeration may
// come from any thread; the lists are locked.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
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

// Every member has an empty default; the de-duplicating walk's users answer
// shouldExcludeFromEnumerationForFolder and didFoundFile.
class folderEnumeratorDelegateProtocol {
 public:
  virtual ~folderEnumeratorDelegateProtocol() = default;
  virtual void resetFileSizeCount() {}
  virtual bool shouldExcludeFromEnumerationForFolder(const std::string& /*path*/, const struct stat& /*facts*/) {
    return false;
  }
  // The same question for an item inside a walked folder that this delegate
  // was asked about and kept (path.substr(0, parentLength) is that folder's
  // path): always the same answer, which may leave out what the folder's
  // answer settles.
  virtual bool shouldExcludeEntryFromEnumeration(const std::string& path, std::size_t /*parentLength*/,
                                                 const struct stat& facts) {
    return shouldExcludeFromEnumerationForFolder(path, facts);
  }
  virtual void didFoundFile(const std::string& /*path*/, const struct stat& /*facts*/) {}
  virtual void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& /*path*/) {}
  // The entry is done: its size in bytes (always 0 in the de-duplicating walk).
  virtual void didCalculateSizeofFolder(const std::string& /*entry*/, std::uint64_t /*size*/) {}
  virtual void writeSizeInPlist(const std::string& /*entry*/) {}
  virtual void didEndCalculation() {}
};

class FolderEnumerator {
 public:
  struct Services {
    Clock* clock = nullptr;                     // required
    std::shared_ptr<const MountTable> mounts;   // mount roots and pseudo file systems; none: none
    std::optional<MeasuringUser> rights;        // whose rights read the folders; none: the thread's own
    std::optional<EnumerationSettings> settings;  // none: read from the settings file
  };

  explicit FolderEnumerator(Services services);

  void setDelegate(folderEnumeratorDelegateProtocol* delegate) { delegate_ = delegate; }
  folderEnumeratorDelegateProtocol* delegate() const { return delegate_; }
  void setRights(std::optional<MeasuringUser> rights) { directory_ = DirectoryWalk(std::move(rights)); }

  void shouldEnumerateFolder(bool run) { enumerateFolder_ = run; }
  void getFolderSize(const std::vector<std::string>& entries);
  void getFolderSizeForDedup(const std::vector<std::string>& entries);
  // Ends a running walk at its next entry or item (didEndCalculation still
  // comes) and empties both lists.
  void stopEnumeration();
  void clearData();

  std::map<std::string, std::uint64_t> fileListWithSize() const;
  std::vector<std::string> permissionDeniedFolders() const;

  void setSleepForFileEnum(double seconds) { settings_.fileDelay = seconds; }
  void setSleepForFolderEnum(double seconds) { settings_.folderDelay = seconds; }
  double sleepForFileEnum() const { return settings_.fileDelay; }
  double sleepForFolderEnum() const { return settings_.folderDelay; }
  const EnumerationSettings& settings() const { return settings_; }

  // A symbolic link stands for an alias file; NO for a missing path.
  bool isAlias(const std::string& path) const;

 private:
  std::uint64_t catalogSize(const std::string& folder, bool isRootVolume);
  void addFile(const std::string& path, std::uint64_t size);

  Services services_;
  Clock* clock_;
  DirectoryWalk directory_;
  EnumerationSettings settings_;
  folderEnumeratorDelegateProtocol* delegate_ = nullptr;
  std::atomic<bool> enumerateFolder_{false};

  mutable Mutex mu_;
  std::map<std::string, std::uint64_t> mFileList_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> permissionDeniedFolders_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
