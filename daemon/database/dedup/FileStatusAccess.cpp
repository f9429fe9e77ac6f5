/*
 * Passes backup-status updates and two name lookups straight to the controller held in owner_,
 * with no state, locking or error handling added here. Arguments and results go through unchanged,
 * so a false answer is the controller's own. The updates come in pairs, one method for the main
 * database and a CacheDB twin, and neither calls the other: a caller that wants both marked makes
 * both calls.
 */
#include "daemon/database/dedup/FileStatusAccess.h"

#include <stdexcept>
#include <utility>

#include "daemon/database/controller/DataBaseController.h"

namespace tarsel {

// Answers a null owner with nullptr, where the constructor throws; callers that may lack a
// controller come through here and test the result.
std::shared_ptr<FileStatusAccess> FileStatusAccess::of(std::shared_ptr<DataBaseController> owner) {
  if (!owner) return nullptr;
  return std::make_shared<FileStatusAccess>(std::move(owner));
}

// The initializer has already moved the argument away, so the check must read owner_; testing the
// parameter would find it empty on every call. Since owner_ is const and non-null from here on,
// the methods below dereference it without a test.
FileStatusAccess::FileStatusAccess(std::shared_ptr<DataBaseController> owner) : owner_(std::move(owner)) {
  if (!owner_) throw std::invalid_argument("FileStatusAccess: made without its backup database");
}

const std::string& FileStatusAccess::userName() const { return owner_->userName(); }
const std::string& FileStatusAccess::profileName() const { return owner_->profileName(); }

// The profile is handed on as given and is not compared with profileName().
bool FileStatusAccess::updateStatusinDBForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                                    const std::string& backupType, bool status) {
  return owner_->updateStatusinDBForFilePaths(paths, profile, backupType, status);
}

bool FileStatusAccess::updateStatusinCacheDBForFilePaths(const std::vector<std::string>& paths,
                                                         const std::string& profile, const std::string& backupType,
                                                         bool status) {
  return owner_->updateStatusinCacheDBForFilePaths(paths, profile, backupType, status);
}

bool FileStatusAccess::resetBackupStatusForAllFilesInMvfileForProfile(const std::string& profile,
                                                                      const std::string& backupType) {
  return owner_->resetBackupStatusForAllFilesInMvfileForProfile(profile, backupType);
}

bool FileStatusAccess::resetBackupStatusForAllFilesInCacheDBMvfileForProfile(const std::string& profile,
                                                                             const std::string& backupType) {
  return owner_->resetBackupStatusForAllFilesInCacheDBMvfileForProfile(profile, backupType);
}

bool FileStatusAccess::updateBackupStatusInMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                                const std::string& profile,
                                                                const std::string& backupType) {
  return owner_->updateBackupStatusInMvfileForFolderPaths(folderPaths, profile, backupType);
}

bool FileStatusAccess::updateBackupStatusInCacheDBMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                                       const std::string& profile,
                                                                       const std::string& backupType) {
  return owner_->updateBackupStatusInCacheDBMvfileForFolderPaths(folderPaths, profile, backupType);
}

}  // namespace tarsel
