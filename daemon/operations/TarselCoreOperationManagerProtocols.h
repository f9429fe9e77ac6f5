#pragma once
// TarselCoreOperationManagerProtocols: what an operation manager reports to
// its controller. The manager holds its controller weakly (a report after the
// controller is gone is dropped).
//
// Threads: reports arrive on the manager's thread and on engine threads,
// several at once; implementations lock what they share.

#include <cstdint>

#include "foundation/values/Value.h"

namespace tarsel {

class TarselCoreOperationManagerProtocols {
 public:
  virtual ~TarselCoreOperationManagerProtocols() = default;
  virtual void operationDidStart() = 0;
  // One file's progress record (a map; receivers copy what they keep).
  virtual void operationDidReceiveSuccessFileData(const Value& progress) = 0;
  // One error record ("FailureType", "errorCode", "errorDescription", ...).
  virtual void operationDidReceiveErrorFileData(const Value& error) = 0;
  virtual void operationDidStartRetry() = 0;
  virtual void operationDidCompleteEngineFileGeneration() = 0;
  // status: 0 done, 2 failed (statusData then holds "errorData"), 3 cancelled.
  // statusData: {"statsData", "errorData"} or null. Called once, last.
  virtual void operationDidCompleteWithStatus(std::int32_t status, const Value& statusData) = 0;
  virtual void removeSuccessFileEntries(const Value& /*files*/) {}
};

}  // namespace tarsel
