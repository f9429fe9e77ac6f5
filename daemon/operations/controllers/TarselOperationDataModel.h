#pragma once
// TarselOperationDataModel: the one record that describes a running backup or
// restore: its kind, how it was started, where its data goes, and the state
// fields through which the operation's parties (controller, manager, engines
// controller, link engines, input-list creators) tell each other how far they
// are. Created by the operation's controller, shared by reference for the life
// of the operation; nothing in it is persisted.
//
// Thread safety: every accessor locks the record; any thread may call. A
// read-then-write by one caller is not atomic: the owners of each state field
// decide under their own locks.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/protocol/OperationTypes.h"
#include "foundation/protocol/ServerType.h"
#include "daemon/operations/controllers/TarselVersionRestoreModel.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class TarselOperationDataModel {
 public:
  // operationCurrentState; a failure or a stop is acted on only while running.
  static constexpr std::int32_t kStateRunning = 0;
  static constexpr std::int32_t kStatePaused = 1;
  static constexpr std::int32_t kStateCancelled = 2;
  static constexpr std::int32_t kStateFailed = 3;
  static constexpr std::int32_t kStateCompleted = 4;
  // engineFileCreationState: every input list has been written.
  static constexpr std::int32_t kEngineFileCreationComplete = 4002;
  // linkEngineFileCreationState: link lists are being written.
  static constexpr std::int32_t kLinkFileCreationInProgress = 5001;
  // enginesProcessingState
  static constexpr std::int32_t kEnginesInitialised = 0;
  static constexpr std::int32_t kEnginesStarted = 1;
  static constexpr std::int32_t kEnginesAllEnded = 2;

  // Flags raised during the operation, each present with the value 1.
  using ExtraData = std::map<std::string, std::int64_t>;

  TarselOperationDataModel();

  // The request's kinds, as the typed request gave them.
  OperationType operationType() const;
  void setOperationType(OperationType value);
  OperationDetailedType operationDetailedType() const;
  void setOperationDetailedType(OperationDetailedType value);
  std::int32_t operationCurrentState() const;
  void setOperationCurrentState(std::int32_t value);
  ServerType serverType() const;
  void setServerType(ServerType value);
  OperationStartType operationStartType() const;
  void setOperationStartType(OperationStartType value);
  std::int32_t engineFileCreationState() const;
  void setEngineFileCreationState(std::int32_t value);
  std::int32_t linkEngineFileCreationState() const;
  void setLinkEngineFileCreationState(std::int32_t value);
  std::int32_t enginesProcessingState() const;
  void setEnginesProcessingState(std::int32_t value);
  std::string destinationForEngine() const;
  void setDestinationForEngine(std::string value);
  std::vector<std::string> operationSet() const;
  void setOperationSet(std::vector<std::string> value);
  std::int32_t operationErrorCode() const;
  void setOperationErrorCode(std::int32_t value);
  std::int32_t localBackupDriveFileSystem() const;
  void setLocalBackupDriveFileSystem(std::int32_t value);
  // 0 the product's own Wi-Fi storage device, 1 another Wi-Fi disk, 2 a drive.
  std::int32_t localBackupDriveType() const;
  void setLocalBackupDriveType(std::int32_t value);
  std::string localBackupDrivePath() const;
  void setLocalBackupDrivePath(std::string value);
  std::string restoreDestinationPath() const;
  void setRestoreDestinationPath(std::string value);
  std::string snapShotEndDate() const;
  void setSnapShotEndDate(std::string value);
  // Never null: made empty with the record.
  std::shared_ptr<TarselVersionRestoreModel> versionModel() const;
  void setVersionModel(std::shared_ptr<TarselVersionRestoreModel> value);
  bool isOpStartedFromRemote() const;
  void setIsOpStartedFromRemote(bool value);
  std::int32_t operationCancellationType() const;
  void setOperationCancellationType(std::int32_t value);
  ExtraData operationExtraData() const;
  void setOperationExtraData(ExtraData value);
  std::string operationNameForTrace() const;
  void setOperationNameForTrace(std::string value);
  bool shouldEnumerateForOnlineBackup() const;
  void setShouldEnumerateForOnlineBackup(bool value);
  std::int32_t trashRestoreType() const;
  void setTrashRestoreType(std::int32_t value);

 private:
  mutable Mutex mu_;
  OperationType operationType_ TARSEL_GUARDED_BY(mu_) = OnlineBackup;
  OperationDetailedType operationDetailedType_ TARSEL_GUARDED_BY(mu_) = OnlineBackupOp;
  std::int32_t operationCurrentState_ TARSEL_GUARDED_BY(mu_) = 0;
  ServerType serverType_ TARSEL_GUARDED_BY(mu_) = StorageServiceServerType;
  OperationStartType operationStartType_ TARSEL_GUARDED_BY(mu_) = InteractiveStartType;
  std::int32_t engineFileCreationState_ TARSEL_GUARDED_BY(mu_) = 0;
  std::int32_t linkEngineFileCreationState_ TARSEL_GUARDED_BY(mu_) = 0;
  std::int32_t enginesProcessingState_ TARSEL_GUARDED_BY(mu_) = 0;
  std::string destinationForEngine_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> operationSet_ TARSEL_GUARDED_BY(mu_);
  std::int32_t operationErrorCode_ TARSEL_GUARDED_BY(mu_) = 0;
  std::int32_t localBackupDriveFileSystem_ TARSEL_GUARDED_BY(mu_) = 0;
  std::int32_t localBackupDriveType_ TARSEL_GUARDED_BY(mu_) = 0;
  std::string localBackupDrivePath_ TARSEL_GUARDED_BY(mu_);
  std::string restoreDestinationPath_ TARSEL_GUARDED_BY(mu_);
  std::string snapShotEndDate_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<TarselVersionRestoreModel> versionModel_ TARSEL_GUARDED_BY(mu_);
  bool isOpStartedFromRemote_ TARSEL_GUARDED_BY(mu_) = false;
  std::int32_t operationCancellationType_ TARSEL_GUARDED_BY(mu_) = 0;
  ExtraData operationExtraData_ TARSEL_GUARDED_BY(mu_);
  std::string operationNameForTrace_ TARSEL_GUARDED_BY(mu_);
  bool shouldEnumerateForOnlineBackup_ TARSEL_GUARDED_BY(mu_) = false;
  std::int32_t trashRestoreType_ TARSEL_GUARDED_BY(mu_) = 0;
};

}  // namespace tarsel
