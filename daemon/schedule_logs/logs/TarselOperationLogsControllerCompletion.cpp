// TarselOperationLogsController: completion, the result, the day record and
// the messages to the monitor and the clients.
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "daemon/core/accounts/AccountSettingsFiles.h"
#include "daemon/core/accounts/UserFiles.h"
#include "foundation/logs/DayRecordFile.h"
#include "daemon/schedule_logs/logs/LogsText.h"
#include "daemon/schedule_logs/logs/PendingDayRecords.h"
#include "daemon/schedule_logs/scheduler/RepeatedFailureRecord.h"
#include "daemon/schedule_logs/logs/TarselOperationLogsController.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/protocol/InProgressLogFrame.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// A missing key and a negative number both read as 0. The counters are unsigned, so -1 converted
// directly would turn into a huge file count.
std::uint64_t u64For(const Value& d, const char* key) {
  const Value* v = d.get(key);
  if (!v) return 0;
  const std::int64_t n = v->asInteger();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Starts from a fresh model, so a key the frame leaves out becomes 0 or false here and does not
// keep the value of an earlier frame.
TarselCoreOperationStatsModel statsFromDictionary(const Value& d) {
  TarselCoreOperationStatsModel s;
  s.setFileCountConsideredForEngine(u64For(d, "fileCountConsideredForEngine"));
  s.setFileCountSuccessForEngine(u64For(d, "fileCountSuccessForEngine"));
  s.setFileCountSyncForEngine(u64For(d, "fileCountSyncForEngine"));
  s.setFileCountFailureForEngine(u64For(d, "fileCountFailureForEngine"));
  s.setTotalBackedUpFileSizeForEngine(u64For(d, "totalBackedUpFileSizeForEngine"));
  s.setTotalSyncFileSizeForEngine(u64For(d, "totalSyncFileSizeForEngine"));
  s.setFileCountSyncFetchedFromDB(u64For(d, "fileCountSyncFetchedFromDB"));
  s.setTotalBackedUpSizeConsideredForEngine(u64For(d, "totalBackedUpSizeConsideredForEngine"));
  s.setTotalLinkedUpSizeConsideredForEngine(u64For(d, "totalLinkedUpSizeConsideredForEngine"));
  s.setTotalQuotaSize(d.realFor("totalQuotaSize", 0));
  s.setFileCountSpecialErrorForEngine(u64For(d, "fileCountSpecialErrorForEngine"));
  s.setDidFailureCountMismatchOccur(d.boolFor("DidFailureCountMismatchOccur", false));
  return s;
}

// Absent numbers become 0. A frame that carries only errorDescription, like the one showLogsWitMsg
// builds, yields error code 0, so checkForAdoptCase leaves its text alone.
TarselOperationErrorDataModel errorFromDictionary(const Value& d) {
  TarselOperationErrorDataModel e;
  e.setFailureType(static_cast<std::int32_t>(d.integerFor("FailureType", 0)));
  e.setErrorCode(d.integerFor("errorCode", 0));
  e.setErrorDescription(d.stringFor("errorDescription"));
  e.setErrorFileName(d.stringFor("errorFileName"));
  return e;
}

// For these cancellation types updateScheduledJobNotification stays silent and
// updateClientWithCompleteStatus asks for no summary.
bool isRestartReason(std::int32_t cancellation) {
  return cancellation == 3 || cancellation == 4 || cancellation == 5 || cancellation == 9;
}

}  // namespace

