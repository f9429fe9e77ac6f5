/*
 * Tells the user about a scheduled job through a desktop notification and an e-mail report, and
 * marks accounts that the server reported as cancelled. The caller fills the shared logs,
 * operation, error and statistics models first; showScheduleLogs then runs the two channels one
 * after the other. Both pick their setting names by the operation's detailed type, read the user's
 * settings from the home of the job's profile and obey a block set by the administrator. The
 * desktop payload goes to the monitors, the e-mail goes out as a form post, and its outcome text
 * is put back into the logs model.
 */
#include "daemon/schedule_logs/logs/TarselScheduleLogsController.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "daemon/core/accounts/AccountSettingsFiles.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/schedule_logs/logs/LogsText.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/utils/EmailAddress.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace {

// The localized string behind the key is a path template, and the value is filled into it before
// the path is standardized. The value becomes part of a path and is not checked here.
std::string keyPath(const char* key, const std::string& value) {
  return standardizePath(fillPlaceholders(MVLocalizedString(key), {value}));
}

// A file that cannot be read and an empty one look the same to the caller.
std::string readText(const std::string& path) {
  auto text = UserFiles::read(path);
  return text ? *text : std::string();
}

// Accepts two stored forms. A number is rounded to six decimals, so 12.3456789 becomes 12.345679;
// a string is decrypted and then parsed, and text that does not start with a number gives 0. A
// missing key or another type is 0 as well.
double quotaValue(const Value& details, const char* key) {
  const Value* v = details.get(key);
  if (!v) return 0;
  if (v->isNumber()) return std::round(v->asReal(0) * 1e6) / 1e6;
  if (v->isString()) return std::strtod(MervoExtension::decryptedString(v->string()).c_str(), nullptr);
  return 0;
}

