/*
 * Turns the start and end of an interactive run into monitor messages, log records, upload files
 * and notifications. Each call brings a subject with the run's data, and a constant table row
 * picks the wording and steps for the kind of run. The upload call keeps the name of the session
 * file, and the day record written later through the same object reads it back, so the upload has
 * to come first. Missing services, bad paths and failed writes end or shorten a step, often with a
 * trace line, and no method returns an error to its caller.
 */
#include "daemon/two_engine/controllers/InteractiveSessionLogs.h"

#include <array>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/core/messages/DaemonNotifications.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"
#include "daemon/schedule_logs/reports/DaemonOperationReports.h"
#include "daemon/schedule_logs/logs/LogsServices.h"
#include "daemon/schedule_logs/logs/LogsText.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "daemon/schedule_logs/reports/RemoteFolderName.h"
#include "daemon/schedule_logs/scheduler/RepeatedFailureRecord.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/logs/DayRecordFile.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/protocol/OperationKinds.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/ClampedInteger.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// What the three members do differently.
struct SessionLogRow {
  // "InProgressLog" of a run without a session log: "logFilePath" and
  // "logfile" empty (true) or left out.
  bool emptyPathFields;
  // The day record's `lpath`: never, always, or unless the operation is a
  // local restore.
  enum class Lpath { Never, Always, UnlessLocalRestore } lpath;
  // The day record's `size`, `alert` and `backedupfiles`.
  bool sizeAlertAndBackedUp;
  // The upload text's counts in the online backup's form (a "*" for type-0
  // accounts, 0 present files when none were counted, the Trash note) or in
  // the form of the other two.
  bool onlineCounts;
  // A successful backup stamps "BackupSuccessTime".
  bool stampsSuccessTime;
  // The upload keeps the name of its session file for the day record.
  bool keepsSessionFile;
  // The dashboard password is unscrambled (else passed as stored).
  bool dashboardPasswordUnscrambled;
  // The status notification's code suffix; empty: no notification.
  std::string_view statusSuffix;
  // Successful ends whose error text makes the code "2" (cancelled).
  std::vector<std::string_view> cancelTexts;
};

// The enum value is the index into the table, so the rows must stay in the enum's order: online
// backup, local backup, restore. A new member needs its own row at the same position and a larger
// array size.
const SessionLogRow& rowOf(SessionLogMember member) {
  // Static, because each logging object keeps a reference to its row for its whole life.
  static const std::array<SessionLogRow, 3> rows = {{
      {false, SessionLogRow::Lpath::Always, true, true, true, true, true, "_0",
       {"Backup operation cancelled by the user",
        "Backup operation cancelled since backup set is changed during on going backup",
        "Backup operation cancelled force fully"}},
      {false, SessionLogRow::Lpath::Never, true, false, false, false, false, "_1",
       {"Backup operation cancelled by the user"}},
      {true, SessionLogRow::Lpath::UnlessLocalRestore, false, false, false, true, false, "", {}},
  }};
  return rows[static_cast<std::size_t>(member)];
}

// Looks up the path pattern stored under the key, fills in the arguments and standardises the
// result. Anything that is not an absolute path comes back empty, and callers take empty as "no
// such path" and stop.
std::string keyPath(const char* key, std::initializer_list<std::string_view> args) {
  const std::string path = standardizePath(fillPlaceholders(MVLocalizedString(key), args));
  return !path.empty() && path[0] == '/' ? path : std::string();
}

// The text after the last "/": "/a/b" gives "b", a name without a slash comes back whole, and a
// path ending in "/" gives an empty string.
std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// "LL-dd-yyyy-HH-mm-ss" gives "LL-dd-yyyy": the first three "-" parts.
std::string logDayOf(const std::string& sessionLogPath) {
  // Only the file name is split, so dashes in the folder names above it do not count.
  const std::string name = lastComponent(sessionLogPath);
  std::string out;
  std::size_t from = 0;
  // "a-b-c-d" gives "a-b-c", and a name with fewer parts gives what it has: "a-b" stays "a-b". A
  // name ending in a dash leaves `from` equal to the size, which substr still accepts and turns
  // into an empty part.
  for (int part = 0; part < 3 && from <= name.size(); ++part) {
    const auto dash = name.find('-', from);
    const std::string piece = trimmed(std::string_view(name).substr(from, dash == std::string::npos ? std::string::npos : dash - from));
    out += (part ? "-" : "") + piece;
    // No further dash means this was the last part. Going on would add 1 to npos, which wraps to 0
    // and would read the name again from its start.
    if (dash == std::string::npos) break;
    from = dash + 1;
  }
  return out;
}