// Runs the whole end of a job, and the order of the steps carries the data. End time, statistics
// and error are taken in first; setOperationStatusAfterFinish turns them into facts_ and the
// status; the count and error texts need both. The day record, client message and notifications
// then read the finished logs_, so moving one of them up would send an empty or old result.
void TarselOperationLogsController::updateCompleteStatusInInLogFiles(std::int32_t status,
                                                                     const ProgressFrame& progress) {
  if (startType() != 2 && !services_.reports) skipped("remote progress channel");
  logs_.endTime = upperAscii(localTimeText(clock_.now(), "%m-%d-%Y %H:%M:%S"));
  // A frame without operationData leaves stats_ and errorDataModel_ as they were. With
  // operationData, a missing statistics dictionary keeps the old statistics, while a missing error
  // dictionary clears the old error.
  if (const auto& data = progress.operationData) {
    if (data->statsData && data->statsData->isDictionary()) stats_ = statsFromDictionary(*data->statsData);
    if (data->errorData && data->errorData->isDictionary()) {
      TarselOperationErrorDataModel model = errorFromDictionary(*data->errorData);
      // The text is replaced before the model is stored, so that resultFacts picks up the new
      // wording.
      checkForAdoptCase(model);
      errorDataModel_ = model;
    } else {
      errorDataModel_.reset();
    }
  }
  setOperationStatusAfterFinish(status);
  setFileCountInfoStrForAllLogs();
  createSummaryFileForLogs();
  createViewLogsXmlFile();
  updateClientWithCompleteStatus(progress);
  if (services_.reports) {
    services_.reports->remoteComplete(*this);
    services_.reports->adminConsoleReport(*this);
    if (isOnline()) services_.reports->sessionLogComplete(*this);
  } else {
    skipped("dashboard and administrator console reports");
  }
  showProgressInViewLogs();
  updateRepeatedFailureRecord();
  updateScheduledJobNotification();
  updateTaskCompleteStatusInDetailsLogsFile();
}

// --- Result ---

bool TarselOperationLogsController::checkForAdoptCase(TarselOperationErrorDataModel& error) {
  if (error.errorCode() != 1007) return false;
  error.setErrorDescription("This computer has been replaced by another computer.");
  writeTraceWithString("Invalid device id content msg has been modified", true);
  return true;
}

// Collects what decideOperationResult and operationResultTexts need into one value, so that both
// judge the same snapshot. stats_, errorDataModel_ and the operation names in logs_ must be up to
// date before the call.
OperationResultFacts TarselOperationLogsController::resultFacts(std::int32_t status) const {
  OperationResultFacts f;
  f.status = status;
  f.operationType = operationType();
  f.startType = startType();
  f.serverType = operation_->serverType();
  f.currentState = operation_->operationCurrentState();
  f.cancellationType = operation_->operationCancellationType();
  f.extraData = operation_->operationExtraData();
  f.notifySpecialFailureState = notifySpecialFailureState_;
  f.stats = stats_;
  if (errorDataModel_) {
    f.hasError = true;
    f.errorFailureType = errorDataModel_->FailureType();
    f.errorDescription = errorDataModel_->errorDescription();
  }
  f.detailName = logs_.operationDetailName;
  f.typeName = logs_.operationTypeName;
  f.locationType = locationType_;
  // getCutOfTime reads a settings file, so the lookup is limited to status 3 with cancellation
  // type 1.
  if (status == 3 && f.cancellationType == 1) f.cutOffTime = getCutOfTime();
  // The thresholds are stored per user name in one dictionary. If the file, the user's entry or a
  // key is missing, the defaults of OperationResultFacts stand.
  const auto settings = UserFiles::readDictionary(support_.pathForApplicationFile(0));
  if (const Value* mine = settings ? settings->get(userObject_.userName()) : nullptr; mine && mine->isDictionary()) {
    if (const Value* v = mine->get("NotifyFaiulreValue")) f.failureThreshold = v->asInteger(5);
    if (const Value* v = mine->get("NotifySpecialFailureValue")) f.specialFailureThreshold = v->asInteger(5);
  }
  f.applicationExecName = MVLocalizedString("ApplicationExecName");
  f.daemonExecName = MVLocalizedString("DaemonExecName");
  f.applicationName = MVLocalizedString("ApplicationName");
  return f;
}

// Keeps the facts in facts_ because setFileCountInfoStrForAllLogs builds its texts from them and
// must therefore run after this method.
void TarselOperationLogsController::setOperationStatusAfterFinish(std::int32_t status) {
  facts_ = resultFacts(status);
  const OperationResult result = decideOperationResult(facts_);
  for (const auto& line : result.traces) writeTraceWithString(line, true);
  logs_.statusCode = result.statusCode;
  logs_.status = result.status;
  logs_.finalStatusStr = result.finalStatusStr;
}

