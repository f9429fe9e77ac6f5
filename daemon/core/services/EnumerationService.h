#pragma once
// EnumerationService: what the daemon core asks of file enumeration and change
// watching (walking backup sets, the file database, continuous protection).
// The enumeration layer implements it.
//
// Threads: called from the daemon's main queue (dispatch, start-up). Message
// handlers get a copy of the message's data; they return at once and do their
// work on the layer's own threads.

#include <memory>
#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel {

class TarselDaemonController;

class EnumerationService {
 public:
  virtual ~EnumerationService() = default;
  // Start-up: refreshes the server index and enumerates the "Online" set of
  // every de-duplicating account of the machine.
  virtual void StartEnumerationForDedupAccounts() = 0;
  // Message handlers.
  virtual void startEnumeration(const Value& details) = 0;
  virtual void insertFilesDB(const Value& details) = 0;
  virtual void deleteFilesDB(const Value& details) = 0;
  virtual void excludeSettingsChanged(const Value& details) = 0;
  // The settings propagation saw a de-duplicating account's exclusions change
  // on the server ({"UserName", "Profile"}).
  virtual void excludeSettingsChangesObservedForDedupUserFromRemote(const Value& details) { (void)details; }
  virtual void saveDeviceInfoWithDict(const Value& deviceInfo) = 0;
  virtual void performArchiveCleanup(const Value& details) = 0;
  virtual void resetBackupStatusForAllFilesForUserProfile(const Value& details) = 0;
  virtual void initiateBackupTimer(const Value& request) = 0;
  // Whether the profile's automatic-start countdown exists and runs.
  virtual bool validateBackupTimer(const std::string& profile) = 0;
  virtual void enumerationNowFromSetting(const std::string& user, const std::string& profile) = 0;
  virtual void stopLocalBackupAndStartOnlineBackup(const std::string& user, const std::string& profile) = 0;
  // The de-duplication setting changed: the account's enumerations start again.
  virtual void reStartEnumerationForUser(const std::string& user) = 0;
  // Sign-in follow-ups.
  virtual void callForPerformSyncCheck(const Value& details) = 0;
  virtual void getLastIndexAndUpdate(const std::string& user, const std::string& profile) = 0;
  // Sends "UpdateFileCount" from the database to the client.
  virtual void updateFileDetailsClient(const std::string& profile, const std::string& user,
                                       const std::string& backupsetType, bool isCDP) = 0;
  // Whether the current-jobs file lists an online backup of the core pipeline.
  virtual bool isAnyBackupRinning(const std::string& user, const std::string& profile) = 0;
  // Continuous protection asks whether a continuous backup may start now
  // (from its timer, or from a change when protection is real time).
  virtual void initiateCDPBackup(const std::string& user, const std::string& profile, bool isFromTimer) {
    (void)user, (void)profile, (void)isFromTimer;
  }
  // The heartbeat's pass over the verify-selection schedules.
  virtual void checkForEnumeration() {}
};

// The de-duplicating enumeration of one profile, account and backup-set type
// as the user registry stores it (UserDS::getEnumerationControllerForProfile);
// the enumeration layer's controllers implement this. Any thread.
class DedupEnumerationControl {
 public:
  virtual ~DedupEnumerationControl() = default;
  virtual std::string userName() const = 0;
  virtual bool isCDPEnumerationRunning() const = 0;
  virtual void stopEnumeration() = 0;
  virtual void sendCurrentFileCountAndSizeToClient() = 0;
  virtual void setIsBackupInitiatedChecksum(bool initiatedByBackup) = 0;
  virtual void cdpCheckSumCalculation(bool flag) = 0;
  virtual void performCDPOperationOnBackupOrEnumerationCompletion() = 0;
};

// The continuous-protection controller of the current account. Made by the
// enumeration layer; the daemon controller binds it at start-up. Any thread.
class ContinuousProtectionControl {
 public:
  virtual ~ContinuousProtectionControl() = default;
  virtual void setDaemonController(TarselDaemonController* controller) = 0;
  virtual void initializeCDPControllerForUser(const std::string& user, const std::string& profile) = 0;
  virtual std::string userName() const = 0;
  virtual std::string profileName() const = 0;
  virtual bool isCDPRunning() const = 0;
  // Whether a watcher runs (`cdpController` is set).
  virtual bool hasRunningWatcher() const = 0;
  virtual void stopCDPController() = 0;
  virtual void changeBackupSetArray() = 0;
  // {"UserName", "Profile"}: re-initialises the controller for them.
  virtual void timerCallForInitilazeCDP(const Value& details) = 0;
  // "CDPTimer" data.
  virtual void receivedCDPUpdateMessageWithDetails(const Value& details) = 0;
  // The bound account's exclusion settings changed: the watcher starts again.
  virtual void excludeChanged() {}
  // Asks the pipeline for a continuous backup of these paths (none: the
  // changes the account's database holds).
  virtual void startCDPBackup(const std::vector<std::string>& paths) { (void)paths; }
};

}  // namespace tarsel
