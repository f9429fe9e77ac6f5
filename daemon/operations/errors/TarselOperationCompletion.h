#pragma once
// What an operation's controller tells the operations coordinator when it ends:
// the coordinator's side of the pair, so that a controller never needs the
// coordinator itself (which owns the controllers). Implemented by
// TarselCoreOperationsCoordinator.
//
// Threads: called from the controller's manager thread, with no lock of the
// controller held.

#include <cstdint>
#include <string>

namespace tarsel {

class Value;

class TarselOperationCompletion {
 public:
  virtual ~TarselOperationCompletion() = default;
  // The operation of the account has ended: its slot is freed and a request
  // parked behind it starts.
  virtual void operationCompletedWithOperationType(std::int64_t operationType, const std::string& user) = 0;
  // Before a scheduled run's completion is logged: the scheduler resets its
  // record of the run with the data, and the job ends for the scheduler.
  virtual void processPreScheduleOperationCompletionWithData(const Value& data) = 0;
  // A scheduled operation has completed ("shouldShutDown": the machine is to
  // be powered off after it).
  virtual void scheduleOperationCompletedWithData(const Value& data) = 0;
};

}  // namespace tarsel
