#pragma once
// The daemon core's own services that start-up and dispatch call but that are
// built apart from the controller: the console-user and session watch, the
// heartbeat and housekeeping, the power, idle and network watchers, the
// self-uninstall watch, the scheduled-job commands, the controller's service
// requests, the backup-set size calculation and the local-backup usage. Each
// is a small interface its implementation fills in; until one exists the
// controller logs the steps and messages it skips.
//
// Threads: start-up calls come from the main thread; message handlers from
// the main queue. Calls that start threads or timers return at once.

#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class TarselDaemonController;

// Console user and session switches.
class SessionWatchService {
 public:
  virtual ~SessionWatchService() = default;
  // Hands the service the daemon controller (its constructor does, once). The
  // controller outlives the service's use of it.
  virtual void setDaemonController(TarselDaemonController*) {}
  // Starts the console-user watcher thread.
  virtual void startConsoleUserDetector() = 0;
  virtual void updateSchedularPauseState() = 0;
};

// Heartbeat, periodic timers, volume watch and start-up housekeeping.
class HousekeepingService {
 public:
  virtual ~HousekeepingService() = default;
  // Hands the service the daemon controller (its constructor does, once). The
  // controller outlives the service's use of it.
  virtual void setDaemonController(TarselDaemonController*) {}
  virtual void checkForApplicationSupportFolders() = 0;
  virtual void cleanupLogFiles() = 0;
  virtual void monitorVolumes() = 0;
  virtual void startCheckForUpdateTimer() = 0;      // the 30-second heartbeat thread
  virtual void checkForStopTransferTimer() = 0;     // the 5-second poll thread
  virtual void startPeriodicCleanupTimer() = 0;     // the 24-hour thread
  virtual void clearSchedulerBackupStatus() = 0;
  virtual void deleteProcessFilesForAllAccounts() = 0;
};

// Sleep, wake, idle time and network reachability.
class PowerWatchService {
 public:
  virtual ~PowerWatchService() = default;
  // Hands the service the daemon controller (its constructor does, once). The
  // controller outlives the service's use of it.
  virtual void setDaemonController(TarselDaemonController*) {}
  // The idle timer (60 s) with the controller as its delegate.
  virtual void startIdleTimer(double intervalSeconds) = 0;
  virtual void sleepEventHandler() = 0;
  virtual void wakeEventHandler() = 0;
  virtual void constructNWReachablityObject() = 0;
  // Starts following the machine's sleep and wake (posted as the workspace
  // sleep and wake notifications).
  virtual void startSleepWakeWatch() {}
};

// The uninstall flag and the application moved to the trash.
class UninstallWatchService {
 public:
  virtual ~UninstallWatchService() = default;
  // Hands the service the daemon controller (its constructor does, once). The
  // controller outlives the service's use of it.
  virtual void setDaemonController(TarselDaemonController*) {}
  virtual void launchWather() = 0;
  virtual void moveTarselAppUninstaller() = 0;
  // The heartbeat's check of the uninstaller's kill flag; ends the daemon when
  // it is set.
  virtual void checkKillForUninstall() {}
};

// Progress, pause, throttle and cancel of the scheduled-job runner.
class JobCommandService {
 public:
  virtual ~JobCommandService() = default;
  virtual void killPreviousMervoSchRsyncExcutables() = 0;
  // The two engine runners of the job runner, with the controller as delegate.
  virtual void createEngineRunners() = 0;
  virtual void releaseRequiredDictionaryForBackup() = 0;
  virtual void cleanExecutables() = 0;
  // "ScThrottlechanged" data, unchanged.
  virtual void bandwidthThrottleVaclueChange(const Value& data) = 0;
  // The two commands of the daemon application object.
  virtual void cancelBackupProcess() = 0;
  virtual void showProgress() = 0;
};

// Small service requests of the controller.
class ServiceRequestsService {
 public:
  virtual ~ServiceRequestsService() = default;
  virtual void CheckFullDiskAccessPermissionOfDaemon(const Value& details) = 0;
  virtual void senndFDAMessageToMonitor(const Value& details) = 0;
  virtual void updateCacheDBSkip(const std::string& user, const std::string& profile) = 0;
  virtual void stopSyncForUser(const std::string& user, const std::string& profile) = 0;
  // Another computer adopted this machine for the account (`deviceId`, the
  // account's device id): stops the account's channels and logs it out. The
  // controller's requests answer; a service without them does nothing.
  virtual void stopAllOperationOnMachineAdoptforUser(const std::string& account, const std::string& deviceId) {
    (void)account;
    (void)deviceId;
  }
};

// Backup-set size calculation.
class SizeCalculationService {
 public:
  virtual ~SizeCalculationService() = default;
  // Start-up: the foreground and the two background calculators.
  virtual void createSizeCalculators() = 0;
  virtual void reStartSizeCalacualtion(bool local) = 0;
  virtual void StopSizeCalculationOfUIDisplay() = 0;
  virtual void CalculateSizeOnTarselAppLaunchAndSuccessfullLogin(const std::string& user) = 0;
  virtual void setShouldOnlineBackupsetChanged(bool changed) = 0;
  virtual void setShouldLocalBackupsetChanged(bool changed) = 0;
  // Ends the running background measure of the online (local) set, as when
  // the set is replaced from outside: the next poll starts it afresh.
  virtual void stopOnlineBackgroundSizeCalculator() = 0;
  virtual void stopLocalBackgroundSizeCalculator() = 0;
};

// The daily report of the space local backups use.
class LocalBackupUsageService {
 public:
  virtual ~LocalBackupUsageService() = default;
  virtual void uploadLocalBackupQuota() = 0;
  // After a local backup: measures the account's local destination and reports it.
  virtual void uploadLocalBackupQuotaForUser(const std::string& account, const std::string& profile) = 0;
};

}  // namespace tarsel
