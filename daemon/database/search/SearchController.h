#pragma once
// SearchController: the restore search of the two-engine flow, the older twin
// of TarselRestoreSearchController. It finds what lies under a folder on the
// server through an engine search run by the command executer, or in the
// local file database kept for a local backup drive (LocalTSDatabaseWrapper),
// or by the drive walk, and reports through SearchControllerDelegateProtocol.
// There is no process-runner road and no retry.
//
// What differs from the restore search: the device comes from the delegate
// (deviceId); the trash and snapshot roads follow the delegate's
// isDedupTrashRestore and isSnapShot; the plain folder roads carry no
// "--file"; the rsync-protocol road names the stored user name and gives the
// engine the stored password (RSYNC_PASSWORD in its own environment only).
// A de-duplicating account's local database lies one folder deeper, in a
// folder named by the device.
//
// Threads: setters and starts from the owner's thread; engine output on the
// executer's thread; database answers on a thread per query; the drive walk
// on a thread of its own. The delegate must outlive the searches; destroying
// the controller stops the engine and waits for its threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/local/listing/LocalQueryDelegate.h"
#include "daemon/database/EngineSettingsService.h"
#include "daemon/database/search/CommandSearchRun.h"
#include "daemon/database/search/SearchDatabasesService.h"
#include "daemon/database/search/RestoreSearchSettings.h"
#include "daemon/database/search/SearchControllerDelegateProtocol.h"
#include "daemon/database/search/SearchWorkers.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/ClientUser.h"

namespace tarsel {

class LocalTSDatabaseWrapper;

struct SearchControllerServices : CommandSearchServices {
  // The proxy option; none: "--proxy=".
  std::shared_ptr<const EngineSettingsService> engineSettings;
  // Whether the account de-duplicates and a local file database object.
  // Required: the constructor refuses a controller without it.
  std::shared_ptr<SearchDatabasesService> databases;
  // The ids of the profile user the search runs for: the engine runs with
  // that user's rights. None: the daemon's own rights (a root profile, or a
  // daemon that is not root).
  std::optional<ChildCredentials> runAs;
};

class SearchController final : public SearchControllerBase,
                               public RestoreSearchSettings,
                               private LocalQueryDelegate,
                               private CommandSearchOutput {
 public:

  // Throws std::invalid_argument when `services.databases` is missing.
  SearchController(ClientUser user, SearchControllerServices services);
  ~SearchController() override;
  SearchController(const SearchController&) = delete;
  SearchController& operator=(const SearchController&) = delete;

  void setDelegate(SearchControllerDelegateProtocol* delegate) { delegate_ = delegate; }
  std::string rootPath() const override { return rootPath_; }
  bool isRunning() const { return running_.load(); }
  bool searchWasCancelled() const { return cancelled_.load(); }
  std::uint64_t FileCount() const override { return fileCount_.load(); }

  // Engine search of a server folder (query kind 0).
  void startSearch();
  // Local file database query by query kind (a folder of a local restore).
  void startLocalSearch();
  // Named files of a local restore ({folder: [names]}).
  void startSearchForFiles(const Value& files);
  // Drive walk.
  void performSearchUsingTempFolderStructure();
  void cancelSearch();
  void closeFileSearchDBQuery();

  // The engine's options, by road (no engine).
  std::vector<std::string> searchArguments() const;
  // The local file database's folder: "LDBLocalFolder", for a de-duplicating
  // account followed by the device's folder; empty when unusable.
  std::string localDatabaseFolder() const;

 private:
  bool isDedup() const;
  void parseSearchOutput(const std::vector<std::string>& lines) override;
  void searchFileInOutput(const std::vector<std::string>& lines) override;
  void commandSearchFinished(const std::string& output, const std::string& errors) override;
  // Opens the local file database and runs `query` on it on a worker thread.
  void runLocalQuery(std::function<void(LocalTSDatabaseWrapper&)> query, bool dedupFlag);
  void closeDatabase();
  // LocalQueryDelegate.
  void queryFinishedWithOutput(const Value& output) override;
  void queryFailedWithError(const std::string& message) override;

  ClientUser user_;
  SearchControllerServices services_;
  std::atomic<SearchControllerDelegateProtocol*> delegate_{nullptr};

  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> fileCount_{0};
  std::atomic<bool> answered_{false};  // the local query of the run has answered

  Mutex mu_;
  std::shared_ptr<LocalTSDatabaseWrapper> database_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<CommandSearchRun> command_;
  SearchWorkers workers_;
};

}  // namespace tarsel
