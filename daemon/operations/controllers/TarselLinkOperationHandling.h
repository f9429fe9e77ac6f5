#pragma once
// What the engines controller drives of the link handler of a de-duplicating
// online backup: the handler runs its own queue of link engines over the link
// lists and reports each link engine's retries and end to the controller.
//
// The controller creates the handler through the factory it is given and owns
// it. Threads: the controller calls it from its serial queue; the queries may
// come from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/operations/engine/EngineOptions.h"

namespace tarsel {

class TarselEngineControllerOperationManagerProtocol;
class TarselLinkEngineOperationControllerProtocol;

class TarselLinkOperationHandling {
 public:
  virtual ~TarselLinkOperationHandling() = default;

  virtual void setDelegate(TarselEngineControllerOperationManagerProtocol* manager) = 0;
  virtual void setLinkEngineDelegate(TarselLinkEngineOperationControllerProtocol* controller) = 0;
  virtual void setNumberOfEngines(std::int64_t count) = 0;
  // Queue width = the number of engines; the folder of the link lists.
  virtual void initializeLinkOperation() = 0;
  virtual void setEngineArguments(const EngineOptions& arguments) = 0;
  // Starts a link engine on link list `index`.
  virtual void startLinkProcessForInputFile(std::int64_t index) = 0;
  // Link engines in the handler's queue (running or waiting).
  virtual std::size_t linkOperationsCount() const = 0;
  virtual std::int64_t numberOfEngines() const = 0;
  virtual std::int64_t numberOfEnginesLaunched() const = 0;
  virtual std::int64_t numberOfEnginesCompletedProcessing() const = 0;
  virtual void setNumberOfEnginesCompletedProcessing(std::int64_t count) = 0;
  // Stops every link engine, then cancels its queue.
  virtual void killEngineOperations() = 0;
};

using TarselLinkOperationHandlerFactory = std::function<std::unique_ptr<TarselLinkOperationHandling>()>;

}  // namespace tarsel
