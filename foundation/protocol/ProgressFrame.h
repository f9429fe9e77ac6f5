#pragma once
// ProgressFrame: the "operationProgress" message the daemon sends to the
// monitors and clients while a core operation runs. Unlike the other
// messages it carries its members at the top level beside "type".
//
// fromValue refuses a frame of another type, a member of the wrong type or a
// member it does not know; the error text names the member. toValue gives
// back the object fromValue read.
//
// Plain data; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/protocol/OperationTypes.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

// The frame's "operationData": what each progress type adds.
struct ProgressFrameData {
  // The engine's last file record, display-ready texts ("filename",
  // "filesize", "tansferMode", "elapsedtime", "percentage", ...).
  std::optional<Value> progressData;
  std::optional<bool> enumCompleted;
  std::optional<bool> pauseState;
  std::optional<Value> showPercentage;
  std::optional<Value> percentage;
  std::optional<std::int64_t> versionRestoreType;
  // Completion: 0 completed, 1 failed, 2 cancelled.
  std::optional<std::int64_t> completionStatus;
  std::optional<Value> statsData;
  std::optional<Value> errorData;
  std::optional<std::string> shouldShowDisplaySummary;
  std::optional<std::string> restoreLocation;

  static Result<ProgressFrameData> fromValue(const Value& object);
  Value toValue() const;
  bool operator==(const ProgressFrameData&) const = default;
};

struct ProgressFrame {
  std::string userName;
  std::optional<std::string> profileName;
  std::optional<OperationType> operationType;
  std::optional<OperationDetailedType> detailedType;
  std::optional<OperationStartType> startType;
  ProgressType progressType = ProgressStarted;
  std::optional<ProgressFrameData> operationData;

  const ProgressFrameData& data() const;
  OperationType type() const { return operationType.value_or(OnlineBackup); }
  OperationDetailedType detailed() const { return detailedType.value_or(OnlineBackupOp); }

  static Result<ProgressFrame> fromValue(const Value& object);
  // The whole message, "type" included.
  Value toValue() const;
  bool operator==(const ProgressFrame&) const = default;
};

}  // namespace tarsel
