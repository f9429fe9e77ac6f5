#pragma once
// VexloLocalOperationController: one interactive local backup
// ("IntLocalBackup") that the desktop application asks for, to a mounted
// volume (or the Wi-Fi storage device's volume). The daemon core makes it,
// configures it and starts it (backupInitialise); it drives the two-engine
// manager as a local backup into "<volume>/<AppName>Local/<account>/<computer>",
// turns the manager's callbacks into "Progress" messages, writes the session
// log and its summary (with the profile user's rights), hands every progress
// record to the drive's database manager and ends the run with exactly one
// of Success, FailWithError or Cancel (one atomic flag guards the three).
//
// The destination: "DriveName" is one folder name of a volume mounted inside
// a mount root, or a path that resolves to such a volume's mount point; the
// computer folder and the account name are single names; the destination
// folder is made and checked with the profile user's rights before the
// manager starts. Anything else, and an empty local backup set, ends the run
// at once with one failure message and the release.
//
// Threads: the set-up and the requests come from the daemon core's queue;
// the callbacks from the manager's queue; the release from the controller's
// own queue (InteractiveOperationControllerBase).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/services/OperationControllers.h"
#include "daemon/core/services/WatcherServices.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "daemon/two_engine/controllers/InteractiveOperationControllerBase.h"

namespace tarsel {

class MountTable;
class TarselDBManaging;

class VexloLocalOperationController final : public VexloLocalOperationControl,
                                            public VolumeUnmountObserver,
                                            public InteractiveOperationControllerBase {
 public:
  explicit VexloLocalOperationController(InteractiveControllerServices services);
  ~VexloLocalOperationController() override;

  // ----- The daemon core's calls (VexloLocalOperationControl) -----
  void setMpcName(const std::string& name) override;
  void setMCurrentDestinationDrive(const std::string& drive) override;
  void setMSelectedVolume(const std::string& volume) override;
  // The request's "isFat32": the volume's own file system decides; the
  // request's flag is only compared with it in the trace.
  void setIsFatFS(bool fat) override { requestSaysFat_ = fat; }
  void setMIsWifiDevice(bool wifi) override { isWifiDevice_ = wifi; }
  void setIsBackupStoppedDueToTimer(bool stopped) override { stoppedDueToTimer_ = stopped; }
  bool isWifiBatchStarted() const override { return smallFilePassStarted_.load(); }
  void setIsRemoteStart(bool remote) override { isRemoteStart_ = remote; }
  void setMainController(TarselDaemonController* controller) override { frameSetMainController(controller); }
  void setprofileName(const std::string& profile) override { frameSetProfileName(profile); }
  void setUserDetails(const std::string& user) override { frameSetUserDetails(user); }
  void setDBmanager(const std::shared_ptr<RegistryObject>& manager) override;
  void backupInitialise() override;
  // Not used by a local backup (its set does not change under it).
  void setIsBackupSetChange(bool) override {}
  void bandwidthThrottleChange(const Value& value) override { frameBandwidthThrottleChange(value); }
  void stopProcess() override { stopBackup(); }
  void pauseProcess() override { pauseBackup(); }
  void resumeProcess() override { resumeBackup(); }
  bool mBackupPaused() const override { return backupPaused_.load(); }
  Value getPauseStateInfo() const override { return pauseStateInfo(); }
  bool isRetry() const override { return isRetry_.load(); }
  // A volume was unmounted (the daemon core's volume watch, on its queue):
  // passed on to the manager, as the online backup does.
  void volumeUnmountNotificationForVolumeName(const std::string& volumePath) override {
    passVolumeUnmount(volumePath);
  }

  // ----- The manager's calls (VexloBackupRestoreHandlerProtocol) -----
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
  // A local backup has no quota: taken as a failure with its reason.
  void operationDidFailWithOverQuota(const std::string& reason) override;

  // The manager's small-file pass for the Wi-Fi device has begun (only a
  // non-de-duplicating account's counts).
  void smallFilePassDidStart(VexloOperationManager& manager) override;
  // The end of Wi-Fi batch `index` ("" at a successful end: every batch): its
  // finished change files on the drive are completed, those still in
  // progress remembered for the end's "wifiMvt" list.
  void renameMvtFileWithIndex(const std::string& index) override;
  // Small files on the Wi-Fi device: a file's progress once on the device
  // (as an engine's record), a file put into a zip batch (to the drive's
  // database), a failed batch's files off the file count.
  void operationDidReceiveDataForWifvOrodov(const Value& progress, VexloOperationManager& manager) override;
  void updateDBEntriesWithWifvOrodovDetails(const Value& details, VexloOperationManager& manager) override;
  void reduceSuccessCountWithCount(std::int64_t count) override { totalFileCount_ -= count; }

  // The volume a "DriveName" names: its mount point when it is one folder
  // name of a volume inside a mount root, or a path whose real form is such a
  // volume's mount point; none otherwise.
  static std::optional<std::string> volumeForDrive(const std::string& drive, const MountTable& mounts);
  // "<volume>/<AppName>Local/<account>/<computer>" ("<...>/<account>" with no
  // computer folder); none when the account or computer name is not one name.
  static std::optional<std::string> destinationFolder(const std::string& volume, const std::string& account,
                                                      const std::string& computer);

  std::int64_t totalFileCount() const { return totalFileCount_.load(); }
  bool isBackupStopped() const { return ended_.load(); }
  // The destination folder of this run (empty before backupInitialise).
  std::string destination() const;
  // Always the two-engine manager: a local backup has no other.
  VexloOperationManager* manager() const { return static_cast<VexloOperationManager*>(manager_.get()); }

 protected:
  void beforeFinish() override { cancelManagerPending(); }

 private:
  using Counts = BackupCounts;
  Value resultData(const Counts& c) const;
  Value uploadDetails(const Counts& c, bool withFailures) const;
  SessionInformation dayRecordOf(const Counts& c, const std::string& end) const;
  // Finds the volume and makes the destination as the profile's user, once;
  // false (destinationProblem_ says why) when the run cannot use them.
  bool prepareDestination();
  void failBeforeStart(const std::string& why);
  bool startBackupProcess();
  bool diskEjected() const;
  void clearDiskEjected();
  void timeMachineAttributes();
  void writeLocalBackupMarker();
  void releaseDatabase(bool stop);

  std::shared_ptr<TarselDBManaging> dbManager_;
  // Set on the daemon core's queue before the manager exists.
  bool destinationPrepared_ = false;
  std::string destinationProblem_;
  std::atomic<bool> requestSaysFat_{false}, isWifiDevice_{false};
  std::atomic<bool> stoppedDueToTimer_{false}, smallFilePassStarted_{false};
  std::string mpcName_ TARSEL_GUARDED_BY(stateMu_);
  std::string drive_ TARSEL_GUARDED_BY(stateMu_);
  std::string selectedVolume_ TARSEL_GUARDED_BY(stateMu_);
  std::string volume_ TARSEL_GUARDED_BY(stateMu_);
  std::string destination_ TARSEL_GUARDED_BY(stateMu_);
  std::vector<std::string> backupSetFiles_ TARSEL_GUARDED_BY(stateMu_);
  std::set<std::string> mvtFilePathsProgress_ TARSEL_GUARDED_BY(stateMu_);
};

}  // namespace tarsel
