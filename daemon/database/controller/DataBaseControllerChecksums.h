/*
 * Declares the checksum side of the backup records: callers read files page by page, hand results
 * back in batches, and look rows up again by checksum or by path. Members that take a
 * DatabaseHandle work on a handle the caller already holds, so they can join work in progress on
 * it; the others are given no handle. In paged reads the caller supplies the position and drives
 * the loop. The class keeps no data besides a reference to its controller, so whatever must
 * outlast a call lives in the controller or in a database.
 */
#pragma once
// DataBaseControllerChecksums: the bulk checksum writes, the same-file search
// on the cache copy, the checksum table and the checksum fetches of one
// profile's backup database. Part of DataBaseController, which owns it and
// forwards these members; it works on the controller's queues, stop flag and
// databases through the reference it holds.
//
// Threads: as DataBaseController.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/backup/BackupRecords.h"
#include "daemon/database/backup/ChecksumRecords.h"

namespace tarsel {

// Forward declarations are enough because the header uses these types only by reference. Code that
// calls into them needs their full headers.
class DataBaseController;
class DatabaseHandle;
class ChecksumRecordWriter;

class DataBaseControllerChecksums {
 public:
  // Stores the reference without taking ownership, so the controller must outlive this object.
  explicit DataBaseControllerChecksums(DataBaseController& owner) : c_(owner) {}
  // Deleting the copy operations also suppresses the implicit moves, so the object stays bound to
  // the one controller it was built for.
  DataBaseControllerChecksums(const DataBaseControllerChecksums&) = delete;
  DataBaseControllerChecksums& operator=(const DataBaseControllerChecksums&) = delete;

  std::string getBackupsetStringWithBackupType(const std::string&, const std::string& profile) const;
  // The id comes back as text, and the optional keeps "no id" distinct from any string value.
  std::optional<std::string> fetchDiridForParentFolderName(const std::string& folderPath, DatabaseHandle& h);
  void insertFolderNameInDBWithName(const std::string& folderPath, DatabaseHandle& h);
  // The batch is taken by value, so work on it cannot alter the caller's vector. The two trailing
  // flags are both bool: swapped arguments still compile.
  bool insertChecksumConsideredAndBackupstatusInMvfile(std::vector<ChecksumRecord> batch, const std::string& profile,
                                                       const std::string& backupType, bool isCallFromNewLineHandling,
                                                       bool isFromCacheDB);
  bool updateMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile, const std::string&);
  bool updateSeekIDInMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile, const std::string&);
  bool updateChecksumConsideredAndBackupstatusInMvfile(const std::vector<ChecksumRecord>& records,
                                                       const std::string& profile, const std::string&);
  bool updateChecksumForFileDetails(const std::vector<ChecksumRecord>& entries, const std::string& profile,
                                    const std::string&);
  // The batch is a copy here too. The optional result leaves room to tell a search that did not
  // run from one that ran and found nothing.
  std::optional<SameFileSearchResult> searchIfFileWithSameLMDAndSizeExists(std::vector<SameFileCandidate> batch,
                                                                           const std::string& profile,
                                                                           const std::string&);
  // The position is a row id, unlike the offset of the checksum pages below. It is unsigned, so a
  // caller that passes -1 really asks for row 18446744073709551615.
  ConsideredFilesPage fetchConsideredFilesFromDBwithOffSet(std::uint64_t rowId, const std::string& profile,
                                                           const std::string&, bool isNonSync);
  bool updateBackupStatusInMvfileForFolderPaths(const std::vector<std::string>& folderPaths, const std::string& profile,
                                                const std::string& backupType);
  // Takes directory ids, despite the name: one id can stand for a folder, while a path string is
  // not accepted.
  bool setBackupStatusForFilePaths(const std::vector<std::int64_t>& dirIds, const std::string& profile,
                                   const std::string&);
  bool resetBackupStatusForAllFilesInMvfileForProfile(const std::string& profile, const std::string&);
  bool insertBackupHashValuesIntoCheckSumTable(const std::vector<std::string>& checksums);
  ChecksumPage fetchFilesFromDBForCheckSumCalculationWithOffSet(std::uint64_t offset, const std::string& profile,
                                                                const std::string&, bool backupStatus1);
  ChecksumPage fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(std::uint64_t offset,
                                                                        const std::string& profile, const std::string&);
  ComparisonPage fetchForCacheDBQuery(std::uint64_t offset, const std::string& profile, const std::string&, bool);
  // The map holds a single record per key, so files that share a key cannot all appear in the
  // result. Use one of the two fetches below when each copy matters.
  std::map<std::string, FileRecord> fetchSingleFileWithChecksumsInfo(const std::vector<std::string>& checksums,
                                                                     const std::string& profile,
                                                                     const std::string& backupType);
  // Holds a list of records under each key, so files with the same key are kept side by side.
  std::map<std::string, std::vector<FileRecord>> fetchAllFilesForChecksum(const std::string& checksum,
                                                                          const std::string& profile,
                                                                          const std::string& backupType);
  std::vector<FileRecord> fetchAllFilesForMultipleChecksums(const std::vector<std::string>& checksums,
                                                            const std::string& profile, const std::string& backupType);
  std::vector<FileRecord> fetchZeroKBFilesForProfileName(const std::string& profile, const std::string& backupType);
  std::string fetchCheckSumForFileName(const std::string& filePath, const std::string& profile,
                                       const std::string& backupType);
  bool updateConsideredInMvfileBasedOnBackupStatusForProfile(const std::string& profile, const std::string&);
  bool insertChecksumInmvchecksumForProfileName(const std::string& profile, const std::string&);
  std::vector<std::string> fetchCheckSumWithOffSet(std::uint64_t, const std::string& profile,
                                                   const std::string& backupType);
  void setConsideredInMvchecksumAsValue(bool value, const std::string& filePath, const std::string& profile,
                                        const std::string&);
  void deleteRecordsFromChecksumForProfile(const std::string& profile, const std::string&);
  void setConsideredForChecksums(const std::vector<std::string>& checksums, const std::string& profile,
                                 const std::string& backupType, bool check);
  // Works on the handle passed in, so the caller decides which database and which transaction the
  // change belongs to.
  bool updateConsideredOfFilePaths(const std::vector<std::string>& paths, const std::string& profile, DatabaseHandle& h,
                                   const std::string&);
  // Handle-based counterpart of setConsideredForChecksums, for callers that are already inside
  // database work.
  void updateConsideredForChecksums(const std::vector<std::string>& checksums, const std::string& profile,
                                    DatabaseHandle& h, const std::string&, bool check);

 private:
  bool pollChecksumWork(const std::vector<ChecksumRecord>& records, const std::string& profile, int kind);
  // Runs one same-file search on the cache copy, in a read transaction of its
  // own on the caller's thread; nullopt when it did not run.
  std::optional<SameFileSearchResult> searchSameFilesOnCache(
      const std::string& profile, const std::function<SameFileSearchResult(ChecksumRecordWriter&)>& search);
  // Returns nothing, so a caller cannot learn from it whether the marking succeeded.
  void markConsideredAfterFetch(const std::vector<std::string>& paths, const std::string& profile,
                                const std::string& backupType);

  // A reference cannot be reseated or null, which is why members can use it without a check.
  DataBaseController& c_;
};

}  // namespace tarsel
