#pragma once
// BackupSetSizeCalculator: the daemon's background measurement of backup sets.
// It owns the two calculators (online, local) and their delegates, answers
// the size messages ("CalculateSize", "LocalReIndexing", "StopSizeCalculation",
// "BackupSetChanged"), and runs the poll of each kind that the 5-second poll
// thread calls: the poll reads the kind's flag file, finds the entries still
// to measure in the size list and starts a walk.
//
// The walks run in this process (no helper tool), each on a thread of its own,
// with the rights of the user at the console.
//
// Threads: message handlers on the main queue, the polls on the poll thread;
// state shared between them is atomic or locked.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/core/accounts/ConsoleWalkUser.h"
#include "daemon/core/local_storage/MVSizeCalculationDelegate.h"
#include "daemon/core/local_storage/TSSizeCalculator.h"
#include "daemon/core/services/AccountKindService.h"
#include "daemon/core/services/DaemonCoreWatchers.h"
#include "daemon/core/services/MachineUsersService.h"
#include "daemon/core/services/RemoteAccessService.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

// The exclusion rules a size walk leaves out.
class ExclusionRuleService {
 public:
  virtual ~ExclusionRuleService() = default;
  // The rules of (account, Mac user) as one path test (true: excluded),
  // loaded for one walk and handed to it.
  virtual std::function<bool(const std::string&)> pathTestFor(const std::string& account,
                                                              const std::string& macUser) const = 0;
};

class BackupSetSizeCalculator final : public SizeCalculationService {
 public:
  // What the calculator is handed. No users: nobody is measured; no
  // account kinds: the online list leaves out network drives; no exclusion
  // rules: nothing is excluded.
  struct Services {
    Clock* clock = nullptr;
    // The console user, homes and ids (the walks run with the console user's ids).
    std::shared_ptr<const MachineUsersService> users;
    // The account type and the daemon's account (its de-duplication status
    // decides the online size list in the poll).
    std::shared_ptr<const AccountKindService> accounts;
    // Each walk asks for the rules of its own account.
    std::shared_ptr<const ExclusionRuleService> exclusionRules;
  };

  explicit BackupSetSizeCalculator(Services services);
  // Sets the exclusion rules after construction (the program sets them from
  // the enumeration layer); only before the first poll.
  void setExclusionRules(std::shared_ptr<const ExclusionRuleService> rules) {
    services_.exclusionRules = std::move(rules);
  }
  // Sets who hears of a finished calculation (the program sets the remote
  // layer once it is made). Without it no remote client learns the sizes.
  void setRemoteAccess(std::shared_ptr<RemoteAccessService> remote) {
    MutexLock lock(remoteMu_);
    remote_ = std::move(remote);
  }
  ~BackupSetSizeCalculator() override;

  // SizeCalculationService
  void createSizeCalculators() override;
  void reStartSizeCalacualtion(bool local) override;
  void StopSizeCalculationOfUIDisplay() override;
  void CalculateSizeOnTarselAppLaunchAndSuccessfullLogin(const std::string& user) override;
  void setShouldOnlineBackupsetChanged(bool changed) override;
  void setShouldLocalBackupsetChanged(bool changed) override;
  void stopOnlineBackgroundSizeCalculator() override;
  void stopLocalBackgroundSizeCalculator() override;

  // The polls (5-second poll thread), online then local.
  void backupSetDidChange();
  void localBackupSetDidChange();
  void unscheduleSizeCalculation(bool local);

  TSSizeCalculator* calculator(bool local) const { return local ? local_.get() : online_.get(); }
  MVSizeCalculationDelegate& delegate(bool local) { return local ? *localDelegate_ : *onlineDelegate_; }

 private:
  void poll(bool local);
  std::optional<FileOwner> ownerOf(const std::string& macUser) const;
  std::string flagPathForConsole(bool local) const;

  std::string consoleUserName() const;
  std::optional<std::string> homeOf(const std::string& macUser) const;

  Services services_;
  Clock* clock_;
  std::shared_ptr<const ConsoleWalkUser> walkUser_;  // the console user, for both calculators
  std::unique_ptr<MVSizeCalculationDelegate> onlineDelegate_;
  std::unique_ptr<MVSizeCalculationDelegate> localDelegate_;
  std::unique_ptr<TSSizeCalculator> online_;
  std::unique_ptr<TSSizeCalculator> local_;
  Mutex timesMu_;
  std::optional<Clock::WallTime> previousStart_[2] TARSEL_GUARDED_BY(timesMu_);
  Mutex remoteMu_;
  std::shared_ptr<RemoteAccessService> remote_ TARSEL_GUARDED_BY(remoteMu_);
};

}  // namespace tarsel
