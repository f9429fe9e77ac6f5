#pragma once
// TarselOperationLogsController: the logs of one backup or restore. From the
// account, the operation's description, the per-file lines and the final
// statistics it writes the details log (with its "_info" companion and its
// ".summary"), the day record of the log viewer, decides the result words,
// keeps the repeated-failure record, and tells the monitor (an in-progress
// entry at the start and the end; the completion frame to the clients).
//
// The scheduler makes short-lived ones to log a job that did not start
// (displayScheduleLogs) and to update the repeated-failure record.
//
// Ownership: the operation's controller owns it (OperationLogsController).
// Threads: initialisation, start and completion on the operation
// controller's thread; progress lines and removals from any thread, run one
// at a time under the controller's lock ("LogSerialQueue"), in order of
// arrival. Files in the profile's home are written with that user's rights.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/operations/errors/OperationLogsController.h"
#include "daemon/operations/progress/TarselCoreOperationStatsModel.h"
#include "foundation/logs/DayRecordFile.h"
#include "daemon/schedule_logs/logs/LogsServices.h"
#include "daemon/schedule_logs/reports/OperationLogsReports.h"
#include "daemon/schedule_logs/scheduler/OperationResultRule.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "daemon/schedule_logs/logs/TarselLogsDataModel.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class ClientOnlineLogController;
class PendingDayRecords;
class RemoteDashboardLogs;

// The facts of a schedule item that a skipped job is logged from.
struct ScheduleItemFacts {
  std::string profileName;
  std::string username;  // the account name, ": " and the Mac user's short name
  std::string TarselUserName;
  std::int32_t scheduleType = 0;  // 0 backup, 1 restore
  std::int32_t backupType = 0;    // 0 online, 1 local, 2 network drive
};

class TarselOperationLogsController final : public OperationLogsController {
 public:
  static constexpr std::size_t kBufferLimit = 51199;

  struct Services {
    Clock* clock = nullptr;  // required
    std::shared_ptr<const Accounts> accounts;
    // The cloud account's type (0 storage service; others keep a server
    // root) and the storage-server port of a profile ("--port=%@").
    std::shared_ptr<const AccountDetailsService> accountDetails;
    // This computer's name as the system gives it, the machine folder name
    // used when the account keeps none, and the console user's clock.
    std::shared_ptr<const ComputerFactsService> computer;
    // Frames (tag 100): to one profile's monitor or, with none, to every
    // monitor; and to every client socket of an account.
    std::shared_ptr<MonitorMessageService> monitors;
    // The schedule time of the item the scheduler considers now (none: no scheduler).
    std::shared_ptr<const ScheduledJobStateService> scheduledJob;
    // Session log, remote management and notifications; none: traced as skipped.
    std::shared_ptr<OperationLogsReports> reports;
    // Keeps a day record whose file's lock is held and writes it later;
    // none: such a record is traced as not written.
    std::shared_ptr<PendingDayRecords> dayRecords;
  };

  explicit TarselOperationLogsController(Services services);
  ~TarselOperationLogsController() override;

  // OperationLogsController
  void initializeLogsInfoWithUserData(const TarselUserData& user, const std::string& profile,
                                      std::shared_ptr<TarselOperationDataModel> operation,
                                      const std::optional<std::vector<std::string>>& restoreSet) override;
  void setNotifySpecialFailureState(bool notify) override { notifySpecialFailureState_ = notify; }
  void updateTaskStartStatusInLogFiles() override;
  void updateProgressInLogsFileWithMsg(const std::optional<std::string>& line,
                                       const TarselOperationErrorDataModel* error, bool flush) override;
  void removeSuccessFileEntries(const std::vector<std::string>& names) override;
  void sendRemoteOperationProgressWithData(const Value& data) override;
  void setPowerOffAfterScheduleJobCompletion(bool powerOff) override {
    logs_.isPowerOffAfterScheduleJobCompletion = powerOff;
  }
  void updateCompleteStatusInInLogFiles(std::int32_t status, const ProgressFrame& progress) override;
  std::optional<TarselOperationErrorDataModel> errorDataModel() const override { return errorDataModel_; }

  // The scheduler's uses, each on a new controller.
  void displayScheduleLogs(const ScheduleItemFacts& item, const std::string& message, bool shouldAddViewLogs);
  void updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(
      std::int32_t status, const std::string& failureMessage, std::optional<Clock::WallTime> scheduleTime);
  // The account of a controller the scheduler made for its running job.
  void setScheduleUserName(const std::string& user) { userObject_.setUserName(user); }