// A count of the upload details: a number or its decimal text.
std::optional<std::string> countText(const Value& details, const char* key) {
  // An absent key or a value of another type gives no text. That differs from a count of "0": most
  // lines of the upload text are left out when there is no count.
  const Value* v = details.get(key);
  if (!v) return std::nullopt;
  // Text is passed on as it stands, without a check that it is a number.
  if (v->isString()) return v->string();
  if (v->isInteger()) return std::to_string(v->asInteger());
  // Clamped first, since converting a real outside the integer's range is undefined behaviour in
  // C++.
  if (v->isNumber()) return std::to_string(clampedInteger<std::int64_t>(v->asReal()));
  return std::nullopt;
}

// The same count as a number, for the dashboard and for the test on the file count. Absent and
// unreadable counts both become 0, so a caller cannot tell them from a real zero.
std::int64_t countOf(const Value& details, const char* key) {
  const auto text = countText(details, key);
  if (!text) return 0;
  try {
    // stoll reads the leading digits and ignores the rest, so "12 files" gives 12 and "1,234"
    // gives 1. It throws on text without a leading number and on values out of range.
    return std::stoll(*text);
  } catch (...) {
    return 0;
  }
}

class InteractiveSessionLogs final : public InteractiveSessionLogging {
 public:
  // The clock is taken from the member services_, not from the parameter, which has been moved
  // from by then. Members are initialised in the order of their declaration, so services_ must
  // stay declared before clock_. The accounts service is checked here because the day record uses
  // it without a null test; monitors, users and notifications may be absent and are tested where
  // they are used.
  InteractiveSessionLogs(SessionLogMember member, InteractiveSessionLogsServices services)
      : row_(rowOf(member)), services_(std::move(services)), clock_(requireClock(services_.clock, "InteractiveSessionLogs")) {
    (void)requireService(services_.accounts, "InteractiveSessionLogs", "accounts");
  }

  void postLogNotification(const SessionLogSubject& subject, const std::string& operation, const std::string& event,
                           const std::string& status, const std::string& start, const std::string& end) override;
  void sessionLogsUploadWithOperationsDetails(const SessionLogSubject& subject, const Value& details) override;
  void sessionLogInformation(const SessionLogSubject& subject, const SessionInformation& info) override;
  void sendBackupStatusNotification(const SessionLogSubject& subject, const std::optional<std::string>& errorText,
                                    bool success) override;
  void sendLastActivityStatusNotification(const SessionLogSubject& subject) override;

 private:
  std::string now(const char* pattern) const { return localTimeText(clock_.now(), pattern); }
  // The record text's first part, up to the end time.
  std::string recordHead(const SessionLogSubject& subject, const std::string& operation, const char* endPattern) const;
  std::string uploadText(const SessionLogSubject& subject, const std::string& operation, const Value& details) const;
  void stampSuccessTime(const std::string& user) const;
  void writeUploadFiles(const std::string& folder, const Value& details) const;
  void sendDashboard(const SessionLogSubject& subject, const std::string& operation, const Value& details,
                     const std::string& computerFolder);

  const SessionLogRow& row_;
  InteractiveSessionLogsServices services_;
  Clock& clock_;
  Mutex mu_;
  // The session file of the latest upload, kept between two calls that may come on different
  // threads. "No File" stands for none, both before the first upload and after one without a
  // session file.
  std::string onlineLogSessionFile_ TARSEL_GUARDED_BY(mu_) = "No File";
};

