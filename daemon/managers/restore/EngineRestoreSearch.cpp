/*
 * Adapts a search controller to the interface the list creator uses. The factory turns each
 * request into one object that owns a controller, and the constructor wires account, catalog and
 * settings before any search can start. Commands go straight down to the controller, while its
 * results and ends come back through an atomic delegate pointer that setUp fills and the
 * destructor clears. A callback that finds the pointer null is dropped.
 */
#include "daemon/managers/restore/EngineRestoreSearch.h"

#include "daemon/operations/errors/TarselUniversalErrorParserController.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace {

// One search's proxy option, and the failure class of `parser` (the
// daemon's error parser when none).
class SearchEngineSettings final : public EngineSettingsService {
 public:
  SearchEngineSettings(std::string proxy, std::shared_ptr<const EngineSettingsService> parser)
      : proxy_(std::move(proxy)), parser_(std::move(parser)) {}
  std::string proxyArgument() const override { return proxy_; }
  // A given parser decides the class alone; the daemon's text rules are asked only when the
  // pointer is null.
  int failureType(const std::string& lowerText) const override {
    return parser_ ? parser_->failureType(lowerText) : failureTypeOfEngineText(lowerText);
  }

 private:
  const std::string proxy_;
  const std::shared_ptr<const EngineSettingsService> parser_;
};

}  // namespace

EngineRestoreSearch::EngineRestoreSearch(const RestoreSearchContext& context, RestoreSearchServices services)
    : operation_(context.operation) {
  services.runAs = context.runAs;
  // The argument is read before the assignment, so the wrapper keeps the caller's parser and then
  // takes its place in the services handed to the controller.
  services.engineSettings = std::make_shared<SearchEngineSettings>(context.proxyArgument, services.engineSettings);
  controller_ = std::make_unique<TarselRestoreSearchController>(context.user, std::move(services));
  controller_->setMTSSupportFileManger(context.catalog);
  controller_->setDelegate(this);
}

EngineRestoreSearch::~EngineRestoreSearch() {
  // Cleared before the controller goes, so a callback that loads the pointer during the shutdown
  // below finds null and reports nothing.
  delegate_ = nullptr;
  controller_.reset();  // stops the engine, waits for the search's threads
}

void EngineRestoreSearch::setUp(const Setup& setup, TarselRestoreSearchDelegate* delegate) {
  // Stored first, and needed before a start: results that arrive while it is null are lost.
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

// Without operation data the answer is 0, as for the trash kind; the snapshot date is then empty.
std::int32_t EngineRestoreSearch::operationDetailedType() const {
  return operation_ ? operation_->operationDetailedType() : 0;
}

std::int32_t EngineRestoreSearch::trashRestoreType() const { return operation_ ? operation_->trashRestoreType() : 0; }

std::string EngineRestoreSearch::snapShotEndDate() const { return operation_ ? operation_->snapShotEndDate() : ""; }

void EngineRestoreSearch::setMIsDBConnectionFailed(bool failed) {
  // Only a failure is passed on; a report of false changes nothing.
  if (!failed) return;
  if (auto* d = delegate_.load()) d->searchDidFailWithError("Unable to read the restore database of the drive");
}

TarselRestoreSearchFactory engineRestoreSearchFactory(EngineRestoreSearchServices services) {
  requireService(services.spawner, "EngineRestoreSearch", "a spawner");
  // Captures the services by value, so the factory stays usable after this function returns; the
  // spawner and clock remain plain pointers and must outlive every search made.
  return [services](const RestoreSearchContext& context) -> std::unique_ptr<TarselRestoreSearching> {
    RestoreSearchServices s;
    s.spawner = services.spawner;
    s.clock = services.clock ? services.clock : context.clock;
    s.environment = services.environment;
    s.engineSettings = services.engineSettings;
    s.databases = services.databases;
    return std::make_unique<EngineRestoreSearch>(context, std::move(s));
  };
}

}  // namespace tarsel
