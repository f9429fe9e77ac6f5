#pragma once
// RestoreOperationController: one interactive restore ("IntRestore" from the
// server, "LocalIntRestore" from a backup drive) that the desktop application
// asks for. The daemon core makes it, configures it and starts it
// (initializeRestoreAtLocation); it makes and starts the two-engine manager,
// hears its callbacks, turns them into "Progress" messages and at the end
// releases itself through the daemon core, under the name the job was
// recorded and registered with.
//
// The restore location (the request's, the account's "RestorePath" file, or
// the default one) is resolved once, with the rights of the profile's user,
// inside the home or a mounted volume, and made as that user: the engines,
// which run as that user, write there, so the restored tree is the user's
// without any change of rights afterwards. A location outside those roots,
// behind a link out of them, or one the user may not write ends the request
// with one failure, before any engine runs.
//
// Each run keeps a session log and its summary among the user's session
// logs ("SessionLogsNew/Restore"), written with the user's rights, and leaves
// its start and end notices, its day record and (unless cancelled) its
// session upload through the shared session records, restore row.
//
// Exactly one end closes a run (Success, Failure or Cancel): one atomic
// flag guards them all. The manager is the account's kind's: the two-engine
// manager, or the rsync-module one for an older account, whose restores come
// from the server only (one from a drive, or of a version, is refused with
// one "FailWithError" and a trace line). Its engines, too, run as the
// profile's user, so the restored files are the user's as they land.
// A version restore runs no manager: its VersionRestoreController, kept here
// until its engine run is over, runs the engine and ends the run.
//
// Threads: the set-up and the requests come from the daemon core's queue;
// the callbacks from the manager's queue; the release from the controller's
// own queue (InteractiveOperationControllerBase).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/OperationControllers.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "daemon/two_engine/controllers/InteractiveOperationControllerBase.h"
#include "daemon/two_engine/controllers/VersionRestoreController.h"

namespace tarsel {

class RestoreOperationController final : public RestoreOperationControl, public InteractiveOperationControllerBase {
 public:
  explicit RestoreOperationController(InteractiveControllerServices services);
  ~RestoreOperationController() override;

  // ----- The daemon core's calls (RestoreOperationControl) -----
  void setIsRemoteStart(bool remote) override { isRemoteStart_ = remote; }
  void setIsSearchRestore(bool search) override { isSearchRestore_ = search; }
  void setIsDedupTrashRestore(bool trash) override { isDedupTrashRestore_ = trash; }
  void setMIsLocalDiskRestore(bool local) override { isLocalDiskRestore_ = local; }
  bool mIsLocalDiskRestore() const override { return isLocalDiskRestore_.load(); }
  void setRegisteredOperation(const std::string& operation) override;
  void setMIsWifiDevice(bool wifi) override { isWifiDevice_ = wifi; }
  void setMainController(TarselDaemonController* controller) override { frameSetMainController(controller); }
  void setProfileName(const std::string& profile) override { frameSetProfileName(profile); }
  void setUserDetails(const std::string& user) override { frameSetUserDetails(user); }
  void setMpcName(const std::string& name) override;
  void setIsSnapShot(bool snapshot) override { isSnapShot_ = snapshot; }
  void setSnapShotEndDate(const Value& date) override;
  void setDestDrive(const std::string& drive) override;
  void setIsFolderVersionRestore(bool folderVersion) override { isFolderVersionRestore_ = folderVersion; }
  void setFolderVersion(std::int64_t version) override { folderVersion_ = version; }
  void setOnlineDeviceId(const std::string& deviceId) override;
  void setOnlineNickName(const std::string& nickName) override;
  void initializeRestoreAtLocation(const Value& location, const Value& files, const Value& sizes) override;
  void performVersionRestore(const VersionRestoreChoice& choice) override;
  void stopProcess() override;
  void pauseProcess() override {}
  void resumeProcess() override {}
  bool mBackupPaused() const override { return false; }
  Value getPauseStateInfo() const override;
  bool isRetry() const override { return isRetry_.load(); }