void InteractiveSessionLogs::postLogNotification(const SessionLogSubject& subject, const std::string& operation,
                                                 const std::string& /*event*/, const std::string& status,
                                                 const std::string& start, const std::string& end) {
  // The synchronised count is a fixed text "0", while the total goes as a number.
  Value data = Value::makeDictionary({{"opType", Value(operation)},
                                      {"Status", Value(status)},
                                      {"TotalFileCount", Value(subject.totalFileCount)},
                                      {"SyncFileCount", Value("0")},
                                      {"StartTime", Value(start)}});
  // Without a session log the two path fields are either sent empty or left out altogether, as the
  // row says; only the restore row sends them empty.
  if (!subject.sessionLogPath.empty()) {
    data.set("logFilePath", Value(subject.sessionLogPath));
    data.set("logfile", Value(logDayOf(subject.sessionLogPath)));
  } else if (row_.emptyPathFields) {
    data.set("logFilePath", Value(""));
    data.set("logfile", Value(""));
  }
  // The duration runs from the controller's start time to the `end` passed in. The user name is
  // added in the same branch, so a message without a start time has neither field.
  if (subject.logController && !subject.logController->operationStartTime().empty()) {
    data.set("duration", Value(MVUtility::getSessionDurationWithStartDate(subject.logController->operationStartTime(), end)));
    if (!subject.userName.empty()) data.set("username", Value(subject.userName));
  }
  if (!services_.monitors || !services_.users) {
    interactiveTrace("InProgressLog not sent: no monitor messages");
    return;
  }
  const Value message = Value::makeDictionary({{"type", Value("InProgressLog")}, {"data", data}});
  // One message for each profile found for the account; when the lookup finds none, nothing is
  // sent and nothing is traced.
  if (const auto profiles = services_.users->profilesForUser(subject.userName))
    for (const auto& profile : *profiles) services_.monitors->toMonitors(message, 10, profile);
}

std::string InteractiveSessionLogs::recordHead(const SessionLogSubject& subject, const std::string& operation,
                                               const char* endPattern) const {
  // Status and start time are empty when there is no controller, so the text keeps its fixed
  // layout with blank values.
  const std::string status = subject.logController ? subject.logController->operationStatus() : std::string();
  const std::string start = subject.logController ? subject.logController->operationStartTime() : std::string();
  // Eight placeholders are filled in order, and the operation name is passed twice because it
  // labels both the start and the end time. The end time is the moment of this call. Its other
  // characters are digits and signs, so the upper-casing affects just the AM or PM mark. The
  // arguments are views on temporaries that live until the whole call is done.
  return fillPlaceholders(
      "Ref : Username - %@!!!%@!!!Computer Name : %@!!!%@!!!%@ Start Time : %@!!!%@ End Time : %@!!!",
      {subject.userName, fillPlaceholders("%@ Version: %@", {MVLocalizedString("ApplicationName"), TARSEL_BUNDLE_VERSION}),
       services_.machine ? MVUtility::currentMachineName(*services_.machine) : std::string(), status, operation, start,
       operation, upperAscii(now(endPattern))});
}

// Fills the record from the subject and the caller's figures, then appends it to today's file
// under the profile user's home. The text is complete before the account is looked up, so a
// missing home costs only the write.
void InteractiveSessionLogs::sessionLogInformation(const SessionLogSubject& subject, const SessionInformation& info) {
  const std::string operation = info.opType.value_or("");
  DayRecord r;
  r.datetime = now("%b %d, %Y %I:%M:%S %p");
  r.uname = subject.userName;
  r.status = subject.logController ? subject.logController->operationStatus() : std::string();
  r.duration = info.duration.value_or("");
  r.files = std::to_string(info.totalFileCount);
  r.filesinsync = std::to_string(info.syncFileCount);
  r.content = recordHead(subject, operation, "%m/%d/%Y %I:%M:%S %p");
  r.content += fillPlaceholders("Files considered for %@: %@!!!", {operation, r.files});
  // Whatever is not one of the two backup names, an empty type included, takes the restore
  // wording.
  const char* present = operation == "Backup"         ? "Files already present in your account: %@!!!"
                        : operation == "Local Backup" ? "Files already present in your device: %@!!!"
                                                      : "Files already present in the restore location: %@!!!";
  r.content += fillPlaceholders(present, {r.filesinsync});
  // The type code is set only for a name that the operation kinds know; otherwise the field keeps
  // its default.
  if (info.opType)
    if (const auto kind = operationKindForName(operation)) r.optype = std::to_string(operationKindCode(*kind));
  r.logfile = info.logFilePath.value_or("No File");
  // This day text also names the file, so all records of one day go to the same "LOGXML" file.
  r.logname = now("%m-%d-%Y");
  if (row_.sizeAlertAndBackedUp) {
    r.size = info.backupSize.value_or("");
    r.alert = info.alertString.value_or("");
    if (info.totalBackedUpFiles) r.backedupfiles = std::to_string(*info.totalBackedUpFiles);
  }
  // Online backups always carry the session file, local backups never do, and a restore does
  // unless its operation is "Local Restore".
  const bool lpath = row_.lpath == SessionLogRow::Lpath::Always ||
                     (row_.lpath == SessionLogRow::Lpath::UnlessLocalRestore && operation != "Local Restore");
  if (lpath) {
    MutexLock lock(mu_);
    // The value is the one left by the latest upload call on this object. Only the file name goes
    // into the record, not its folder.
    r.lpath = onlineLogSessionFile_ == "No File" ? onlineLogSessionFile_ : lastComponent(onlineLogSessionFile_);
  }

  // The profile is the local user, not the storage account. An unknown profile, one without a home
  // and root itself are all refused, because the files below are made with that user's own ids.
  const auto account = services_.accounts->byName(subject.profile);
  if (!account || account->home.empty() || account->uid == 0) {
    interactiveTrace("Day record not written: no home for profile " + subject.profile);
    return;
  }
  // The profile user's own rights: folders 0700 and files 0600, no link followed.
  const ProfileFiles files(account->uid, account->gid, account->name);
  const std::string folder = keyPath("SessionLogsNewFolderPath", {account->home});
  if (folder.empty()) return;
  if (Status s = files.makeFolders(folder + "/LOGXML"); !s.isOk()) {
    interactiveTrace("Day record folder not made: " + s.message());
    return;
  }
  const std::string path = folder + "/LOGXML/" + r.logname + ".xml";
  if (Status s = DayRecordFile::appendRecordText(files, path, DayRecordFile::recordText(r), false); !s.isOk())
    interactiveTrace("Day record not written: " + s.message());
}

