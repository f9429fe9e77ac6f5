/*
 * Turns the index of a link list into a queued engine process and relays what becomes of it. A
 * start builds the command line from the stored option table, the manager's user and the list's
 * file paths, then configures an engine, records it under the mutex and hands it to the operation
 * queue. The engine reports its end back here, where it leaves the record before the engines
 * controller is told. The manager and the engine options have to be set before the first start,
 * since without them no command line is complete.
 */
#include "daemon/managers/db_fetch/TarselLinkOperationHandler.h"

#include "daemon/operations/engine/TarselCoreOperationEngineOperation.h"
#include "daemon/operations/engine/TarselEngineControllerOperationManagerProtocol.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/TarselUserData.h"

namespace tarsel {

TarselLinkOperationHandler::TarselLinkOperationHandler(std::string linkFolder,
                                                       std::shared_ptr<TarselOperationDataModel> operationData,
                                                       Clock& clock, Spawner& spawner)
    : pathForOperationFolder_(std::move(linkFolder)),
      operationData_(std::move(operationData)),
      clock_(clock),
      spawner_(spawner),
      linkOperationsQueue_("linkOperationsQueue") {}

// Stops engines that still run, because each one holds this object as its controller delegate.
TarselLinkOperationHandler::~TarselLinkOperationHandler() { killEngineOperations(); }

void TarselLinkOperationHandler::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(line, false);
}

// The queue takes its width from the count held at this call; a later setNumberOfEngines does not
// reach the queue until this runs again.
void TarselLinkOperationHandler::initializeLinkOperation() {
  linkOperationsQueue_.setMaxConcurrentOperationCount(static_cast<int>(numberOfEngines_.load()));
}

void TarselLinkOperationHandler::setEngineArguments(const EngineOptions& arguments) {
  std::lock_guard<std::mutex> g(mu_);
  engineArguments_ = arguments;
}

// For list 3 in folder /x the three names are /x/File_3, /x/OutData_3.txt and /x/ErrorData_3.txt.
std::string TarselLinkOperationHandler::inputFilePath(std::int64_t index) const {
  return pathForOperationFolder_ + "/File_" + std::to_string(index);
}
std::string TarselLinkOperationHandler::outputFilePath(std::int64_t index) const {
  return pathForOperationFolder_ + "/OutData_" + std::to_string(index) + ".txt";
}
std::string TarselLinkOperationHandler::errorFilePath(std::int64_t index) const {
  return pathForOperationFolder_ + "/ErrorData_" + std::to_string(index) + ".txt";
}

std::optional<std::vector<std::string>> TarselLinkOperationHandler::getLinkProcessArguments(
    std::int64_t index) const {
  EngineOptions table;
  {
    // Copied under the lock so that the looked-up values come from one setting of the table, and
    // the lock is free again before the manager is asked for its user.
    std::lock_guard<std::mutex> g(mu_);
    table = engineArguments_;
  }
  auto* manager = delegate_.load();
  auto user = manager ? manager->userObject() : nullptr;
  const std::string executable = MVLocalizedString(TransferEngine::kDedupExecutableKey);
  // An option that is present with empty text counts as missing.
  auto value = [&](EngineOption option) -> std::optional<std::string> {
    auto text = table.text(option);
    if (!text || text->empty()) return std::nullopt;
    return text;
  };
  auto encode = value(EngineOption::Encode);
  auto password = value(EngineOption::PasswordFile);
  auto key = value(EngineOption::PrivateKey);
  auto timeout = value(EngineOption::Timeout);
  auto port = value(EngineOption::Port);
  auto destination = value(EngineOption::UserAtServer);
  if (executable.empty() || !user || !encode || !password || !key || !timeout || !port || !destination)
    return std::nullopt;
  using E = EngineOption;
  return EngineCommand(executable)
      .add(*encode)
      .add(*password)
      .add(*key)
      .add(E::XmlOutput)
      .add(E::DeviceId, user->deviceID())
      .add(E::FilesFrom, inputFilePath(index))
      .add(E::CreateLink)
      .add(E::OutputFile, outputFilePath(index))
      .add(E::ErrorFile, errorFilePath(index))
      .add(*timeout)
      .add(*port)
      .add(*destination)
      .arguments();
}