  // ----- The manager's calls (VexloBackupRestoreHandlerProtocol) -----
  bool isSearchRestore() const override { return isSearchRestore_.load(); }
  bool isDedupTrashRestore() const override { return isDedupTrashRestore_.load(); }
  bool isSnapShot() const override { return isSnapShot_.load(); }
  std::string snapShotEndDate() const override;
  std::string OnlineDeviceId() const override;
  std::string OnlineNickName() const override;
  void operationDidStart(InteractiveOperationManager& manager) override;
  void operationDidReceiveData(const Value& progress, InteractiveOperationManager& manager) override;
  void operationDidReceiveErrors(const std::string& message, const std::optional<std::string>& file,
                                 InteractiveOperationManager& manager) override;
  void setMTotalFileCount(std::int64_t count) override { totalFileCount_ = count; }
  std::string mRestoreSessionFilePath() const override;
  std::string sessionFilePath() const override { return mRestoreSessionFilePath(); }
  void operationStartedRetrying(InteractiveOperationManager& manager) override;
  void operationDidFinishFileListGeneration(std::optional<std::uint64_t> totalBytes) override;
  void operationDidFinishSuccessfully(InteractiveOperationManager& manager) override;
  void operationDidFailWithError(const std::string& reason, InteractiveOperationManager& manager) override;
  void operationDidCancel(InteractiveOperationManager& manager) override;
  void operationDidFailWithOverQuota(const std::string& reason) override;
  // The rsync-module manager's listing: one entry of the final restore set.
  void addToRestoreSet(const std::string& entry) override;

  // The entries the rsync-module manager's listing took, in order.
  std::vector<std::string> finalRestoreSet() const;
  // The folder the restore writes into (empty before a start or when refused).
  std::string restoreDestination() const;
  InteractiveOperationManager* manager() const { return manager_.get(); }
  bool isRestoreStopped() const { return ended_.load(); }

 protected:
  bool searchRunning() const override;
  void beforeFinish() override;
  // The restore ends under the name the daemon core registered it with; with
  // none told, a restore from a drive is "LocalIntRestore" and a version
  // restore "IntRestore" whatever it reads.
  std::string operationName() const override;
  // The clients know a restore from a drive as "IntLocalRestore".
  std::string progressOperation() const override {
    return isLocalDiskRestore_.load() ? "IntLocalRestore" : "IntRestore";
  }

 private:
  friend class VersionRestoreController;
  // The version run's calls: it has started; one of its progress records;
  // its day record and (when `upload`) its session upload.
  void versionRunDidStart();
  void versionRecords(const std::string& operation, const std::string& endTime, bool upload);
  // A progress record of the manager or of the version run.
  void progressRecord(const Value& progress);
  // The location checked with the user's rights; none (traced) when refused.
  std::optional<std::string> checkedLocation(const Value& location);
  // The run's session: the profile's user files, the session folder made as
  // that user, and the checked destination and session file (under the state lock).
  void beginSession(const std::string& destination);
  // The chosen items of the request or of the account's file list.
  Value chosenItems(const Value& files, const Value& sizes) const;
  void failBeforeStart(const std::string& why);
  void end(const std::string& state, const Value& data);
  // The session log, its summary and the operation messages of this run.
  // The end records: the day record, the session upload and the "InProgressLog" notice.
  void dayRecord(std::int64_t already, const std::string& endTime);
  void uploadRecord(InteractiveOperationManager* m);
  void notice(const std::string& event, const std::string& status);
  // The last-activity notice of a sub-account's finished or failed restore.
  void lastActivityNotice();
  std::string alreadyPresentLine(std::int64_t count) const;
  // A restore from a drive leaves no staging folder behind when it fails or is cancelled.
  void removeWifiStaging();
  std::string recordOperation() const;
  std::string noticeOperation() const;
  std::vector<std::string> restoreSetKeys() const;
  SessionLogSubject subject() const;
  Value resultData(InteractiveOperationManager* manager) const;

  std::unique_ptr<VersionRestoreController> version_;
  std::atomic<bool> isSearchRestore_{false}, isDedupTrashRestore_{false};
  std::atomic<bool> isLocalDiskRestore_{false}, isWifiDevice_{false}, isSnapShot_{false};
  std::atomic<bool> isFolderVersionRestore_{false};
  std::atomic<bool> isVersionRestore_{false};
  std::atomic<std::int64_t> folderVersion_{0};
  std::string mpcName_ TARSEL_GUARDED_BY(stateMu_);
  std::string snapShotEndDate_ TARSEL_GUARDED_BY(stateMu_);
  std::string registeredOperation_ TARSEL_GUARDED_BY(stateMu_);
  std::string restoreSource_ TARSEL_GUARDED_BY(stateMu_);
  std::string onlineDeviceId_ TARSEL_GUARDED_BY(stateMu_);
  std::string onlineNickName_ TARSEL_GUARDED_BY(stateMu_);
  std::string destination_ TARSEL_GUARDED_BY(stateMu_);
  std::vector<std::string> restoreSet_ TARSEL_GUARDED_BY(stateMu_);  // the chosen names, in order
  std::vector<std::string> finalRestoreSet_ TARSEL_GUARDED_BY(stateMu_);
  // When the last "InProgress" went out: at most one each 0.25 s.
  std::optional<Clock::WallTime> progressMsgTime_ TARSEL_GUARDED_BY(stateMu_);
};

}  // namespace tarsel
