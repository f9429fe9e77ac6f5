#pragma once
// TarselCoreOperationMainController: one running core operation (a backup or
// a restore of one cloud account for one Mac profile). It turns the request
// into the account record and the operation's facts, owns the manager that
// carries the operation out, sends "operationProgress" frames to the desktop
// clients (and for scheduled operations to every monitor), carries out pause,
// resume, stop and bandwidth changes, writes the pause file, updates the local
// quota after an online backup, reacts to an unmounted volume, and at the end
// hands the operation back to the coordinator.
//
// The backup and restore controllers derive from it and choose the manager.
//
// Ownership: the coordinator owns the controller (shared); the manager thread
// holds a reference until it ends. The manager holds the controller weakly.
//
// Threads: beginOperationWithDetails on the coordinator's caller; the manager's
// reports on the manager's and the engines' threads; stop, pause, resume,
// bandwidth and resend on any thread. Mutable state is locked or atomic.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/CoreOperationManager.h"
#include "daemon/operations/controllers/OperationControllerServices.h"
#include "daemon/operations/errors/OperationLogsController.h"
#include "daemon/operations/OperationRequest.h"
#include "daemon/operations/TarselCoreOperationManagerProtocols.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/protocol/ProgressFrame.h"
#include "foundation/protocol/ServerType.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselOperationCompletion;