void TarselLinkOperationHandler::startLinkProcessForInputFile(std::int64_t index) {
  auto* manager = delegate_.load();
  if (operationData_) operationData_->setEnginesProcessingState(TarselOperationDataModel::kEnginesStarted);
  // Engine numbers count starts from 1 and are separate from the list index: if list 7 is started
  // first, its engine is number 1 and still reads File_7. A list that cannot run uses up a number
  // too.
  const std::int64_t number = ++currentEnginefileIndex_;
  auto arguments = getLinkProcessArguments(index);
  auto* controller = linkEngineDelegate_.load();
  if (!arguments) {
    // Counted as a launched engine that ended at once, so the operation's end
    // is not held up by a list that cannot run.
    trace("LINK-FLOW:No link engine for list " + std::to_string(index) +
          ": the engine options are incomplete (a value of the option table is missing)");
    ++numberOfEnginesLaunched_;
    if (controller) controller->didCompleteLinkEngineTaskWithEngineNumber(number, 0);
    return;
  }
  auto engine = TarselCoreOperationEngineOperation::create(number, std::move(*arguments), clock_, spawner_);
  engine->setEngineControllerDelegate(this);
  engine->setManagerDelegate(manager);
  if (operationData_) {
    engine->setEngineOperationType(operationData_->operationType());
    engine->setEngineOperationDetailedType(operationData_->operationDetailedType());
  }
  if (manager) {
    engine->setProfileName(manager->profile());
    engine->setRunAs(manager->engineCredentials());
    engine->setShouldSlowDownProgress(manager->shouldSlowDownProgress());
    engine->setNotifySpecialFailureState(manager->notifySpecialFailureState());
    if (auto user = manager->userObject()) {
      engine->setUserObject(user);
      engine->setUserName(user->userName());
      engine->setIsSSL(user->isSSL());
      engine->setServerRoot(user->serverRoot());
    }
  }
  engine->setAccountType(1);
  engine->setShouldEngineRetry(true);
  engine->setParserType(TarselCoreOperationEngineOperation::kParserTypeLink);
  engine->setInputFilePath(inputFilePath(index));
  engine->setErrorFilePath(errorFilePath(index));
  engine->setOutputFilePath(outputFilePath(index));
  engine->setTotalPerEngineRetryCount(static_cast<std::int32_t>(TarselCoreOperationEngineOperation::ENGINE_RETRY_COUNT));
  {
    // Recorded before it is queued: an engine that ended first would find nothing to erase and its
    // entry would then stay in the list.
    std::lock_guard<std::mutex> g(mu_);
    engines_.push_back(engine);
  }
  // Raised before the engine can run, so its end is not reported while its launch is still
  // uncounted.
  ++numberOfEnginesLaunched_;
  linkOperationsQueue_.addOperation(engine);
}

void TarselLinkOperationHandler::didCompleteEngineTaskWithEngineNumber(std::int64_t engineNumber,
                                                                       std::int64_t engineRetryCount) {
  {
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(engines_, [&](const auto& e) { return e->engineNumber() == engineNumber; });
  }
  // Told after the lock is released, so the controller can start another list from inside this
  // call, which takes the same mutex.
  if (auto* c = linkEngineDelegate_.load()) c->didCompleteLinkEngineTaskWithEngineNumber(engineNumber, engineRetryCount);
}

void TarselLinkOperationHandler::engineDidReceiveRetryWithEngineNumber(std::int64_t engineNumber, bool retry) {
  if (auto* c = linkEngineDelegate_.load()) c->linkEngineDidReceiveRetryWithEngineNumber(engineNumber, retry);
}

void TarselLinkOperationHandler::killEngineOperations() {
  // The engines are stopped from a copy without the lock, since a completion report arriving
  // meanwhile takes the same non-recursive mutex and erases from the list.
  std::vector<std::shared_ptr<TarselCoreOperationEngineOperation>> engines;
  {
    std::lock_guard<std::mutex> g(mu_);
    engines = engines_;
  }
  for (auto& e : engines) e->stopEngine();
  linkOperationsQueue_.cancelAllOperations();
}

}  // namespace tarsel
