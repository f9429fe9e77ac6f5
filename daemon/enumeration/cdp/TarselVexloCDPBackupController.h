#pragma once
// TarselVexloCDPBackupController: the daemon's continuous protection of one
// account and profile at a time.
//
// Bound to an account and profile, it keeps a change-event filter
// (CDPController) over the account's online backup set, reads the account's
// continuous-protection state file (key "CDPFilePath", in the state folder
// of the account's bound user, AccountSettingsFiles: "Enabled" "1"/"0",
// "Frequency" "1" (real time, 30 s) or minutes), collects the paths the
// filter reports and runs a repeating timer on a thread of its own:
//  - account types 0 and 2: the timer body (checkCDP) starts a continuous
//    backup of the collected paths, keeps them in the deferred-change file
//    (key "CDPTempFile") while a backup of the account runs, and holds back
//    while a scheduled backup is about to start;
//  - account type 1: the timer asks the daemon's enumeration service whether
//    the changes in the account's database justify a continuous backup.
// For de-duplicating accounts (types 1 and 2) every change record also goes
// to the profile's enumeration, and the filter runs whatever "Enabled" says.
//
// Files: the state file is read without following a link and its values are
// never used as paths. The deferred-change file is root's (0600) in a folder
// of mode 0700; its lines pass the scope test again when they come back.
//
// Threads: every public member may be called from any thread. updateCDP
// comes on the filter's queue; the timer body runs on the timer thread. At
// most one timer thread exists: a new timer ends the previous one. Waits go
// through the Clock.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/services/AccountKindService.h"
#include "daemon/core/services/EnumerationService.h"
#include "daemon/enumeration/CDPController.h"
#include "daemon/enumeration/RepeatingTimerThread.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/enumeration/services/ContinuousProtectionServices.h"
#include "daemon/enumeration/services/RunningOperationService.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselVexloCDPBackupController final : public ContinuousProtectionControl, public CDPControllerOwner {
 public:
  // What the controller is handed. A missing service: account type 0, no
  // operation running, the machine's schedule file read, the daemon
  // controller's core operations and enumeration service asked (set with
  // setDaemonController), no change record handed on.
  struct Services {
    // The filter's services (accounts, mounts, event source, delivery loop,
    // clock); its account kinds are filled from accountKinds below when empty.
    CDPController::Services watch;
    Clock* clock = nullptr;  // required
    std::shared_ptr<const AccountKindService> accountKinds;
    // The coordinator's running operations (of the account at the profile).
    std::shared_ptr<const RunningOperationService> operations;
    std::shared_ptr<ContinuousBackupStartService> backups;
    // Change records for the profile's enumeration (types 1 and 2).
    std::shared_ptr<EnumerationChangesService> enumerations;
  };

  explicit TarselVexloCDPBackupController(Services services);
  ~TarselVexloCDPBackupController() override;
  TarselVexloCDPBackupController(const TarselVexloCDPBackupController&) = delete;
  TarselVexloCDPBackupController& operator=(const TarselVexloCDPBackupController&) = delete;

  // ContinuousProtectionControl.
  void setDaemonController(TarselDaemonController* controller) override;
  void initializeCDPControllerForUser(const std::string& user, const std::string& profile) override;
  std::string userName() const override;
  std::string profileName() const override;
  bool isCDPRunning() const override { return isCDPRunning_.load(); }
  bool hasRunningWatcher() const override;
  void stopCDPController() override;
  void changeBackupSetArray() override;
  void timerCallForInitilazeCDP(const Value& details) override;
  void receivedCDPUpdateMessageWithDetails(const Value& details) override;
  void excludeChanged() override;
  void startCDPBackup(const std::vector<std::string>& paths) override;

  // CDPControllerOwner: one change record of the filter.
  void updateCDP(const Value& record) override;

  // The timer body of account types 0 and 2 (public for the daemon's tests).
  void checkCDP();
  bool shouldConsiderForBackup(const std::string& path);
  std::vector<std::string> filterBackupSetForCDP(const std::vector<std::string>& paths) const;
  bool checkAnyScheduleJobNow();

  // State for the daemon and tests.
  std::vector<std::string> collectedChanges() const;
  std::vector<std::string> backupSetArray() const;
  CDPController* cdpController();
  // A repeating timer is installed (after the timer thread's first 5 s).
  bool hasTimer() const;
  bool isResettingWatcher() const { return isResettingWatcher_.load(); }
  std::int64_t currentSelectionStatus() const { return currentSelectionStatus_.load(); }
  std::string deferredChangeFilePath() const;

  // Seconds between continuous backups for a "Frequency" value: 30 for 1,
  // else minutes × 60; 0 for a missing or unreadable value.
  static std::int64_t intervalForFrequency(const std::optional<std::int64_t>& frequency);

 private:
  struct StateFile {
    std::int64_t enabled = 0;
    std::optional<std::int64_t> frequency;
    Value contents = Value::makeDictionary({});
  };

  Clock& clock() const;
  std::int32_t accountType(const std::string& user) const;
  StateFile readStateFile(const std::string& user) const;
  void initializeCDP();
  void startCDPController();
  void removePreviousCDP();
  void invalidateCDPTimer();
  void startCDPTimerWithInterval(std::int64_t seconds);
  void applyDedupState(std::int64_t enabled, std::int64_t interval);
  void intitiateCDPTimerBackup();
  void updateBackupSetArray();
  bool isBackupSetChanged();
  void resetFileFatcher();
  void resetFileFatcherLocked();
  void writeCDPFilesToTempFileList();
  void cdpFilesFromTempFileList();
  bool doesExistInBackupSet(const std::string& path) const;
  std::optional<Value> readBackupSetFile(std::string* lmd) const;

  Services services_;
  TarselDaemonController* daemonController_ = nullptr;  // set once after the first binding

  mutable Mutex mu_;
  std::string userName_ TARSEL_GUARDED_BY(mu_);
  std::string profileName_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<CDPController> cdpController_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> backupSetArray_ TARSEL_GUARDED_BY(mu_);
  std::string lmdOfBackupSetFile_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TarselOperationFileExcludeController> excludeController_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<RepeatingTimerThread> cdpTimer_ TARSEL_GUARDED_BY(mu_);

  mutable Mutex changesMu_;
  std::set<std::string> cdpChanges_ TARSEL_GUARDED_BY(changesMu_);

  // Serialises bindings, settings changes, resets and stops with each other.
  Mutex lifecycleMu_;

  std::atomic<bool> isCDPRunning_{false};
  std::atomic<bool> isResettingWatcher_{false};
  std::atomic<std::int64_t> currentSelectionStatus_{0};
};

}  // namespace tarsel
