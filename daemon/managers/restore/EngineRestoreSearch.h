#pragma once
// EngineRestoreSearch: the restore list creator's search in the daemon. It
// puts the server file lists' restore search (TarselRestoreSearchController)
// behind TarselRestoreSearching: an online restore lists each chosen folder
// through an engine search, a local restore asks the drive's restore
// database. The controller asks its delegate about the operation (kind,
// trash kind, snapshot date): this object answers from the restore's
// operation data, and passes every result and end on to the creator.
//
// A restore database that cannot be read ends that search as failed (the
// creator would otherwise wait for an end that never comes).
//
// Threads: as the controller's (results and ends on the search's threads).
// The creator must outlive the search; destroying the search stops an
// engine still running and waits for the search's threads.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/database/search/TarselRestoreSearchController.h"
#include "daemon/managers/restore/TarselRestoreSearching.h"

namespace tarsel {

struct EngineRestoreSearchServices {
  Spawner* spawner = nullptr;              // required: starts the engine
  Clock* clock = nullptr;                  // none: the restore's own (its context's)
  std::optional<Environment> environment;  // the engine's, before the search adds its own
  // The error parser's class of a critical engine text; the daemon's parser
  // when none (each search's proxy option comes with its request).
  std::shared_ptr<const EngineSettingsService> engineSettings;
  // The searches' databases; required (a search without them is refused).
  std::shared_ptr<SearchDatabasesService> databases;
};

class EngineRestoreSearch final : public TarselRestoreSearching, private SearchControllerDelegateProtocol {
 public:
  EngineRestoreSearch(const RestoreSearchContext& context, RestoreSearchServices services);
  ~EngineRestoreSearch() override;

  void setUp(const Setup& setup, TarselRestoreSearchDelegate* delegate) override;
  void setOpType(std::int32_t opType) override { controller_->setOpType(opType); }
  void setSearchKey(const std::string& key) override { controller_->setSearchKey(key); }
  void setPathRoot(const std::string& root) override { controller_->setPathRoot(root); }
  void setParentFolderPath(const std::string& parent) override { controller_->setParentFolderPath(parent); }
  void startSearchWithProcessLib() override { controller_->startSearchWithProcessLib(); }
  void startSearchForFiles(const Value& group) override { controller_->startSearchForFiles(group); }
  void startLocalSearch() override { controller_->startLocalSearch(); }
  std::uint64_t FileCount() const override { return controller_->FileCount(); }
  std::string rootPath() const override { return controller_->rootPath(); }
  void cancelSearch() override { controller_->cancelSearch(); }
  void closeFileSearchDBQuery() override { controller_->closeFileSearchDBQuery(); }

 private:
  // --- SearchControllerDelegateProtocol ---
  void searchDidReceiveData(const Value& entries, SearchControllerBase&) override;
  void searchDidFinishSuccessfully(SearchControllerBase&) override;
  void searchDidFailWithError(const std::string& error, SearchControllerBase&) override;
  void searchDidCancel(SearchControllerBase&) override;
  std::int32_t operationDetailedType() const override;
  std::int32_t trashRestoreType() const override;
  std::string snapShotEndDate() const override;
  void setMIsDBConnectionFailed(bool failed) override;

  std::shared_ptr<TarselOperationDataModel> operation_;
  std::atomic<TarselRestoreSearchDelegate*> delegate_{nullptr};
  std::unique_ptr<TarselRestoreSearchController> controller_;
};

// The daemon's searches: one EngineRestoreSearch per restore.
TarselRestoreSearchFactory engineRestoreSearchFactory(EngineRestoreSearchServices services);

}  // namespace tarsel
