/*
 * Forwards the cleanup work of one profile to its DataBaseController and keeps no state but the
 * shared owner. Most methods pass their arguments on unchanged and hand back the controller's
 * result, so statements, queueing and failure handling are the controller's. queueUnlessStopped is
 * the exception: it wraps the caller's work so that the stop flag and the controller's life are
 * tested when the work's turn comes, not when it is queued. A rebuild goes through begin, any
 * number of addRebuildEntries calls, then commit or abort.
 */
#include "daemon/database/backup/CleanupAccess.h"

#include <stdexcept>
#include <utility>

#include "daemon/database/controller/DataBaseController.h"

namespace tarsel {

// A null owner gives a null façade here, so a caller tests one pointer; the constructor, used
// directly, throws for the same input.
std::shared_ptr<CleanupAccess> CleanupAccess::of(std::shared_ptr<DataBaseController> owner) {
  if (!owner) return nullptr;
  return std::make_shared<CleanupAccess>(std::move(owner));
}

CleanupAccess::CleanupAccess(std::shared_ptr<DataBaseController> owner) : owner_(std::move(owner)) {
  // Every other method dereferences owner_ without a test. This check, with the member being
  // const, is what makes that valid for the object's whole life.
  if (!owner_) throw std::invalid_argument("CleanupAccess: made without its backup database");
}

const std::string& CleanupAccess::userName() const { return owner_->userName(); }
const std::string& CleanupAccess::profileName() const { return owner_->profileName(); }
bool CleanupAccess::stopped() const { return owner_->shouldStopCleanupDBOperation(); }

// Both tests run once, just before the work starts. A stop flag raised while the work is running
// is not noticed here, so long work has to ask stopped() itself between its steps.
void CleanupAccess::queueUnlessStopped(std::function<void(CleanupAccess&)> work) {
  // The closure must capture the weak pointer and not `this` or owner_: the façade may be gone by
  // the time the work runs, and a strong pointer would let the controller's own queue keep it
  // alive.
  std::weak_ptr<DataBaseController> weak = owner_;
  owner_->cleanupBackgroundQueue().addOperation([weak, work = std::move(work)] {
    auto owner = weak.lock();
    // Work that is refused is dropped without a word to the caller; nothing may depend on it
    // having run.
    if (!owner || owner->shouldStopCleanupDBOperation()) return;
    // The locked pointer moves into a façade local to this run, so the controller stays alive
    // until the work returns. It is not null here, so the constructor cannot throw. The work gets
    // a reference to this local and must not keep it.
    CleanupAccess area(std::move(owner));
    work(area);
  });
}

bool CleanupAccess::fetchAndWriteFilesForCleanupForProfile(const std::string& profile, const std::string& backupType,
                                                           const std::vector<std::string>& backupSet) {
  return owner_->fetchAndWriteFilesForCleanupForProfile(profile, backupType, backupSet);
}

bool CleanupAccess::fetchAndWriteFilesForProductionCleanupForProfile(const std::string& profile,
                                                                     const std::string& backupType,
                                                                     const std::vector<std::string>& backupSet) {
  return owner_->fetchAndWriteFilesForProductionCleanupForProfile(profile, backupType, backupSet);
}

std::string CleanupAccess::cleanupListPath(const char* key) const { return owner_->cleanupListPath(key); }

void CleanupAccess::removeDeletedFilesFromMvfile_cleanup(const std::vector<std::string>& paths,
                                                         const std::string& profile, const std::string& backupType) {
  owner_->removeDeletedFilesFromMvfile_cleanup(paths, profile, backupType);
}

void CleanupAccess::removeDeletedFilesFromProductionMvfile_cleanup(const std::vector<std::string>& paths,
                                                                   const std::string& profile,
                                                                   const std::string& backupType,
                                                                   const std::string& mpcName) {
  owner_->removeDeletedFilesFromProductionMvfile_cleanup(paths, profile, backupType, mpcName);
}

void CleanupAccess::forEachFileForPeriodicCleanup(const std::vector<std::string>& backupSet, const std::string& profile,
                                                  const std::string& backupType, const std::string& backupTimeStamp,
                                                  const std::function<void(PeriodicCleanupRecord&&)>& visit) {
  // The callback goes on by reference and is not stored here.
  owner_->forEachFileForPeriodicCleanup(backupSet, profile, backupType, backupTimeStamp, visit);
}

void CleanupAccess::updateSyncDateInMvfilescleanupForFiles(const std::vector<SyncDateUpdate>& items,
                                                           const std::string& profile, const std::string& backupType) {
  owner_->updateSyncDateInMvfilescleanupForFiles(items, profile, backupType);
}

void CleanupAccess::updateSyncDateInProductionMvfilescleanupForFiles(const std::vector<SyncDateUpdate>& items,
                                                                     const std::string& profile,
                                                                     const std::string& backupType) {
  owner_->updateSyncDateInProductionMvfilescleanupForFiles(items, profile, backupType);
}

void CleanupAccess::updateCleanupTableWithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                                    const std::string& backupType) {
  owner_->updateCleanupTableWithFilePaths(paths, profile, backupType);
}

bool CleanupAccess::insertRecordsToProductionCleanupTableWithFilePathDetails(const std::vector<std::string>& paths,
                                                                             const std::string& profile,
                                                                             const std::string& backupType) {
  return owner_->insertRecordsToProductionCleanupTableWithFilePathDetails(paths, profile, backupType);
}

bool CleanupAccess::isBackupSetRootAvailable(const std::string& path) const {
  return owner_->isBackupSetRootAvailable(path);
}

// False means that no rebuild was opened, so neither entries nor a commit should follow.
bool CleanupAccess::beginCleanupDBRebuild() { return owner_->beginCleanupDBRebuild(); }

void CleanupAccess::addRebuildEntries(const std::vector<std::string>& paths, const std::string& profile) {
  owner_->addRebuildEntries(paths, profile);
}

bool CleanupAccess::commitCleanupDBRebuild() { return owner_->commitCleanupDBRebuild(); }

void CleanupAccess::abortCleanupDBRebuild() { owner_->abortCleanupDBRebuild(); }

}  // namespace tarsel