// Backups get the head plus one line for each known count; other operations get the head alone.
// For the online form with user type 0 and counts of 10 considered, 4 present, 5 successful and 1
// failed, the lines come in that order and the "present" line carries a star.
std::string InteractiveSessionLogs::uploadText(const SessionLogSubject& subject, const std::string& operation,
                                               const Value& details) const {
  std::string text = recordHead(subject, operation, "%m/%d/%Y %I:%M:%S %p");
  if (operation != "Backup" && operation != "Local Backup") return text;
  const auto considered = countText(details, "FileCount");
  const auto present = countText(details, "AlreadyPresent");
  const auto success = countText(details, "SuccessCount");
  const auto size = countText(details, "SuccessSize");
  const auto failed = countText(details, "FailureCount");
  if (considered) text += fillPlaceholders("Files considered for backup: %@!!!\n", {*considered});
  if (row_.onlineCounts) {
    // The online form writes a line for present files even without a count; the other form leaves
    // it out.
    if (!present) text += "Files already present in your account: 0!!!\n";
    else if (subject.userType == 0) text += fillPlaceholders("Files already present* in your account: %@!!!\n", {*present});
    else text += fillPlaceholders("Files already present in your account: %@!!!\n", {*present});
    if (success)
      text += size ? fillPlaceholders("Files backed up now: %@ Size: %@!!!\n", {*success, *size})
                   : fillPlaceholders("Files backed up now: %@!!! \n", {*success});
    if (failed) text += fillPlaceholders("Files failed to backup: %@!!!\n", {*failed});
    // The footnote explains the star, so its condition must match the one that prints the star
    // above: a present count and user type 0.
    if (present && subject.userType == 0)
      text +=
          "\n\n* If files are in Trash, they may be restored directly to the account if the files match your backup "
          "set items during backup. These files will be included in the 'Files already present' count.!!!\n";
    return text;
  }
  // The local form differs in more than the star: the size stands after the "!!!" instead of
  // before it, and the present files follow the successful ones.
  if (success)
    text += size ? fillPlaceholders("Files backed up now: %@!!! Size: %@\n", {*success, *size})
                 : fillPlaceholders("Files backed up now: %@!!! \n", {*success});
  if (present) text += fillPlaceholders("Files already present in your account: %@!!!\n", {*present});
  if (failed) text += fillPlaceholders("Files failed to backup: %@!!!\n", {*failed});
  return text;
}

// Updates an existing failure record and never creates one. A file that is missing, unreadable or
// not a dictionary is left as it is, and so is one for which no new record is produced.
void InteractiveSessionLogs::stampSuccessTime(const std::string& user) const {
  // The name becomes part of a path that is written with root's rights, so it must be a single
  // path component.
  if (!isSinglePathComponent(user)) return;
  const std::string path = keyPath("BackupFailCountFilePath", {user});
  // Root's own record outside the homes: read without following a link.
  const ProfileFiles files;
  if (path.empty() || !files.exists(path)) return;
  const auto text = files.read(path, 1u << 20);
  if (!text) return;
  auto record = parsePlist(*text);
  if (!record.isOk() || !record.value().isDictionary()) return;
  const auto next = RepeatedFailureRecord::withSuccessTime(record.value(), clock_.now());
  if (!next) return;
  auto bytes = serializePlist(*next);
  if (!bytes.isOk()) return;
  if (Status s = files.writeAtomically(path, bytes.value()); !s.isOk())
    interactiveTrace("BackupSuccessTime not written: " + s.message());
}

