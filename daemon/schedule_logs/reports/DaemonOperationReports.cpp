/*
 * Carries an operation's results out of its own logs: to a session log that is uploaded, to the
 * remote dashboard, to the administrator console and to the scheduled-job notification. The object
 * itself holds just the services; sessionLogStart and remoteStart create a writer and a dashboard
 * helper for the operation and store them on its logs controller, where the later line, progress
 * and completion calls find them. If the start call did not store one, those later calls do no
 * reporting work. Operation type, start type and server type decide which reports an operation
 * gets.
 */
#include "daemon/schedule_logs/reports/DaemonOperationReports.h"

#include <cstdio>

#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"
#include "daemon/schedule_logs/logs/LogsText.h"
#include "daemon/schedule_logs/reports/RemoteDashboardLogs.h"
#include "daemon/schedule_logs/logs/TarselOperationLogsController.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace {

// Drawn below the set content at the start and again as the last line before the upload, so it
// frames the messages of the session.
const std::string kRule(71, '-');

// "MM-dd-yyyy HH:mm:ss" read back; false when the text is not in that layout.
bool readLogTime(const std::string& text, std::tm& tm) {
  // The fields hold the numbers as written, not in the usual tm convention: 05-17-2024 13:04:09
  // gives tm_mon 5 and tm_year 2024, not 4 and 124. Do not pass this tm to mktime or strftime. The
  // result 6 means that all six numbers were found; their ranges are not checked.
  tm = {};
  return std::sscanf(text.c_str(), "%2d-%2d-%4d %2d:%2d:%2d", &tm.tm_mon, &tm.tm_mday, &tm.tm_year, &tm.tm_hour,
                     &tm.tm_min, &tm.tm_sec) == 6;
}

// Pads to the width used in the time texts: 7 becomes 07 and 12 stays 12.
std::string twoDigits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

// The clock is checked inside the session log services because sessionLogComplete dereferences it
// there. Account details, dashboard and runningOperation may be missing.
DaemonOperationReports::DaemonOperationReports(Services services) : services_(std::move(services)) {
  requireClock(services_.sessionLog.clock, "DaemonOperationReports");
  (void)requireService(services_.center, "DaemonOperationReports", "a notification centre");
}

// The comparison is exact, so success in lower case counts as C, like any word not listed.
std::string DaemonOperationReports::dashboardStatus(const std::string& word) {
  if (word == "Success") return "S";
  if (word == "Failure") return "F";
  return "C";
}

