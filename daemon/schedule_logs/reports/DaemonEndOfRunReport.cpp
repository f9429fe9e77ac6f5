/*
 * Closes a scheduled backup run in the daemon: it records the outcome, uploads the record, posts a
 * notice and, if the user asked for it, powers the Mac off. sendNotificationReports leads to
 * uploadSessionLog, which has sessionRecordText build one text, appends that to the console user's
 * day file and hands it to uploadForMPC. Atomic flags keep the record, the closing summary and the
 * log-out line from being written twice. sendNotificationReports has to run before
 * checkForSystemShutdown, because the power-off depends on the job state stored by the report. A
 * missing optional service shortens a step and does not stop the run.
 */
#include "daemon/schedule_logs/reports/DaemonEndOfRunReport.h"

#include <filesystem>

#include "daemon/core/accounts/UserFiles.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/logs/DayRecordFile.h"
#include "daemon/schedule_logs/logs/LogsText.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "daemon/schedule_logs/reports/RemoteFolderName.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/protocol/OperationKinds.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace {

void scheduledSessionLog(const std::string& text) { MVBackupProgressLogger::progressLogger().logDaemonSession(text, true); }

// A CDATA section that cannot be closed early: "]]>" is split over two.
std::string cdata(const std::string& text) { return "<![CDATA[" + replaceAll(text, "]]>", "]]]]><![CDATA[>") + "]]>"; }

// The dictionary of `user` inside a settings plist keyed by account names.
std::optional<Value> memberOf(const std::string& plist, const std::string& user) {
  // An unreadable plist, an account without an entry and an entry that is not a dictionary all
  // give nullopt, so callers need only one test.
  auto all = UserFiles::readDictionary(plist);
  const Value* mine = all ? all->get(user) : nullptr;
  if (!mine || !mine->isDictionary()) return std::nullopt;
  // Returned as a copy, because mine points into all, which is gone once this function returns.
  return *mine;
}

}  // namespace

// clock_ is a reference taken from services_.clock after the argument has been moved from, so
// services_ must stay declared before clock_ in the class. The checks in the body let later
// methods dereference sessionLogs and center without testing them; the other services are tested
// where they are used.
DaemonEndOfRunReport::DaemonEndOfRunReport(Services services)
    : services_(std::move(services)), clock_(requireClock(services_.clock, "DaemonEndOfRunReport")) {
  (void)requireService(services_.sessionLogs, "DaemonEndOfRunReport", "a session log controller");
  (void)requireService(services_.center, "DaemonEndOfRunReport", "a notification centre");
}

// Empty when there is no daemon state; logoutStr relies on that to write nothing.
std::string DaemonEndOfRunReport::account() const { return services_.daemonState ? services_.daemonState->accountUserName() : ""; }

std::string DaemonEndOfRunReport::now(const char* pattern) const { return localTimeText(clock_.now(), pattern); }

// While this file exists, uploadSessionLog skips the upload and the count file, but still writes
// the day file and posts the notice.
bool DaemonEndOfRunReport::isMagicFileExists() const {
  return MVUtility::isFileExists(standardizePath(MVLocalizedString("MagicFile")));
}

// --- The end-of-run report ---

void DaemonEndOfRunReport::sendNotificationReports(const std::string& status) {
  // A status of exactly two spaces means no session record. This test stands before the once-only
  // flag below, so a first call with the blank status does not stop a later call with a real one
  // from making the record; uploadSessionLog has its own flag against repeats.
  if (status != "  ") uploadSessionLog(status);
  daemonTrace("SendNotificationReports status : " + status + " CleanUpCalledOnce 0");
  // exchange returns the old value, so of several callers exactly one gets false and goes on.
  if (mSentOnce_.exchange(true)) return;
  // Stored by the first report only. A later call returns above and cannot replace the value with
  // the state of a job that has ended since.
  jobRanAtReport_ = services_.scheduledJob && services_.scheduledJob->isScheduledJobRunning();
  daemonTrace("Details of Scheduled data: Scheduled Date and time : (null) Scheduled frequency : (null)");
  daemonTrace("Start of sendNotificationReports TarselDaemonController");
  // No desktop notification or e-mail here: those of a scheduled job belong
  // to its own operation's logs.
  if (services_.daemonState && services_.daemonState->isVexloUser()) {
    // No registry, no existing controller and a controller of another type all give null here and
    // end in the trace below.
    auto thumbnails = services_.registry ? std::dynamic_pointer_cast<TarselThumbnailManaging>(
                                               services_.registry->existingThumbnailCtrlForUser(account()))
                                         : nullptr;
    if (thumbnails) thumbnails->creatAndUploadResidualThumbnail();
    else daemonTrace("sendNotificationReports: the account has no thumbnail manager; no residual thumbnails");
  }
  daemonTrace("Exit of sendNotificationReports TarselDaemonController");
}

