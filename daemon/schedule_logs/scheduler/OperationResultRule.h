#pragma once
// OperationResultRule: the result of a finished operation (status word, code
// and final sentence), the reason texts of a stop, and the count lines, notes
// and error text that every log of the operation shows. Pure functions over
// the operation's facts; the logs controller gathers the facts and stores the
// answers.
//
// "Success*" is a backup whose failed files stay within the user's share
// (default 5 percent) and whose files missing on arrival stay within a
// second share (default 5 percent).
//
// Stateless; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/operations/progress/TarselCoreOperationStatsModel.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"

namespace tarsel {

struct OperationResultFacts {
  std::int32_t status = 0;  // 0 completed, 3 cancelled, other values failed
  std::int32_t operationType = 0;
  std::int32_t startType = 0;
  std::int32_t serverType = 0;
  std::int32_t currentState = 0;
  std::int32_t cancellationType = 0;
  TarselOperationDataModel::ExtraData extraData;
  bool notifySpecialFailureState = true;
  TarselCoreOperationStatsModel stats;
  bool hasError = false;
  std::int32_t errorFailureType = 0;
  std::string errorDescription;
  std::string detailName;    // "Backup", "Local backup", ... "Restore"
  std::string typeName;      // "Backup" or "Restore"
  std::string locationType;  // "account", "device", "restore location"
  std::string cutOffTime;    // for a stop at the cut-off time
  std::int64_t failureThreshold = 5;         // "NotifyFaiulreValue"
  std::int64_t specialFailureThreshold = 5;  // "NotifySpecialFailureValue"
  std::string applicationExecName;
  std::string daemonExecName;
  std::string applicationName;
};

struct OperationResult {
  std::int64_t statusCode = 1;  // 0 success (also "Success*"), 1 failure, 2 cancelled
  std::string status;           // "Success", "Success*", "Failure", "Cancelled"
  std::string finalStatusStr;
  std::vector<std::string> traces;  // lines for the interactive trace, in order
};

struct OperationResultTexts {
  std::string fileCountInfoStr;
  std::string opExtraData;
  std::string errorStr;
  std::vector<std::string> traces;
};

// The reason text of a stop ("by the user", "due to low battery", ...).
std::string reasonForCancel(std::int32_t cancellationType, std::int32_t startType, const std::string& cutOffTime);

// The result rule; the first case that applies decides.
OperationResult decideOperationResult(const OperationResultFacts& facts);

// Count lines, notes and error text, after the result is known.
OperationResultTexts operationResultTexts(const OperationResultFacts& facts, const OperationResult& result);

// The status of a finished run of the daemon's own runner of the scheduled
// job: 0 success, 1 success with exceptions, 2 failure. A failed connection
// with no failed file is a failure; with failed files, their share
// (failed x 100 / (failed + succeeded)) at or below `failureThreshold` (the
// account's "NotifyFaiulreValue", default 5) is 1, above it 2; no failed
// file and no failed connection is 0.
std::int32_t FindOperationStatus(bool connectionError, std::int64_t failed, std::int64_t succeeded,
                                 std::int64_t failureThreshold = 5);

}  // namespace tarsel
