#pragma once
// VexloOperationController: one interactive online backup ("IntBackup") that
// the desktop application asks for. The daemon core makes it, configures it
// and starts it (backupInitialise); it makes and starts the two-engine
// manager, hears the manager's callbacks, turns them into "Progress" messages,
// the session log ("<session folder>/Backup/<time>", its ".summary" and
// "_info" files, written with the profile user's rights) and the session-log
// records, and at the end releases itself through the daemon core.
//
// Exactly one end closes a run (Success, Failure, Cancel or Over quota): one
// atomic flag guards all four. An empty backup set ends at once with a failure
// message and the release. The manager is the account's kind's: the
// two-engine manager for a storage-service account, the rsync-module one for
// an older account (InteractiveOperationManager, one delegate protocol).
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
#include "daemon/core/services/WatcherServices.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "daemon/two_engine/controllers/InteractiveOperationControllerBase.h"

namespace tarsel {

class TarselDBManaging;
class TarselThumbnailManaging;

class VexloOperationController final : public VexloOperationControl,
                                       public VolumeUnmountObserver,
                                       public InteractiveOperationControllerBase {
 public:
  explicit VexloOperationController(InteractiveControllerServices services);
  ~VexloOperationController() override;

  // ----- The daemon core's calls (VexloOperationControl) -----
  void setIsRemoteStart(bool remote) override { isRemoteStart_ = remote; }
  void setMainController(TarselDaemonController* controller) override { frameSetMainController(controller); }
  void setprofileName(const std::string& profile) override { frameSetProfileName(profile); }
  void setUserDetails(const std::string& user) override { frameSetUserDetails(user); }
  void setDBmanager(const std::shared_ptr<RegistryObject>& manager) override;
  void backupInitialise() override;
  void setIsBackupSetChange(bool changed) override { isBackupSetChange_ = changed; }
  void bandwidthThrottleChange(const Value& value) override { frameBandwidthThrottleChange(value); }
  void setIsTimerBackup(bool timer) override { isTimerBackup_ = timer; }
  void setIsVerifyNowButtonClicked(bool clicked) override { isVerifyNowButtonClicked_ = clicked; }
  void setIsExcludeModified(bool modified) override { isExcludeModified_ = modified; }
  void stopProcess() override { stopBackup(); }
  void pauseProcess() override { pauseBackup(); }
  void resumeProcess() override { resumeBackup(); }
  bool mBackupPaused() const override { return backupPaused_.load(); }
  Value getPauseStateInfo() const override { return pauseStateInfo(); }
  bool isRetry() const override { return isRetry_.load(); }
  // A volume was unmounted (the daemon core's volume watch, on its queue):
  // the manager notes it when the backup set has an item on it.
  void volumeUnmountNotificationForVolumeName(const std::string& volumePath) override {
    passVolumeUnmount(volumePath);
  }

  // ----- The manager's calls (VexloBackupRestoreHandlerProtocol) -----
  void setMTotalFileCount(std::int64_t count) override { totalFileCount_ = count; }
  std::string mBackupSessionFilePath() const override { return backupSessionFile(); }
  std::string sessionFilePath() const override { return mBackupSessionFilePath(); }
  void operationDidStart(InteractiveOperationManager& manager) override;
  void backupsetSizeCalculationDidFinishSuccessfully() override;
  void operationDidReceiveData(const Value& progress, InteractiveOperationManager& manager) override;
  void operationDidReceiveErrors(const std::string& message, const std::optional<std::string>&,
                                 InteractiveOperationManager&) override {
    backupErrorText(message);
  }
  void operationStartedRetrying(InteractiveOperationManager&) override { backupRetrying(); }
  void operationDidFinishSuccessfully(InteractiveOperationManager& manager) override;
  void operationDidFailWithError(const std::string& reason, InteractiveOperationManager& manager) override;
  void operationDidCancel(InteractiveOperationManager& manager) override;
  void operationDidFailWithOverQuota(const std::string& reason) override;

  // Files the de-duplicating flow links instead of uploading.
  void updateFileListForNonUploadedFiles(const Value& record, bool fileLinkCreated);

  std::int64_t totalFileCount() const { return totalFileCount_.load(); }
  bool isBackupStopped() const { return ended_.load(); }
  bool isBackupRunning() const;
  // The manager of this run (null before backupInitialise or for a refused run).
  InteractiveOperationManager* manager() const { return manager_.get(); }
  // The working set handed to the manager.
  std::vector<std::string> backupSet() const;

  // The thumbnail extensions.
  static bool isSupportedFileType(const std::string& path);

 protected:
  void beforeFinish() override { cancelManagerPending(); }

 private:
  using Counts = BackupCounts;
  Value resultData(const Counts& c) const;
  Value uploadDetails(const Counts& c, bool failure) const;
  std::vector<std::string> summaryBlock(const Counts& c) const;
  // The day record of a run that ended at `end` with the counts `c`.
  SessionInformation dayRecordOf(const Counts& c, const std::string& end) const;
  std::string failureLimitStatus(const std::string& reason, const Counts& c) const;
  void endCommon(InteractiveOperationManager& manager);
  void timeMachineAttributes();
  void residualThumbnails();
  void notifyBackupSet();
  void failBeforeStart(const std::string& why);
  bool startBackupProcess();

  std::shared_ptr<TarselDBManaging> dbManager_;
  std::shared_ptr<TarselThumbnailManaging> thumbnails_;
  std::atomic<bool> isBackupSetChange_{false}, isTimerBackup_{false};
  std::atomic<bool> isVerifyNowButtonClicked_{false}, isExcludeModified_{false};
  std::string computerFolder_ TARSEL_GUARDED_BY(stateMu_);
  std::vector<std::string> backupSetFiles_ TARSEL_GUARDED_BY(stateMu_);
  std::vector<std::string> workingSet_ TARSEL_GUARDED_BY(stateMu_);
};

}  // namespace tarsel