// Appends to fileCountInfoStr and opExtraData but replaces errorStr, so a second call for the same
// job would repeat the count lines.
void TarselOperationLogsController::setFileCountInfoStrForAllLogs() {
  OperationResult result;
  // Only the status is carried over from the decision; the other result fields are at their
  // defaults while the texts are made.
  result.status = logs_.status;
  const OperationResultTexts texts = operationResultTexts(facts_, result);
  for (const auto& line : texts.traces) writeTraceWithString(line, true);
  logs_.fileCountInfoStr += texts.fileCountInfoStr;
  logs_.opExtraData += texts.opExtraData;
  logs_.errorStr = texts.errorStr;
}

// Gives the account's cut-off as a local time of day, or an empty string if the service, the
// settings, a matching key or a date value is missing. Half past ten in the evening reads 22:30:00
// on a 24-hour clock and 10:30:00 PM otherwise.
std::string TarselOperationLogsController::getCutOfTime() const {
  if (!services_.accounts) return "";
  const auto details =
      AccountSettingsFiles::readDictionary(*services_.accounts, "NotificationDetailsRootFilePath", userObject_.userName());
  if (!details) return "";
  const char* key = nullptr;
  // The order decides when two conditions hold: detailed type 0 wins, then operation type 1, then
  // detailed type 1. Another combination has no key and so no cut-off time.
  if (operation_->operationDetailedType() == 0) key = "CutoffTimeKey";
  else if (operationType() == 1) key = "LocalCutoffTimeKey";
  else if (operation_->operationDetailedType() == 1) key = "NetworkDriveCutoffTimeKey";
  const Value* date = key ? details->get(key) : nullptr;
  if (!date || !date->isDate()) return "";
  // The stored date is a fractional number of seconds, so it is cast explicitly to the wall
  // clock's own unit.
  const auto when = Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::duration<double>(date->date().secondsSince1970)));
  const bool hours24 = services_.computer && services_.computer->is24HourClock();
  return localTimeText(when, hours24 ? "%H:%M:%S" : "%I:%M:%S %p");
}

// --- Repeated failures and the scheduled-job notification ---

void TarselOperationLogsController::updateOnlineBackupSuccessTimeForFailedDaysDesktopNotification() {
  const std::string path = support_.pathForApplicationFile(116);
  std::optional<Value> record;
  // A file that cannot be read or holds no dictionary counts as no record yet.
  if (auto read = readPlistFile(path); read && read->isDictionary()) record = *read;
  // No value from withSuccessTime means there is nothing to write. A failed write is traced and
  // does not stop the completion.
  if (auto next = RepeatedFailureRecord::withSuccessTime(record, clock_.now()))
    if (Status s = writePlistFile(path, *next); !s.isOk()) writeTraceWithString(s.message(), true);
}

void TarselOperationLogsController::updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(
    std::int32_t status, const std::string& failureMessage, std::optional<Clock::WallTime> scheduleTime) {
  if (support_.tarselUserName().empty()) support_.setTarselUserName(userObject_.userName());
  const std::string path = support_.pathForApplicationFile(116);
  if (path.empty() || userObject_.userName().empty()) return;
  std::optional<Value> record;
  if (auto read = readPlistFile(path); read && read->isDictionary()) record = *read;
  auto next = RepeatedFailureRecord::afterScheduledBackup(record, status, failureMessage, scheduleTime,
                                                          userObject_.userName(), clock_.now());
  if (!next) return;
  // The error_code overload does not throw when the folder cannot be made. ec is not looked at,
  // since the write that follows reports its own failure.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (Status s = writePlistFile(path, *next); !s.isOk()) writeTraceWithString(s.message(), true);
}

