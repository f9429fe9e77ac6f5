#pragma once
// TarselLocalDatabaseService: the daemon's local-database service. It keeps
// each account's plain local database current and refreshes the databases on
// backup drives:
//  - initLDB: resets the shared state, names the shared session log after
//    the console user, removes leftover pending files
//    ("*.progress") and starts the 30.0 s poll on the main run loop (first
//    tick 30 s after start-up);
//  - poll: starts the drive refresh (unless one still runs), then serves the
//    first account of the update queue: an account without a readable
//    password leaves the queue; otherwise the update worker starts on a thread
//    of its own (the in-progress flag is set before it starts, so one worker
//    runs at a time);
//  - the worker of an account without de-duplication: copy of the database
//    into the merge folder, merge of the pending files, automatic sync after
//    a scheduled backup of an rsync-protocol account, the rebuild decision,
//    a second merge, the machine-details report, removal from the queue, the
//    used quota; a de-duplicating account's worker touches no database.
// It also answers the quota of an account and the monitor's request to
// remove items from a drive's database, and owns the common merge wrapper,
// the record writers and the path forms that the other services share.
//
// Threads: initLDB, poll and deleteRecordInLocalDB from the main queue; the
// workers and the refresh on threads of their own, joined by the destructor.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "daemon/core/services/LocalDatabaseService.h"
#include "daemon/local_database/BackedUpPathCollector.h"
#include "daemon/local_database/DriveDatabaseRefresh.h"
#include "daemon/local_database/ldb/LDBPathForms.h"
#include "daemon/local_database/ldb/LDBQuota.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "daemon/local_database/LocalBackupRecords.h"
#include "daemon/local_database/LocalDatabaseServices.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class DataBaseWrapper;
class RunLoop;

class TarselLocalDatabaseService final : public LocalDatabaseService {
 public:
  static constexpr auto kPollInterval = std::chrono::milliseconds(30000);

  explicit TarselLocalDatabaseService(LocalDatabaseServices services);
  ~TarselLocalDatabaseService() override;

  // LocalDatabaseService.
  void createCommonDatabaseHandler() override;
  void initLDB() override;
  void performPeriodicCleanupOperation() override;
  void deleteRecordInLocalDB(const Value& message) override;
  Value getQuotaDetailsForUser(const std::string& user) override;
  void updateBackedUpPathsAfterJob() override;

  void uninitializeLDB();
  // Sets the running-local-backup check; only before initLDB.
  void setIsLocalBackup(std::shared_ptr<const LocalBackupRunService> check) { services_->localBackup = std::move(check); }
  // One tick of the poll.
  void poll();
  // The two workers (run on the caller's thread; the poll starts them on a
  // thread of their own).
  void updateDatabase(const std::string& user);
  void performPostScheduleOperationForDedupUser(const std::string& user);
  // Waits until no worker or refresh started by the poll is running.
  void waitForWorkers();

  const std::shared_ptr<LDBSharedState>& state() const { return state_; }
  LDBPathForms& pathForms() { return forms_; }
  LDBQuota& quota() { return quota_; }
  LocalBackupRecords& records() { return *records_; }
  BackedUpPathCollector& collector() { return collector_; }
  DataBaseWrapper* commonDatabaseHandler() const { return common_.get(); }
  const LocalDatabaseServices& services() const { return *services_; }

 private:
  void resetScheduleBookkeeping(const std::string& user);
  void finishWorker(const std::string& user);
  void startThread(std::thread& slot, std::function<void()> body);

  std::shared_ptr<LocalDatabaseServices> services_;
  std::shared_ptr<LDBSharedState> state_;
  LDBPathForms forms_;
  LDBQuota quota_;
  std::unique_ptr<DataBaseWrapper> common_;
  std::unique_ptr<LocalBackupRecords> records_;
  BackedUpPathCollector collector_;
  RunLoop* loop_ = nullptr;
  std::atomic<bool> refreshRunning_{false};
  Mutex threadsMu_;
  std::thread worker_ TARSEL_GUARDED_BY(threadsMu_);
  std::thread refresh_ TARSEL_GUARDED_BY(threadsMu_);
  std::atomic<bool> pollStarted_{false};
};

}  // namespace tarsel
