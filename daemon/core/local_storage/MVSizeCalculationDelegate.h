#pragma once
// MVSizeCalculationDelegate: writes what a size calculator measured into the
// size files of one account and, at the end of a walk, tells through the flag
// file whether entries are still to be measured. One per backup kind, owned
// by the backup-set size calculation for the life of the daemon.
//
// Threads: the setters come from the poll and message threads, the delegate
// calls from the walk thread; the fields are locked.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/core/local_storage/BackupSetSizeFiles.h"
#include "daemon/core/local_storage/TSSizeCalculator.h"
#include "daemon/core/services/AccountKindService.h"
#include "daemon/core/services/MachineUsersService.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class MVSizeCalculationDelegate final : public TSSizeCalculatorDelegate {
 public:
  // No users: nothing is written (no home known); no account kinds: the
  // online list leaves out network drives.
  struct Services {
    Clock* clock = nullptr;
    // Homes and ids of the Mac users (the files are written in the console
    // user's home, owned by that user).
    std::shared_ptr<const MachineUsersService> users;
    // Account type of a cloud account (typeOfUser).
    std::shared_ptr<const AccountKindService> accounts;
    // A walk of the account's set finished and its sizes are written (the
    // kind, the account, the Mac user). Optional: without it nobody hears.
    std::function<void(bool localBackup, const std::string& account, const std::string& macUser)> finished;
  };

  explicit MVSizeCalculationDelegate(Services services);

  void setUserName(const std::string& name);
  std::string userName() const;
  void setConsoleUserName(const std::string& name);
  std::string consoleUserName() const;
  void setShouldCalculateSizeForUIDisplay(bool v) { shouldCalculateSizeForUIDisplay_ = v; }
  bool shouldCalculateSizeForUIDisplay() const { return shouldCalculateSizeForUIDisplay_; }
  bool checkDedupStatusFromPlist() const;

  void didCalculateSize(std::int64_t size, std::int64_t count, const std::string& path, bool localBackup,
                        bool canBackup) override;
  void didFinishSizeCalculation(bool localBackup) override;

 private:
  // The size list of the account for the kind, the online one of a
  // de-duplicating account replaced as the status check says.
  std::string sizeListPath(const std::string& home, const std::string& account, bool local) const;
  // Home and owner of a Mac user's files; none when the user is unknown.
  std::optional<std::pair<std::string, FileOwner>> userHome(const std::string& macUser) const;

  Services services_;
  Clock* clock_;
  std::atomic<bool> shouldCalculateSizeForUIDisplay_{false};
  mutable Mutex mu_;
  std::string userName_ TARSEL_GUARDED_BY(mu_);
  std::string consoleUserName_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
