#pragma once
// ServerDatabaseDownloadScheduler: decides when the server databases of the
// de-duplicating accounts are downloaded, thrown away or started afresh: at
// start-up, when a de-duplication setting changes, after a backup that made
// links to content on the server, after a failed account download (30
// minutes later), when the server says it rebuilt the account's index, and
// when an account is cancelled or adopted elsewhere. It also keeps the
// server-database folder free of leftovers, and is the single owner of the
// running downloads.
//
// Rules kept here:
//  - a download counts as running until its last page has ended; each user
//    has at most one account download and one repository download at a time;
//  - each account has at most one retry waiting: 1800 s of the clock after
//    the failed download has ended (a stopped download is not retried);
//  - cancelling stops the user's downloads and closes the database handles
//    before the files go;
//  - account names from messages and files name files only as one path
//    component (others are refused with a trace line).
//
// Threads: every member may be called from any thread. Delayed retries and
// the restart timer run on the scheduler's own queue, on its Clock; the
// downloads report on their runners' threads.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/database/server/ServerDatabasePagedDownloader.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TSServerDatabaseController;

// What the scheduling is handed. A missing service: no database, no
// profile, no signed-in user, account type 0, no backup running, nothing
// told.
struct ServerDatabaseSchedulerServices {
  // Services every download gets (its database getter is set per kind).
  ServerDatabaseDownloadServices download;
  std::shared_ptr<ServerDatabaseRegistryService> registry;
  std::shared_ptr<ServerDatabaseHostService> host;
  Clock* clock = nullptr;  // required
};

class ServerDatabaseDownloadScheduler final : public AccountDatabaseDownloadFailedProtocol {
 public:
  static constexpr std::chrono::seconds kRetryDelay{1800};
  static constexpr std::chrono::seconds kRestartTimerInterval{1800};
  static constexpr std::int64_t kConnectionLimitHoldSeconds = 3600;

  explicit ServerDatabaseDownloadScheduler(ServerDatabaseSchedulerServices services);
  ~ServerDatabaseDownloadScheduler() override;
  ServerDatabaseDownloadScheduler(const ServerDatabaseDownloadScheduler&) = delete;
  ServerDatabaseDownloadScheduler& operator=(const ServerDatabaseDownloadScheduler&) = delete;

  // Start-up: the downloads of every profile whose signed-in account needs them.
  void startAsyncServerDBDownload();
  // Arranges what one profile's account needs.
  void startServerDBAsyncOperationWithProfilename(const std::string& profile);
  void initiateAccountServerOperationWithUsername(const std::string& user, const std::string& profile);
  void initiateRepoServerOperationWithUsername(const std::string& user, const std::string& profile);
  // After a backup that created links: the repository download goes on after its last row.
  void recreateRepoDBPostBackupCompletionWithProfile(const std::string& profile);
  // Stops the user's downloads, closes the databases and empties the folder.
  void cancelAllServerDBDownloadOperationForUserName(const std::string& user);
  void removeDBRelatedFilesWhenServerDBDeletedForUser(const std::string& user);
  void checkandRemoveAllTempFilesIfPresent(const std::string& user);
  void checkAndSetUserTypeForDedupWithUsername(const std::string& user, const std::string& profile);
  // "DeduplicationState": {"UserName", "Profile", "DeviceId", "Deduplication", "isNewlyBucketCreated"}.
  void deduplicationCheckMethodWithDetails(const Value& details);
  void checkForDeduplicationWithUser(const std::string& user, const std::string& profile,
                                     const std::string& deviceId);
  void startScheduledAccountDBDownload(const std::string& user, const std::string& profile);
  // The repeating 1800-s timer that retries a download that failed before a restart.
  void startAccountDBDownloadTimer();
  void startAccountDBDownloadForDaemonRestart();
  // The server rebuilt the account's index: the account database starts again from nothing.
  void accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(const std::string& user, const std::string& profile);

  // AccountDatabaseDownloadFailedProtocol.
  void startAccountDBDownlaodInFailureForUser(const std::string& user, const std::string& profile) override;
  void serverDatabaseDownloadDidEnd(ServerDatabasePagedDownloader& download) override;

  bool isDownloading(const std::string& user, ServerDatabaseType type) const;
  bool isRetryPending(const std::string& user) const;
  bool isRestartTimerRunning() const;
  bool isDedupStateChanged() const;
  bool shouldUpdateUserType() const;
  // Blocks until the scheduler's queue has run what was posted so far.
  void drainQueue();

 private:
  using Downloads = std::map<std::string, std::shared_ptr<ServerDatabasePagedDownloader>>;
  std::optional<std::string> loginUserOfProfile(const std::string& profile) const;
  void startDownload(ServerDatabaseType type, const std::string& user, const std::string& profile);
  void stopDownloadsOf(const std::string& user);
  void armRetry(const std::string& user, const std::string& profile);
  void trace(const std::string& line) const;

  ServerDatabaseSchedulerServices services_;
  Clock& clock_;
  mutable Mutex mu_;
  Downloads accountDownloads_ TARSEL_GUARDED_BY(mu_);
  Downloads repoDownloads_ TARSEL_GUARDED_BY(mu_);
  std::set<std::string> pendingRetries_ TARSEL_GUARDED_BY(mu_);
  // Users whose running account download reported a failure: profile.
  std::map<std::string, std::string> failedDownloads_ TARSEL_GUARDED_BY(mu_);
  std::string usernameForAccountDB_ TARSEL_GUARDED_BY(mu_);
  std::string profileNameForAccountDB_ TARSEL_GUARDED_BY(mu_);
  RunLoop::TimerId accountDBDownloadTimer_ TARSEL_GUARDED_BY(mu_) = 0;
  bool isDedupStateChanged_ TARSEL_GUARDED_BY(mu_) = false;
  bool shouldUpdateUserType_ TARSEL_GUARDED_BY(mu_) = false;
  std::condition_variable ended_;
  // Last: destroyed first, so no queued task outlives the members it uses.
  DispatchQueue work_;
};

}  // namespace tarsel