  // Read by the reports and the tests.
  TarselLogsDataModel& logsDataModel() { return logs_; }
  const TarselLogsDataModel& logsDataModel() const { return logs_; }
  const TarselUserData& userObject() const { return userObject_; }
  const TarselCoreOperationStatsModel& operationStatsModel() const { return stats_; }
  std::shared_ptr<TarselOperationDataModel> opDataModel() const { return operation_; }
  const TSSupportFileManager& supportFileManager() const { return support_; }
  std::string logXmlFilePath();
  std::string getBandwidthThrottleVale() const;
  std::string getCutOfTime() const;
  bool isCallFormSkipLogs() const { return isCallFormSkipLogs_; }
  // The day record written at completion (empty before).
  const DayRecord& dayRecord() const { return dayRecord_; }
  // The summary that ends a continuous session's log (empty otherwise).
  const std::string& cdpCompletionLog() const { return cdpCompletionLog_; }
  // The session log writer of an online backup or restore (the reports make
  // it at the start; none for other operations).
  void setDesktopBackupReport(std::shared_ptr<ClientOnlineLogController> writer);
  std::shared_ptr<ClientOnlineLogController> desktopBackupReport() const;
  // The operation's remote dashboard items (the reports make it at the
  // start; none without a remote dashboard and for continuous backups).
  void setRemoteDashboardLogs(std::shared_ptr<RemoteDashboardLogs> dashboard);
  std::shared_ptr<RemoteDashboardLogs> remoteDashboardLogs() const;
  // The operation's trace line "[<name>] text".
  void writeTrace(const std::string& text, bool flush) const { writeTraceWithString(text, flush); }

 private:
  // Naming (initialisation).
  void setOperationDetails();
  void setLocation();
  void setOperationCode();
  void setDetailTypeAndDataSetArray();
  void setStartType();
  void setVersionAndOtherStr();
  std::vector<std::string> setListFromArrayFile(std::int32_t code) const;
  std::vector<std::string> setListFromDictionaryFile(std::int32_t code, const std::string& member = "") const;

  // Files.
  void createDetailsFileForLogs();
  std::string headerText() const;
  void writeDataAtTheOffSet(const std::string& path, const std::string& text) TARSEL_REQUIRES(mu_);
  void removeSuccesfileEntries() TARSEL_REQUIRES(mu_);
  void updateTaskCompleteStatusInDetailsLogsFile();
  void createSummaryFileForLogs();
  void createViewLogsXmlFile();

  // Result (completion steps 3-5, 13, 14).
  bool checkForAdoptCase(TarselOperationErrorDataModel& error);
  void setOperationStatusAfterFinish(std::int32_t status);
  void setFileCountInfoStrForAllLogs();
  OperationResultFacts resultFacts(std::int32_t status) const;
  void updateOnlineBackupSuccessTimeForFailedDaysDesktopNotification();
  void updateRepeatedFailureRecord();
  void updateScheduledJobNotification();

  // Monitor and clients.
  void showProgressInViewLogs();
  void updateClientWithCompleteStatus(const ProgressFrame& progress);
  void sendTCPMessageWithData(const Value& message, long number, const std::optional<std::string>& profile);

  // Skipped scheduled jobs.
  void initializeSchLogsInfoWithUserData(const ScheduleItemFacts& item);
  void setUserDataWithUserName(const std::string& user, const std::string& profile);
  void setMpcName();
  void setServerRootAndDeviceID();
  std::shared_ptr<TarselOperationDataModel> setOperationForSch(std::int32_t scheduleType, std::int32_t backupType,
                                                               const std::string& profile);
  void showLogsWitMsg(const std::string& message, bool shouldAddViewLogs);

  void writeTraceWithString(const std::string& text, bool flush) const;
  void writeOperationTraceWithString(const std::string& text, bool flush) const;
  void skipped(const char* what) const;
  std::int32_t operationType() const;
  std::int32_t startType() const;
  bool isOnline() const;

  Services services_;
  Clock& clock_;
  TSSupportFileManager support_;
  ProfileFiles files_;
  std::string home_;

  TarselLogsDataModel logs_;
  TarselUserData userObject_;
  TarselCoreOperationStatsModel stats_;
  std::shared_ptr<TarselOperationDataModel> operation_;
  std::optional<TarselOperationErrorDataModel> errorDataModel_;
  OperationResultFacts facts_;  // of the result decided at completion
  DayRecord dayRecord_;
  std::string cdpCompletionLog_;

  mutable Mutex reportMu_;
  std::shared_ptr<ClientOnlineLogController> desktopBackupReport_ TARSEL_GUARDED_BY(reportMu_);
  std::shared_ptr<RemoteDashboardLogs> remoteDashboard_ TARSEL_GUARDED_BY(reportMu_);

  std::string opName_;
  std::optional<std::vector<std::string>> dataSet_;
  std::string version_, releaseDate_, computerName_, locationType_;
  bool isCallFormSkipLogs_ = false;
  bool notifySpecialFailureState_ = true;

  // "LogSerialQueue": the buffers and the insert state.
  Mutex mu_;
  std::string logDetailsSuccessFileStr_ TARSEL_GUARDED_BY(mu_);
  std::string logErrorStr_ TARSEL_GUARDED_BY(mu_);
  std::size_t successUnits_ TARSEL_GUARDED_BY(mu_) = 0;  // UTF-16 units in the buffers
  std::size_t errorUnits_ TARSEL_GUARDED_BY(mu_) = 0;
  std::uint64_t offSetNumber_ TARSEL_GUARDED_BY(mu_) = 0;
  bool isWriteLogsInMid_ TARSEL_GUARDED_BY(mu_) = false;
  std::vector<std::string> updateRetainEntries_ TARSEL_GUARDED_BY(mu_);
  std::string detailsPath_ TARSEL_GUARDED_BY(mu_);
};

// Makes logs controllers for the operations' controllers.
OperationLogsFactory makeOperationLogsFactory(TarselOperationLogsController::Services services);

}  // namespace tarsel
