#pragma once
// CleanupAccess: the cleanup area of one profile's backup database, as the
// cleanup layers reach it: the cleanup table (mvfile_cleanup) and its list
// files, the periodic selection, the missing-since dates and the judgement
// of whether a backup-set root can be judged at all.
//
// A façade over the profile's DataBaseController, which stays the owner of
// the cleanup database, its serial queue and its stop flag: every operation
// runs exactly as the controller runs it (same statements, same queue, same
// pacing), and a raised cleanup stop flag refuses the queued ones. The
// façade keeps its controller alive; work it queues does not.
//
// Threads: any thread, as the controller. No operation may be called from
// inside work running on the cleanup queue, except where it says so.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/backup/CleanupRecords.h"

namespace tarsel {

class DataBaseController;

class CleanupAccess {
 public:
  // The façade of `owner`; null when `owner` is null.
  static std::shared_ptr<CleanupAccess> of(std::shared_ptr<DataBaseController> owner);
  explicit CleanupAccess(std::shared_ptr<DataBaseController> owner);

  const std::string& userName() const;
  const std::string& profileName() const;

  // Whether the controller's cleanup stop flag is raised.
  bool stopped() const;
  // Queues `work` on the cleanup database's serial queue and returns at once.
  // It runs with the area unless, by its turn, the controller is gone or the
  // cleanup stop flag is raised. The queued work holds the controller only
  // weakly: the controller's own queue never keeps it alive.
  void queueUnlessStopped(std::function<void(CleanupAccess&)> work);

  // Writes the three cleanup list files for the backup set (storage accounts
  // use the production form); false when the last write of the full list
  // failed or the work did not run.
  bool fetchAndWriteFilesForCleanupForProfile(const std::string& profile, const std::string& backupType,
                                              const std::vector<std::string>& backupSet);
  bool fetchAndWriteFilesForProductionCleanupForProfile(const std::string& profile, const std::string& backupType,
                                                        const std::vector<std::string>& backupSet);
  // The path of one of the profile's list files (by its key).
  std::string cleanupListPath(const char* key) const;

  // Rows of files deleted on the server leave the cleanup table.
  void removeDeletedFilesFromMvfile_cleanup(const std::vector<std::string>& paths, const std::string& profile,
                                            const std::string& backupType);
  void removeDeletedFilesFromProductionMvfile_cleanup(const std::vector<std::string>& paths,
                                                      const std::string& profile, const std::string& backupType,
                                                      const std::string& mpcName);

  // The periodic selection, handed to `visit` one record at a time while the
  // cleanup database is read; `visit` runs on the cleanup queue and must not
  // call this façade or its controller.
  void forEachFileForPeriodicCleanup(const std::vector<std::string>& backupSet, const std::string& profile,
                                     const std::string& backupType, const std::string& backupTimeStamp,
                                     const std::function<void(PeriodicCleanupRecord&&)>& visit);
  void updateSyncDateInMvfilescleanupForFiles(const std::vector<SyncDateUpdate>& items, const std::string& profile,
                                              const std::string& backupType);
  void updateSyncDateInProductionMvfilescleanupForFiles(const std::vector<SyncDateUpdate>& items,
                                                        const std::string& profile, const std::string& backupType);

  // Files put on the server enter the cleanup table: directly on the
  // caller's thread (`updateCleanupTableWithFilePaths`, also from work on
  // `queue()`), or queued in the production form.
  void updateCleanupTableWithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                       const std::string& backupType);
  bool insertRecordsToProductionCleanupTableWithFilePathDetails(const std::vector<std::string>& paths,
                                                                const std::string& profile,
                                                                const std::string& backupType);

  // True when the volume that holds a backup-set path is mounted, readable
  // and writable, so a missing path there counts as deleted.
  bool isBackupSetRootAvailable(const std::string& path) const;

  // Rebuild of the cleanup database from the server's list: the rows go into
  // a file of their own, which takes the cleanup database's place only when
  // committed; on abort (or failure) the old database stays in use.
  bool beginCleanupDBRebuild();
  void addRebuildEntries(const std::vector<std::string>& paths, const std::string& profile);
  bool commitCleanupDBRebuild();
  void abortCleanupDBRebuild();

 private:
  const std::shared_ptr<DataBaseController> owner_;
};

}  // namespace tarsel
