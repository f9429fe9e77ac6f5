#pragma once
// FileCountAccess: the counts and sizes of one profile's backup database (all
// files, backed up, pending, without checksum) and the lists of files that
// failed, as the operations and their reports read them.
//
// A façade over the profile's DataBaseController, which stays the owner of
// the databases and their queues: every read runs exactly as the controller
// runs it (same statements, on the caller's thread through the database's
// queue). The façade keeps its controller alive.
//
// Threads: any thread, as the controller; never from inside the controller's
// own queued work.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/backup/BackupRecords.h"

namespace tarsel {

class DataBaseController;

class FileCountAccess {
 public:
  // The façade of `owner`; null when `owner` is null.
  static std::shared_ptr<FileCountAccess> of(std::shared_ptr<DataBaseController> owner);
  explicit FileCountAccess(std::shared_ptr<DataBaseController> owner);

  const std::string& userName() const;
  const std::string& profileName() const;

  // File counts of the backup set (0 when the read failed).
  std::int32_t getTotalFileCountForProfile(const std::string& profile, const std::string& backupType);
  std::int32_t getEmptyChecksumTotalFileCountForDedupUserForProfile(const std::string& profile,
                                                                    const std::string& backupType);
  std::int32_t getEmptyChecksumTotalFileCountForProfile(const std::string& profile, const std::string& backupType);
  std::int32_t getSyncCountForProfile(const std::string& profile, const std::string& backupType);
  std::int32_t getChecksumTotalFileCountForProfile(const std::string& profile, const std::string& backupType);
  // Count and size in bytes; nullopt when the read failed.
  std::optional<FileCountAndSize> getFileCountAndFileSizeForProfile(const std::string& profile,
                                                                    const std::string& backupType);
  std::optional<FileCountAndSize> getFileCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                            const std::string& backupType);
  std::optional<FileCountAndSize> getSyncCountAndFileSizeForProfile(const std::string& profile,
                                                                    const std::string& backupType);
  std::optional<FileCountAndSize> getNonSyncCountAndFileSizeForProfile(const std::string& profile,
                                                                       const std::string& backupType);
  std::optional<FileCountAndSize> getSyncCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                            const std::string& backupType);
  std::optional<FileCountAndSize> getNonSyncCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                               const std::string& backupType);
  // The files whose backup failed, and the considered files that failed.
  std::vector<std::string> fetchFilesfailedToBackupForProfile(const std::string& profile);
  std::vector<std::string> fetchFilesfailedForConsideredFileForProfile(const std::string& profile);

 private:
  const std::shared_ptr<DataBaseController> owner_;
};

}  // namespace tarsel
