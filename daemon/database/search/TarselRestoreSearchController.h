#pragma once
// TarselRestoreSearchController: finds, for one restore, the files under each
// folder the user chose, in one of three places:
//  - on the server, by a search run of the transfer engine whose output
//    lines are parsed into entries (online restore);
//  - in the account's restore database kept for a local backup drive
//    (local restore);
//  - by walking the folder structure a local or Wi-Fi backup drive holds.
// Entries go to the delegate batch by batch (SearchControllerDelegateProtocol).
// The creator runs one search at a time and starts the next from the end
// call of the previous one.
//
// Engine runs, by the process runner (startSearchWithProcessLib, the
// restore's road) or by the command executer (startSearch, output read from
// chunk files while it runs): the options go to the engine only through its
// private argument file; the password of an rsync-protocol account reaches
// the engine only through the engine's own environment (RSYNC_PASSWORD),
// never the daemon's. A retry-class critical text before any entry, for a
// de-duplicating account, reruns the process-runner search once with the new
// arguments.
//
// Threads: setters and starts from the creator's thread; engine callbacks on
// the runner's thread, database answers on a thread per query, the drive walk
// on a thread of its own; the delegate hears each on that thread. The
// delegate is not owned and must outlive the searches; the controller must
// outlive them too (its destructor stops an engine and joins its threads).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/database/EngineSettingsService.h"
#include "daemon/database/local/listing/LocalQueryDelegate.h"
#include "daemon/database/search/SearchDatabasesService.h"
#include "daemon/database/search/CommandSearchRun.h"
#include "daemon/database/search/RestoreSearchSettings.h"
#include "daemon/database/search/SearchControllerDelegateProtocol.h"
#include "daemon/database/search/SearchWorkers.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/process/Environment.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TarselProcessLib.h"
#include "foundation/process/TarselProcessLibController.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/TarselUserData.h"

namespace tarsel {

class LocalDatabaseQueueWrapper;

struct RestoreSearchServices {
  // The proxy option and the error parser's class of a critical text (2:
  // retry); none: "--proxy=", no class.
  std::shared_ptr<const EngineSettingsService> engineSettings;
  // Whether the account de-duplicates, the drive's restore database and its
  // release. Required: the constructor refuses a controller without it.
  std::shared_ptr<SearchDatabasesService> databases;
  // The engine's environment before the search adds its own (the daemon's when unset).
  std::optional<Environment> environment;
  Clock* clock = nullptr;
  Spawner* spawner = nullptr;  // required: starts the engine
  // The ids of the profile user the search runs for: the engine runs with
  // that user's rights, its files handed over as descriptors. None: the
  // daemon's own rights (a root profile, or a daemon that is not root).
  std::optional<ChildCredentials> runAs;
};

class TarselRestoreSearchController final : public SearchControllerBase,
                                            public RestoreSearchSettings,
                                            public TarselProcessLibController,
                                            public LocalQueryDelegate,
                                            private CommandSearchOutput {
 public:

  // Throws std::invalid_argument when `services.databases` is missing.
  TarselRestoreSearchController(TarselUserData user, RestoreSearchServices services);
  ~TarselRestoreSearchController() override;
  TarselRestoreSearchController(const TarselRestoreSearchController&) = delete;
  TarselRestoreSearchController& operator=(const TarselRestoreSearchController&) = delete;

  void setDelegate(SearchControllerDelegateProtocol* delegate) { delegate_ = delegate; }
  std::string rootPath() const override { return rootPath_; }

  // Engine search (online restore).
  void startSearchWithProcessLib();
  // The same search run by the command executer.
  void startSearch();
  // Restore database query by query kind (local restore).
  void startLocalSearch();
  // Named files of one folder (query kind 2).
  void startSearchForFiles(const Value& files);
  // Drive walk.
  void performSearchUsingTempFolderStructure();
  void cancelSearch();
  void closeFileSearchDBQuery();

  std::uint64_t FileCount() const override { return fileCount_.load(); }
  bool isRunning() const { return running_.load(); }
  bool searchWasCancelled() const { return cancelled_.load(); }
  bool shouldUseNewArguments() const { return newArguments_.load(); }

  // The command line of the engine search (element 0 the engine), by road.
  std::vector<std::string> argumentsForSearch(const std::string& outputPath, const std::string& errorPath) const;
  // The options of the command executer's search, by road (no engine, no files).
  std::vector<std::string> argumentsForCommandSearch() const;
  // The restore database of the account on the destination drive.
  std::string restoreDatabasePath() const;

  // TarselProcessLibController.
  void updateProgress(const std::string& text, TarselProcessLib& engine) override;
  void getError(const std::string& text, TarselProcessLib& engine) override;
  void processFinishedOfEngine(TarselProcessLib& engine) override;
  void cleanUpSection() override;
  // LocalQueryDelegate.
  void queryFinishedWithOutput(const Value& output) override;
  void queryFailedWithError(const std::string& message) override;

 private:
  bool isDedup() const;
  // The account's and the search's values that both roads are built from.
  CommandSearchRoad searchRoad() const;
  void parseSearchOutput(const std::vector<std::string>& lines) override;
  void commandSearchFinished(const std::string& output, const std::string& errors) override;
  void searchFileInOutput(const std::vector<std::string>& lines) override;
  void handleCritical(const std::string& text, bool fromErrorFile, TarselProcessLib& engine);
  void fail(const std::string& text, TarselProcessLib& engine);
  void runQuery(Value request);
  void trace(const std::string& line) const;

  TarselUserData user_;
  RestoreSearchServices services_;
  Clock& clock_;
  std::atomic<SearchControllerDelegateProtocol*> delegate_{nullptr};

  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> retryRequested_{false};
  std::atomic<bool> newArguments_{false};
  std::atomic<bool> outputReceived_{false};
  std::atomic<std::uint64_t> fileCount_{0};

  Mutex mu_;
  std::unique_ptr<TarselProcessLib> runner_;
  std::unique_ptr<CommandSearchRun> command_;
  std::optional<PrivateArgumentFile> argumentFile_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<LocalDatabaseQueueWrapper> restoreDatabase_ TARSEL_GUARDED_BY(mu_);
  SearchWorkers workers_;
};

}  // namespace tarsel
