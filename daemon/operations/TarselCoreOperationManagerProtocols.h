#pragma once
// What an operation manager reports to the main controller of its operation.
// Calls come from the manager's thread (start, completion) and from engine
// threads under the manager's lock (per-file reports, retries); the controller
// must not call back into the manager's locked operations from them.

#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel {

class TarselCoreOperationStatsModel;
class TarselOperationErrorDataModel;

// The completion report's status data: "statsData" always, "errorData" only
// when the operation failed. Valid during the call; copy what you keep.
struct TarselOperationCompletionData {
  const TarselCoreOperationStatsModel& statsData;
  const TarselOperationErrorDataModel* errorData = nullptr;
};

class TarselCoreOperationManagerProtocols {
 public:
  virtual ~TarselCoreOperationManagerProtocols() = default;
  virtual void operationDidStart() = 0;
  // A progress dictionary that passed the thinning.
  virtual void operationDidReceiveSuccessFileData(const Value& progress) { (void)progress; }
  // A counted failure, a skip, a missing-file, permission or unsupported-name record.
  virtual void operationDidReceiveErrorFileData(const TarselOperationErrorDataModel& error) { (void)error; }
  virtual void operationDidStartRetry() = 0;
  virtual void operationDidCompleteEngineFileGeneration() = 0;
  // status: 0 done, 2 failed (errorData set), 3 cancelled.
  virtual void operationDidCompleteWithStatus(int status, const TarselOperationCompletionData& statusData) = 0;
  // Updates kept back after a failed verification: take their success lines out.
  virtual void removeSuccessFileEntries(const std::vector<std::string>& paths) { (void)paths; }
};

}  // namespace tarsel