std::uint64_t megabytesToBytes(double megabytes) {
  // Written as a negated comparison so that NaN is caught together with zero and negative sizes.
  if (!(megabytes > 0)) return 0;
  const double bytes = megabytes * 1024.0 * 1024.0;
  // Converting a double that is too large for the integer type is undefined, so such sizes are
  // capped first. The limit itself rounds up to 2^64 as a double, which is why the test is >= and
  // not >. A normal value such as 1.5 MB passes on and gives 1572864 bytes.
  if (bytes >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// "u1: nightly" gives "u1"; a name without a colon and blank is returned whole.
std::string cutAtFirstColonBlank(const std::string& name) {
  const auto at = name.find(": ");
  return at == std::string::npos ? name : name.substr(0, at);
}

}  // namespace

// The clock is taken from the member services_, since the parameter has been moved from by then.
// This needs services_ to be declared before clock_ in the class.
TarselScheduleLogsController::TarselScheduleLogsController(Services services)
    : services_(std::move(services)), clock_(requireClock(services_.clock, "TarselScheduleLogsController")) {}

void TarselScheduleLogsController::interactiveTrace(const std::string& text) const {
  MVBackupProgressLogger::progressLogger().logInteractiveTrace(text, true);
}

std::string TarselScheduleLogsController::escapedUser() const {
  return MervoExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(userName());
}

// The only step taken here is the marker for a cancelled account; no notification or e-mail goes
// out.
void TarselScheduleLogsController::createFilesAndDataForSchedulerNotificationWithCurrentOperationData() {
  checkForCancelledAccount();
}

// The two channels are independent: the e-mail is still considered when the desktop notification
// is suppressed. allowEmail only opens the way to the checks in checkForEmailNotification.
void TarselScheduleLogsController::showScheduleLogs(const std::optional<std::string>& message, bool withDetails,
                                                    bool allowEmail) {
  showDesktopNotificationWithErrorMsg(message, withDetails);
  if (allowEmail) checkForEmailNotification();
}

// --- Desktop notification ---

TarselScheduleLogsController::Keys TarselScheduleLogsController::keysForDetailedType() const {
  // Without an operation model, detailed type 0 is assumed. Types 8 and 9 share the local backup
  // keys, and only restore has a desktop key of its own. An unknown type gets empty keys, which
  // the callers read differently: checkForDesktopNotificationState takes them as allowed,
  // checkForEmailNotification as nothing to send.
  switch (opDataModel ? opDataModel->operationDetailedType() : 0) {
    case 0: return {"desktopNotfnState", "notifyMe", "emailEnableState", "emailIDs"};
    case 1: return {"desktopNotfnState", "notifyMeOfNetworkDrive", "emailEnableStateOfNetworkDrive", "emailIDsOfNetworkDrive"};
    case 2: return {"desktopNotfnStateOfRestore", "notifyMeOfRestore", "emailEnableStateOfRestore", "emailIDsOfRestore"};
    case 8:
    case 9: return {"desktopNotfnState", "notifyMeOfLocal", "emailEnableStateOfLocal", "emailIDsOfLocal"};
    default: return {};
  }
}

// withDetails decides the kind of payload: with it the results come from the models and the
// message is ignored, without it only the message is shown. With neither, just the account and
// quota details are sent.
void TarselScheduleLogsController::showDesktopNotificationWithErrorMsg(const std::optional<std::string>& message,
                                                                        bool withDetails) {
  if (!shouldShowDesktopNotification()) return;
  // The empty stand-by model lets the code below read the log fields without a null test at each
  // use.
  const TarselLogsDataModel& logs = logsDataModel ? *logsDataModel : emptyLogs_;
  Value payload = constructDetailsforDesktopNotificationWindowForUser(userName());
  if (withDetails) {
    const auto& s = operationStatsModel;
    payload.set("SuccessCount", Value(std::to_string(s.fileCountSuccessForEngine())));
    payload.set("SyncFileCount", Value(std::to_string(s.fileCountSyncForEngine())));
    payload.set("TotalCount", Value(std::to_string(s.fileCountConsideredForEngine())));
    if (s.fileCountFailureForEngine() != 0)
      payload.set("FailureCount", Value(std::to_string(s.fileCountFailureForEngine())));
    if (!logs.pathForDetailsLogFile.empty()) payload.set("SessionLogPath", Value(logs.pathForDetailsLogFile));
    const auto next = nextScheduledItem();
    payload.set("NextScheduledItem", Value(next ? scheduleTimeString(*next) : std::string()));
    // A single leading line end is cut off, so the window does not begin with a blank line.
    if (!logs.errorStr.empty())
      payload.set("ErrorMessage", Value(logs.errorStr.front() == '\n' ? logs.errorStr.substr(1) : logs.errorStr));
    // Has to follow the block above: for a cancelled job or cancellation type 8 the final status
    // text replaces the error text set there.
    if (logs.status == "Cancelled" || (opDataModel && opDataModel->operationCancellationType() == 8))
      payload.set("ErrorMessage", Value(logs.finalStatusStr));
    // Backups carry isLocalBackup as true or false, a restore carries ScheduledType instead, and
    // other operation types carry neither key.
    switch (operationType()) {
      case 1: payload.set("isLocalBackup", Value(true)); break;
      case 0: payload.set("isLocalBackup", Value(false)); break;
      case 2: payload.set("ScheduledType", Value("Restore")); break;
      default: break;
    }
    payload.set("ShowDisableOption", Value(true));
  } else if (message) {
    // A repeated failure alert is sent without the option to disable notifications; every other
    // message offers it.
    if (logs.LogsUpdateType != TarselLogsDataModel::kRepeatedFailureAlert) payload.set("ShowDisableOption", Value(true));
    payload.set("ErrorMessage", Value(*message));
  }
  if (startType() == 2) return;  // continuous operations send nothing
  if (services_.monitors)
    services_.monitors->toMonitors(
        Value::makeDictionary({{"type", Value("ShowDesktopNotification")}, {"data", payload}}), 100, logs.profile);
}

// The checks run from strongest to weakest. A block by the administrator stops everything, even
// the repeated failure alert. The user's own switch stops the rest but lets that alert through.
// Last, somebody must be logged in at the screen.
bool TarselScheduleLogsController::shouldShowDesktopNotification() {
  if (checkForDisplayDesktopNotificationForEnterpriseAccount()) {
    daemonTrace("Desktop notification is blocked by Administrator for user " + userName());
    return false;
  }
  if (!checkForDesktopNotificationState()) {
    const std::int32_t kind = logsDataModel ? logsDataModel->LogsUpdateType : 0;
    if (kind != TarselLogsDataModel::kRepeatedFailureAlert) return false;
  }
  return !isConsoleUserNameNIL();
}

// True means blocked: a set adminNotificationEnableState is read as the administrator's veto. An
// unusable user name, a missing accounts service or an unreadable settings file blocks nothing.
bool TarselScheduleLogsController::checkForDisplayDesktopNotificationForEnterpriseAccount() {
  if (!isSinglePathComponent(userName()) || !services_.accounts) return false;
  auto admin = AccountSettingsFiles::readDictionary(*services_.accounts, "NotificationDetailsRootFilePath", userName());
  return admin && admin->boolFor("adminNotificationEnableState", false);
}

// An operation type without a desktop key is allowed, but a type that has a key needs it set to
// true. Missing settings therefore mean no notification.
bool TarselScheduleLogsController::checkForDesktopNotificationState() {
  const Keys keys = keysForDetailedType();
  if (!keys.desktop) return true;
  auto settings = notificationDetailsForUser(userName());
  return settings && settings->boolFor(keys.desktop, false);
}

// Nobody logged in at the screen: the notification would reach nobody.
bool TarselScheduleLogsController::isConsoleUserNameNIL() const {
  // Without the consoleUser service nobody is taken to be logged in.
  return !services_.consoleUser || !services_.consoleUser->currentConsoleUser();
}

Value TarselScheduleLogsController::constructDetailsforDesktopNotificationWindowForUser(const std::string& user) const {
  const Value quota = getQuotaDetailsForUser(user);
  // Both sizes are in megabytes and become bytes only for the formatted texts. The percentage is
  // taken from the megabytes and rounded to a whole number: 250 of 1000 gives 25, and 2 of 3 gives
  // 67.
  const double used = quota.realFor("USEDQUOTASIZE", 0);
  const double total = quota.realFor("TOTALQUOTASIZE", 0);
  // A total of 0 has no percentage: 0.
  long percentage = 0;
  if (total > 0) percentage = std::lround(static_cast<float>(used * 100.0 / total));
  Value details = Value::makeDictionary(
      {{"Username", Value(user)},
       {"UsedQuota", Value(MVUtility::quotaUsedFormatedSizeAsString(megabytesToBytes(used)))},
       {"TotalQuota", Value(MVUtility::quotaUsedFormatedSizeAsString(megabytesToBytes(total)))},
       {"PercentageQuota", Value(std::to_string(percentage))}});
  // Kind 3 matches neither branch, so the payload then has no AccountType at all.
  const std::int32_t kind = isBusinessUser(user);
  if (kind == 1) details.set("AccountType", Value("Business"));
  else if (kind == 2) details.set("AccountType", Value("Personal"));
  return details;
}

// Missing or unreadable details give 0 for both sizes, so the notification can still be built.
Value TarselScheduleLogsController::getQuotaDetailsForUser(const std::string& user) {
  double total = 0, used = 0;
  if (isSinglePathComponent(user))
    if (auto details = UserFiles::readDictionary(keyPath("UserDetailsPath", user))) {
      total = quotaValue(*details, "TOTALQUOTASIZE");
      used = quotaValue(*details, "USEDQUOTASIZE");
    }
  // Turns a negative or NaN usage into 0. The total is passed on as read, because the percentage
  // is computed only for a total above 0.
  if (!(used > 0)) used = 0;
  return Value::makeDictionary({{"TOTALQUOTASIZE", Value(total)}, {"USEDQUOTASIZE", Value(used)}});
}

// Returns 1 for a business account, 2 for a personal one and 3 when neither can be told. An
// account type of "true" is tested first and wins even if the plan says Personal.
std::int32_t TarselScheduleLogsController::isBusinessUser(const std::string& user) {
  if (!isSinglePathComponent(user)) return 3;
  const std::string plan = readText(keyPath("PlanFilePath", user));
  const std::string type = readText(keyPath("AccountTypeFilePath", user));
  if (plan == "Business" || type == "true") return 1;
  if (plan == "Personal") return 2;
  return 3;
}

// The profile of the job comes first; only if it is empty does the user at the screen stand in. An
// empty result means no home is known, and notificationDetailsForUser then finds no settings.
std::string TarselScheduleLogsController::profileHome() const {
  std::string profile = logsDataModel ? logsDataModel->profile : std::string();
  if (profile.empty() && services_.consoleUser) profile = services_.consoleUser->currentConsoleUser().value_or("");
  if (!services_.accounts || !isSinglePathComponent(profile)) return "";
  auto account = services_.accounts->byName(profile);
  return account ? account->home : std::string();
}

std::optional<Value> TarselScheduleLogsController::notificationDetailsForUser(const std::string& user) const {
  // A label after a colon and blank is cut off before the check, since the settings file is named
  // by the bare account.
  const std::string name = cutAtFirstColonBlank(user);
  const std::string home = profileHome();
  if (home.empty() || !isSinglePathComponent(name)) return std::nullopt;
  return UserFiles::readDictionary(fillPlaceholders(MVLocalizedString("NotificationDetailsFilePath"), {home, name}));
}

// The empty account passed on means no filter, so jobs of all accounts in the file compete. A file
// that cannot be read gives no item, the same as one without a usable job.
std::optional<TarselScheduleItem> TarselScheduleLogsController::nextScheduledItemInFile(const std::string& path,
                                                                                        Clock::WallTime now) {
  auto items = ScheduleFile(path).read();
  if (!items) return std::nullopt;
  return nextScheduledItemOf(*items, now, "");
}

// Keeps the item with the smallest distance from now and leaves out those with frequency 0.
// Distances are compared in whole minutes, so items 90 and 100 seconds ahead both count as 1 and
// the one that comes first in the list stays.
std::optional<TarselScheduleItem> TarselScheduleLogsController::nextScheduledItemOf(
    const std::vector<TarselScheduleItem>& items, Clock::WallTime now, const std::string& account) {
  std::optional<TarselScheduleItem> best;
  std::int64_t bestMinutes = 0;
  for (const auto& item : items) {
    if (item.frequency == 0) continue;
    if (!account.empty() && item.accountName() != account) continue;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(item.scheduleTime - now).count();
    if (!best || minutes < bestMinutes) {
      best = item;
      bestMinutes = minutes;
    }
  }
  return best;
}

std::optional<TarselScheduleItem> TarselScheduleLogsController::nextScheduledItem() const {
  // The report names the next job of its own account only, never another's.
  return nextScheduledItemOf(UserScheduleFiles(nullptr).read(), clock_.now(), userName());
}

// Uses local time; a job at five past six in the evening shows 18:05 on a 24-hour clock and 06:05
// PM otherwise. Without the computer service the 12-hour form is taken.
std::string TarselScheduleLogsController::scheduleTimeString(const TarselScheduleItem& item) const {
  const bool h24 = services_.computer && services_.computer->is24HourClock();
  return localTimeText(item.scheduleTime, h24 ? "%m/%d/%Y %H:%M" : "%m/%d/%Y %I:%M %p");
}

// --- Cancelled accounts ---

void TarselScheduleLogsController::checkForCancelledAccount() {
  // Error code 1001 is the sign of a cancelled account. The marker file is written empty, so its
  // presence alone carries the message, and a failed write is only traced.
  if (!errorDataModel || errorDataModel->errorCode() != 1001 || !isSinglePathComponent(userName())) return;
  if (!writeFileAtomically(keyPath("AccountCanceledFilePath", userName()), "", 0644))
    daemonTrace("Cancelled-account marker not written for user " + userName());
}

// Looks at two sources. The error of the current job counts at once; without it the account status
// stored in the user information file is consulted, so a cancelled account is recognised even when
// this job did not report the code.
bool TarselScheduleLogsController::shouldConsiderCancelledAccount() {
  if (errorDataModel && errorDataModel->errorCode() == 1001) return true;
  if (!isSinglePathComponent(userName())) return false;
  auto info = UserFiles::readDictionary(keyPath("UserInfoPath", userName()));
  if (info && info->stringFor("accstat") == "C") {
    interactiveTrace(fillPlaceholders("[%@] As cancelled error not received from clu, cancelled account considered "
                                      "for email notification by account status in userinfo plist",
                                      {opDataModel ? opDataModel->operationNameForTrace() : std::string()}));
    return true;
  }
  return false;
}

// True means the mail may go. Accounts that are not cancelled return at once and do not touch the
// counter; for cancelled ones each permission is counted.
bool TarselScheduleLogsController::shouldSendEmailNotificationForCancelledAccount() {
  if (!shouldConsiderCancelledAccount()) return true;
  const std::string path = keyPath("EmailNotificationAccountCanceledFilePath", userName());
  auto counter = UserFiles::readDictionary(path);
  // The first mail creates the counter with 1. The result of the write is dropped on purpose of
  // the cast, so a counter that cannot be stored does not hold back the mail.
  if (!counter) {
    (void)writePlistFile(path, Value::makeDictionary({{"EmailNotificationCount", Value(1)}}), PlistFormat::Xml, 0644);
    return true;
  }
  // A stored 4 becomes 5 and the mail goes; a stored 5 would become 6, so the method refuses and
  // leaves the file at 5. Together with the first one, five mails are allowed. The count rises
  // before the sending, so a mail that fails later still uses one up.
  const std::int64_t next = counter->integerFor("EmailNotificationCount", 0) + 1;
  if (next > 5) {
    interactiveTrace(fillPlaceholders("[%@] Not sending email Notification for cancelled account as limit of 5 reached",
                                      {opDataModel ? opDataModel->operationNameForTrace() : std::string()}));
    return false;
  }
  (void)writePlistFile(path, Value::makeDictionary({{"EmailNotificationCount", Value(next)}}), PlistFormat::Xml, 0644);
  return true;
}

// --- E-mail ---

void TarselScheduleLogsController::checkForEmailNotification() {
  const Keys keys = keysForDetailedType();
  if (!keys.mode) return;
  auto settings = notificationDetailsForUser(userName());
  // Missing settings become an empty dictionary, whose switch reads as 0, so no mail is sent.
  const Value s = settings ? *settings : Value(Value::Dictionary{});
  const std::int64_t mode = s.integerFor(keys.mode, 0);
  const std::int64_t enabled = s.integerFor(keys.email, 0);
  std::string recipients = s.stringFor(keys.recipients);
  bool adminBlocks = false;
  if (isSinglePathComponent(userName()) && services_.accounts)
    if (auto admin = AccountSettingsFiles::readDictionary(*services_.accounts, "NotificationDetailsRootFilePath",
                                                          userName()))
      adminBlocks = admin->contains("adminNotificationEnableState") && admin->boolFor("adminNotificationEnableState");
  const std::string status = logsDataModel ? logsDataModel->status : std::string();
  // Mode 0 reports each result. Mode 1 reports only a failure or a job that considered no file, so
  // a Success with 0 files still sends a mail. Other modes send nothing.
  const bool send = enabled != 0 && (mode == 0 || (mode == 1 && (status == "Failure" ||
                                                                  operationStatsModel.fileCountConsideredForEngine() == 0)));
  if (!send) return;
  // Tested only once a mail is due, so the note about the block does not appear for a job that
  // would have sent none.
  if (adminBlocks) {
    if (logsDataModel) logsDataModel->scheduleEmailLogString = "Email notification is blocked by Administrator for user " + userName();
    return;
  }
  // Must stay the last check, because asking it raises the counter of a cancelled account.
  if (shouldSendEmailNotificationForCancelledAccount()) sendEmailNotification(recipients);
}

// Returns at the first obstacle, with a trace for each. The list is taken by reference because
// getEmailString rewrites its separators, and the closing trace shows the list as it was posted.
void TarselScheduleLogsController::sendEmailNotification(std::string& recipients) {
  // The recipients come from the user's own settings file and go into the
  // mail the server sends: a list of plain addresses only.
  if (!EmailAddress::parseList(recipients)) {
    daemonTrace("Email notification: the recipients are no list of e-mail addresses; not sent");
    return;
  }
  const FormFields form = getEmailString(recipients);
  if (!services_.forms) {
    daemonTrace("Email notification: not available in this program: report forms; not sent");
    return;
  }
  const ReportFormOutcome outcome = services_.forms->post("/cgi-bin/Notify_email_tarsel", form);
  if (outcome.proxyRefused) {
    daemonTrace("Prxoy Failure: failed to send email notifcation");
    return;
  }
  // Any body counts as sent; its content is not looked at. Without one, the error text of the
  // outcome is traced.
  if (!outcome.body) {
    daemonTrace("Error in sending email notification " + outcome.error);
    return;
  }
  const std::string line = "Email notification has been sent to: " + recipients;
  // Set only after a successful post, so the logs model does not claim a mail that failed.
  if (logsDataModel) logsDataModel->scheduleEmailLogString = line;
  daemonTrace(line);
}

// Every value goes out percent-encoded whole (the request encodes each), so
// what the server decodes is exactly the recipients, the subject and the text.
FormFields TarselScheduleLogsController::getEmailString(std::string& recipients) const {
  // Semicolons and blanks both become commas: "a;b c" turns into "a,b,c". This has to happen
  // before the form below copies the value.
  recipients = replaceAll(replaceAll(std::move(recipients), ";", ","), " ", ",");
  return {{"EMAIL", recipients}, {"SUBJECT", getEmailSubjectString()}, {"CONTENT", getContentStrForEmail()}};
}

std::string TarselScheduleLogsController::getEmailSubjectString() const {
  const std::string status = logsDataModel ? logsDataModel->status : std::string();
  // A status other than these four leaves the tag empty, and the subject then ends without one.
  std::string tag;
  if (status == "Failure") tag = "[Failed Backup]";
  else if (status == "Cancelled") tag = "[Backup Cancelled]";
  else if (status == "Success") tag = "[Successful Backup]";
  else if (status == "Success*") tag = "[Successful Backup*]";
  const std::string U = escapedUser();
  const std::int32_t type = operationType();
  // A restore subject carries neither tag nor counts, since those texts speak of backups.
  if (type == 2) return fillPlaceholders(loadLanguageString("Restore Status Report [%@]"), {U});
  const std::string prefix = type == 0 ? "Backup Status Report " : type == 1 ? "Local Backup Status Report " : "";
  const auto& s = operationStatsModel;
  const std::uint64_t success = s.fileCountSuccessForEngine(), considered = s.fileCountConsideredForEngine();
  // The counts appear only if something was copied, the numbers fit together and not everything
  // was already in sync. With 8 copied and 2 in sync of 10 the subject says 8 of 10; with 10 of 10
  // in sync the short form is used. %lld is part of the lookup key, so it is swapped for %@ only
  // after the lookup.
  if (success != 0 && success <= considered && s.fileCountSyncForEngine() < considered)
    return fillPlaceholders(replaceAll(loadLanguageString("%@[%@] [Backed up file(s): %lld of %lld] %@"), "%lld", "%@"),
                            {prefix, U, std::to_string(success), std::to_string(considered), tag});
  return fillPlaceholders(loadLanguageString("%@[%@] %@"), {prefix, U, tag});
}

// Builds the text from top to bottom out of the models. Parts whose source is empty are left out,
// so a job that never got an end time or an error has no blank heading for it.
std::string TarselScheduleLogsController::getContentStrForEmail() const {
  const TarselLogsDataModel& logs = logsDataModel ? *logsDataModel : emptyLogs_;
  const std::string full = MVLocalizedString("ApplicationFullName");
  const std::string U = escapedUser();
  std::string c;
  c += loadLanguageString(fillPlaceholders("\nDear %@ User (%@),\n\n", {full, U}));
  c += fillPlaceholders(loadLanguageString("%@\n\n"),
                        {"Computer name: " + (services_.computer ? services_.computer->currentMachineName() : std::string())});
  c += loadLanguageString(fillPlaceholders("Operation type: %@_%@", {logs.isIntOrSchForBackupStr, logs.profile}));
  c += fillPlaceholders("\n%@ location: '%@' \n \n",
                        {logs.operationDetailName,
                         MervoExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(logs.opLocation)});
  if (!logs.startTime.empty())
    c += loadLanguageString(fillPlaceholders("%@ start time: %@ \n", {logs.operationTypeName, logs.startTime}));
  if (!logs.endTime.empty())
    c += loadLanguageString(fillPlaceholders("%@ end time: %@ \n", {logs.operationTypeName, logs.endTime}));
  // The count lines need files that were considered; for a job that looked at none they are
  // dropped even if a text exists.
  if (!logs.fileCountInfoStr.empty() && operationStatsModel.fileCountConsideredForEngine() != 0)
    c += logs.fileCountInfoStr + "\n";
  if (!logs.finalStatusStr.empty()) c += "\n" + logs.finalStatusStr + "\n";
  if (!logs.errorStr.empty()) c += "\n" + logs.errorStr + "\n";
  if (!logs.opExtraData.empty()) c += "\n" + logs.opExtraData + "\n";
  // Only a cancelled account gets the advice to contact support. The test uses the error of this
  // job alone, not the stored account status.
  if (errorDataModel && errorDataModel->errorCode() == 1001)
    c += fillPlaceholders(loadLanguageString("\nContact %@ support to re-activate your account.\n"), {full});
  if (logs.isPowerOffAfterScheduleJobCompletion)
    c += loadLanguageString("Mac will shut down now, since you have selected the 'Automatic power off after the "
                            "completion of scheduled jobs' option.");
  c += loadLanguageString("\n\nRegards,");
  c += fillPlaceholders(loadLanguageString("\n%@ Support"), {full});
  c += "\n" + fillPlaceholders("%@ version: %@", {MVLocalizedString("ApplicationName"), TARSEL_BUNDLE_VERSION});
  c += "\n" + fillPlaceholders("Release date: %@", {TARSEL_RELEASE_DATE});
  return c;
}

// "a=1&b" becomes "a%3D1%26b". A percent sign already in the text is left as it is.
std::string TarselScheduleLogsController::replaceSpecialCharacters(std::string text) {
  return replaceAll(replaceAll(std::move(text), "&", "%26"), "=", "%3D");
}

// Looks the text up in the language of the user at the screen and returns the key itself whenever
// the folder, the table or the entry is missing, so the text in the code doubles as the fallback.
// The files are read again on each call.
std::string TarselScheduleLogsController::loadLanguageString(const std::string& key) const {
  std::string language = "en";
  if (services_.consoleUser && services_.accounts)
    if (auto console = services_.consoleUser->currentConsoleUser(); console && isSinglePathComponent(*console))
      if (auto account = services_.accounts->byName(*console))
        if (auto prefs = UserFiles::readDictionary(
                fillPlaceholders(MVLocalizedString("DesktopAppPreferencesFile"), {account->home})))
          if (const Value* languages = prefs->get("AppleLanguages");
              languages && languages->isArray() && languages->size() > 0 && languages->at(0).isString() &&
              isSinglePathComponent(languages->at(0).string()))
            language = languages->at(0).string();
  // The language names a folder here, which is why the loop of checks above accepts only a single
  // path component and otherwise stays with "en".
  if (services_.resourceFolder.empty()) return key;
  const std::string folder = services_.resourceFolder + "/" + language + ".lproj";
  if (!MVUtility::isDirectory(folder)) return key;
  auto table = UserFiles::readDictionary(folder + "/Localizable.plist");
  if (!table) return key;
  return table->stringFor(key, key);
}

}  // namespace tarsel
