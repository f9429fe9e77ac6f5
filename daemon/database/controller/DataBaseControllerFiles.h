/*
 * Declares the writes and reads on a profile's file rows: path lists that change or remove rows,
 * page reads that walk through them, and counts that sum them up. Nothing is stored here apart
 * from a reference to the controller, so any state that lasts between calls lives there. Two
 * members take a DatabaseHandle and so work on a database the caller already has in hand; the
 * others take the profile and their own arguments. The plain and the continuous-protection status
 * updates have matching signatures, and one private helper covers both columns through its cdp
 * switch.
 */
#pragma once
// DataBaseControllerFiles: the file rows of one profile's main database
// (records, backup and continuous-protection status, exclusion, renames) and
// the counts and file lists read from them. Part of DataBaseController,
// which owns it and forwards these members; it works on the controller's
// queues, stop flag and databases through the reference it holds.
//
// Threads: as DataBaseController.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/backup/BackupRecords.h"

namespace tarsel {

// The name alone is enough for a reference member, so this header does not pull in the
// controller's own; code that calls into the controller needs the full definition.
class DataBaseController;
class DatabaseHandle;

class DataBaseControllerFiles {
 public:
  // A reference cannot be bound again later, so the controller must outlive this object. The
  // explicit keyword keeps a controller from being converted into this type unnoticed in a call.
  explicit DataBaseControllerFiles(DataBaseController& owner) : c_(owner) {}
  // Deleting the copy also leaves the class without an implicit move, so a holder has to construct
  // it in place.
  DataBaseControllerFiles(const DataBaseControllerFiles&) = delete;
  DataBaseControllerFiles& operator=(const DataBaseControllerFiles&) = delete;

  bool addFilestoDBWithFilePathDetails(const std::vector<EnumeratedRecord>& records, const std::string& profile,
                                       const std::string& backupType);
  // The caller supplies the handle and must keep it valid until the call returns. The computer
  // name is also the caller's to supply, which addFilestoDBWithFilePathDetails does not ask for.
  bool insertRecordsToProductionMainDataBaseWithFilePathDetails(const std::vector<EnumeratedRecord>& records,
                                                                const std::string& profile, DatabaseHandle& h,
                                                                const std::string& backupType,
                                                                const std::string& mpcName);
  bool deleteRecordswithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                  const std::string&);
  bool deleteMissingFilePathsBeforeBackup(const std::vector<std::string>& paths, const std::string& profile,
                                          const std::string&);
  std::vector<MissingPathStatus> getSyncStatusForMissingFilePaths(const std::vector<std::string>& paths,
                                                                  const std::string& profile, const std::string&);
  bool updateStatusinDBForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                    const std::string& backupType, bool status);
  bool updateCDPStatusinDBForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                       const std::string& backupType, bool status);
  bool setConsideredForFilePaths(const std::vector<std::string>& paths, const std::string& profile, const std::string&);
  // Map keys are unique, so one call carries a single new state per path and two conflicting
  // states for the same path cannot be passed.
  bool updateExcludeStateinDBForFilePaths(const std::map<std::string, int>& changes, const std::string& profile,
                                          const std::string&);
  // The result has the same shape as the changes taken by updateExcludeStateinDBForFilePaths.
  // Being a std::map, it is sorted by key, so the order in which rows were read is not visible to
  // the caller.
  std::map<std::string, int> fetchFilesFromDBwithOffSetForExclude(std::int64_t offset, const std::string& profile,
                                                                  const std::string&);
  std::uint64_t getExcludedFileCountForProfile(const std::string& profile, const std::string&);
  // The position is an unsigned row id, not a signed offset as in
  // fetchFilesForDedupUserFromDBwithOffSet; do not pass one where the other is expected.
  BackedUpFilesPage fetchFilesFromDBwithOffSet(std::uint64_t rowId, const std::string& profile,
                                               const std::string& backupType);
  EnumeratedFilesPage fetchEnumeratedFilesFromDBwithOffSet(std::uint64_t rowId, const std::string& profile,
                                                           const std::string&);
  // This count is signed 32-bit, while getExcludedFileCountForProfile is unsigned 64-bit. Compared
  // directly, the signed one is converted: -1 would become 18446744073709551615.
  std::int32_t getChecksumTotalFileCountForProfile(const std::string& profile, const std::string&);
  std::string getDetailsOfFilesForDedupUser(const std::string& profile, const std::string&);
  std::string getDetailsOfFiles(const std::string& profile, const std::string&);
  // An empty optional is distinct from a result that holds zero files, so test it before reading
  // the numbers.
  std::optional<FileCountAndSize> getFileCountAfterUpdate(const std::string& profile, const std::string&);
  bool deleteAllRecordsFromDBWithProfileName(const std::string& profile, DatabaseHandle& h, const std::string&);
  bool renameFilePathInDBWithPath(const std::string& oldPath, const std::string& newPath, const std::string& profile,
                                  const std::string&);
  void updateCleanupTableWithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                       const std::string&);
  std::int32_t getTotalFileCountForProfile(const std::string& profile, const std::string&);
  std::int32_t getEmptyChecksumTotalFileCountForDedupUserForProfile(const std::string& profile, const std::string&);
  std::int32_t getEmptyChecksumTotalFileCountForProfile(const std::string& profile, const std::string&);
  std::int32_t getTotalFileCountNotConsideredForProfile(const std::string& profile, const std::string&);
  std::int32_t getSyncCountForProfile(const std::string& profile, const std::string&);
  std::optional<FileCountAndSize> getFileCountAndFileSizeForProfile(const std::string& profile, const std::string&);
  std::optional<FileCountAndSize> getFileCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                            const std::string&);
  std::optional<FileCountAndSize> getSyncCountAndFileSizeForProfile(const std::string& profile, const std::string&);
  std::optional<FileCountAndSize> getNonSyncCountAndFileSizeForProfile(const std::string& profile, const std::string&);
  std::optional<FileCountAndSize> getSyncCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                            const std::string&);
  std::optional<FileCountAndSize> getNonSyncCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                               const std::string&);
  std::optional<FileCountAndSize> getSyncCountAndFileSizeFromSyncModuleForProfile(const std::string& profile,
                                                                                  const std::string&);
  std::vector<FilePathAndSize> getSyncFileDetailsForProfile(const std::string& profile, const std::string&);
  std::vector<std::string> fetchFilesfailedToBackupForProfile(const std::string& profile);
  std::vector<std::string> fetchFilesfailedForConsideredFileForProfile(const std::string& profile);
  std::vector<FilePathAndSize> fetchFilesForDedupUserFromDBwithOffSet(std::int64_t offset, const std::string& profile,
                                                                      const std::string& backupType);

 private:
  // The status (or continuous-protection status) of `paths` in one transaction;
  // files marked backed up then enter the cleanup table.
  bool updateStatusColumnForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                      const std::string& backupType, bool status, bool cdp);

  // Constness does not pass through a reference, so even a const method added here could change
  // the controller.
  DataBaseController& c_;
};

}  // namespace tarsel
