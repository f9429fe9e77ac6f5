/*
 * Keeps the cleanup operations apart from the controller while storing nothing except a reference
 * to it, so queue, stop flag and databases remain shared with the rest of the controller. Many
 * operations come in two forms, an ordinary one and a production one, and several production calls
 * also need an mpcName. The private helpers take a production flag or an optional mpcName, so one
 * signature can express both forms. Methods with a DatabaseHandle parameter work on the handle
 * their caller already holds. Periodic selection can be received as a whole vector or one record
 * at a time.
 */
#pragma once
// DataBaseControllerCleanup: the cleanup table of one profile's backup
// database, its list files and the periodic and multi-computer cleanup
// selection. Part of DataBaseController, which owns it and forwards these
// members; it works on the controller's cleanup queue, stop flag, database
// and cleanup services through the reference it holds.
//
// Threads: as DataBaseController.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/backup/CleanupRecords.h"

namespace tarsel {

class DataBaseController;
class AccountDatabaseRemovalService;
class DatabaseHandle;
class MountTable;

class DataBaseControllerCleanup {
 public:
  // Only the reference is stored, so the controller must outlive this object. Its members should
  // not be relied on here, since an owner may construct this part before the rest of itself is
  // ready.
  explicit DataBaseControllerCleanup(DataBaseController& owner) : c_(owner) {}
  // A copy would refer to the same controller and therefore to the same queue and databases, not
  // to independent cleanup state.
  DataBaseControllerCleanup(const DataBaseControllerCleanup&) = delete;
  DataBaseControllerCleanup& operator=(const DataBaseControllerCleanup&) = delete;

  // The pointer is to a const table: this class can share ownership of the mounts but cannot
  // change them through it.
  void setMountTable(std::shared_ptr<const MountTable> mounts);
  void setAccountDatabaseRemoval(std::shared_ptr<AccountDatabaseRemovalService> removal);
  bool isBackupSetRootAvailable(const std::string& rawPath) const;
  std::string cleanupListPath(const char* key) const;
  bool writeToCleanupFile(const std::vector<std::string>& paths);
  void writeToDeletedCleanupFile(const std::vector<std::string>& paths);
  void getThumbnailFilesIfSupported(const std::string& serverPath);
  // An absent mpcName is a different input from an empty string. The result can be absent too, so
  // test it before use.
  std::optional<std::string> getFileToDelete(const std::string& rawPath, const std::optional<std::string>& mpcName);
  bool fetchAndWriteFilesForCleanupForProfile(const std::string& profile, const std::string&,
                                              const std::vector<std::string>& backupSet);
  bool fetchAndWriteFilesForProductionCleanupForProfile(const std::string& profile, const std::string&,
                                                        const std::vector<std::string>& backupSet);
  bool addEntriesToCleanupTableWithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                             DatabaseHandle& h, const std::string&);
  void updateCleanupTableForSyncFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                          const std::string& backupType);
  bool updateCleanupTableForProfile(const std::string& profile, const std::string&);
  void removeDeletedFilesFromMvfile_cleanup(const std::vector<std::string>& paths, const std::string& profile,
                                            const std::string&);
  void removeDeletedFilesFromProductionMvfile_cleanup(const std::vector<std::string>& paths, const std::string& profile,
                                                      const std::string&, const std::string& mpcName);
  std::optional<std::string> fetchDiridProductionUserForParentFolderName(const std::string& folderPath,
                                                                         const std::string& mpcName, DatabaseHandle& h);
  void insertFolderNameInProductionDBWithName(const std::string& folderPath, const std::string& mpcName,
                                              DatabaseHandle& h);
  std::vector<PeriodicCleanupRecord> fetchFilesForPeriodicCleanupFromDBWithBackupset(
      const std::vector<std::string>& backupSet, const std::string& profile, const std::string& backupType,
      const std::string& backupTimeStamp);
  // The visitor receives each record as an rvalue and may move its contents out. Unlike the
  // vector-returning fetch above, this signature does not require the caller to hold the complete
  // selection in memory.
  void forEachFileForPeriodicCleanup(const std::vector<std::string>& backupSet, const std::string& profile,
                                     const std::string&, const std::string& backupTimeStamp,
                                     const std::function<void(PeriodicCleanupRecord&&)>& visit);
  void updateSyncDateInMvfilescleanupForFiles(const std::vector<SyncDateUpdate>& items, const std::string& profile,
                                              const std::string&);
  void updateSyncDateInProductionMvfilescleanupForFiles(const std::vector<SyncDateUpdate>& items,
                                                        const std::string& profile, const std::string&);
  std::int64_t fetchTotalFileCountFromMvfiles_cleanupforProfile(const std::string& profile, const std::string&);
  bool insertRecordsToProductionCleanupTableWithFilePathDetails(const std::vector<std::string>& paths,
                                                                const std::string& profile, const std::string&);

 private:
  bool appendToListFile(const std::string& path, const std::vector<std::string>& lines);
  bool writeCleanupSelection(const std::string& profile, const std::vector<std::string>& backupSet, bool production);
  // Here mpcName is optional, whereas the public production removal demands one; std::nullopt
  // expresses a removal without a computer name.
  void removeCleanupRows(const std::vector<std::string>& paths, const std::string& profile,
                         const std::optional<std::string>& mpcName);
  void updateSyncDates(const std::vector<SyncDateUpdate>& items, const std::string& profile, bool production);

  // Not owned. A reference cannot be reseated, so this object stays tied to one controller for
  // life.
  DataBaseController& c_;
};

}  // namespace tarsel
