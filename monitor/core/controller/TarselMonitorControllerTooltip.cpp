// TarselMonitorController: the status item's tool tip (a backup part and a
// file-sync part), the account's plan and quota details for the status
// window, and the repeated-failure alert at start.
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/users/User.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/KeyedArchive.h"
#include "foundation/values/Plist.h"
#include "monitor/core/status/StatusRules.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/controller/TarselMonitorController.h"

namespace tarsel::monitor {

namespace {

// A missing key counts as false. Text is matched exactly, so "1", "YES" and "true" count as true
// while "yes" and "TRUE" do not; a value that is not text is left to asBool().
bool isTrue(const Value* v) {
  if (!v) return false;
  if (v->isString()) return v->string() == "1" || v->string() == "YES" || v->string() == "true";
  return v->asBool();
}

// Casting a double that does not fit the integer type is undefined, so the odd cases are settled
// before the cast: NaN, infinities, zero and negatives give 0, and figures from 1.8e19, just under
// 2^64, give UINT64_MAX.
std::uint64_t bytesOf(double bytes) {
  if (!std::isfinite(bytes) || bytes <= 0) return 0;
  if (bytes >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tool tip

void TarselMonitorController::setStatusMenuToolTipWithMessage(const std::optional<std::string>& backup,
                                                              const std::optional<std::string>& sync) {
  // Every caller is on the main thread here: the file-sync messages are posted
  // to the main loop before they reach the controller.
  if (backup) tarselDaemonTooltip_ = *backup;
  // The flags are read from disk on each call, before the sync message is looked at, because they
  // decide whether the message is shown or only remembered. Without the file both count as off.
  auto details = readDictionaryAt(userPath("LoggedSyncDetailsUserPath"));
  const bool pause = details && isTrue(details->get("Pause"));
  const bool reinit = details && isTrue(details->get("Re-initialize"));
  // A sync text of fewer than two characters, such as "" or "0", counts as no message. The stored
  // text then stays, except a "Paused" that the file no longer backs and that has no earlier text
  // saved behind it.
  if (!sync || sync->size() < 2) {
    if (syncDaemonTooltip_ && *syncDaemonTooltip_ == "Paused" && !syncDaemonPreviousToolTip_ && !pause)
      syncDaemonTooltip_.reset();
  } else if (!pause && !reinit) {
    // The text shown so far must be saved before the next line overwrites it. With "Syncing" on
    // show, a "Paused" message leaves "Syncing" as the previous text and "Paused" as the current
    // one.
    if (*sync == "Paused") syncDaemonPreviousToolTip_ = syncDaemonTooltip_;
    syncDaemonTooltip_ = *sync;
    writeUserFile(userPathFor("SyncStatusMessagePath", getLastLoggedInUser()), *sync);
    display_->displayDesktopNotfn(
        false, mIsBusinessUser_, Value::makeDictionary({{"SyncStatus", Value(*sync)}, {"ShouldForceHide", Value("YES")}}));
    setStatusMenuIconForState(4);
  } else {
    // While paused or re-initializing, a new text does not replace the one on show. It goes into
    // syncDaemonPreviousToolTip_ instead, so "Paused" stays visible when, say, "Syncing" arrives.
    if (*sync == "Paused") {
      if (!pause && !syncDaemonPreviousToolTip_) syncDaemonTooltip_.reset();
    } else {
      syncDaemonPreviousToolTip_ = *sync;
    }
    setStatusMenuIconForState(4);
  }

  const std::string fullName = MVLocalizedString("ApplicationFullName");
  std::optional<std::string> text;
  // The two-part text needs a backup text, a stored sync text and sync switched on. If one of them
  // is lacking, the backup text stands alone, and only without that is the sync text used.
  if (!tarselDaemonTooltip_.empty() && syncDaemonTooltip_ && !syncDaemonTooltip_->empty() && mIsSyncEnabled_) {
    const std::string syncPart = *syncDaemonTooltip_;
    if (isSyncQuotaFull_) {
      text = fillPlaceholders(
          "Backup: %@\nSync: %@\nYou have exceeded the allocated quota limit. For further syncing you have to upgrade "
          "your account. Click the 'Upgrade Storage' menu item to upgrade your %@ account",
          {tarselDaemonTooltip_, syncPart, fullName});
    } else if (tarselDaemonTooltip_ != fullName) {
      if (syncPart == "The account has been cancelled") {
        text = fillPlaceholders("%@ \nYour account has been cancelled", {fullName});
        // An empty file is enough here: checkForBackupFailedDays tests only whether the file at
        // this path key exists.
        writeUserFile(userPathFor("CancelledAccountInfoPath", mUserDetails_.stringFor("TarselUsername")), "");
      } else {
        text = fillPlaceholders("Backup: %@\nSync: %@", {tarselDaemonTooltip_, syncPart});
      }
    } else {
      // A backup text equal to the application's name says nothing about backups, so a schedule
      // summary takes its place. The order of the tests matters: disabled jobs first, then a
      // backup running for this account, then the next start time.
      std::string summary;
      auto status = readWholeFile(ownStateFile("SchedulerStatusInfoPath"), 4096);
      if (status && *status == "0")
        summary = "You have disabled all your scheduled job(s)";
      else if (schedule_.isScheduleBackupInProgress() && schedule_.currentscheduleuser() == accountName())
        summary = "Scheduled Backup is in progress.";
      else if (auto next = nextScheduledItemForAccount(accountName()))
        summary = fillPlaceholders("Your next scheduled job will start on %@", {next->stringFor("scheduleTimeString")});
      else
        summary = "You have no scheduled jobs";
      // The summary is stored, not just shown. The next call therefore finds a text that differs
      // from the application's name and keeps this summary until a new backup message replaces it.
      tarselDaemonTooltip_ = summary;
      text = fillPlaceholders("Backup: %@\nSync: %@", {tarselDaemonTooltip_, syncPart});
    }
  } else if (!tarselDaemonTooltip_.empty()) {
    text = tarselDaemonTooltip_;
  } else if (mIsSyncEnabled_ && sync) {
    // This uses the text passed in, not the stored one, so a call without a sync message ends with
    // an empty tool tip here.
    text = *sync;
  }
  toolTip_ = text.value_or("");
  statusChanged();
}

// ---------------------------------------------------------------------------
// Plan and quota

void TarselMonitorController::getPlanForUser(const std::string& account) {
  // The flags are shared members, so those of the account looked up before are cleared first. An
  // empty or unusable account name leaves all three false.
  mIsPersonalUser_ = mIsBusinessUser_ = mIsUnlimitedUser_ = false;
  if (account.empty() || !isSinglePathComponent(account)) return;
  const std::string plan = readTextAt(fillPlaceholders(MVLocalizedString("AccountPlanFilePath"), {account}));
  const std::string type = readTextAt(fillPlaceholders(MVLocalizedString("AccountTypeFilePath"), {account}));
  // Any one of the three marks makes the account a business one, and this is tested before
  // "Personal", so type "true" wins over plan "Personal".
  if (plan == "Business" || type == "true" || plan == "PAID")
    mIsBusinessUser_ = true;
  else if (plan == "Personal")
    mIsPersonalUser_ = true;
  auto info = readDictionaryAt(TarselMonitorFilePaths(home_, account).pathForApplicationFile(45));
  // Unlimited is set independently of the two flags above and can be true together with either.
  if (info && info->stringFor("plan_type") == "Unlimited") mIsUnlimitedUser_ = true;
}

// The result has both quota keys as numbers whatever the file holds, so callers need no checks for
// missing ones. Other keys from the file are passed on unchanged.
Value TarselMonitorController::getQuotaDetailsForUser(const std::string& account) const {
  std::optional<Value> details;
  if (!account.empty() && isSinglePathComponent(account))
    details = readDictionaryAt(fillPlaceholders(pathForApplicationFile(0), {account}));
  if (!details) return Value::makeDictionary({{"TOTALQUOTASIZE", Value(0.0)}, {"USEDQUOTASIZE", Value(0.0)}});
  const double total = quotaFigure(details->get("TOTALQUOTASIZE"));
  double used = quotaFigure(details->get("USEDQUOTASIZE"));
  // Written as a negated comparison so that NaN, which fails every comparison, becomes 0 along
  // with negative figures.
  if (!(used > 0)) used = 0.0;
  details->set("TOTALQUOTASIZE", Value(std::isfinite(total) ? total : 0.0));
  details->set("USEDQUOTASIZE", Value(used));
  // The dictionary sits inside the optional, so a plain return of *details would copy it; the move
  // avoids that.
  return std::move(*details);
}

Value TarselMonitorController::constructDetailsforDesktopNotificationWindowForUser(const std::string& account) {
  const Value quota = getQuotaDetailsForUser(account);
  const double total = quota.realFor("TOTALQUOTASIZE");
  const double used = quota.realFor("USEDQUOTASIZE");
  // The quota figures are in units of 1024 * 1024 bytes: a total of 5120 becomes 5368709120 bytes
  // for the formatter. The percentage is taken from the unscaled figures, as both have the same
  // unit.
  constexpr double kUnit = 1024.0 * 1024.0;
  Value details = Value::makeDictionary({
      {"Username", Value(account)},
      {"UsedQuota", Value(MVUtility::quotaUsedFormatedSizeAsString(bytesOf(used * kUnit)))},
      {"TotalQuota", Value(MVUtility::quotaUsedFormatedSizeAsString(bytesOf(total * kUnit)))},
      {"PercentageQuota", Value(std::to_string(quotaPercentage(used, total)))},
  });
  // This must run before the flags are tested below. It also leaves mIsBusinessUser_ set for this
  // account, which showStatusWindow and checkForBackupFailedDays then pass to the display.
  getPlanForUser(account);
  if (mIsBusinessUser_)
    details.set("AccountType", Value("Business"));
  else if (mIsPersonalUser_)
    details.set("AccountType", Value("Personal"));
  if (mIsSyncEnabled_ && syncDaemonTooltip_)
    details.set("SyncStatus", Value(isSyncQuotaFull_ ? fillPlaceholders("%@\n Quota exceeded", {*syncDaemonTooltip_})
                                                     : *syncDaemonTooltip_));
  return details;
}

void TarselMonitorController::showStatusWindow() {
  const std::string fullName = MVLocalizedString("ApplicationFullName");
  if (mPreviouslyLoggedInUser_.empty()) {
    displayWindowWithAlertMsg(fillPlaceholders("Login to the %@ application.", {fullName}));
    return;
  }
  auto login = readDictionaryAt(pathForApplicationFile(4));
  const std::string a = login ? login->stringFor("TarselUsername") : "";
  const std::string m = login ? login->stringFor("MervoUserName") : "";
  Value details = constructDetailsforDesktopNotificationWindowForUser(a);
  auto info = readDictionaryAt(TarselMonitorFilePaths(home_, a).pathForApplicationFile(45));
  // An expired account gets its own window with the upgrade offer off, and the method returns
  // before the schedule is looked up.
  if (info && info->stringFor("accstat") == "E") {
    details.set("ErrorMessage", Value("Your account has expired."));
    details.set("shouldDisplayUpgrade", Value(0));
    details.set("IsExpiredAccount", Value(1));
    display_->displayDesktopNotfn(true, mIsBusinessUser_, details);
    return;
  }
  // The || binds tighter than the ?:, so this gives a for a Vexlo user or when m is empty, and m
  // otherwise. Both schedule lookups below use the chosen name.
  const std::string n = User::sharedUser().isVexloUser() || m.empty() ? a : m;
  auto next = nextScheduledItemForAccount(n);
  details.set("NextScheduledItem", Value(next ? next->stringFor("scheduleTimeString") : ""));
  if (schedule_.isScheduleBackupInProgress() && schedule_.currentscheduleuser() == n)
    details.set("StatusMessage", Value("Scheduled job is in progress"));
  display_->displayDesktopNotfn(true, mIsBusinessUser_, details);
}

bool TarselMonitorController::isDisconnnectedUser(const std::string& account) const {
  const std::string path = userPathFor("UserDisconnectedInfoPath", account);
  return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

// A nonzero RememberDetails settles the answer at once. Otherwise the application must be found in
// the process list under either of its names, and the account must not be marked disconnected;
// without a process service nothing counts as running.
bool TarselMonitorController::shouldShowWebFiles() const {
  auto login = readDictionaryAt(pathForApplicationFile(4));
  if (!login) return false;
  if (login->integerFor("RememberDetails") != 0) return true;
  bool running = false;
  if (services_.processes)
    for (const std::string& name : MVUtility::getBSDProcessList(*services_.processes))
      if (name == MVLocalizedString("ApplicationFullName") || name == MVLocalizedString("ApplicationName"))
        running = true;
  return running && !isDisconnnectedUser(login->stringFor("TarselUsername"));
}

// ---------------------------------------------------------------------------
// The repeated-failure alert

bool TarselMonitorController::checkforAnyScheduledJobForUser(const std::string& account) {
  // A job counts only if profile, account and a backupType of 0 all match, so another profile's
  // job for the same account is passed over.
  for (const auto& item : scheduler_->TarselSchedulerDetailsForAllUsers())
    if (item.profileName == loggedInProfile_ && item.accountName() == account && item.backupType == 0) return true;
  return false;
}

// Collects the time since the last good backup, the user's threshold, the schedule and the
// cancelled mark, and lets backupFailureMessage decide. No message from it means no alert.
void TarselMonitorController::checkForBackupFailedDays() {
  monitorTrace("Start of checkForBackupFailedDays");
  const std::string account = getLastLoggedInUser();
  if (account.empty() || !isSinglePathComponent(account)) return;
  auto record = readDictionaryAt(fillPlaceholders(pathForApplicationFile(39), {account}));
  long threshold = 0;
  // Without the defaults the threshold stays 0.
  if (auto mine = readAppDefaults()) threshold = static_cast<long>(mine->integerFor("BackupFailTextFieldValue"));
  const bool cancelled = ::access(userPathFor("CancelledAccountInfoPath", account).c_str(), F_OK) == 0;
  bool allowed = true;
  // The alert is held back only when this key is present and true; a missing file or key leaves it
  // allowed.
  if (auto admin = readDictionaryAt(MVLocalizedString("ApplicationRootFolderPath") + "/" + account +
                                  "/NotificationDetails.plist"))
    if (admin->contains("adminNotificationEnableState") && admin->boolFor("adminNotificationEnableState"))
      allowed = false;
  if (!record || !allowed || !record->contains("BackupSuccessTime")) return;
  std::tm t{};
  const std::string when = record->stringFor("BackupSuccessTime");
  const char* end = ::strptime(when.c_str(), "%Y-%m-%d %H:%M:%S", &t);
  if (!end) {
    monitorTrace("checkForBackupFailedDays: unreadable success time \"" + when + "\"");
    return;
  }
  // The stored time is local and does not say whether daylight saving applied; -1 makes mktime
  // work that out. A 0 would shift summer times by an hour in zones that have it.
  t.tm_isdst = -1;
  const std::time_t success = std::mktime(&t);
  const std::time_t now = std::chrono::system_clock::to_time_t(clock_.now());
  BackupFailureInputs in;
  // Only whole days count: 2 days and 23 hours since the success give 2.
  in.days = static_cast<long>(std::trunc(std::difftime(now, success) / 86400.0));
  in.scheduled = checkforAnyScheduledJobForUser(account);
  in.threshold = threshold;
  in.cancelled = cancelled;
  in.account = account;
  auto message = backupFailureMessage(in);
  if (!message) return;
  Value details = constructDetailsforDesktopNotificationWindowForUser(account);
  details.set("ErrorMessage", Value(*message));
  monitorTrace("BackupFailedDays :" + std::to_string(in.days) + " LastSuccessTime:" + when + "\n");
  // A scheduled backup already running for this account may end the run of failures, so only the
  // trace line is written and no alert is shown.
  if (in.scheduled && schedule_.isScheduleBackupInProgress() && schedule_.currentscheduleuser() == account) return;
  display_->displayDesktopNotfn(false, mIsBusinessUser_, details);
}

}  // namespace tarsel::monitor