// Only operation type 0 is tracked. Success counts for start types 0 and 1, failure for start type
// 1 alone and not for cancellation type 8. The status is matched as whole text, so Cancelled or
// Success* changes nothing in the record.
void TarselOperationLogsController::updateRepeatedFailureRecord() {
  if (operationType() != 0) return;
  const std::int32_t start = startType();
  if (logs_.status == "Success" && (start == 0 || start == 1)) {
    updateOnlineBackupSuccessTimeForFailedDaysDesktopNotification();
  } else if (start == 1 && logs_.status == "Failure" && operation_->operationCancellationType() != 8) {
    // Line ends after a full stop must go first, as they become a blank: two sentences on two
    // lines end up as "Disk full. Try again." on one. The second pass removes the line ends that
    // are left.
    std::string message = replaceAll(logs_.errorStr, ".\n", ". ");
    message = replaceAll(message, "\n", "");
    std::optional<Clock::WallTime> when;
    // Without the scheduler service the failure is still recorded, only without a schedule time.
    if (services_.scheduledJob) when = services_.scheduledJob->currentConsideredScheduleTime();
    else skipped("scheduler (schedule time of the job)");
    updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(2, message, when);
  }
}

void TarselOperationLogsController::updateScheduledJobNotification() {
  if (startType() != 1 || logs_.LogsUpdateType == TarselLogsDataModel::kSkippedForHigherPriority ||
      isRestartReason(operation_->operationCancellationType()))
    return;
  // A count mismatch sends a fixed text with false as the third argument; otherwise the text is
  // empty and that argument is true. The last argument is true here and false where showLogsWitMsg
  // notifies directly.
  const bool mismatch = stats_.didFailureCountMismatchOccur();
  const std::string message =
      mismatch ? "Some files / folders could not be backed up due to an unexpected error." : std::string();
  if (services_.reports) services_.reports->scheduledJobNotification(*this, message, !mismatch, true);
  else skipped("scheduled-job notification");
}

// --- Day record ---

std::string TarselOperationLogsController::logXmlFilePath() {
  // An empty result tells createViewLogsXmlFile to write no record: there is no base path, no home
  // folder, or the LOGXML folder cannot be made.
  const std::string base = support_.pathForApplicationFile(42);
  if (base.empty() || home_.empty()) return "";
  const std::string folder = base + "/LOGXML";
  if (Status s = files_.makeFolders(folder); !s.isOk()) {
    writeTraceWithString("Day record folder: " + s.message(), true);
    return "";
  }
  // The day comes from the clock at the end of the job, so a job that runs past midnight is filed
  // under the day it ended. Start type 2 gets a file of its own.
  return folder + "/" + localTimeText(clock_.now(), "%m-%d-%Y") + (startType() == 2 ? "_cdp.xml" : ".xml");
}

void TarselOperationLogsController::createViewLogsXmlFile() {
  const std::string path = logXmlFilePath();
  if (path.empty()) return;
  // For server type 3 the computer name goes into the record as it stands; otherwise it is
  // percent-escaped like the user name.
  const bool rsync = userObject_.serverType() == 3;
  // The nine placeholders are filled by position, so a value added or moved below needs the same
  // change in the template.
  std::string content = fillPlaceholders(
      "Ref : Username - %@!!!%@!!!%@!!!%@!!!%@!!!%@!!!%@!!!Start time: %@!!!End time: %@!!!",
      {MervoExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(userObject_.userName()),
       fillPlaceholders("%@ (%@)", {version_, releaseDate_}),
       rsync ? computerName_ : MervoExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(computerName_),
       fillPlaceholders("%@ location: %@", {logs_.operationDetailName, logs_.opLocation}),
       "Operation type: " + logs_.isIntOrSchForBackupStr + "_" + logs_.profile, logs_.finalStatusStr, logs_.errorStr,
       logs_.startTime, logs_.endTime});
  // Line ends in the count text become the same separator that the template puts between its
  // parts.
  content += replaceAll(logs_.fileCountInfoStr, "\n", "!!!");
  DayRecord r;
  r.uname = userObject_.userName();
  r.status = logs_.status;
  r.duration = MVUtility::getSessionDurationWithStartDate(logs_.startTime, logs_.endTime);
  r.content = content;
  const std::string session = services_.reports ? services_.reports->sessionLogFileName(*this) : std::string();
  r.lpath = session.empty() ? "NO File" : session;
  r.datetime = localTimeText(clock_.now(), "%m-%d-%Y %H:%M:%S");
  r.files = std::to_string(stats_.fileCountConsideredForEngine());
  r.filesinsync = std::to_string(stats_.fileCountSyncForEngine());
  r.optype = std::to_string(logs_.opCode);
  r.logfile = logs_.pathForDetailsLogFile;
  const std::string name = path.substr(path.find_last_of('/') + 1);
  // Drops the four characters of ".xml", the ending that logXmlFilePath gives both kinds of name.
  // A different extension there needs a change here.
  r.logname = name.substr(0, name.size() - 4);
  r.size = std::to_string(stats_.totalBackedUpFileSizeForEngine());
  r.alert = logs_.errorStr;
  if (!userObject_.mpcName().empty()) r.mpc = userObject_.mpcName();
  // Files already in sync count as backed up: 8 copied and 2 in sync give 10.
  r.backedupfiles = std::to_string(stats_.fileCountSuccessForEngine() + stats_.fileCountSyncForEngine());
  // Kept before the append, so dayRecord_ describes this job even if the file cannot be written.
  dayRecord_ = r;
  // A continuous backup keeps one record per day, pointing to the day's log.
  // The day file's lock is the user's to hold: a held one never delays the
  // end of this job, and the record goes in once the lock is free.
  const std::string text = DayRecordFile::recordText(r);
  const Status s = services_.dayRecords ? services_.dayRecords->append(files_, path, text, startType() == 2)
                                        : DayRecordFile::appendRecordText(files_, path, text, startType() == 2);
  if (!s.isOk()) writeTraceWithString("Day record not written: " + s.message(), true);
}

