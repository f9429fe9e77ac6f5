/*
 * Passes each checksum operation of a profile on to its DataBaseController and returns the
 * controller's answer unchanged. No state is held besides owner_, a shared pointer that keeps the
 * controller alive for as long as this object exists. Objects come from of, which answers a
 * missing controller with null, or from the constructor, which throws for one; the methods can
 * therefore use owner_ without testing it. Statements, queueing and stop handling belong to the
 * controller, so a change in behaviour belongs there and not here.
 */
#include "daemon/database/backup/ChecksumAccess.h"

#include <stdexcept>
#include <utility>

#include "daemon/database/controller/DataBaseController.h"

namespace tarsel {

std::shared_ptr<ChecksumAccess> ChecksumAccess::of(std::shared_ptr<DataBaseController> owner) {
  // Tested before the object is made, so a missing controller gives the caller null here instead
  // of the constructor's exception.
  if (!owner) return nullptr;
  return std::make_shared<ChecksumAccess>(std::move(owner));
}

ChecksumAccess::ChecksumAccess(std::shared_ptr<DataBaseController> owner) : owner_(std::move(owner)) {
  // The member is tested and not the parameter, which has been moved from and is null by now.
  if (!owner_) throw std::invalid_argument("ChecksumAccess: made without its backup database");
}

// A reference is handed on, not a copy. A caller that may outlive this object should copy the
// text, since owner_ can be the last holder of the controller.
const std::string& ChecksumAccess::userName() const { return owner_->userName(); }
const std::string& ChecksumAccess::profileName() const { return owner_->profileName(); }

void ChecksumAccess::setConsideredInMvchecksumAsValue(bool value, const std::string& filePath,
                                                      const std::string& profile, const std::string& backupType) {
  // Nothing is returned, so the caller learns no outcome from this call.
  owner_->setConsideredInMvchecksumAsValue(value, filePath, profile, backupType);
}

ChecksumPage ChecksumAccess::fetchFilesFromDBForCheckSumCalculationWithOffSet(std::uint64_t offset,
                                                                              const std::string& profile,
                                                                              const std::string& backupType,
                                                                              bool backupStatus1) {
  return owner_->fetchFilesFromDBForCheckSumCalculationWithOffSet(offset, profile, backupType, backupStatus1);
}

ChecksumPage ChecksumAccess::fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(std::uint64_t offset,
                                                                                      const std::string& profile,
                                                                                      const std::string& backupType) {
  return owner_->fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(offset, profile, backupType);
}

bool ChecksumAccess::insertChecksumConsideredAndBackupstatusInMvfile(std::vector<ChecksumRecord> records,
                                                                     const std::string& profile,
                                                                     const std::string& backupType,
                                                                     bool isCallFromNewLineHandling,
                                                                     bool isFromCacheDB) {
  // The list was taken by value and is moved on, which saves a second copy of the records. The two
  // flags stand side by side and have the same type: exchanging them would still compile, so keep
  // their order in step with the controller's.
  return owner_->insertChecksumConsideredAndBackupstatusInMvfile(std::move(records), profile, backupType,
                                                                 isCallFromNewLineHandling, isFromCacheDB);
}

bool ChecksumAccess::updateMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile,
                                  const std::string& backupType) {
  return owner_->updateMvfile(records, profile, backupType);
}

bool ChecksumAccess::updateSeekIDInMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile,
                                          const std::string& backupType) {
  return owner_->updateSeekIDInMvfile(records, profile, backupType);
}

bool ChecksumAccess::updateChecksumConsideredAndBackupstatusInMvfile(const std::vector<ChecksumRecord>& records,
                                                                     const std::string& profile,
                                                                     const std::string& backupType) {
  return owner_->updateChecksumConsideredAndBackupstatusInMvfile(records, profile, backupType);
}

std::optional<SameFileSearchResult> ChecksumAccess::searchIfFileWithSameLMDAndSizeExists(
    std::vector<SameFileCandidate> files, const std::string& profile, const std::string& backupType) {
  // As with the insert, the candidates are moved on and must not be read here afterwards. An empty
  // optional is passed through as it is, distinct from a search that ran and found nothing.
  return owner_->searchIfFileWithSameLMDAndSizeExists(std::move(files), profile, backupType);
}

bool ChecksumAccess::checkIfFileExistsByName(const std::string& filePath, const std::string& profile,
                                             const std::string& backupType) {
  return owner_->checkIfFileExistsByName(filePath, profile, backupType);
}

bool ChecksumAccess::checkIfFileExists(const ChecksumRecord& record, const std::string& profile,
                                       const std::string& backupType) {
  return owner_->checkIfFileExists(record, profile, backupType);
}

bool ChecksumAccess::checkIfFileWithSameDataExists(const ChecksumRecord& record, const std::string& profile,
                                                   const std::string& backupType) {
  return owner_->checkIfFileWithSameDataExists(record, profile, backupType);
}

}  // namespace tarsel
