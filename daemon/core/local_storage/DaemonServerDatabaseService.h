#pragma once
// DaemonServerDatabaseService: the daemon core's server-database service over
// the download scheduling of the server-database layer. The scheduler's
// questions about accounts and databases go to the user registry and the
// machine's accounts; its calls into the daemon (profiles, running backups,
// enumerations, the de-duplication flags) go to the host service the program
// hands in.
//
// Threads: as ServerDatabaseService.

#include <memory>

#include "daemon/core/services/ServerDatabaseService.h"
#include "daemon/database/EngineSettingsService.h"
#include "daemon/database/server/ServerDatabaseDownloadScheduler.h"
#include "daemon/database/server/ServerDatabaseServices.h"
#include "foundation/platform_api/Accounts.h"

namespace tarsel {

class UserDS;

class DaemonServerDatabaseService final : public ServerDatabaseService {
 public:
  // A missing service: no proxy and no failure class; no profiles, no backup
  // running, nothing told.
  struct Services {
    std::shared_ptr<const Accounts> accounts;  // required: homes of profiles
    // The proxy option and the error parser's class of a critical engine text (2: retry).
    std::shared_ptr<const EngineSettingsService> engineSettings;
    // The daemon's profiles, its enumeration service and the pipeline's flags.
    std::shared_ptr<ServerDatabaseHostService> host;
    Clock* clock = nullptr;
    Spawner* spawner = nullptr;  // required: starts the downloads' engine
  };
  // `registry`: the program's user registry (ports, account types, the
  // server databases); it outlives the service.
  DaemonServerDatabaseService(Services services, UserDS& registry);
  ~DaemonServerDatabaseService() override;

  void startAsyncServerDBDownload() override;
  void startAccountDBDownloadTimer() override;
  void deduplicationCheckMethodWithDetails(const Value& details) override;
  void accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(const std::string& user,
                                                                const std::string& profile) override;
  void cancelAllServerDBDownloadOperationForUserName(const std::string& user) override;
  void recreateRepoDBPostBackupCompletionWithProfile(const std::string& profile) override;
  void initiateAccountServerOperationWithUsername(const std::string& user, const std::string& profile,
                                                  bool recreate) override;
  void initiateRepoServerOperationWithUsername(const std::string& user, const std::string& profile,
                                               bool recreate) override;

  ServerDatabaseDownloadScheduler& scheduler() { return *scheduler_; }

 private:
  UserDS& registry_;
  std::unique_ptr<ServerDatabaseDownloadScheduler> scheduler_;
};

}  // namespace tarsel
