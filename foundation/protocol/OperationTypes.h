#pragma once
// The enumerations of core operations: operation, detailed and start types,
// actions, stop reasons and progress types, with the few predicates read from
// them. One set for the whole pipeline (requests, controllers, managers, the
// engines' command lines). Header only; any thread.

#include <cstdint>

namespace tarsel {

enum OperationType : std::int32_t { OnlineBackup = 0, LocalBackup = 1, OnlineRestore = 2, LocalRestore = 3 };

enum OperationDetailedType : std::int32_t {
  OnlineBackupOp = 0,
  OnlineBackupNetworkDriveOp = 1,
  OnlineRestoreOp = 2,
  OnlineRestoreTrashOp = 3,
  OnlineRestoreSearchOp = 4,
  OnlineRestoreSnapShotOp = 5,
  ERestoreVersionOp = 6,
  ERestoreVersionTrashOp = 7,
  LocalBackupOp = 8,
  LocalBackupWifiOp = 9,
  LocalRestoreOp = 10,
  LocalRestoreSearchOp = 11,
};

enum OperationStartType : std::int32_t {
  InteractiveStartType = 0,
  ScheduleStartType = 1,
  VexloCDPStartType = 2,
  CDPDedupStartType = 3,
};

enum OperationAction : std::int32_t { EStartAction = 0, EPauseAction = 1, EResumeAction = 2, EStopAction = 3 };

// Why an operation is stopped (`cancelType`). 7 is not used.
enum StopReason : std::int32_t {
  StopByUser = 0,
  StopCutOffTime = 1,
  StopLowBattery = 2,
  StopNewEnumeration = 3,
  StopExclusionsChanged = 4,
  StopBackupSetChanged = 5,
  StopSuperseded = 6,
  StopComputerDeleted = 8,
  StopDedupSettingChanged = 9,
};

// Progress types of the "operationProgress" message.
enum ProgressType : std::int32_t {
  ProgressStarted = 0,
  ProgressFile = 1,
  ProgressListsWritten = 2,
  ProgressRetry = 3,
  ProgressPaused = 4,
  ProgressResumed = 5,
  ProgressCompleted = 6,
};

inline bool isBackupOperation(std::int64_t type) { return type == OnlineBackup || type == LocalBackup; }
inline bool isRestoreOperation(std::int64_t type) { return type == OnlineRestore || type == LocalRestore; }
// A restore of chosen versions (of a file or of trashed files).
inline bool isVersionRestore(std::int64_t detailedType) {
  return detailedType == ERestoreVersionOp || detailedType == ERestoreVersionTrashOp;
}

}  // namespace tarsel
