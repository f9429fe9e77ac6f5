/*
 * Gives callers the journal operations of a DataBaseController without handing them the controller
 * itself. Calls pass their arguments on unchanged and return what the controller returns; nothing
 * is checked, cached or locked here. The only state is the shared pointer to the controller, set
 * once at construction and tested there, so the methods use it without a null test.
 */
#include "daemon/database/backup/ChangeJournalAccess.h"

#include <stdexcept>
#include <utility>

#include "daemon/database/controller/DataBaseController.h"

namespace tarsel {

std::shared_ptr<ChangeJournalAccess> ChangeJournalAccess::of(std::shared_ptr<DataBaseController> owner) {
  // Tested before make_shared because the constructor throws on null; here a missing controller
  // becomes a null façade that the caller can test.
  if (!owner) return nullptr;
  return std::make_shared<ChangeJournalAccess>(std::move(owner));
}

ChangeJournalAccess::ChangeJournalAccess(std::shared_ptr<DataBaseController> owner) : owner_(std::move(owner)) {
  // Tests the member, not the parameter, which has been moved from by now. As owner_ is const, it
  // cannot become null later.
  if (!owner_) throw std::invalid_argument("ChangeJournalAccess: made without its backup database");
}

// Hands out a reference, so a caller that needs the name after the façade and its controller are
// gone must copy it.
const std::string& ChangeJournalAccess::userName() const { return owner_->userName(); }
const std::string& ChangeJournalAccess::profileName() const { return owner_->profileName(); }

bool ChangeJournalAccess::updateCDPChangesDuringBackupWithDetails(const std::vector<ChangeEvent>& events,
                                                                  const std::string& profile,
                                                                  const std::string& backupType) {
  // As the result is that of the last write, true does not prove that the earlier events were
  // stored.
  return owner_->updateCDPChangesDuringBackupWithDetails(events, profile, backupType);
}

std::vector<JournalRecord> ChangeJournalAccess::fetchCdp_tempDataForUpdateType(int updateType,
                                                                               const std::string& profile,
                                                                               const std::string& backupType) {
  // updateType goes through without a range check. The rows come back by value, so later merges or
  // removals do not change the caller's list.
  return owner_->fetchCdp_tempDataForUpdateType(updateType, profile, backupType);
}

bool ChangeJournalAccess::checkCDPChangesAvailablity(const std::string& profile, const std::string& backupType) {
  // The answer holds for the moment of the call; another thread may journal or merge changes
  // straight after it.
  return owner_->checkCDPChangesAvailablity(profile, backupType);
}

void ChangeJournalAccess::mergeCdpChangesIntoDbWithUpdateType(int updateType, const std::vector<ChangeEvent>& events,
                                                              const std::string& profile,
                                                              const std::string& backupType) {
  // With no return value and the work still queued, the caller learns nothing of the outcome here.
  // Work that depends on the merge has to go through the same queue after it.
  owner_->mergeCdpChangesIntoDbWithUpdateType(updateType, events, profile, backupType);
}

void ChangeJournalAccess::mergeCdpChangesIntoMainDbForFileDetails(const std::vector<MixedChange>& changes,
                                                                  const std::string& profile,
                                                                  const std::string& backupType) {
  // There is no updateType argument, unlike the merge above, because a mixed list carries the type
  // in its entries.
  owner_->mergeCdpChangesIntoMainDbForFileDetails(changes, profile, backupType);
}

bool ChangeJournalAccess::mergeDedupCDPRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                     const std::string& profile,
                                                                     const std::string& backupType) {
  // The caller waits on the controller's serial queue. Called from work already on that queue, it
  // would wait for itself and never return; the same goes for the next two merges.
  return owner_->mergeDedupCDPRenamingChangesforFileDetails(events, profile, backupType);
}

bool ChangeJournalAccess::mergeDedupCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                           const std::string& profile,
                                                                           const std::string& backupType) {
  return owner_->mergeDedupCdpParentRenamingChangesforFileDetails(events, profile, backupType);
}

bool ChangeJournalAccess::mergeDedupCDPDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                   const std::string& profile,
                                                                   const std::string& backupType) {
  return owner_->mergeDedupCDPDeleteChangesforFileDetails(events, profile, backupType);
}

bool ChangeJournalAccess::removeCdpTempRecordsForUpdateType(int updateType, const std::string& profile,
                                                            const std::string& backupType) {
  return owner_->removeCdpTempRecordsForUpdateType(updateType, profile, backupType);
}

bool ChangeJournalAccess::removeCdpAllTempRecordsForProfileName(const std::string& profile,
                                                                const std::string& backupType) {
  // Takes no update type: rows of all types go, so whatever is still needed must be fetched or
  // queued for merging first.
  return owner_->removeCdpAllTempRecordsForProfileName(profile, backupType);
}

bool ChangeJournalAccess::resetCDPConsideredState(const std::string& profile, const std::string& backupType) {
  return owner_->resetCDPConsideredState(profile, backupType);
}

std::map<std::string, int> ChangeJournalAccess::fetchFilesFromDBForCDPExclude(std::int64_t offset,
                                                                              const std::string& profile,
                                                                              const std::string& backupType,
                                                                              const std::string& folderName) {
  // One call may cover only part of a large folder. The map is sorted by path while the page is
  // cut in row-id order, so its last key does not tell where the page ended.
  return owner_->fetchFilesFromDBForCDPExclude(offset, profile, backupType, folderName);
}

bool ChangeJournalAccess::updateExcludeStateinDBForFilePaths(const std::map<std::string, int>& changes,
                                                             const std::string& profile,
                                                             const std::string& backupType) {
  // Takes the same path-to-EXCLUDED shape that fetchFilesFromDBForCDPExclude returns, so a fetched
  // page can be altered and handed back.
  return owner_->updateExcludeStateinDBForFilePaths(changes, profile, backupType);
}

}  // namespace tarsel