// --- Monitor and clients ---

void TarselOperationLogsController::showProgressInViewLogs() {
  // Jobs skipped for these two reasons send the monitors no entry, although createViewLogsXmlFile
  // has already run for them.
  if (logs_.LogsUpdateType == TarselLogsDataModel::kSkippedForHigherPriority ||
      logs_.LogsUpdateType == TarselLogsDataModel::kSkippedByPreStartCheck)
    return;
  InProgressLogFrame entry;
  entry.operationCode = std::to_string(logs_.opCode);
  entry.opType = logs_.operationDetailName;
  entry.status = logs_.status;
  entry.totalFileCount = std::to_string(stats_.fileCountConsideredForEngine());
  entry.syncFileCount = "0";
  // Has the same form as the day record's logname, so the entry can be matched to the day's file.
  entry.logfile = localTimeText(clock_.now(), "%m-%d-%Y") + (startType() == 2 ? "_cdp" : "");
  entry.logFilePath = logs_.pathForDetailsLogFile;
  if (!logs_.startTime.empty()) {
    entry.startTime = logs_.startTime;
    entry.duration = logs_.endTime.empty() ? std::string("--:--:--")
                                           : MVUtility::getSessionDurationWithStartDate(logs_.startTime, logs_.endTime);
  }
  if (!userObject_.userName().empty()) entry.username = userObject_.userName();
  sendTCPMessageWithData(entry.toMessage(), 10, logs_.profile);
}