// The writer is fully set up and given its heading before it is stored on the logs controller, so
// other calls cannot find it half configured. The operation must have its data model, which is
// used here without a test.
void DaemonOperationReports::sessionLogStart(TarselOperationLogsController& logs) {
  const TarselUserData& user = logs.userObject();
  const auto op = logs.opDataModel();
  const TarselLogsDataModel& record = logs.logsDataModel();
  auto writer = ClientOnlineLogController::make(services_.sessionLog);
  writer->setProfileName(record.profile);
  // sessionLogComplete asks for the same folder number; the two must stay equal, or the session
  // log and the upload folder would lie under different roots.
  const std::string root = logs.supportFileManager().pathForApplicationFile(59);
  // The account name is checked as a path component before a session path is set. Without a path
  // the writer is still created and stored, so later lines have somewhere to go even though no log
  // is kept.
  if (!root.empty() && isSinglePathComponent(user.userName())) writer->SetSessionPath(root + "/SessionUpload/Int");
  else logs.writeTrace("Session log: no account folder; the session log is not kept", true);
  writer->setOperationStartTime(record.startTime);
  writer->setOperationStatus(record.status);
  writer->SetUserName(user.userName());
  writer->SetPassword(user.encodedPwd());
  writer->SetPrivateKeyPath(user.encodedPrivKey());
  writer->SetServerIP(user.vexloServerIP());
  writer->setNewServerIP(user.serverIP());
  writer->SetPort(user.port());
  // Types 1 and 2 choose the dedup executable; type 0, also used when there are no account
  // details, chooses the other one.
  const std::int32_t type = services_.accountDetails ? services_.accountDetails->typeOfUser(user.userName()) : 0;
  writer->SetExecuterPath(
      standardizePath(MVLocalizedString(type == 1 || type == 2 ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo")));
  // Start type 2 is continuous protection, as setIsCDP shows. Its sessions share one file per day;
  // the other start types leave the writer's setting alone.
  if (op->operationStartType() == 2) {
    writer->setIsCDP(true);
    writer->setSingleSessionFilePerDay(true);
  }
  writer->SetVexloUser(op->serverType() != 3);
  writer->SetDefaultKeyFlag(user.isDefaultKeyAccount());
  writer->setMpcName(user.mpcName());
  // The set the operation works on heads the session.
  const std::string kind = op->operationType() == 2 ? "Restore" : "Backup";
  // Only operation type 2 is headed Restore, every other type Backup. A backup thus begins with
  // the line Backup set content:, then the content, then the rule.
  writer->AppendOperationMessage(fillPlaceholders("%@ set content:\n%@\n", {kind, record.dataSetcontent}) + kRule);
  // Ownership passes to the logs controller; writer must not be used after this line.
  logs.setDesktopBackupReport(std::move(writer));
}

// Without a stored writer the line is dropped silently.
void DaemonOperationReports::sessionLogLine(TarselOperationLogsController& logs, const std::string& line) {
  if (auto writer = logs.desktopBackupReport()) writer->AppendOperationMessage(line);
}

void DaemonOperationReports::sessionLogRemove(TarselOperationLogsController& logs,
                                              const std::vector<std::string>& names) {
  if (auto writer = logs.desktopBackupReport()) writer->removeSuccessFileEntries(names);
}

std::string DaemonOperationReports::sessionLogFileName(TarselOperationLogsController& logs) {
  auto writer = logs.desktopBackupReport();
  if (!writer) return "";
  const std::string path = writer->OperationSessionFile();
  // A path without a slash is returned whole, since npos + 1 is 0; an empty path gives an empty
  // name.
  return path.substr(path.find_last_of('/') + 1);
}

// Finishes the session text first, then uploads the record, and after that writes the end time,
// sends the dashboard summary and writes the counts. The last messages and the final status must
// reach the writer before the upload call.
void DaemonOperationReports::sessionLogComplete(TarselOperationLogsController& logs) {
  auto writer = logs.desktopBackupReport();
  if (!writer) return;
  TarselLogsDataModel& record = logs.logsDataModel();
  const TarselUserData& user = logs.userObject();
  const auto op = logs.opDataModel();
  const auto& stats = logs.operationStatsModel();
  logs.writeTrace("Update task complete status in desktop Backup Report", true);
  if (op->operationStartType() == 2) writer->setCdpcompllog(logs.cdpCompletionLog());
  // Pairs of line breaks become single ones, so that these texts put no blank lines into the
  // session log.
  if (!record.opExtraData.empty()) writer->AppendOperationMessage(replaceAll(record.opExtraData, "\n\n", "\n"));
  if (!record.errorStr.empty()) writer->AppendOperationMessage(replaceAll(record.errorStr, "\n\n", "\n"));
  if (op->operationType() == 0)
    writer->AppendOperationMessage("Bandwidth throttle value: " + logs.getBandwidthThrottleVale());
  writer->AppendOperationMessage(kRule);
  writer->setOperationStatus(record.status);

  const std::string root = logs.supportFileManager().pathForApplicationFile(59);
  const std::string folderName = user.mpcName();
  // Leaving here skips the upload, both side files and the dashboard summary; the closing messages
  // have already been given to the writer.
  if (root.empty() || !isSinglePathComponent(user.userName()) || !isSinglePathComponent(folderName)) {
    logs.writeTrace("Session log: no upload folder for this account; not uploaded", true);
    return;
  }
  const std::string uploadFolder = root + "/SessionUpload/" + folderName + "/";
  const Clock& clock = *services_.sessionLog.clock;
  writer->AppendMessageSessionUpload(
      DayRecordFile::uploadRecordText(logs.dayRecord(), upperAscii(localTimeText(clock.now(), "%m-%d-%Y %H:%M:%S")),
                       record.isIntOrSchForBackupStr),
      uploadFolder, std::string(kServerLogsFolder) + folderName);

  // The end time as the dashboard and the machine details read it.
  std::string backupTime = record.endTime;
  if (std::tm tm{}; readLogTime(record.endTime, tm)) {
    if (user.serverType() == 3) {
      // Turns the hour into a 12-hour one: 0 and 12 both give 12, and 13 gives 1. So 05-17-2024
      // 13:04:09 becomes 05-17-2024 01:04:09.
      const int h12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
      backupTime = twoDigits(tm.tm_mon) + "-" + twoDigits(tm.tm_mday) + "-" + std::to_string(tm.tm_year) + " " +
                   twoDigits(h12) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec);
    } else {
      // Other server types get the year first and keep 24 hours: 05-17-2024 13:04:09 becomes
      // 2024-05-17 13:04:09.
      backupTime = std::to_string(tm.tm_year) + "-" + twoDigits(tm.tm_mon) + "-" + twoDigits(tm.tm_mday) + " " +
                   twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec);
    }
  }
  if (!writeFileAtomically(uploadFolder + "BackupTime.txt", backupTime, 0644))
    logs.writeTrace("Session log: BackupTime.txt not written", true);

  // Counts of 0 are left out of the plist, so a reader has to take a missing key as 0. opType is
  // always present, and totalSize appears only together with FileCount.
  Value counts = Value::makeDictionary({{"opType", Value(record.operationDetailName)}});
  const std::string totalSize = MVUtility::formatedFileSizeAsString(stats.totalBackedUpFileSizeForEngine());
  if (stats.fileCountConsideredForEngine() != 0) {
    counts.set("FileCount", Value(std::to_string(stats.fileCountConsideredForEngine())));
    counts.set("totalSize", Value(totalSize));
  }
  if (stats.fileCountSuccessForEngine() != 0)
    counts.set("SuccessCount", Value(std::to_string(stats.fileCountSuccessForEngine())));
  if (stats.fileCountSyncForEngine() != 0)
    counts.set("AlreadyPresent", Value(std::to_string(stats.fileCountSyncForEngine())));
  if (stats.fileCountFailureForEngine() != 0)
    counts.set("FailureCount", Value(std::to_string(stats.fileCountFailureForEngine())));

  // The summary is for operation type 0 that was not started by continuous protection. Because
  // server type 3 is excluded, a readable end time always arrives here in the year-first layout.
  if (services_.sendDashboard && op->operationType() == 0 && op->operationStartType() != 2 && user.serverType() != 3) {
    writer->sendDashboardInfoforUser(
        user.userName(), MervoExtension::decryptedString(user.password()), 2, dashboardStatus(record.status),
        record.operationDetailName, totalSize, backupTime, folderName,
        static_cast<std::int64_t>(stats.fileCountConsideredForEngine()),
        static_cast<std::int64_t>(stats.fileCountSuccessForEngine()),
        static_cast<std::int64_t>(stats.fileCountFailureForEngine()),
        static_cast<std::int64_t>(stats.fileCountSyncForEngine()));
  }
  // Like the end time file, a failed write is traced and does not undo the upload.
  if (!writePlistFile(uploadFolder + "FileCountInfo.plist", counts, PlistFormat::Xml, 0644))
    logs.writeTrace("Session log: FileCountInfo.plist not written", true);
}

void DaemonOperationReports::remoteStart(TarselOperationLogsController& logs) {
  const auto op = logs.opDataModel();
  // Continuous protection has no entry on the remote dashboard, and an operation without a data
  // model is skipped too.
  if (!op || op->operationStartType() == 2) return;
  if (!services_.dashboard) {
    logs.writeTrace("Remote management: no remote dashboard in this daemon; start entry skipped", false);
    return;
  }
  RemoteDashboardLogs::Services services;
  services.clock = services_.sessionLog.clock;
  services.dashboard = services_.dashboard;
  services.runningOperation = services_.runningOperation;
  // Only the operation's name: a status answer may come after the logs are gone.
  services.operationTrace = [name = op->operationNameForTrace()](const std::string& line) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(fillPlaceholders("[%@] %@ ", {name, line}), true);
  };
  // The helper gets these facts and not the logs controller itself, because it can still be
  // waiting for an answer when the controller is gone.
  RemoteDashboardLogs::Facts facts;
  facts.operationType = op->operationType();
  facts.startType = op->operationStartType();
  facts.logsUpdateType = logs.logsDataModel().LogsUpdateType;
  facts.userName = logs.userObject().userName();
  facts.profile = logs.logsDataModel().profile;
  auto dashboard = std::make_shared<RemoteDashboardLogs>(std::move(services), std::move(facts));
  // Stored before the first entry is created, so that progress arriving meanwhile already finds
  // the helper.
  logs.setRemoteDashboardLogs(dashboard);
  dashboard->createDashboardLogs();
  dashboard->startUpdatingRemoteWithPreparingFileList();
}

