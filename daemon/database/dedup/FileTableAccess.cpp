/*
 * Gives enumeration code one narrow entry to the file table by forwarding each call to the
 * controller in owner_. Nothing is cached or checked here, so the bool results and any waiting
 * come from the controller. The void calls report no failure to the caller.
 */
#include "daemon/database/dedup/FileTableAccess.h"

#include <stdexcept>
#include <utility>

#include "daemon/database/controller/DataBaseController.h"

namespace tarsel {

// A null owner yields nullptr instead of the constructor's exception, so the result needs a test
// before use.
std::shared_ptr<FileTableAccess> FileTableAccess::of(std::shared_ptr<DataBaseController> owner) {
  if (!owner) return nullptr;
  return std::make_shared<FileTableAccess>(std::move(owner));
}

// Checks the member, not the parameter, which is empty after the move. The throw keeps the rule
// that owner_ is non-null for the object's whole life.
FileTableAccess::FileTableAccess(std::shared_ptr<DataBaseController> owner) : owner_(std::move(owner)) {
  if (!owner_) throw std::invalid_argument("FileTableAccess: made without its backup database");
}

const std::string& FileTableAccess::userName() const { return owner_->userName(); }
const std::string& FileTableAccess::profileName() const { return owner_->profileName(); }

void FileTableAccess::addRootToVexloUserFolderforProfileName(const std::string& profile,
                                                             const std::string& backupType) {
  owner_->addRootToVexloUserFolderforProfileName(profile, backupType);
}

bool FileTableAccess::addFilestoDBWithFilePathDetails(const std::vector<EnumeratedRecord>& records,
                                                      const std::string& profile, const std::string& backupType) {
  return owner_->addFilestoDBWithFilePathDetails(records, profile, backupType);
}

bool FileTableAccess::deleteRecordswithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                                 const std::string& backupType) {
  return owner_->deleteRecordswithFilePaths(paths, profile, backupType);
}

bool FileTableAccess::deleteAllRecordsforProfileName(const std::string& profile, const std::string& backupType) {
  return owner_->deleteAllRecordsforProfileName(profile, backupType);
}

void FileTableAccess::deleteOldTables() { owner_->deleteOldTables(); }

// Both flags are plain bools, so swapping them would still compile; keep the order the same here,
// in the header and in the controller.
bool FileTableAccess::stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(
    bool newBucketOrAdoption, bool shouldSkipDBRemovable) {
  return owner_->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(newBucketOrAdoption,
                                                                                            shouldSkipDBRemovable);
}

// Returns nothing; isCacheDBExists() is the way to ask whether a cache copy is there.
void FileTableAccess::copyMainDBToCacheDB() { owner_->copyMainDBToCacheDB(); }

void FileTableAccess::removeCacheDB() { owner_->removeCacheDB(); }

bool FileTableAccess::isCacheDBExists() const { return owner_->isCacheDBExists(); }

}  // namespace tarsel