// Works on a copy of the frame, so the caller's frame keeps its raw statistics and error.
void TarselOperationLogsController::updateClientWithCompleteStatus(const ProgressFrame& progress) {
  writeTraceWithString(fillPlaceholders("Sending client message of operation completion with isCallFormSkipLogs = "
                                        "%@ operationStartType %@",
                                        {isCallFormSkipLogs_ ? "1" : "0", std::to_string(startType())}),
                       true);
  if (isCallFormSkipLogs_) return;
  ProgressFrame message = progress;
  ProgressFrameData& data = message.operationData ? *message.operationData : message.operationData.emplace();
  // The raw error is taken out; clients get the decided text as errorString among the statistics
  // instead.
  data.errorData.reset();
  const std::int32_t cancellation = operation_->operationCancellationType();
  Value stats(Value::Dictionary{});
  stats.set("fileCountConsideredForEngine", Value(std::to_string(stats_.fileCountConsideredForEngine())));
  stats.set("fileCountSuccessForEngine", Value(std::to_string(stats_.fileCountSuccessForEngine())));
  stats.set("totalBackedUpFileSizeForEngine", Value(std::to_string(stats_.totalBackedUpFileSizeForEngine())));
  stats.set("startTime", Value(logs_.startTime));
  stats.set("endTime", Value(logs_.endTime));
  // Failure and sync counts are left out when they are 0, so a receiver must read a missing key as
  // none.
  if (stats_.fileCountFailureForEngine() != 0)
    stats.set("fileCountFailureForEngine", Value(std::to_string(stats_.fileCountFailureForEngine())));
  if (stats_.fileCountSyncForEngine() != 0)
    stats.set("fileCountSyncForEngine", Value(std::to_string(stats_.fileCountSyncForEngine())));
  stats.set("DidFailureCountMismatchOccur", Value(stats_.didFailureCountMismatchOccur()));
  // The first match wins: the text from the logs, then the deleted device for cancellation type 8,
  // then the user's own cancel of a backup.
  if (!logs_.errorStr.empty())
    stats.set("errorString", Value(logs_.errorStr));
  else if (cancellation == 8)
    stats.set("errorString", Value("Unable to continue the operation. \nReason: Device deleted from account."));
  else if ((operationType() == 0 || operationType() == 1) && (cancellation == 0 || cancellation == 6) &&
           logs_.status == "Cancelled")
    stats.set("errorString", Value("Unable to continue the operation. \nReason: Backup operation cancelled by the user."));
  data.statsData = stats;
  const bool summary = !operation_->isOpStartedFromRemote() && startType() == 0 && !isRestartReason(cancellation);
  data.shouldShowDisplaySummary = summary ? "1" : "0";
  // The clients hear the result the logs decided (0 success, 1 failure,
  // 2 cancelled), not the manager's own word: a backup that considered no
  // file ended without error yet is a failure in the day record, and the
  // summary must not call it a success.
  if (data.completionStatus) data.completionStatus = logs_.statusCode;
  sendTCPMessageWithData(message.toValue(), 37, std::nullopt);
}

// Routes by start type and message number. Start type 2 sends nothing. Number 37 goes to the
// clients of the account, and with start type 1 to the monitors as well; numbers 10 and 1 go to
// the monitors only.
void TarselOperationLogsController::sendTCPMessageWithData(const Value& message, long number,
                                                           const std::optional<std::string>& profile) {
  if (startType() == 2) return;
  if (startType() == 1 || number == 10 || number == 1) {
    if (services_.monitors) services_.monitors->toMonitors(message, 100, profile);
  }
  if (number == 37 && services_.monitors) services_.monitors->toClientsOfAccount(message, 100, userObject_.userName());
}

// reportMu_ guards the pointer, not the object behind it. The old writer may lose its last owner
// in this assignment, so its destructor must not need reportMu_.
void TarselOperationLogsController::setDesktopBackupReport(std::shared_ptr<ClientOnlineLogController> writer) {
  MutexLock lock(reportMu_);
  desktopBackupReport_ = std::move(writer);
}

// Returns a copy made under the lock, so the caller's writer stays alive even if another one is
// set meanwhile.
std::shared_ptr<ClientOnlineLogController> TarselOperationLogsController::desktopBackupReport() const {
  MutexLock lock(reportMu_);
  return desktopBackupReport_;
}

// Shares reportMu_ with the desktop report, so the same rule holds for the destructor of the old
// object.
void TarselOperationLogsController::setRemoteDashboardLogs(std::shared_ptr<RemoteDashboardLogs> dashboard) {
  MutexLock lock(reportMu_);
  remoteDashboard_ = std::move(dashboard);
}

std::shared_ptr<RemoteDashboardLogs> TarselOperationLogsController::remoteDashboardLogs() const {
  MutexLock lock(reportMu_);
  return remoteDashboard_;
}

void TarselOperationLogsController::sendRemoteOperationProgressWithData(const Value& data) {
  if (!operation_ || startType() == 2 || !services_.reports) return;
  services_.reports->remoteProgress(*this, data);
}

// The factory holds its own copy of the services and can outlive the caller's. Each call makes a
// new controller, which keeps the logs and statistics of one job apart from another's.
OperationLogsFactory makeOperationLogsFactory(TarselOperationLogsController::Services services) {
  return [services]() -> std::shared_ptr<OperationLogsController> {
    return std::make_shared<TarselOperationLogsController>(services);
  };
}

}  // namespace tarsel
