#pragma once
// ChecksumAccess: the checksum columns of one profile's file rows, as the
// de-duplicating enumeration reads and writes them: the pages of files still
// to checksum, the bulk writes of checksums, seek ids, considered and backup
// marks (on the main database or its cache copy), the same-file search on the
// cache copy and the row checks of the change handling.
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

namespace tarsel {

class DataBaseController;

class ChecksumAccess {
 public:
  // The façade of `owner`; null when `owner` is null.
  static std::shared_ptr<ChecksumAccess> of(std::shared_ptr<DataBaseController> owner);
  explicit ChecksumAccess(std::shared_ptr<DataBaseController> owner);

  const std::string& userName() const;
  const std::string& profileName() const;

  // Pages of files to checksum, in row-id order from the caller's offset.
  ChecksumPage fetchFilesFromDBForCheckSumCalculationWithOffSet(std::uint64_t offset, const std::string& profile,
                                                                const std::string& backupType, bool backupStatus1);
  ChecksumPage fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(std::uint64_t offset,
                                                                        const std::string& profile,
                                                                        const std::string& backupType);

  // Polled: true once the write ran, false when it was cancelled. The records
  // are taken (moved in by a caller that is done with them, copied otherwise).
  bool insertChecksumConsideredAndBackupstatusInMvfile(std::vector<ChecksumRecord> records, const std::string& profile,
                                                       const std::string& backupType, bool isCallFromNewLineHandling,
                                                       bool isFromCacheDB);

  // Bulk writes of checksums, seek ids and marks.
  bool updateMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile,
                    const std::string& backupType);
  bool updateSeekIDInMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile,
                            const std::string& backupType);
  bool updateChecksumConsideredAndBackupstatusInMvfile(const std::vector<ChecksumRecord>& records,
                                                       const std::string& profile, const std::string& backupType);

  // Queued: the file's checksum is offered again (NO) or marked handed out
  // (YES); a file without a row or checksum changes nothing.
  void setConsideredInMvchecksumAsValue(bool value, const std::string& filePath, const std::string& profile,
                                        const std::string& backupType);

  // On the cache copy: files whose name, folder, size and date are unchanged
  // (the files are taken). nullopt when it did not run.
  std::optional<SameFileSearchResult> searchIfFileWithSameLMDAndSizeExists(std::vector<SameFileCandidate> files,
                                                                           const std::string& profile,
                                                                           const std::string& backupType);

  // Whether a file row exists (by name, by record, or with the same data).
  bool checkIfFileExistsByName(const std::string& filePath, const std::string& profile, const std::string& backupType);
  bool checkIfFileExists(const ChecksumRecord& record, const std::string& profile, const std::string& backupType);
  bool checkIfFileWithSameDataExists(const ChecksumRecord& record, const std::string& profile,
                                     const std::string& backupType);

 private:
  const std::shared_ptr<DataBaseController> owner_;
};

}  // namespace tarsel
