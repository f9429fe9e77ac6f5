/*
 * Gives locked access to the record of a running operation. One macro produces the plain
 * accessors; the version model's pair is written by hand because it must turn null into an empty
 * model. Getters return copies, so changing the operation set or the extra data takes a get, an
 * edit and a set, and a set by another thread in between is lost.
 */
#include "daemon/operations/controllers/TarselOperationDataModel.h"

namespace tarsel {

// Made here so that versionModel() has an object to return before any setter has run.
TarselOperationDataModel::TarselOperationDataModel() : versionModel_(std::make_shared<TarselVersionRestoreModel>()) {}

// The getter's copy is built before the lock is released. The setter takes its value as a
// parameter, so the caller's copying is done before the lock is taken and only a move happens
// under it.
#define TARSEL_FIELD(Type, getter, setter, member)     \
  Type TarselOperationDataModel::getter() const {      \
    MutexLock g(mu_);                \
    return member;                                     \
  }                                                    \
  void TarselOperationDataModel::setter(Type value) {  \
    MutexLock g(mu_);                \
    member = std::move(value);                         \
  }

// A new field needs a line here plus both declarations and the guarded member in the header.
// ExtraData carries its class name because a return type stands outside the class scope, and the
// alias keeps the map's comma from splitting the macro's arguments.
TARSEL_FIELD(OperationType, operationType, setOperationType, operationType_)
TARSEL_FIELD(OperationDetailedType, operationDetailedType, setOperationDetailedType, operationDetailedType_)
TARSEL_FIELD(std::int32_t, operationCurrentState, setOperationCurrentState, operationCurrentState_)
TARSEL_FIELD(ServerType, serverType, setServerType, serverType_)
TARSEL_FIELD(OperationStartType, operationStartType, setOperationStartType, operationStartType_)
TARSEL_FIELD(std::int32_t, engineFileCreationState, setEngineFileCreationState, engineFileCreationState_)
TARSEL_FIELD(std::int32_t, linkEngineFileCreationState, setLinkEngineFileCreationState, linkEngineFileCreationState_)
TARSEL_FIELD(std::int32_t, enginesProcessingState, setEnginesProcessingState, enginesProcessingState_)
TARSEL_FIELD(std::string, destinationForEngine, setDestinationForEngine, destinationForEngine_)
TARSEL_FIELD(std::vector<std::string>, operationSet, setOperationSet, operationSet_)
TARSEL_FIELD(std::int32_t, operationErrorCode, setOperationErrorCode, operationErrorCode_)
TARSEL_FIELD(std::int32_t, localBackupDriveFileSystem, setLocalBackupDriveFileSystem, localBackupDriveFileSystem_)
TARSEL_FIELD(std::int32_t, localBackupDriveType, setLocalBackupDriveType, localBackupDriveType_)
TARSEL_FIELD(std::string, localBackupDrivePath, setLocalBackupDrivePath, localBackupDrivePath_)
TARSEL_FIELD(std::string, restoreDestinationPath, setRestoreDestinationPath, restoreDestinationPath_)
TARSEL_FIELD(std::string, snapShotEndDate, setSnapShotEndDate, snapShotEndDate_)
TARSEL_FIELD(bool, isOpStartedFromRemote, setIsOpStartedFromRemote, isOpStartedFromRemote_)
TARSEL_FIELD(std::int32_t, operationCancellationType, setOperationCancellationType, operationCancellationType_)
TARSEL_FIELD(TarselOperationDataModel::ExtraData, operationExtraData, setOperationExtraData, operationExtraData_)
TARSEL_FIELD(std::string, operationNameForTrace, setOperationNameForTrace, operationNameForTrace_)
TARSEL_FIELD(bool, shouldEnumerateForOnlineBackup, setShouldEnumerateForOnlineBackup, shouldEnumerateForOnlineBackup_)
TARSEL_FIELD(std::int32_t, trashRestoreType, setTrashRestoreType, trashRestoreType_)

#undef TARSEL_FIELD

std::shared_ptr<TarselVersionRestoreModel> TarselOperationDataModel::versionModel() const {
  // The lock covers the pointer only. The caller shares the model itself, whose fields have their
  // own mutex.
  MutexLock g(mu_);
  return versionModel_;
}

void TarselOperationDataModel::setVersionModel(std::shared_ptr<TarselVersionRestoreModel> value) {
  MutexLock g(mu_);
  // Null becomes a fresh empty model. Whoever still holds the earlier pointer goes on using the
  // earlier model.
  versionModel_ = value ? std::move(value) : std::make_shared<TarselVersionRestoreModel>();
}

}  // namespace tarsel
