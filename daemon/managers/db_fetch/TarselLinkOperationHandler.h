#pragma once
// TarselLinkOperationHandler: runs the link engines of a de-duplicating
// backup: one engine per link list (the link flow of the database-fetch
// creator writes them), each told with "--create-link" to make, on the
// server, links from the listed paths to content the account already
// stores. It keeps its own queue (two engines) beside the upload engines and
// passes every link engine's end and retry to the engines controller; the
// engines' file records go to the manager.
//
// A link engine's command line is always 13 items: the de-duplicating
// engine, the manager's encode, password-file and private-key options,
// "--xml-output", "--device-id=", "--files-from=", "--create-link", "--o=",
// "--e=", the timeout and port options and the destination. When the
// manager's option table lacks one of the six looked-up values no engine
// starts on that list (traced): an incomplete command line would reach the
// wrong place or run without credentials. Secrets never stand on the command
// line: the runner moves them into the private argument file.
//
// Threads: started from the engines controller's serial queue; engines run
// on the handler's queue; the counters are atomic.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/engine/TarselEngineControllerProtocol.h"
#include "daemon/operations/controllers/TarselLinkOperationHandling.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/OperationQueue.h"

namespace tarsel {

class TarselCoreOperationEngineOperation;
class TarselOperationDataModel;

class TarselLinkOperationHandler final : public TarselLinkOperationHandling, public TarselEngineControllerProtocol {
 public:
  // `linkFolder`: the folder of the link lists (no "/" at the end).
  TarselLinkOperationHandler(std::string linkFolder, std::shared_ptr<TarselOperationDataModel> operationData,
                             Clock& clock, Spawner& spawner);
  ~TarselLinkOperationHandler() override;

  // --- TarselLinkOperationHandling ---
  void setDelegate(TarselEngineControllerOperationManagerProtocol* manager) override { delegate_ = manager; }
  void setLinkEngineDelegate(TarselLinkEngineOperationControllerProtocol* controller) override {
    linkEngineDelegate_ = controller;
  }
  void setNumberOfEngines(std::int64_t count) override { numberOfEngines_ = count; }
  void initializeLinkOperation() override;
  void setEngineArguments(const EngineOptions& arguments) override;
  void startLinkProcessForInputFile(std::int64_t index) override;
  std::size_t linkOperationsCount() const override { return linkOperationsQueue_.operationCount(); }
  std::int64_t numberOfEngines() const override { return numberOfEngines_.load(); }
  std::int64_t numberOfEnginesLaunched() const override { return numberOfEnginesLaunched_.load(); }
  std::int64_t numberOfEnginesCompletedProcessing() const override { return numberOfEnginesCompletedProcessing_.load(); }
  void setNumberOfEnginesCompletedProcessing(std::int64_t count) override {
    numberOfEnginesCompletedProcessing_ = count;
  }
  void killEngineOperations() override;
  void cancelEngineOperations() { killEngineOperations(); }

  // --- TarselEngineControllerProtocol (the link engines report here) ---
  void didCompleteEngineTaskWithEngineNumber(std::int64_t engineNumber, std::int64_t engineRetryCount) override;
  void engineDidReceiveRetryWithEngineNumber(std::int64_t engineNumber, bool retry) override;
  void totalOutputFileFromEngine(std::uint64_t count) override { totalFilesOutputFromEngine_ += count; }

  // The 13 items for list N; none when a looked-up option is missing.
  std::optional<std::vector<std::string>> getLinkProcessArguments(std::int64_t index) const;
  std::string inputFilePath(std::int64_t index) const;
  std::string outputFilePath(std::int64_t index) const;
  std::string errorFilePath(std::int64_t index) const;
  const std::string& pathForOperationFolder() const { return pathForOperationFolder_; }
  std::uint64_t totalFilesOutputFromEngine() const { return totalFilesOutputFromEngine_.load(); }
  std::int64_t currentEnginefileIndex() const { return currentEnginefileIndex_.load(); }

 private:
  void trace(const std::string& line) const;

  const std::string pathForOperationFolder_;
  std::shared_ptr<TarselOperationDataModel> operationData_;
  Clock& clock_;
  Spawner& spawner_;
  std::atomic<TarselEngineControllerOperationManagerProtocol*> delegate_{nullptr};
  std::atomic<TarselLinkEngineOperationControllerProtocol*> linkEngineDelegate_{nullptr};
  mutable std::mutex mu_;
  EngineOptions engineArguments_;  // guarded by mu_
  std::vector<std::shared_ptr<TarselCoreOperationEngineOperation>> engines_;  // guarded by mu_
  std::atomic<std::uint64_t> totalFilesOutputFromEngine_{0};
  std::atomic<std::int64_t> numberOfEngines_{2};
  std::atomic<std::int64_t> currentEnginefileIndex_{0};
  std::atomic<std::int64_t> numberOfEnginesCompletedProcessing_{0};
  std::atomic<std::int64_t> numberOfEnginesLaunched_{0};
  // Last: destroyed first, while what its engines use still stands.
  mutable OperationQueue linkOperationsQueue_;
};

}  // namespace tarsel
