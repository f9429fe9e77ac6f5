#pragma once
// DaemonRunState: the daemon's small run-wide yes/no facts (is the network
// up, is a continuous-protection backup running, why the running backup is
// being stopped, ...). The daemon controller owns one; the services that
// read or change a fact call the method named for it.
//
// The facts are independent of one another, so each is an atomic of its own
// and every method may be called from any thread. The "take" methods read a
// fact and clear it in one step: a one-shot reason is used by one reader only.

#include <atomic>
#include <cstdint>

namespace tarsel {

class DaemonRunState {
 public:
  // ===== Network and power ===================================================
  // Whether the internet could be reached at start-up (a quick restart counts
  // as reachable).
  bool networkReachable() const { return networkReachable_.load(); }
  void setNetworkReachable(bool v) { networkReachable_ = v; }
  // Set once the start-up has run; the daemon treats the machine as awake.
  bool machineAwake() const { return machineAwake_.load(); }
  void setMachineAwake(bool v) { machineAwake_ = v; }
  bool batteryPresent() const { return batteryPresent_.load(); }
  void setBatteryPresent(bool v) { batteryPresent_ = v; }
  // Whether database reads and writes may use the web-socket connection.
  bool databaseOverWebSocket() const { return databaseOverWebSocket_.load(); }
  void setDatabaseOverWebSocket(bool v) { databaseOverWebSocket_ = v; }
  // Whether this daemon started within five minutes of its previous start
  // (the scheduler then skips the jobs missed while it was down). Nothing
  // sets it yet: the scheduler reads false.
  bool startedWithinFiveMinutes() const { return startedWithinFiveMinutes_.load(); }
  void setStartedWithinFiveMinutes(bool v) { startedWithinFiveMinutes_ = v; }

  // ===== The account the daemon works for ====================================
  // The account has the storage-service details file (the heartbeat checks).
  bool storageServiceUser() const { return storageServiceUser_.load(); }
  void setStorageServiceUser(bool v) { storageServiceUser_ = v; }
  // The account's stored private key is the encoded variant (set each time
  // the key is read).
  bool privateKeyEncoded() const { return privateKeyEncoded_.load(); }
  void setPrivateKeyEncoded(bool v) { privateKeyEncoded_ = v; }

  // ===== Jobs ================================================================
  bool continuousBackupRunning() const { return continuousBackupRunning_.load(); }
  void setContinuousBackupRunning(bool v) { continuousBackupRunning_ = v; }
  // A backup is about to restart: new start requests wait for it.
  bool backupAboutToRestart() const { return backupAboutToRestart_.load(); }
  void setBackupAboutToRestart(bool v) { backupAboutToRestart_ = v; }
  // Count of running interactive jobs kept for the monitors; start-up zeroes it.
  std::int32_t runningJobCount() const { return runningJobCount_.load(); }
  void resetRunningJobCount() { runningJobCount_.fetch_and(0); }

  // ===== Why the running backup stops (read by the job's cancel) =============
  // The backup set changed; `excludeRulesToo`: its exclusion rules did.
  void noteBackupSetChanged(bool excludeRulesToo) {
    backupSetModified_ = true;
    if (excludeRulesToo) excludeSettingsModified_ = true;
  }
  bool backupSetModified() const { return backupSetModified_.load(); }
  bool takeBackupSetModified() { return backupSetModified_.exchange(false); }
  void clearBackupSetModified() { backupSetModified_ = false; }
  bool excludeSettingsModified() const { return excludeSettingsModified_.load(); }
  bool takeExcludeSettingsModified() { return excludeSettingsModified_.exchange(false); }
  void clearExcludeSettingsModified() { excludeSettingsModified_ = false; }
  // The user asked for a verification run of the backup set.
  bool verifyNowPressed() const { return verifyNowPressed_.load(); }
  bool takeVerifyNowPressed() { return verifyNowPressed_.exchange(false); }
  void setVerifyNowPressed(bool v) { verifyNowPressed_ = v; }
  // The local backup's disk went away while the backup ran.
  bool diskEjectedDuringBackup() const { return diskEjectedDuringBackup_.load(); }
  void setDiskEjectedDuringBackup(bool v) { diskEjectedDuringBackup_ = v; }
  // A new run: no restart pending, no verification asked for, no disk lost.
  void clearJobStopReasons() {
    backupAboutToRestart_ = false;
    verifyNowPressed_ = false;
    diskEjectedDuringBackup_ = false;
  }

 private:
  std::atomic<bool> networkReachable_{false};
  std::atomic<bool> machineAwake_{false};
  std::atomic<bool> batteryPresent_{false};
  std::atomic<bool> databaseOverWebSocket_{false};
  std::atomic<bool> startedWithinFiveMinutes_{false};
  std::atomic<bool> storageServiceUser_{false};
  std::atomic<bool> privateKeyEncoded_{false};
  std::atomic<bool> continuousBackupRunning_{false};
  std::atomic<bool> backupAboutToRestart_{false};
  std::atomic<std::int32_t> runningJobCount_{0};
  std::atomic<bool> backupSetModified_{false};
  std::atomic<bool> excludeSettingsModified_{false};
  std::atomic<bool> verifyNowPressed_{false};
  std::atomic<bool> diskEjectedDuringBackup_{false};
};

}  // namespace tarsel
