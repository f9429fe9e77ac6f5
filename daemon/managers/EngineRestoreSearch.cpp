/*
 * Adapts the engine's restore search controller to the restore manager's search interface.
 * Settings go down to the controller in `setUp`, and its results come back through this object to
 * the manager's delegate. The delegate pointer is loaded once per callback and tested, so events
 * arriving before `setUp` or during destruction are dropped.
 */
#include "daemon/managers/EngineRestoreSearch.h"

#include "daemon/operations/TarselUniversalErrorParserController.h"

namespace tarsel {

EngineRestoreSearch::EngineRestoreSearch(const RestoreSearchContext& context, RestoreSearchSeams seams)
    : operation_(context.operation) {
  // The proxy argument is copied into the closure, which therefore doesn't depend on the context's
  // lifetime; it replaces any `proxyArgument` already in the seams.
  const std::string proxy = context.proxyArgument;
  seams.proxyArgument = [proxy] { return proxy; };
  controller_ = std::make_unique<TarselRestoreSearchController>(context.user, std::move(seams));
  controller_->setMTSSupportFileManger(context.catalog);
  controller_->setDelegate(this);
}

EngineRestoreSearch::~EngineRestoreSearch() {
  // Cleared before the controller goes: callbacks raised while its threads are ending then find no
  // delegate and don't reach a manager that may be closing.
  delegate_ = nullptr;
  controller_.reset();  // stops the engine, waits for the search's threads
}

void EngineRestoreSearch::setUp(const Setup& setup, TarselRestoreSearchDelegate* delegate) {
  // Stored before the settings, so an error raised by one of the setters already has a receiver.
  delegate_ = delegate;
  controller_->setIsVexlo(setup.isVexlo);
  controller_->setExecutorPath(setup.executorPath);
  controller_->setIsFolderVersionRestore(setup.isFolderVersionRestore);
  controller_->setFolderVersion(setup.folderVersion);
  controller_->setMIsLocalSearch(setup.localSearch);
  controller_->setOpType(setup.opType);
}

void EngineRestoreSearch::searchDidReceiveData(const Value& entries, SearchControllerBase&) {
  if (auto* d = delegate_.load()) d->searchDidReceiveData(entries);
}

void EngineRestoreSearch::searchDidFinishSuccessfully(SearchControllerBase&) {
  if (auto* d = delegate_.load()) d->searchDidFinishSuccessfully();
}

void EngineRestoreSearch::searchDidFailWithError(const std::string& error, SearchControllerBase&) {
  if (auto* d = delegate_.load()) d->searchDidFailWithError(error);
}

void EngineRestoreSearch::searchDidCancel(SearchControllerBase&) {
  if (auto* d = delegate_.load()) d->searchDidCancel();
}

std::int32_t EngineRestoreSearch::operationDetailedType() const {
  // Without an operation the search sees type 0, and the two getters below likewise give 0 and an
  // empty date.
  return operation_ ? operation_->operationDetailedType() : 0;
}

std::int32_t EngineRestoreSearch::trashRestoreType() const { return operation_ ? operation_->trashRestoreType() : 0; }

std::string EngineRestoreSearch::snapShotEndDate() const { return operation_ ? operation_->snapShotEndDate() : ""; }

void EngineRestoreSearch::setMIsDBConnectionFailed(bool failed) {
  // Only a failure matters; it is passed on as an ordinary search error, so the manager needs no
  // separate path for it.
  if (!failed) return;
  if (auto* d = delegate_.load()) d->searchDidFailWithError("Unable to read the restore database of the drive");
}

TarselRestoreSearchFactory engineRestoreSearchFactory(EngineRestoreSearchSeams seams) {
  return [seams](const RestoreSearchContext& context) -> std::unique_ptr<TarselRestoreSearching> {
    // Built anew per search because the constructor consumes its seams, while the factory may be
    // called repeatedly.
    RestoreSearchSeams s;
    s.spawner = seams.spawner;
    s.clock = seams.clock;
    s.environment = seams.environment;
    s.failureType = seams.failureType;
    if (!s.failureType) {
      s.failureType = [](const std::string& text) { return failureTypeOfEngineText(text); };
    }
    return std::make_unique<EngineRestoreSearch>(context, std::move(s));
  };
}

}  // namespace tarsel
