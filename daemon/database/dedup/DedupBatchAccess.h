#pragma once
// DedupBatchAccess: what a backup fed from the backup database reads and marks
// there: the pages of enumerated files, the master, pending and missed
// batches of a de-duplicating backup, the files of a list of checksums, the
// link marks of the file rows and the checksum table (mvchecksum) the
// server-database updater keeps.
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
#include "daemon/database/backup/ChecksumRecords.h"
#include "daemon/database/dedup/DedupBatchRecords.h"

namespace tarsel {

class DataBaseController;

class DedupBatchAccess {
 public:
  // The façade of `owner`; null when `owner` is null.
  static std::shared_ptr<DedupBatchAccess> of(std::shared_ptr<DataBaseController> owner);
  explicit DedupBatchAccess(std::shared_ptr<DataBaseController> owner);

  const std::string& userName() const;
  const std::string& profileName() const;

  // Pages of the file table in row-id order from the caller's offset; passing
  // the last row id back reads every row once.
  EnumeratedFilesPage fetchEnumeratedFilesFromDBwithOffSet(std::uint64_t rowId, const std::string& profile,
                                                           const std::string& backupType);

  // The sync status of backup-set paths found missing before the run.
  std::vector<MissingPathStatus> getSyncStatusForMissingFilePaths(const std::vector<std::string>& paths,
                                                                  const std::string& profile,
                                                                  const std::string& backupType);

  // The batches of a de-duplicating backup.
  MasterBatch fetchRecordsFromMasterDB(std::uint64_t offset, const std::string& profile, const std::string& backupType,
                                       int opType, int opStartType, bool isNonSync);
  PendingBatch fetchPendingRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                               const std::string& backupType, int opType, int opStartType);
  PendingBatch fetchMissedRecordsFromMasterDB(std::uint64_t offset, std::uint64_t maxRowId, const std::string& profile,
                                              const std::string& backupType, int opType, int opStartType);

  // Files and checksums matching a list of checksums.
  ChecksumTableMatch fetchMatchingFilesInChecksumTableForChecksums(const std::vector<std::string>& checksums,
                                                                   std::uint64_t offset, const std::string& profile,
                                                                   const std::string& backupType);
  std::vector<std::string> fetchMatchedCheckSums(const std::vector<std::string>& checksums, std::uint64_t offset,
                                                 const std::string& profile, const std::string& backupType);
  ChecksumTableMatch fetchMatchingBackedUpFilesInChecksumTableForChecksums(const std::vector<std::string>& checksums,
                                                                           std::uint64_t offset,
                                                                           const std::string& profile,
                                                                           const std::string& backupType);
  std::map<std::string, MasterRecord> fetchSecondMatchinFileFromMainDBWithChecksums(
      const std::vector<std::string>& checksums, const std::vector<std::string>& fullPathSeekIds,
      const std::string& profile, const std::string& backupType, int opStartType);

  // LINK_CONSIDERED of the rows named by their full-path seek ids.
  bool updateLinkConsideredForSeekIds(const std::vector<std::string>& fullPathSeekIds, int value);
  bool resetLinkConsideredForNonBackedUpFiles();

  // The checksum table.
  bool insertBackupHashValuesIntoCheckSumTable(const std::vector<std::string>& checksums);
  bool insertChangedChecksumIntoChekcksumTable(const PostBackupRecord& record);
  bool updateBackupDetailsIntoChekcksumTable(const std::vector<PostBackupRecord>& records);
  bool deleteAllHashValuesFromMvChecksumTable();

 private:
  const std::shared_ptr<DataBaseController> owner_;
};

}  // namespace tarsel
