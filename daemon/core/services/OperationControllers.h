#pragma once
// OperationControllers: the controllers of the interactive backups and
// restores that the main desktop application asks for ("BackupRestore"), and
// the factory that makes them. The operation-controller layer implements
// them; the daemon core configures a new controller, starts it and keeps it in
// the user registry (as a RegistryObject) until it reports its end through
// TarselDaemonController::OperationFinishedForUser.
//
// Threads: the setters and starts are called on the daemon's main queue; the
// controllers run their work on threads of their own. State queries may come
// from any thread.

#include <memory>
#include <optional>
#include <string>

#include "foundation/protocol/BackupRestoreRequest.h"
#include "foundation/users/RegistryObject.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselDaemonController;

// What every interactive controller answers.
class InteractiveOperationController : public RegistryObject {
 public:
  virtual void stopProcess() = 0;
  virtual void pauseProcess() = 0;
  virtual void resumeProcess() = 0;
  // Whether the operation is paused; its last pause or progress message
  // ({"type", "data", possibly "State"}); whether it is retrying.
  virtual bool mBackupPaused() const = 0;
  virtual Value getPauseStateInfo() const = 0;
  virtual bool isRetry() const = 0;
};

// Shared by the online and the local backup.
class BackupOperationControllerBase : public InteractiveOperationController {
 public:
  virtual void setIsRemoteStart(bool remote) = 0;
  virtual void setMainController(TarselDaemonController* controller) = 0;
  virtual void setprofileName(const std::string& profile) = 0;
  virtual void setUserDetails(const std::string& user) = 0;
  virtual void setDBmanager(const std::shared_ptr<RegistryObject>& manager) = 0;
  // Prepares and starts the backup.
  virtual void backupInitialise() = 0;
  virtual void setIsBackupSetChange(bool changed) = 0;
  virtual void bandwidthThrottleChange(const Value& value) = 0;
};

// "IntBackup".
class VexloOperationControl : public BackupOperationControllerBase {
 public:
  virtual void setIsTimerBackup(bool timer) = 0;
  virtual void setIsVerifyNowButtonClicked(bool clicked) = 0;
  virtual void setIsExcludeModified(bool modified) = 0;
};

// "IntLocalBackup": to a mounted volume or the Wi-Fi storage device.
class VexloLocalOperationControl : public BackupOperationControllerBase {
 public:
  virtual void setMpcName(const std::string& name) = 0;
  virtual void setMCurrentDestinationDrive(const std::string& drive) = 0;
  virtual void setMSelectedVolume(const std::string& volume) = 0;
  // Of its local backup manager.
  virtual void setIsFatFS(bool fat) = 0;
  virtual void setMIsWifiDevice(bool wifi) = 0;
  virtual void setIsBackupStoppedDueToTimer(bool stopped) = 0;
  // Whether its Wi-Fi batch of small files has started.
  virtual bool isWifiBatchStarted() const = 0;
};

// "IntRestore", "LocalIntRestore" and version restores.
class RestoreOperationControl : public InteractiveOperationController {
 public:
  virtual void setIsRemoteStart(bool remote) = 0;
  virtual void setIsSearchRestore(bool search) = 0;
  virtual void setIsDedupTrashRestore(bool trash) = 0;
  virtual void setMIsLocalDiskRestore(bool local) = 0;
  virtual bool mIsLocalDiskRestore() const = 0;
  // The name the daemon core keeps the restore under ("IntRestore" or
  // "LocalIntRestore"): the one its end is reported under. Set before the start.
  virtual void setRegisteredOperation(const std::string& operation) = 0;
  virtual void setMIsWifiDevice(bool wifi) = 0;
  virtual void setMainController(TarselDaemonController* controller) = 0;
  virtual void setProfileName(const std::string& profile) = 0;
  virtual void setUserDetails(const std::string& user) = 0;
  virtual void setMpcName(const std::string& name) = 0;
  virtual void setIsSnapShot(bool snapshot) = 0;
  virtual void setSnapShotEndDate(const Value& date) = 0;
  virtual void setDestDrive(const std::string& drive) = 0;
  virtual void setIsFolderVersionRestore(bool folderVersion) = 0;
  virtual void setFolderVersion(std::int64_t version) = 0;
  virtual void setOnlineDeviceId(const std::string& deviceId) = 0;
  virtual void setOnlineNickName(const std::string& nickName) = 0;
  // Starts a restore of the files (or, all none, of the whole request).
  virtual void initializeRestoreAtLocation(const Value& location, const Value& files, const Value& sizes) = 0;
  // Starts a version restore of the chosen version.
  virtual void performVersionRestore(const VersionRestoreChoice& choice) = 0;
};

class OperationControllerFactory {
 public:
  virtual ~OperationControllerFactory() = default;
  virtual std::shared_ptr<VexloOperationControl> makeVexloOperationController() = 0;
  virtual std::shared_ptr<VexloLocalOperationControl> makeVexloLocalOperationController() = 0;
  virtual std::shared_ptr<RestoreOperationControl> makeRestoreOperationController() = 0;
};

}  // namespace tarsel
