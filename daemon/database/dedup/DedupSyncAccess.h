#pragma once
// DedupSyncAccess: what the interactive backup of a de-duplicating account
// reads and marks in one profile's backup database: the checksum table it
// fills with the distinct checksums still to back up and pages through, the
// files of those checksums (each handed out once: the database marks them
// considered), the zero-byte files, and the considered files in pages.
//
// A façade over the profile's DataBaseController, which stays the owner of
// the databases and their queues: every call runs exactly as the controller
// runs it (same statements, every checksum and path a bound parameter). The
// façade keeps its controller alive.
//
// Threads: any thread, as the controller; never from inside the controller's
// own queued work.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/database/backup/ChecksumRecords.h"

namespace tarsel {

class DataBaseController;

class DedupSyncAccess {
 public:
  // The façade of `owner`; null when `owner` is null.
  static std::shared_ptr<DedupSyncAccess> of(std::shared_ptr<DataBaseController> owner);
  explicit DedupSyncAccess(std::shared_ptr<DataBaseController> owner);

  // Files of the set not yet handed out to this backup.
  std::int32_t getTotalFileCountNotConsideredForProfile(const std::string& profile, const std::string& backupType);
  // Files still to back up become "not considered", the others "considered".
  bool updateConsideredInMvfileBasedOnBackupStatusForProfile(const std::string& profile,
                                                             const std::string& backupType);
  void deleteRecordsFromChecksumForProfile(const std::string& profile, const std::string& backupType);
  // The distinct checksums of the files to back up go into the checksum table.
  bool insertChecksumInmvchecksumForProfileName(const std::string& profile, const std::string& backupType);
  // Up to 1000 checksums not yet handed out, now marked handed out.
  std::vector<std::string> fetchCheckSumWithOffSet(std::uint64_t offset, const std::string& profile,
                                                   const std::string& backupType);
  // One file per checksum, each marked considered.
  std::map<std::string, FileRecord> fetchSingleFileWithChecksumsInfo(const std::vector<std::string>& checksums,
                                                                     const std::string& profile,
                                                                     const std::string& backupType);
  // Every file of these checksums not yet considered, each marked considered.
  std::vector<FileRecord> fetchAllFilesForMultipleChecksums(const std::vector<std::string>& checksums,
                                                            const std::string& profile, const std::string& backupType);
  // Files of the zero-byte marker checksum, marked considered.
  std::vector<FileRecord> fetchZeroKBFilesForProfileName(const std::string& profile, const std::string& backupType);
  ConsideredFilesPage fetchConsideredFilesFromDBwithOffSet(std::uint64_t rowId, const std::string& profile,
                                                           const std::string& backupType, bool isNonSync);

 private:
  std::shared_ptr<DataBaseController> owner_;
};

}  // namespace tarsel
