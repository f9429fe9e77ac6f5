#pragma once
// DaemonServerDatabaseService: the daemon core's server-database service over
// the download scheduling of the server-database layer. The scheduler's calls
// into the daemon (profiles, running backups, enumerations) go to the
// published daemon controller and its enumeration service; while one is
// missing, the call is skipped with a trace line.
//
// Threads: as ServerDatabaseService.

#include <functional>
#include <memory>

#include "daemon/core/services/ServerDatabaseService.h"
#include "daemon/database/server/ServerDatabaseDownloadScheduler.h"
#include "foundation/platform_api/Accounts.h"

namespace tarsel {

class DaemonServerDatabaseService final : public ServerDatabaseService {
 public:
  struct Seams {
    std::shared_ptr<const Accounts> accounts;  // required: homes of profiles
    // The error parser's class of a critical engine text (2: retry).
    std::function<int(const std::string& lowerText)> failureType;
    // The de-duplication setting message raises the pipeline's flags.
    std::function<void(bool shouldUpdateUserType)> dedupStateChanged;
    Clock* clock = nullptr;
  };
  explicit DaemonServerDatabaseService(Seams seams);
  ~DaemonServerDatabaseService() override;

  void startAsyncServerDBDownload() override;
  void startAccountDBDownloadTimer() override;
  void deduplicationCheckMethodWithDetails(const Value& details) override;
  void accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(const std::string& user,
                                                                const std::string& profile) override;
  void cancelAllServerDBDownloadOperationForUserName(const std::string& user) override;
  void recreateRepoDBPostBackupCompletionWithProfile(const std::string& profile) override;

  ServerDatabaseDownloadScheduler& scheduler() { return *scheduler_; }

 private:
  std::unique_ptr<ServerDatabaseDownloadScheduler> scheduler_;
};

}  // namespace tarsel