void DaemonOperationReports::remoteProgress(TarselOperationLogsController& logs, const Value& data) {
  if (auto dashboard = logs.remoteDashboardLogs()) dashboard->sendRemoteOperationProgressWithData(data);
}

// Sends the final status code and then lets go of the helper. The local pointer keeps it alive
// until the method returns.
void DaemonOperationReports::remoteComplete(TarselOperationLogsController& logs) {
  auto dashboard = logs.remoteDashboardLogs();
  if (!dashboard) {
    const auto op = logs.opDataModel();
    // The same condition as in remoteStart: the skipped end is traced only for operations that
    // would have had a start entry.
    if (op && op->operationStartType() != 2)
      logs.writeTrace("Remote management: no remote dashboard in this daemon; end entry skipped", false);
    return;
  }
  dashboard->completeWithStatus(logs.logsDataModel().statusCode);
  // Cleared so that a second completion finds no helper and cannot send the status again.
  logs.setRemoteDashboardLogs(nullptr);
}

// Continuous protection sends nothing. Types 2 and 3 report a last activity, and only for
// sub-accounts; the remaining types report a status with data.
void DaemonOperationReports::adminConsoleReport(TarselOperationLogsController& logs) {
  const auto op = logs.opDataModel();
  const std::int32_t type = op->operationType();
  if (op->operationStartType() == 2) return;
  NotificationCenter& center = *services_.center;
  const TarselLogsDataModel& record = logs.logsDataModel();
  const std::string user = logs.userObject().userName();
  if (type == 2 || type == 3) {
    if (logs.userObject().isSubAccount())
      center.post("logOperationStatus", Value::makeDictionary({{"UserName", Value(user)},
                                                               {"ProfileName", Value(record.profile)},
                                                               {"Type", Value("LastActivity")}}));
    return;
  }
  logs.writeTrace("Update last status in admin console logs", false);
  // The code and the kind are joined in one text: status code 1 gives 1_0 for operation type 0 and
  // 1_1 for the other types that get this far.
  Value data = Value::makeDictionary(
      {{"Status", Value(std::to_string(record.statusCode) + (type == 0 ? "_0" : "_1"))}});
  // An alert text is added only for a non-zero status code that comes with a description, so
  // receivers must cope without AlertString.
  if (record.statusCode != 0)
    if (auto error = logs.errorDataModel(); error && !error->errorDescription().empty())
      data.set("AlertString", Value(error->errorDescription()));
  center.post("logOperationStatus", Value::makeDictionary({{"UserName", Value(user)},
                                                           {"ProfileName", Value(record.profile)},
                                                           {"Type", Value("BackupStatus")},
                                                           {"Data", data}}));
}

// The notification controller lives only for this call. It gets a plain pointer to the logs data
// model, so it must not outlive logs.
void DaemonOperationReports::scheduledJobNotification(TarselOperationLogsController& logs, const std::string& message,
                                                      bool withDetails, bool allowEmail) {
  TarselScheduleLogsController notify(services_.scheduleLogs);
  notify.userObject = logs.userObject();
  notify.operationStatsModel = logs.operationStatsModel();
  notify.opDataModel = logs.opDataModel();
  notify.errorDataModel = logs.errorDataModel();
  notify.logsDataModel = &logs.logsDataModel();
  // Works on the members assigned above, so they have to be set first, and it has to run before
  // showScheduleLogs.
  notify.createFilesAndDataForSchedulerNotificationWithCurrentOperationData();
  // An empty message is passed as nullopt, which keeps no message apart from a message with text.
  notify.showScheduleLogs(message.empty() ? std::nullopt : std::optional<std::string>(message), withDetails,
                          allowEmail);
}

}  // namespace tarsel