// The three count lines follow the optional throttle line. With all counts at 0 both comparisons
// below hold, so the summary reads 0 considered, 0 present and 0 backed up.
void DaemonEndOfRunReport::logFileTransferCounts() {
  if (isUpdatedLogFileTransferDetails_.exchange(true)) return;
  const std::int32_t total = 0, inSync = 0, success = 0;
  const std::uint64_t size = 0;
  // The throttle line needs both an entry for this account in the preference file and the enabling
  // key set to true; a missing key counts as false.
  if (auto prefs = memberOf(standardizePath(MVLocalizedString("DeamonPreferencePath")), account());
      prefs && prefs->boolFor("EnableBandwidthThrottleKey", false)) {
    // get gives null for a missing key, so each value is tested before asString; a missing one
    // leaves its place in the line empty.
    scheduledSessionLog(fillPlaceholders("\nBandwidth throttle value - When Mac is in use: %@; When Mac is not in use: %@\n",
                                         {prefs->get("BandwidthThrottleAutoPauseKey")
                                              ? prefs->get("BandwidthThrottleAutoPauseKey")->asString()
                                              : std::string(),
                                          prefs->get("BandwidthThrottleForIdleKey")
                                              ? prefs->get("BandwidthThrottleForIdleKey")->asString()
                                              : std::string()}));
  }
  scheduledSessionLog("Files considered for backup: " + std::to_string(total) + " ");
  if (inSync <= total) scheduledSessionLog("Files already present in your account: " + std::to_string(inSync) + " ");
  if (success >= 0 && success <= total)
    scheduledSessionLog("Files backed up now: " + std::to_string(success) +
                        " Size: " + MVUtility::formatedFileSizeAsString(size));
}

// The flag is set before the account is read, so a call made without an account also counts as the
// one call.
void DaemonEndOfRunReport::logoutStr() {
  if (isUpdatedUserLogoutMsg_.exchange(true)) return;
  const std::string user = account();
  if (!user.empty()) scheduledSessionLog(user + " has logged out");
}

// Every failed lookup on the way to the setting leaves mine empty, which ends in no power-off.
// Unlike the other steps this one has no once-only flag: each call decides afresh and sets
// shuttingDown_ to match.
void DaemonEndOfRunReport::checkForSystemShutdown() {
  std::optional<Value> mine;
  // The setting is stored per console user and, inside that user's file, per backup account: the
  // console name gives the home folder, the home folder gives the plist, and account() picks the
  // entry.
  if (auto console = services_.computer ? services_.computer->consoleUserName() : std::nullopt;
      console && services_.accounts && isSinglePathComponent(*console))
    if (auto entry = services_.accounts->byName(*console))
      mine = memberOf(fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {entry->home}), account());
  // flag points into mine, so mine has to stay in scope until the test below is done. The key is
  // looked up with its trailing space; without it this would be a different key.
  const Value* flag = mine ? mine->get("PowerAfterScheduledJob ") : nullptr;
  // A running continuous backup prevents the power-off even when the user asked for it.
  const bool cdp = services_.daemonState && services_.daemonState->isCDPBackupRunning();
  // Only a scheduled job that ran when the cancel came is followed by the power-off.
  if (flag && flag->asBool() && !cdp && jobRanAtReport_.load()) {
    const std::string text = "You have selected full power shutdown option, now Mac is shutting down.";
    daemonTrace(text);
    scheduledSessionLog(text);
    // Set before powerOff is called, so that mIsShuttingDown() already answers true while the
    // power-off is under way.
    shuttingDown_ = true;
    if (services_.power) (void)services_.power->powerOff();
    else daemonTrace("checkForSystemShutdown: no power control in this daemon");
    return;
  }
  shuttingDown_ = false;
}

// --- The session record ---

std::string DaemonEndOfRunReport::folderName() const {
  // An account backing up several computers keeps its records in the folder
  // of this computer's multiple-computer name.
  const std::string user = account();
  // A user name that is not a single path component is replaced by an empty one before it can take
  // part in a folder name. uploadSessionLog checks the finished name again before building paths
  // from it.
  return accountLogFolderName(isSinglePathComponent(user) ? user : std::string(),
                              services_.computer ? services_.computer->currentMachineName() : "");
}

