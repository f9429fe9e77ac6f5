#pragma once
// InteractiveOperationManager: the operation manager as the interactive
// controllers drive it, whichever kind of account it serves: the two-engine
// manager of storage-service accounts (VexloOperationManager) or its twin
// for the older rsync-module accounts (RsyncOperationManager). A controller
// holds this base; both managers report through the one delegate protocol
// (VexloBackupRestoreHandlerProtocol) and hand themselves as this base.
//
// The set-up calls come in the controllers' order; what a manager has no use
// for it takes and ignores. The queries that only the storage-service
// manager can answer have the answers of a manager without them: no
// de-duplicated files, no lost volumes, no local backup.
//
// Threads: as each manager says (every member may be called from any thread).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel {

class InteractiveOperationManager {
 public:
  virtual ~InteractiveOperationManager() = default;

  // ----- Set-up, in the controllers' calling order -----
  virtual void setUserType(std::int32_t type) = 0;
  virtual void setRelativeOperation(bool on) = 0;
  virtual void setApplicationSupportFolder(std::string folder) = 0;
  virtual void setBackupSourceFolder(std::string folder) = 0;
  virtual void setDestinationPath(std::string path) = 0;
  virtual void setForOB(bool on) = 0;
  virtual void setRestore(bool on) = 0;
  virtual void setExecutorPath(std::string path) = 0;
  virtual void setFileFolderSetForOperation(std::vector<std::string> items) = 0;
  // Restores: dictionaries of "FileName", "FileType" and "fileSize".
  virtual void setRestoreItems(Value items) = 0;

  // ----- Work files -----
  virtual void createTempFilePaths() = 0;
  virtual void deleteTempFilePaths() = 0;
  virtual void removeTempFilePaths() = 0;
  virtual void setCancel(bool cancelled) = 0;

  // ----- Throttle, pause, run state -----
  virtual void initBandwidthThrottle() = 0;
  // The throttle value handed to the engines now; none before there is one.
  virtual std::optional<std::string> bandWidthThrottleValue() const = 0;
  virtual void pause(bool paused) = 0;
  virtual void setRunningState(bool running) = 0;
  virtual bool isRunning() const = 0;

  // ----- Start, cancel -----
  virtual void startBackup() = 0;
  virtual void startRestore() = 0;
  virtual void CancelBackupProcess() = 0;
  virtual void CancelRestoreProcess() = 0;
  virtual void StopBackupSizeCalculation() = 0;
  // Drops the manager's pending delayed work (the controller's release).
  virtual void cancleAllperformSelector() = 0;
  // A restore search is still listing what a chosen folder holds.
  virtual bool isRestoreSearchRunning() const = 0;

  // ----- Counts the controllers read -----
  virtual std::int64_t succesFileCount() const = 0;
  virtual std::int64_t incSuccessFileCount() const = 0;
  virtual std::int64_t failureFileCount() const = 0;
  virtual std::int64_t syncFileCount() const = 0;
  virtual std::int32_t filesConsideredForBackup() const = 0;
  virtual std::uint64_t filesConsideredforOp() const = 0;
  virtual std::uint64_t mTotalBackedupSize() const = 0;
  virtual bool isExcludedFromBackupSet() const = 0;

  // ----- What only the storage-service manager knows -----
  virtual std::int32_t syncFileCountForDedupUser() const { return 0; }
  virtual std::vector<std::string> ejectedVolumeSetForInteractiveBackup() const { return {}; }
  virtual bool mIsLocalBackup() const { return false; }
  virtual void volumeUnmountedDuringBackup(const std::string& volumePath) { (void)volumePath; }
};

}  // namespace tarsel
