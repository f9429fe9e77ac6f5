/*
 * Passes count, size and failed-file queries to one shared controller and hands back its answers
 * without caching or combining them. Each call therefore asks the controller again, and two
 * related figures fetched by separate calls can differ if the database changes in between. The
 * owner is fixed at construction and is never null afterwards, which is why no method checks it.
 */
#include "daemon/database/dedup/FileCountAccess.h"

#include <stdexcept>
#include <utility>

#include "daemon/database/controller/DataBaseController.h"

namespace tarsel {

// Turns a missing owner into a null result before the throwing constructor can run, so callers
// must test the returned pointer before using it.
std::shared_ptr<FileCountAccess> FileCountAccess::of(std::shared_ptr<DataBaseController> owner) {
  if (!owner) return nullptr;
  return std::make_shared<FileCountAccess>(std::move(owner));
}

// Validates the member since the parameter is empty after the move. The member is const, so it
// cannot be reseated later, and even moving a façade copies the pointer and leaves the source
// usable.
FileCountAccess::FileCountAccess(std::shared_ptr<DataBaseController> owner) : owner_(std::move(owner)) {
  if (!owner_) throw std::invalid_argument("FileCountAccess: made without its backup database");
}

// Hands on the controller's reference without copying the string. Copy it if it must outlive the
// façade, which may be holding the last pointer to the controller.
const std::string& FileCountAccess::userName() const { return owner_->userName(); }
const std::string& FileCountAccess::profileName() const { return owner_->profileName(); }

// A result of 0 is ambiguous, since an empty set and a failed read look the same. The
// optional-returning queries below keep the two apart.
std::int32_t FileCountAccess::getTotalFileCountForProfile(const std::string& profile, const std::string& backupType) {
  return owner_->getTotalFileCountForProfile(profile, backupType);
}

std::int32_t FileCountAccess::getEmptyChecksumTotalFileCountForDedupUserForProfile(const std::string& profile,
                                                                                   const std::string& backupType) {
  return owner_->getEmptyChecksumTotalFileCountForDedupUserForProfile(profile, backupType);
}

std::int32_t FileCountAccess::getEmptyChecksumTotalFileCountForProfile(const std::string& profile,
                                                                       const std::string& backupType) {
  return owner_->getEmptyChecksumTotalFileCountForProfile(profile, backupType);
}

std::int32_t FileCountAccess::getSyncCountForProfile(const std::string& profile, const std::string& backupType) {
  return owner_->getSyncCountForProfile(profile, backupType);
}

std::int32_t FileCountAccess::getChecksumTotalFileCountForProfile(const std::string& profile,
                                                                  const std::string& backupType) {
  return owner_->getChecksumTotalFileCountForProfile(profile, backupType);
}

// Test the optional before reading it: an engaged value with zero files is a real answer, while
// nullopt means that nothing was learned.
std::optional<FileCountAndSize> FileCountAccess::getFileCountAndFileSizeForProfile(const std::string& profile,
                                                                                   const std::string& backupType) {
  return owner_->getFileCountAndFileSizeForProfile(profile, backupType);
}

// The façade does not choose between this query and the plain one above; the caller has to pick
// the form that fits its backup, and likewise for the two later pairs.
std::optional<FileCountAndSize> FileCountAccess::getFileCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string& backupType) {
  return owner_->getFileCountAndFileSizeForProfileCDPDedup(profile, backupType);
}

std::optional<FileCountAndSize> FileCountAccess::getSyncCountAndFileSizeForProfile(const std::string& profile,
                                                                                   const std::string& backupType) {
  return owner_->getSyncCountAndFileSizeForProfile(profile, backupType);
}

std::optional<FileCountAndSize> FileCountAccess::getNonSyncCountAndFileSizeForProfile(const std::string& profile,
                                                                                      const std::string& backupType) {
  return owner_->getNonSyncCountAndFileSizeForProfile(profile, backupType);
}

std::optional<FileCountAndSize> FileCountAccess::getSyncCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string& backupType) {
  return owner_->getSyncCountAndFileSizeForProfileCDPDedup(profile, backupType);
}

std::optional<FileCountAndSize> FileCountAccess::getNonSyncCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string& backupType) {
  return owner_->getNonSyncCountAndFileSizeForProfileCDPDedup(profile, backupType);
}

// Takes no backup type, unlike the counts above, so the caller cannot narrow this list to one type
// through the arguments.
std::vector<std::string> FileCountAccess::fetchFilesfailedToBackupForProfile(const std::string& profile) {
  return owner_->fetchFilesfailedToBackupForProfile(profile);
}

std::vector<std::string> FileCountAccess::fetchFilesfailedForConsideredFileForProfile(const std::string& profile) {
  return owner_->fetchFilesfailedForConsideredFileForProfile(profile);
}

}  // namespace tarsel