class TarselCoreOperationMainController : public TarselCoreOperationManagerProtocols,
                                          public std::enable_shared_from_this<TarselCoreOperationMainController> {
 public:
  // Operation states.
  static constexpr std::int32_t kRunning = 0, kPaused = 1, kCancelled = 2, kFailed = 3, kCompleted = 4;

  // What a controller is handed by the coordinator's owner. A missing
  // service: nothing sent, nothing known (no volumes, account type 0, port
  // "443", no computer name), no manager, no logs and the completion's
  // follow-ups traced as skipped.
  struct Services {
    Clock* clock = nullptr;  // required
    std::shared_ptr<OperationProgressService> progress;
    std::shared_ptr<const OperationMachineService> machine;
    std::shared_ptr<const OperationAccountService> accounts;
    std::shared_ptr<OperationRunService> run;
    std::shared_ptr<OperationLogsService> logs;
    std::shared_ptr<OperationFollowUpService> followUp;
  };

  TarselCoreOperationMainController(Services services, TarselOperationCompletion* coordinator);
  ~TarselCoreOperationMainController() override;

  // Sets up, chooses the manager and starts its thread. false (with a trace
  // line) when the request cannot run: then no thread was started and the
  // coordinator forgets the operation.
  virtual bool beginOperationWithDetails(const OperationStartRequest& request);

  // Set-up from the request; false when a path of the request is refused.
  bool initializeOperationWithDetails(const OperationStartRequest& request);
  void sendStartTCPToClientForOperation();
  void cancelOperationWithDetails(const OperationStartRequest& request);
  void pauseResumeOperationWithPauseState(bool pause, const OperationStartRequest& request);
  void writePauseStateInFile(bool paused);
  void pushPauseResumeState();
  void bandwidthThrottleChanged();
  void resendLastProgress();
  void sendTCPMessageWithData(const ProgressFrame& message);
  void updateLogsinfoWithMsg(const Value* progress, const Value* error);
  void processOperationCompletion();
  void updateQuotaDetails(double sizeInBytes);
  void volumeUnmountNotificationForVolumeName(const std::string& volume);
  void writeTraceWithString(const std::string& text, bool flush);
  std::string getLocalBackupDrivePath() const;
  bool isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled() const;

  // Protocol of the manager (shared by both controllers).
  void operationDidStart() override;
  void operationDidReceiveSuccessFileData(const Value& progress) override;
  void operationDidReceiveErrorFileData(const TarselOperationErrorDataModel& error) override;
  // Turns the typed report into the status map ("statsData", "errorData") the
  // completion message carries, then hands it to operationDidCompleteWithStatusMap.
  void operationDidCompleteWithStatus(int status, const TarselOperationCompletionData& statusData) final;
  void removeSuccessFileEntries(const std::vector<std::string>& paths) override;
  void operationDidStartRetry() override;
  void operationDidCompleteEngineFileGeneration() override;

  // Accessors (any thread).
  std::string profileName() const { return profileName_; }
  std::string requestUserName() const { return requestUser_; }
  const TarselUserData& userObject() const { return *userObject_; }
  // The operation data shared with the manager (never null).
  std::shared_ptr<TarselOperationDataModel> opModelData() const { return opModelData_; }
  // The request's kinds as it gave them (the running detailed type is the
  // one the operation runs as: 9 for a local backup to a Wi-Fi disk).
  ::tarsel::OperationType OperationType() const { return operationType_; }
  ::tarsel::OperationDetailedType OperationDetailedType() const { return operationDetailedType_; }
  ::tarsel::OperationDetailedType runningDetailedType() const { return runningDetailedType_; }
  OperationStartType operationStartType() const { return startType_; }
  ServerType serverType() const { return serverType_; }
  std::int32_t operationCurrentState() const { return state_.load(); }
  std::int32_t operationCancellationType() const { return cancelType_.load(); }
  std::string restoreDestinationPath() const { return restoreDestination_; }
  std::string localBackupDrivePath() const { return localDrivePath_; }
  std::vector<std::string> operationSet() const { return operationSet_; }
  // The operation's progress frame as last set up (progress type "started", no file yet).
  ProgressFrame progressFrame() const;
  std::shared_ptr<CoreOperationManager> operationManager() const { return manager_; }
  bool notifySpecialFailureState() const { return notifySpecialFailureState_; }
  // The error the operation ended with (as its logs settled it, when it has logs).
  std::string errorText() const;
  std::shared_ptr<OperationLogsController> logsController() const { return logs_; }
  Value operationExtraData() const;
  std::string traceName() const;

 protected:
  // The manager for this controller's operation; nullptr: the request has none.
  virtual std::shared_ptr<CoreOperationManager> chooseManager(const OperationStartRequest& request) = 0;
  // The manager from the flow's factory, handed the account, profile, data and setting.
  std::shared_ptr<CoreOperationManager> makeManager(CoreOperationManager::Kind kind,
                                                    const OperationStartRequest& request);
  // Runs a completion follow-up of another layer, or traces that the daemon
  // has no such follow-up yet.
  template <typename F>
  void runFollowUp(const char* name, const F& step) {
    if (!services_.followUp || !step(*services_.followUp))
      writeTraceWithString(std::string(name) + " skipped: not part of this daemon yet", false);
  }
  // Builds the completion frame from the template: its statistics and error
  // records, and the completion status.
  ProgressFrame completionMessage(std::int32_t status, const ProgressFrameData& statusData) const;
  // The completion with its statistics and error records; each controller finishes its own way.
  virtual void operationDidCompleteWithStatusMap(std::int32_t status, const ProgressFrameData& statusData) = 0;
  // The end of the operation's logs: they write the result and send the
  // completion frame (an operation without logs sends the frame from here).
  void taskCompleteStatusUpadateInAllLogFiles(std::int32_t status, const ProgressFrame& message);
  // The Mac shuts down after this scheduled job: the logs say so.
  void setIsPowerOffAfterScheduleJobCompletion(bool powerOff);
  // The completion frame sent by an operation without logs.
  void sendCompletionFrame(const ProgressFrame& message);
  // Marks the end state unless already cancelled or failed.
  void settleState(std::int32_t status);
  void updateOperationExtraDataWithKey(const std::string& key);
  void markAllListsWritten() {
    allListsWritten_ = true;
    opModelData_->setEngineFileCreationState(TarselOperationDataModel::kEngineFileCreationComplete);
  }
  std::string homeFolder() const { return home_; }

  Services services_;
  TarselOperationCompletion* coordinator_;

 private:
  void setUserDataWithUserName(const std::string& user);
  void setOperationDataObjectWithDict(const OperationStartRequest& request);
  // The statistics as the clients read them (texts), with the log's times and error.
  Value statsTextMap(const Value& statsData) const;
  void initializeOpProgressDict();
  // Makes and starts the operation's logs.
  void initializeLogs(const OperationStartRequest& request);
  // The frame's data for a file record: the record, and whether the lists are
  // all written and the operation paused.
  ProgressFrameData progressExtras(const Value& progress) const;
  // Resolves a request path inside the profile's home or a volume, checked
  // with the profile user's rights; `create` makes missing folders as that user.
  std::optional<std::string> acceptRequestPath(const std::string& path, bool create) const;

  std::string profileName_;
  std::string requestUser_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::shared_ptr<TarselUserData> userObject_;
  std::shared_ptr<TarselOperationDataModel> opModelData_;
  std::shared_ptr<CoreOperationManager> manager_;
  std::shared_ptr<OperationLogsController> logs_;
  ::tarsel::OperationType operationType_ = OnlineBackup;
  ::tarsel::OperationDetailedType operationDetailedType_ = OnlineBackupOp;
  ::tarsel::OperationDetailedType runningDetailedType_ = OnlineBackupOp;
  OperationStartType startType_ = InteractiveStartType;
  ServerType serverType_ = StorageServiceServerType;
  bool isRemote_ = false;
  bool notifySpecialFailureState_ = true;
  std::string localDrivePath_;
  std::string restoreDestination_;
  std::vector<std::string> operationSet_;
  std::int32_t versionRestoreType_ = 0;
  std::atomic<std::int32_t> state_{kRunning};
  std::atomic<std::int32_t> cancelType_{0};
  std::atomic<bool> allListsWritten_{false};

  mutable Mutex mu_;
  ProgressFrame progressFrame_ TARSEL_GUARDED_BY(mu_);
  Clock::Duration progressMsgTime_ TARSEL_GUARDED_BY(mu_){};
  bool sentAnyProgress_ TARSEL_GUARDED_BY(mu_) = false;
  std::string skipErrorStr_ TARSEL_GUARDED_BY(mu_);
  std::string errorText_ TARSEL_GUARDED_BY(mu_);
  std::string startTimeText_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