// An empty result means that there is no day file: nobody at the console, no accounts service, an
// unusable name or an unknown account. Otherwise the file is named after the local date, for
// example 05-17-2024.xml under LOGXML for 17 May 2024.
std::string DaemonEndOfRunReport::logXmlFilePath() const {
  auto console = services_.computer ? services_.computer->consoleUserName() : std::nullopt;
  if (!console || !services_.accounts || !isSinglePathComponent(*console)) return "";
  auto entry = services_.accounts->byName(*console);
  if (!entry) return "";
  return fillPlaceholders(MVLocalizedString("SessionLogsNewFolderPath"), {entry->home}) + "/LOGXML/" +
         now("%m-%d-%Y") + ".xml";
}

// Builds one record element. The free text goes into CDATA sections, while the account name, log
// name and status that stand directly in elements are entity-encoded; a new field needs one of the
// two, or a character such as < would break the XML.
std::string DaemonEndOfRunReport::sessionRecordText(const std::string& status) {
  const std::string user = account();
  OnlineLogController& shared = *services_.sessionLogs;
  const std::string start = upperAscii(shared.operationStartTime());
  // The six values fill the six placeholders strictly in order: account, product with version,
  // computer, status, start, end. The marks !!! separate the parts, so adding or moving a value
  // means changing the format with it.
  std::string content = fillPlaceholders(
      "Ref : Username - %@!!!%@!!!Computer Name : %@!!!%@!!!Backup Start Time : %@!!!Backup End Time : %@!!!",
      {user, fillPlaceholders("%@ Version: %@", {MVLocalizedString("ApplicationName"), TARSEL_BUNDLE_VERSION}),
       services_.computer ? services_.computer->machineName() : std::string(), status, start,
       upperAscii(now("%m/%d/%Y %I:%M:%S %p"))});
  content += "Files considered for backup: 0 !!!\n";
  content += "Files already present in your account: 0 !!!\n";
  content += "Files backed up now: 0 Size: " + MVUtility::formatedFileSizeAsString(0) + " !!!\n";
  const std::string session = shared.OperationSessionFile();
  // If the path has no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole text
  // is kept as the name.
  const std::string lpath = session.empty() ? std::string("No File") : session.substr(session.find_last_of('/') + 1);
  const std::string path = logXmlFilePath();
  // For a day file the name loses its four-character extension below: 05-17-2024.xml has 14
  // characters and is cut to 10, giving 05-17-2024.
  std::string logname = path.empty() ? now("%m-%d-%Y") : path.substr(path.find_last_of('/') + 1);
  if (logname.size() > 4) logname.resize(logname.size() - 4);
  // The controller keeps no session file of its own: the element stays empty.
  return "<record><datetime>" + now("%b %d, %Y %I:%M:%S %p") + "</datetime><uname>" + stringByEncodingXMLEntities(user) +
         "</uname><status>--</status><content>" + cdata(content) + "</content><optype>" +
         std::to_string(operationKindCode(OperationKind::ScheduledBackup)) + "</optype><lpath>" +
         cdata(lpath) + "</lpath>    <files>0</files>\n    <filesinsync>0</filesinsync>\n    <logfile></logfile>\n" +
         "    <logname>" + stringByEncodingXMLEntities(logname) + "</logname>\n    <duration>--:--:--</duration>\n    <size>0</size>\n" +
         "    <alert>" + stringByEncodingXMLEntities(status) + "</alert>\n    <backedupfiles>0</backedupfiles>\n</record>\n";
}