// The folder must end in "/", because the file names are joined to it directly. If one of the two
// files fails, the other is still written.
void InteractiveSessionLogs::writeUploadFiles(const std::string& folder, const Value& details) const {
  const ProfileFiles files;  // the account's root-owned folder
  if (Status s = files.makeFolders(folder); !s.isOk()) {
    interactiveTrace("Session upload folder not made: " + s.message());
    return;
  }
  if (Status s = files.writeAtomically(folder + "BackupTime.txt", now("%m/%d/%Y %I:%M:%S %p")); !s.isOk())
    interactiveTrace("BackupTime.txt not written: " + s.message());
  auto plist = serializePlist(details);
  Status s = plist.isOk() ? files.writeAtomically(folder + "FileCountInfo.plist", plist.value()) : plist.status();
  if (!s.isOk()) interactiveTrace("FileCountInfo.plist not written: " + s.message());
}

// Needs a controller in the subject, which the upload method has checked before it calls this.
void InteractiveSessionLogs::sendDashboard(const SessionLogSubject& subject, const std::string& operation,
                                           const Value& details, const std::string& computerFolder) {
  const std::string& device = computerFolder;
  const std::string status = subject.logController->operationStatus();
  // The work runs on another thread after the caller has returned, so it captures copies and
  // finished values, never references to the subject or the details. The shared pointer keeps the
  // controller alive until the call is over, and the date is the time of queueing.
  auto send = [logs = subject.logController, user = subject.userName,
               password = row_.dashboardPasswordUnscrambled ? MervoExtension::decryptedString(subject.password)
                                                            : subject.password,
               letter = DaemonOperationReports::dashboardStatus(status), operation,
               quota = countText(details, "totalSize").value_or(""), date = now("%Y-%m-%d %H:%M:%S"), device,
               files = countOf(details, "FileCount"), success = countOf(details, "SuccessCount"),
               failed = countOf(details, "FailureCount"), present = countOf(details, "AlreadyPresent")] {
    logs->sendDashboardInfoforUser(user, password, 2, letter, operation, quota, date, device, files, success, failed,
                                   present);
  };
  // Without a thread service the work goes to a detached thread, which nothing waits for.
  if (services_.threads) services_.threads->start(std::move(send));
  else std::thread(std::move(send)).detach();
}

