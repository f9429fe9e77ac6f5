#pragma once
// FileStatusAccess: the backup status of the file rows of one profile's
// backup database (and of its cache copy, for de-duplicating accounts), as
// the layers that learn what was backed up reach it: marks per path, per
// folder and for the whole set.
//
// A façade over the profile's DataBaseController, which stays the owner of
// the databases, their serial queues and stop flags: every operation runs
// exactly as the controller runs it (same statements, same queue and pacing),
// and a raised stop flag refuses the queued ones. The façade keeps its
// controller alive.
//
// Threads: any thread, as the controller; never from inside the controller's
// own queued work.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarsel {

class DataBaseController;

class FileStatusAccess {
 public:
  // The façade of `owner`; null when `owner` is null.
  static std::shared_ptr<FileStatusAccess> of(std::shared_ptr<DataBaseController> owner);
  explicit FileStatusAccess(std::shared_ptr<DataBaseController> owner);

  const std::string& userName() const;
  const std::string& profileName() const;

  // status true: to be backed up (1); false: backed up (0), and the paths go
  // into the cleanup table.
  bool updateStatusinDBForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                    const std::string& backupType, bool status);
  bool updateStatusinCacheDBForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                         const std::string& backupType, bool status);
  bool resetBackupStatusForAllFilesInMvfileForProfile(const std::string& profile, const std::string& backupType);
  bool resetBackupStatusForAllFilesInCacheDBMvfileForProfile(const std::string& profile,
                                                             const std::string& backupType);
  // Folder names with their closing "/" ("/a/b/").
  bool updateBackupStatusInMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                const std::string& profile, const std::string& backupType);
  bool updateBackupStatusInCacheDBMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                       const std::string& profile, const std::string& backupType);

 private:
  const std::shared_ptr<DataBaseController> owner_;
};

}  // namespace tarsel