// Failures of the day file and of the upload's side files do not end the method, so the notice and
// the monitor message at the end still go out.
void DaemonEndOfRunReport::uploadSessionLog(const std::string& status) {
  if (mUploadSessionLogCalledOnce_.exchange(true)) return;
  daemonTrace("uploadSessionLog TarselDaemonController");
  const std::string user = account();
  // Built once, so that the day file and the upload carry the same text, including the same end
  // time.
  const std::string record = sessionRecordText(status);
  const std::string folder = folderName();

  // The day file of the console user's logs.
  if (const std::string path = logXmlFilePath(); !path.empty()) {
    auto console = services_.computer->consoleUserName();
    auto entry = services_.accounts->byName(*console);
    // The path is built from the console user's home, so the file helper gets that user's uid, gid
    // and name.
    ProfileFiles files(entry->uid, entry->gid, *console);
    // The path has /LOGXML/ in it, so a slash is always found and dir is the folder without the
    // file name.
    const std::string dir = path.substr(0, path.find_last_of('/'));
    // The record is appended only when the folders could be made; either failure is traced with
    // its own message.
    if (Status s = files.makeFolders(dir); !s.isOk()) daemonTrace("Session record: " + s.message());
    else if (Status s2 = DayRecordFile::appendRecordText(files, path, record, false); !s2.isOk())
      daemonTrace("Session record not written: " + s2.message());
  } else {
    daemonTrace("Session record: nobody at the console; no day file");
  }

  // Both names become parts of a local path, and the folder also of the remote one, so a name with
  // a separator must not get through.
  const bool upload = !isMagicFileExists() && isSinglePathComponent(user) && isSinglePathComponent(folder);
  if (upload) {
    uploadForMPC(folder, record);
    // This is the same local SessionUpload folder that uploadForMPC works with. The result of the
    // write is ignored, so a failure here leaves no trace.
    const std::string counts = standardizePath(fillPlaceholders(MVLocalizedString("RootUserFolder"), {user})) +
                               "/SessionUpload/" + folder + "/FileCountInfo.plist";
    (void)writePlistFile(counts,
                         Value::makeDictionary({{"FileCount", Value("0")},
                                                {"AlreadyPresent", Value("0")},
                                                {"SuccessCount", Value("0")},
                                                {"totalSize", Value(MVUtility::formatedFileSizeAsString(0))}}),
                         PlistFormat::Xml, 0644);
  } else if (!isMagicFileExists()) {
    // Skipping because of the magic file is silent; only unusable names are traced.
    daemonTrace("Session record: no account or computer folder name; not uploaded");
  }

  NotificationCenter& center = *services_.center;
  const std::string profile = services_.computer ? services_.computer->consoleUserName().value_or("") : "";
  // The status text has the form that DaemonOperationReports::adminConsoleReport builds, a status
  // code, an underscore and 0 for operation type 0; receivers of this notification see both
  // senders' values.
  center.post("logOperationStatus",
              Value::makeDictionary({{"UserName", Value(user)},
                                     {"ProfileName", Value(profile)},
                                     {"Type", Value("BackupStatus")},
                                     {"Data", Value::makeDictionary({{"Status", Value("1_0")},
                                                                     {"AlertString", Value(status)}})}}));
  if (services_.monitorLog) {
    OnlineLogController& shared = *services_.sessionLogs;
    services_.monitorLog->postLogMsgToMonitor(shared.operationStartTime(), now("%b %d, %Y %I:%M:%S %p"));
  }
}

void DaemonEndOfRunReport::uploadForMPC(const std::string& folder, const std::string& record) {
  const std::string user = account();
  const std::string profile = services_.daemonState ? services_.daemonState->currentProfile() : std::string();
  // Without account details the port falls back to 443.
  const std::string port = engineOption(
      EngineOption::Port, services_.accountDetails ? services_.accountDetails->vexloServerPort(profile) : std::string("443"));
  // The account's engine settings from the console user's sign-in.
  Value login(Value::Dictionary{});
  // login stays an empty dictionary when the console user, the account entry or the sign-in file
  // cannot be found; the upload is then still attempted with what the lookups return.
  if (auto console = services_.computer ? services_.computer->consoleUserName() : std::nullopt;
      console && services_.accounts && isSinglePathComponent(*console))
    if (auto entry = services_.accounts->byName(*console))
      if (auto l = UserFiles::readDictionary(AccountFiles::loginDetailsPath(entry->home, user))) login = *l;
  const std::int32_t type = services_.accountDetails ? services_.accountDetails->typeOfUser(user) : 0;
  const std::string root = standardizePath(fillPlaceholders(MVLocalizedString("RootUserFolder"), {user}));
  const std::string uploadFolder = root + "/SessionUpload/" + folder + "/";
  OnlineLogController& shared = *services_.sessionLogs;
  // The controller is shared by the program, so its settings and the upload that uses them are
  // made inside one withFlow call. An upload moved out of the callback could meet settings made by
  // another user of the controller.
  shared.withFlow([&](OnlineLogController& c) {
    c.SetUserName(user);
    // EPassword takes precedence and is decrypted first; Password is passed on as it stands.
    c.SetPassword(login.contains("EPassword") ? MervoExtension::decryptedString(login.stringFor("EPassword"))
                                              : login.stringFor("Password"));
    c.SetServerIP(login.stringFor("serverName"));
    c.SetPort(port);
    c.setProfileName(profile);
    c.SetExecuterPath(
        standardizePath(MVLocalizedString(type == 1 || type == 2 ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo")));
    c.SetVexloUser(services_.daemonState && services_.daemonState->isVexloUser());
    c.SetDefaultKeyFlag(login.stringFor("EncType") == "DEFAULT");
    c.SetPrivateKeyPath("");
    c.setSingleSessionFilePerDay(false);
    c.AppendMessageSessionUpload(record, uploadFolder, std::string("/backup_restore_logs_do_not_delete/") + folder + "/");
  });
  // Written after the upload call whatever came of it, with the present time and not the time
  // inside the record.
  if (!writeFileAtomically(uploadFolder + "BackupTime.txt", now("%m/%d/%Y %I:%M:%S %p"), 0644))
    daemonTrace("Session record: BackupTime.txt not written");
}

}  // namespace tarsel
