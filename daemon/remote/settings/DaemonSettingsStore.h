#pragma once
// The settings store's services as the daemon gives them: what a settings
// apply tells the daemon (continuous protection, the pipeline's bandwidth,
// the enumeration's exclusion restart, verify-now and backup timer, the
// change notice to the main desktop application, the server databases'
// de-duplication check), and the account facts a
// document names (account type, de-duplicating login, the computer's name,
// the servers of a new schedule item).
//
// Every service is optional; where one is missing, the change is written to
// its file all the same and the daemon learns of it the next time it reads
// that file (each skipped call is one remote-trace line).
//
// Threads: any; the services called are safe from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/services/CoreOperationsService.h"
#include "daemon/core/services/DaemonCoreWatchers.h"
#include "daemon/core/services/EnumerationService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/ServerDatabaseService.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/users/User.h"
#include "foundation/users/UserDS.h"

namespace tarsel::remote {

class DaemonSettingsApplyTargets final : public SettingsApplyTargets {
 public:
  struct Services {
    std::shared_ptr<ContinuousProtectionControl> continuousProtection;  // optional
    std::shared_ptr<CoreOperationsService> operations;                 // optional
    std::shared_ptr<EnumerationService> enumeration;                   // optional
    std::shared_ptr<MonitorMessageService> messages;                   // optional
    std::shared_ptr<ServerDatabaseService> serverDatabase;             // optional
    // Optional: the daemon's service requests (made after the store, so
    // asked when needed) for the cache database's skip after a set change.
    std::function<ServiceRequestsService*()> serviceRequests;
    // Optional: runs a task on the daemon's main queue; without it the
    // backup's stop and restart after a set change is traced as not done.
    std::function<void(std::function<void()>)> onMainQueue;
    // Optional: the backup-set size calculation (made after the store, so
    // asked when needed); without it a running measure is not stopped before
    // a set is replaced (the next poll measures the new set).
    std::function<SizeCalculationService*()> sizeCalculation;
  };
  explicit DaemonSettingsApplyTargets(Services services) : s_(std::move(services)) {}

  void receivedCDPUpdateMessageWithDetails(const Value& details) override;
  void receivedBandwidthThrottleChangedMessageWithDetails(const Value& details) override;
  // The running watcher of this account is told; a de-duplicating account
  // (types 1 and 2) has its enumeration and backup restarted.
  void exclusionsChanged(const std::string& user, const std::string& profile, std::int64_t accountType) override;
  void enumerationNowFromSetting(const std::string& user, const std::string& profile) override;
  void initiateBackupTimer(const Value& details) override;
  // To the main desktop application of `profile` while it is signed in to `user`.
  void sendData(const Value& data, int tag, const std::string& profile, const std::string& user) override;
  void deduplicationCheckMethodWithDetails(const Value& details) override;
  void onlineSetReplacedForDedupAccount(const std::string& user, const std::string& profile,
                                        bool followers = true) override;
  void sendDataToAccount(const Value& data, int tag, const std::string& user) override;
  void stopBackgroundSizeCalculator(bool local) override;

 private:
  Services s_;
};

class DaemonStoreAccountFacts final : public StoreAccountFacts {
 public:
  struct Services {
    UserDS* registry = nullptr;                       // required: account types
    std::shared_ptr<const Accounts> accounts;         // required: the profiles' login details
    std::shared_ptr<const MachineIdentity> machine;   // required: the computer's name and CPU default
    // Optional: fills an account object from the account's login details on
    // a profile (the daemon controller's buildUserObject). Without it no
    // account is a storage-service one and a new schedule item names no
    // server beyond its last-login record.
    std::function<void(const std::string& account, const std::string& profile, User& target)> buildUser;
  };
  explicit DaemonStoreAccountFacts(Services services);

  bool isStorageServiceAccount(const std::string& account, const std::string& profile) const override;
  std::string vexloServerIP(const std::string& account, const std::string& profile) const override;
  std::string webServerIP(const std::string& account, const std::string& profile) const override;
  std::int64_t typeOfUser(const std::string& account) const override;
  bool isRealDedupUser(const std::string& account, const std::string& profile) const override;
  bool optimizeCpuDefaultValue() const override;
  std::string mpcName(const std::string& account) const override;

 private:
  struct Servers {
    bool storageService = false;
    std::string vexloServerIP;
    std::string webServerIP;
  };
  Servers serversOf(const std::string& account, const std::string& profile) const;
  Services s_;
};

}  // namespace tarsel::remote
