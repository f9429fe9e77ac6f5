/*
 * Forwards the checksum and file steps of a de-duplicating backup to one shared controller,
 * passing arguments and results through unchanged. The façade holds no state but that pointer, so
 * progress between calls lives in the database. The checksum table has to be filled before its
 * checksums are paged, and those pages supply the lists that the file lookups take.
 */
#include "daemon/database/dedup/DedupSyncAccess.h"

#include <stdexcept>
#include <utility>

#include "daemon/database/controller/DataBaseController.h"

namespace tarsel {

// Tests for null before constructing, because the constructor throws on a null owner; callers of
// this factory get a null façade to check instead of an exception.
std::shared_ptr<DedupSyncAccess> DedupSyncAccess::of(std::shared_ptr<DataBaseController> owner) {
  if (!owner) return nullptr;
  return std::make_shared<DedupSyncAccess>(std::move(owner));
}

// The check reads the member, not the parameter: the move has already emptied the parameter, so
// testing that would reject every owner. Throwing here lets the methods below dereference the
// pointer without checks of their own.
DedupSyncAccess::DedupSyncAccess(std::shared_ptr<DataBaseController> owner) : owner_(std::move(owner)) {
  if (!owner_) throw std::invalid_argument("DedupSyncAccess: made without its backup database");
}

std::int32_t DedupSyncAccess::getTotalFileCountNotConsideredForProfile(const std::string& profile,
                                                                       const std::string& backupType) {
  return owner_->getTotalFileCountNotConsideredForProfile(profile, backupType);
}

bool DedupSyncAccess::updateConsideredInMvfileBasedOnBackupStatusForProfile(const std::string& profile,
                                                                            const std::string& backupType) {
  return owner_->updateConsideredInMvfileBasedOnBackupStatusForProfile(profile, backupType);
}

// Returns nothing, so a caller learns nothing about the outcome from this call, unlike the fill
// step below.
void DedupSyncAccess::deleteRecordsFromChecksumForProfile(const std::string& profile, const std::string& backupType) {
  owner_->deleteRecordsFromChecksumForProfile(profile, backupType);
}

bool DedupSyncAccess::insertChecksumInmvchecksumForProfileName(const std::string& profile,
                                                               const std::string& backupType) {
  return owner_->insertChecksumInmvchecksumForProfileName(profile, backupType);
}

// Fetching also marks, so this is not a repeatable read: a caller must keep the returned list
// until its files are handled.
std::vector<std::string> DedupSyncAccess::fetchCheckSumWithOffSet(std::uint64_t offset, const std::string& profile,
                                                                  const std::string& backupType) {
  return owner_->fetchCheckSumWithOffSet(offset, profile, backupType);
}

std::map<std::string, FileRecord> DedupSyncAccess::fetchSingleFileWithChecksumsInfo(
    const std::vector<std::string>& checksums, const std::string& profile, const std::string& backupType) {
  return owner_->fetchSingleFileWithChecksumsInfo(checksums, profile, backupType);
}

// Shares the considered mark with the single-file lookup above, so order matters. If three files
// share a checksum and that lookup has handed out one, this call returns the other two.
std::vector<FileRecord> DedupSyncAccess::fetchAllFilesForMultipleChecksums(const std::vector<std::string>& checksums,
                                                                           const std::string& profile,
                                                                           const std::string& backupType) {
  return owner_->fetchAllFilesForMultipleChecksums(checksums, profile, backupType);
}

std::vector<FileRecord> DedupSyncAccess::fetchZeroKBFilesForProfileName(const std::string& profile,
                                                                        const std::string& backupType) {
  return owner_->fetchZeroKBFilesForProfileName(profile, backupType);
}

ConsideredFilesPage DedupSyncAccess::fetchConsideredFilesFromDBwithOffSet(std::uint64_t rowId,
                                                                         const std::string& profile,
                                                                         const std::string& backupType,
                                                                         bool isNonSync) {
  return owner_->fetchConsideredFilesFromDBwithOffSet(rowId, profile, backupType, isNonSync);
}

}  // namespace tarsel
