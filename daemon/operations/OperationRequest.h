#pragma once
// The few rules the pipeline reads from an operation's types: the slot an
// operation type takes, the names printed in traces and the stop-reason
// phrases. The request itself, `OperationStartRequest`, is the protocol's
// typed frame (foundation/protocol/OperationStartRequest.h).
//
// Pure functions; any thread.

#include <cstdint>
#include <string>

#include "foundation/protocol/OperationStartRequest.h"
#include "foundation/protocol/OperationTypes.h"

namespace tarsel {

// "Backup" for operation types 0 and 1 (and anything unknown), "Restore" for 2 and 3.
std::string slotForOperationType(std::int64_t operationType);
bool isRestoreType(std::int64_t operationType);
// "OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore" (backup names
// for unknown values, as the slot rule reads them).
std::string traceNameForOperationType(std::int64_t operationType);
// "OnlineBackupOp" ... "LocalRestoreSearchOp"; empty outside 0-11.
std::string detailedTypeName(std::int64_t detailedType);
// The phrase the operation logs attach to a stop; empty for unknown reasons.
std::string stopReasonPhrase(std::int64_t reason, const std::string& cutOffTime = "");
// Reasons after which the stopped backup starts again (3, 4, 5, 9).
bool isRestartReason(std::int64_t reason);

}  // namespace tarsel
