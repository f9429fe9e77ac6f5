#pragma once
// FileTableAccess: the file table of one profile's backup database as a whole,
// as the enumeration and its steering reach it: the root folder row, records
// added and removed by path, the table emptied (rotated) and its old copies
// dropped, and the cache copy de-duplicating accounts compare against.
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/backup/BackupRecords.h"

namespace tarsel {

class DataBaseController;

class FileTableAccess {
 public:
  // The façade of `owner`; null when `owner` is null.
  static std::shared_ptr<FileTableAccess> of(std::shared_ptr<DataBaseController> owner);
  explicit FileTableAccess(std::shared_ptr<DataBaseController> owner);

  const std::string& userName() const;
  const std::string& profileName() const;

  // Makes sure this computer's root folder row exists in the main and the
  // cleanup database; returns when both are done.
  void addRootToVexloUserFolderforProfileName(const std::string& profile, const std::string& backupType);

  // Records added and removed by path (polled; true when the work ran).
  bool addFilestoDBWithFilePathDetails(const std::vector<EnumeratedRecord>& records, const std::string& profile,
                                       const std::string& backupType);
  bool deleteRecordswithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                  const std::string& backupType);

  // Empties the file table by rotating it to the first free "mvfile_old<n>";
  // the drop of every rotated table is queued and returns at once.
  bool deleteAllRecordsforProfileName(const std::string& profile, const std::string& backupType);
  void deleteOldTables();

  // Raises the stop flag, waits for the queued work and empties the main
  // table (a new bucket or an adoption also drops the cache copy).
  bool stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(bool newBucketOrAdoption,
                                                                                  bool shouldSkipDBRemovable);

  // The cache copy of the main database (de-duplicating accounts).
  void copyMainDBToCacheDB();
  void removeCacheDB();
  bool isCacheDBExists() const;

 private:
  const std::shared_ptr<DataBaseController> owner_;
};

}  // namespace tarsel
