/*
 * Keeps the log of one cleanup run in memory and on disk, and ends it with a day record and an
 * upload. open() must come first: it sets the path and start time that the later calls depend on,
 * and finish() does nothing without it. line() feeds the daemon's session log and a buffer that
 * flush() appends to the run's own file. finish() builds the record from the gathered state,
 * stores it locally, then hands a second form of it to the session-log controller with the
 * account's sign-in details.
 */
#include "daemon/cleanup/CleanupRunLog.h"

#include "daemon/cleanup/CleanupText.h"
#include "daemon/operations/Backup.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/logs/DayRecordFile.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "daemon/schedule_logs/reports/RemoteFolderName.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace {

std::string sessionLogsFolder(const std::string& home) {
  return fillPlaceholders(MVLocalizedString("SessionLogsNewFolderPath"), {home});
}

std::string rootUserFolder(const std::string& user) {
  return standardizePath(fillPlaceholders(MVLocalizedString("RootUserFolder"), {user}));
}

}  // namespace

void CleanupRunLog::open(const Account& account, const std::vector<std::string>& backupSet) {
  account_ = account;
  const std::string folder = sessionLogsFolder(account.home) + "/Archive Cleanup";
  if (Status s = account.files.makeFolders(folder); !s) daemonTrace("Cleanup: no session log folder: " + s.message());
  // The pattern starts with a blank, so the file name does too, as in "/Archive Cleanup/
  // 03-09-2025-14-05-00". The path is set even when the folder could not be made: the run then
  // counts as open and each failed append is traced.
  path_ = folder + "/" + cleanup::localTime(clock_, " %m-%d-%Y-%H-%M-%S");
  buffer_.clear();
  std::string set;
  for (std::size_t i = 0; i < backupSet.size(); ++i) set += (i ? "; " : "") + backupSet[i];
  const std::string header =
      (account.header.empty() ? std::string("Starting Periodic cleanup for the Backup set:   \n") : account.header) +
      set + "\n" + "\nUser name: " + account.user + "  \n";
  MVBackupProgressLogger::progressLogger().logDaemonSession(header, true);
  // The header is only buffered here and reaches the run's own file with the first flush.
  buffer_ += header;
  startTime_ = MVUtility::getSessionLogTime(clock_);
  status_ = "Success";
  logs_.setOperationStartTime(startTime_);
  logs_.setOperationStatus(status_);
  // Clears the session file name held by the controller, because finish() takes the record's lpath
  // from it.
  logs_.SetOperationSessionFile("");
  logs_.SetSessionPath(rootUserFolder(account.user) + "/SessionUpload/Sch");
}

void CleanupRunLog::line(const std::string& text, bool flushNow, bool operationMessage) {
  MVBackupProgressLogger::progressLogger().logDaemonSession(text, flushNow);
  buffer_ += text;
  // Only the buffer gets the missing line end; the progress logger and the operation message
  // receive the text as it was passed.
  if (!text.empty() && text.back() != '\n') buffer_ += '\n';
  if (operationMessage) logs_.AppendOperationMessage(text);
  if (flushNow) flush();
}

void CleanupRunLog::flush() {
  if (path_.empty() || buffer_.empty()) return;
  // Written with the profile user's rights: never through a link the user made.
  if (Status s = account_.files.append(path_, buffer_); !s) daemonTrace("Cleanup: session log not written: " + s.message());
  // Cleared after a failed append as well, so those lines are not tried again with the next flush.
  buffer_.clear();
}