// Builds the record, stamps and remembers what later steps need, sets up the controller with the
// account's data, and then uploads unless the operation was a local one.
void InteractiveSessionLogs::sessionLogsUploadWithOperationsDetails(const SessionLogSubject& subject,
                                                                    const Value& details) {
  const std::string operation = details.stringFor("opType");
  const auto& logs = subject.logController;
  if (!logs) {
    interactiveTrace("Session upload skipped: no session log controller");
    return;
  }
  DayRecord r;
  r.uname = subject.userName;
  r.status = logs->operationStatus();
  r.content = uploadText(subject, operation, details);
  const std::string session = logs->OperationSessionFile();
  r.lpath = session.empty() ? std::string("No File") : lastComponent(session);
  // The record names an online backup "Interactive Backup", while the tests below still use the
  // plain "Backup".
  const std::string record = DayRecordFile::uploadRecordText(r, now("%Y-%m-%d %H:%M:%S"),
                                                             operation == "Backup" ? "Interactive Backup" : operation);

  if (row_.stampsSuccessTime && operation == "Backup" && r.status == "Success") stampSuccessTime(subject.userName);
  // Replaced on each upload, also by "No File", so that a run without a session file does not show
  // the previous run's name in its day record.
  if (row_.keepsSessionFile) {
    MutexLock lock(mu_);
    onlineLogSessionFile_ = session.empty() ? std::string("No File") : session;
  }

  logs->SetUserName(subject.userName);
  // Storage-service accounts hand over the encoded password and key, other accounts the stored
  // ones; both choices hang on the same flag and must stay together.
  logs->SetPassword(subject.storageService ? subject.encodedPassword : subject.password);
  logs->SetPrivateKeyPath(subject.storageService ? subject.encodedPrivateKey : subject.privateKey);
  logs->SetServerIP(subject.storageServer);
  logs->setNewServerIP(subject.serverAddress);
  logs->SetPort(subject.port);
  const bool dedup = subject.userType == 1 || subject.userType == 2;
  logs->SetExecuterPath(standardizePath(MVLocalizedString(dedup ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo")));
  logs->SetVexloUser(subject.storageService);
  logs->SetDefaultKeyFlag(subject.defaultKey);

  // Local operations stop here, after the session file has been kept and the controller set up,
  // but before the upload, its files and the dashboard.
  if (operation == "Local Backup" || operation == "Local Delete" || operation == "Local Restore") return;
  // The computer folder as the account keeps it ("/Mac1", "/Mac1_MAC"): one
  // name under the account's root, its leading "/" and "_MAC" left off.
  std::string computerFolder = withoutMacSuffix(subject.computerFolder);
  // With "/Mac1_MAC" the suffix goes first and then the slash, leaving "Mac1". What remains
  // becomes a folder name both here and on the server.
  if (computerFolder.starts_with('/')) computerFolder.erase(0, 1);
  const std::string root = isSinglePathComponent(subject.userName) ? keyPath("RootUserFolder", {subject.userName}) : "";
  // An empty root means the user name was not a single component or its folder pattern gave no
  // absolute path. Either bad name ends the upload before a path is built from it.
  if (root.empty() || !isSinglePathComponent(computerFolder)) {
    interactiveTrace("Session log not uploaded: no computer folder for " + subject.userName);
    return;
  }
  const std::string folder = root + "/SessionUpload/" + computerFolder + "/";
  logs->AppendMessageSessionUpload(record, folder, "/backup_restore_logs_do_not_delete/" + computerFolder);
  writeUploadFiles(folder, details);
  // The summary is sent only for an online backup that considered at least one file. A missing or
  // unreadable file count reads as 0 and so sends none.
  if (operation == "Backup" && subject.storageService && countOf(details, "FileCount") != 0)
    sendDashboard(subject, operation, details, computerFolder);
}

// The status is a digit followed by the row's suffix: "1" for failure, "0" for success, "2" for a
// cancelled run. A failed local backup gives "1_1"; an online backup that ends as successful with
// a cancel text gives "2_0".
void InteractiveSessionLogs::sendBackupStatusNotification(const SessionLogSubject& subject,
                                                          const std::optional<std::string>& errorText, bool success) {
  if (row_.statusSuffix.empty()) return;
  if (!services_.notifications) {
    interactiveTrace("Backup status notification not posted: no notification centre");
    return;
  }
  std::string code = "1";
  Value data = Value::makeDictionary({});
  if (!success) {
    // The error text travels only with a failure. On success it serves just to recognise a
    // cancelled run.
    if (errorText) data.set("AlertString", Value(*errorText));
  } else {
    code = "0";
    // The whole text must equal one of the row's entries, so a change in the wording of a cancel
    // message has to be made in the table too.
    for (const auto cancel : row_.cancelTexts)
      if (errorText && *errorText == cancel) code = "2";
  }
  data.set("Status", Value(code + std::string(row_.statusSuffix)));
  services_.notifications->post(kLogOperationStatusNotification,
                                Value::makeDictionary({{"UserName", Value(subject.userName)},
                                                       {"ProfileName", Value(subject.profile)},
                                                       {"Type", Value("BackupStatus")},
                                                       {"Data", data}}));
}

// Does not look at the row, so it posts for a restore as well, whose backup notification is
// switched off. The message has no "Data" entry.
void InteractiveSessionLogs::sendLastActivityStatusNotification(const SessionLogSubject& subject) {
  if (!services_.notifications) {
    interactiveTrace("Last activity notification not posted: no notification centre");
    return;
  }
  services_.notifications->post(kLogOperationStatusNotification,
                                Value::makeDictionary({{"UserName", Value(subject.userName)},
                                                       {"ProfileName", Value(subject.profile)},
                                                       {"Type", Value("LastActivity")}}));
}

}  // namespace

// Every call makes a separate object with its own kept session file, so a run's upload and its day
// record must go through the same one.
std::shared_ptr<InteractiveSessionLogging> makeInteractiveSessionLogging(SessionLogMember member,
                                                                         InteractiveSessionLogsServices services) {
  return std::make_shared<InteractiveSessionLogs>(member, std::move(services));
}

}  // namespace tarsel
