/*
 * Forwards each batch read, link mark and checksum-table change to one DataBaseController, with
 * arguments and results passed through unchanged. The only state is the shared pointer to that
 * controller, set in the constructor and non-null from then on, so the methods call through it
 * without a check. A backup calls these from outside the controller's queue: an operation that
 * goes through queuedWithWait on the queue's own thread gets its failure value back at once
 * instead of waiting for itself.
 */
#include "daemon/database/dedup/DedupBatchAccess.h"

#include <stdexcept>
#include <utility>

#include "daemon/database/controller/DataBaseController.h"

namespace tarsel {

// Tests for null first, so a caller without a controller gets a null façade; the constructor would
// throw for the same input.
std::shared_ptr<DedupBatchAccess> DedupBatchAccess::of(std::shared_ptr<DataBaseController> owner) {
  if (!owner) return nullptr;
  return std::make_shared<DedupBatchAccess>(std::move(owner));
}

// The check reads owner_, not the parameter, which is empty after the move. A direct construction
// with null therefore ends in the exception, and no façade exists without a controller.
DedupBatchAccess::DedupBatchAccess(std::shared_ptr<DataBaseController> owner) : owner_(std::move(owner)) {
  if (!owner_) throw std::invalid_argument("DedupBatchAccess: made without its backup database");
}

// A caller that keeps the reference has to keep the façade or the controller alive as well.
const std::string& DedupBatchAccess::userName() const { return owner_->userName(); }
const std::string& DedupBatchAccess::profileName() const { return owner_->profileName(); }

EnumeratedFilesPage DedupBatchAccess::fetchEnumeratedFilesFromDBwithOffSet(std::uint64_t rowId,
                                                                           const std::string& profile,
                                                                           const std::string& backupType) {
  return owner_->fetchEnumeratedFilesFromDBwithOffSet(rowId, profile, backupType);
}

std::vector<MissingPathStatus> DedupBatchAccess::getSyncStatusForMissingFilePaths(const std::vector<std::string>& paths,
                                                                                  const std::string& profile,
                                                                                  const std::string& backupType) {
  return owner_->getSyncStatusForMissingFilePaths(paths, profile, backupType);
}

// The two operation types are neighbouring ints, so swapped arguments still compile; keep the
// order of the declaration.
MasterBatch DedupBatchAccess::fetchRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                                       const std::string& backupType, int opType, int opStartType,
                                                       bool isNonSync) {
  return owner_->fetchRecordsFromMasterDB(offset, profile, backupType, opType, opStartType, isNonSync);
}

PendingBatch DedupBatchAccess::fetchPendingRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                                               const std::string& backupType, int opType,
                                                               int opStartType) {
  return owner_->fetchPendingRecordsFromMasterDB(offset, profile, backupType, opType, opStartType);
}

// Here too the neighbours share a type: the offset comes before maxRowId, and exchanging them
// would go unnoticed by the compiler.
PendingBatch DedupBatchAccess::fetchMissedRecordsFromMasterDB(std::uint64_t offset, std::uint64_t maxRowId,
                                                              const std::string& profile, const std::string& backupType,
                                                              int opType, int opStartType) {
  return owner_->fetchMissedRecordsFromMasterDB(offset, maxRowId, profile, backupType, opType, opStartType);
}

ChecksumTableMatch DedupBatchAccess::fetchMatchingFilesInChecksumTableForChecksums(
    const std::vector<std::string>& checksums, std::uint64_t offset, const std::string& profile,
    const std::string& backupType) {
  return owner_->fetchMatchingFilesInChecksumTableForChecksums(checksums, offset, profile, backupType);
}

std::vector<std::string> DedupBatchAccess::fetchMatchedCheckSums(const std::vector<std::string>& checksums,
                                                                 std::uint64_t offset, const std::string& profile,
                                                                 const std::string& backupType) {
  return owner_->fetchMatchedCheckSums(checksums, offset, profile, backupType);
}

// Returns the same type as fetchMatchingFilesInChecksumTableForChecksums, so the result does not
// show which of the two lookups made it.
ChecksumTableMatch DedupBatchAccess::fetchMatchingBackedUpFilesInChecksumTableForChecksums(
    const std::vector<std::string>& checksums, std::uint64_t offset, const std::string& profile,
    const std::string& backupType) {
  return owner_->fetchMatchingBackedUpFilesInChecksumTableForChecksums(checksums, offset, profile, backupType);
}

// Checksums and seek ids are both lists of strings; only their order tells them apart.
std::map<std::string, MasterRecord> DedupBatchAccess::fetchSecondMatchinFileFromMainDBWithChecksums(
    const std::vector<std::string>& checksums, const std::vector<std::string>& fullPathSeekIds,
    const std::string& profile, const std::string& backupType, int opStartType) {
  return owner_->fetchSecondMatchinFileFromMainDBWithChecksums(checksums, fullPathSeekIds, profile, backupType,
                                                               opStartType);
}

// The value goes on as given, without a range check here.
bool DedupBatchAccess::updateLinkConsideredForSeekIds(const std::vector<std::string>& fullPathSeekIds, int value) {
  return owner_->updateLinkConsideredForSeekIds(fullPathSeekIds, value);
}

bool DedupBatchAccess::resetLinkConsideredForNonBackedUpFiles() {
  return owner_->resetLinkConsideredForNonBackedUpFiles();
}

bool DedupBatchAccess::insertBackupHashValuesIntoCheckSumTable(const std::vector<std::string>& checksums) {
  return owner_->insertBackupHashValuesIntoCheckSumTable(checksums);
}

// Takes a single record, where updateBackupDetailsIntoChekcksumTable takes a whole list in one
// call.
bool DedupBatchAccess::insertChangedChecksumIntoChekcksumTable(const PostBackupRecord& record) {
  return owner_->insertChangedChecksumIntoChekcksumTable(record);
}

bool DedupBatchAccess::updateBackupDetailsIntoChekcksumTable(const std::vector<PostBackupRecord>& records) {
  return owner_->updateBackupDetailsIntoChekcksumTable(records);
}

// Takes neither profile nor backup set, so a caller cannot narrow what is deleted.
bool DedupBatchAccess::deleteAllHashValuesFromMvChecksumTable() {
  return owner_->deleteAllHashValuesFromMvChecksumTable();
}

}  // namespace tarsel