void CleanupRunLog::finish(std::size_t files, const std::string& opType) {
  // path_ stays set afterwards, so a second call would write and upload another record; call this
  // once per run.
  if (path_.empty()) return;
  logs_.setOperationStatus(status_);
  // Any status other than exactly "Success" is reported as failed. Both closing lines are kept out
  // of the operation messages.
  line(status_ == "Success" ? "\nOperation completed successfully" : "\nOperation failed", true, false);
  const std::string endTime = MVUtility::getSessionLogTime(clock_);
  line("\nEnd Time: " + endTime, true, false);

  const std::string session = logs_.OperationSessionFile();
  DayRecord r;
  r.uname = account_.user;
  r.status = status_;
  // Nine values fill nine placeholders in order, so the two lists must change together. A title
  // brings its own "!!!", which leaves no empty field when there is none:
  // "Success!!!Title!!!Automatic Sync Start Time" against "Success!!!Automatic Sync Start Time".
  r.content = fillPlaceholders(
      "Ref : Username - %@!!!%@!!!Computer Name : %@!!!%@!!!%@%@ Start Time : %@!!!%@ End Time : %@!!!",
      {MervoExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(account_.user),
       fillPlaceholders("%@ Version: %@", {MVLocalizedString("ApplicationName"), TARSEL_BUNDLE_VERSION}),
       account_.machineName, status_, account_.contentTitle.empty() ? std::string() : account_.contentTitle + "!!!",
       opType, startTime_, opType, cleanup::localTime(clock_, "%m/%d/%Y %I:%M:%S %p")});
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  r.lpath = session.empty() ? std::string("No File") : session.substr(session.find_last_of('/') + 1);
  r.datetime = cleanup::localTime(clock_, account_.datetimePattern.c_str());
  r.files = std::to_string(files);
  r.filesinsync = "0";
  r.optype = account_.optype;
  r.logfile = path_;
  // Holds the date alone and also names the LOGXML file, so all runs of one day append to the same
  // file.
  r.logname = cleanup::localTime(clock_, "%m-%d-%Y");
  r.duration = MVUtility::getSessionDurationWithStartDate(startTime_, endTime);

  const std::string logxml = sessionLogsFolder(account_.home) + "/LOGXML";
  // A failure to store the record locally is only traced; the upload below is still attempted.
  if (Status st = account_.files.makeFolders(logxml); !st) {
    daemonTrace("Cleanup: no day-record folder: " + st.message());
  } else if (Status st2 = DayRecordFile::appendRecordText(account_.files, logxml + "/" + r.logname + ".xml",
                                                         DayRecordFile::recordText(r), false);
             !st2) {
    daemonTrace("Cleanup: day record not written: " + st2.message());
  }

  std::string folder = account_.computerFolder;
  if (folder.empty()) folder = getRemoteFolderName(account_.machineName);
  folder = withoutMacSuffix(folder);
  // Both names become parts of the upload paths, so each must be a single component. The local
  // record has already been written when this returns.
  if (!isSinglePathComponent(folder) || !isSinglePathComponent(account_.user)) {
    daemonTrace("Cleanup: no computer folder name; session log not uploaded");
    return;
  }
  const std::string record =
      DayRecordFile::uploadRecordText(r, cleanup::localTime(clock_, "%Y-%m-%d %H:%M:%S"), opType);
  const Value& login = account_.login;
  const bool dedup = account_.type == 1 || account_.type == 2;
  std::string password;
  // With the key file present, the decrypted EPassword wins and the plain Password entry is used
  // when that comes out empty. Without it only TarselPassword is considered, and the password
  // stays empty if that is missing too.
  if (Backup::enclKeyFileExistsForUser(account_.user)) {
    const std::string e = login.contains("EPassword") ? MervoExtension::decryptedString(login.stringFor("EPassword"))
                                                      : std::string();
    password = e.empty() ? login.stringFor("Password") : e;
  } else if (login.contains("TarselPassword")) {
    password = MervoExtension::decryptedString(login.stringFor("TarselPassword"));
  }
  const std::string root = rootUserFolder(account_.user);
  logs_.withFlow([&](OnlineLogController& flow) {
    flow.SetUserName(account_.user);
    flow.SetPassword(password);
    flow.SetServerIP(login.stringFor("serverName"));
    if (login.contains("serverIP")) flow.setNewServerIP(login.stringFor("serverIP"));
    // The account's port already holds the whole "--port=N" option, so only the default is built
    // with engineOption.
    flow.SetPort(account_.port.empty() ? engineOption(EngineOption::Port, "443") : account_.port);
    flow.SetExecuterPath(standardizePath(MVLocalizedString(dedup ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo")));
    // Sign-in details that lack the entry count as true.
    flow.SetVexloUser(!login.contains("isVexlo") || login.boolFor("isVexlo"));
    flow.SetDefaultKeyFlag(account_.isDefaultKey);
    flow.SetPrivateKeyPath("");
    flow.setProfileName(account_.profile);
    flow.setSingleSessionFilePerDay(false);
    flow.AppendMessageSessionUpload(record, root + "/SessionUpload/" + folder + "/",
                                    "/backup_restore_logs_do_not_delete/" + folder);
  });
}

}  // namespace tarsel
