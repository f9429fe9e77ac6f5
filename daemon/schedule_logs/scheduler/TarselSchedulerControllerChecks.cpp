// daemon::TarselSchedulerController: pre-start checks of a due job and the
// repeated-failure alert.
#include <cmath>
#include <cstdlib>

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/schedule_logs/scheduler/ScheduleTimes.h"
#include "daemon/schedule_logs/scheduler/TarselSchedulerController.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel::daemon {

namespace {

// The key names a path template and the user name fills its placeholder, so one helper serves the
// info, details, fail-count and cancelled files of an account.
std::string accountFile(const char* key, const std::string& user) {
  return fillPlaceholders(MVLocalizedString(key), {user});
}

// A quota figure: a number, or a scrambled text of one.
std::optional<double> quotaFigure(const Value& v) {
  // A stored number is taken as it stands. A value that is neither number nor text gives no
  // figure, which the quota check takes as a reason not to skip.
  if (v.isNumber()) return v.asReal();
  if (!v.isString()) return std::nullopt;
  auto parse = [](const std::string& text) -> std::optional<double> {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The whole text has to be a finite number: "2048" passes, while "2048 MB" stops at the space
    // and is rejected. "inf" and "nan" are turned down too, although strtod itself accepts them.
    if (end == text.c_str() || *end != '\0' || !std::isfinite(d)) return std::nullopt;
    return d;
  };
  // Plain text is tried first, so decryption runs only for text that does not parse as a number.
  if (auto d = parse(v.string())) return d;
  return parse(MervoExtension::decryptedString(v.string()));
}

}  // namespace

// Keeps the reason for writeLogsForScheduleOperationSkip to pick up. Type 5 is a fallback: a
// caller that wants another type must set logsUpdateType_ before calling, because a nonzero value
// is kept.
void TarselSchedulerController::refuse(const std::string& reason) {
  MutexLock lock(mu_);
  errorMsg_ = reason;
  if (logsUpdateType_ == 0) logsUpdateType_ = 5;
}

// The checks run in order and stop at the first refusal, so errorMsg_ holds that check's reason
// and no later check overwrites it. The account and local backup checks answer true for "go on",
// while the battery, priority and quota checks answer true for "skip", hence the negations.
bool TarselSchedulerController::shouldStartScheduleOperationForCurrentScheduleItem(const Job& job) {
  {
    MutexLock lock(mu_);
    // Set again for every job, because the disabled branch below clears it and the cleared value
    // would otherwise carry over into the next job's log.
    shouldAddViewLogsWithDetail_ = true;
  }
  if (isSchedulesDisabled(job.profile)) {
    {
      MutexLock lock(mu_);
      shouldAddViewLogsWithDetail_ = false;
    }
    // refuse takes mu_ itself, so the lock above ends with its own block before this call.
    refuse("You have disabled all scheduled jobs.");
    return false;
  }
  return isAccountValidForScheduleOperation(job) && shouldStartScheduleLocalBackup(job) &&
         !([&] {
           // The battery check is const and records nothing, unlike its neighbours, so the reason
           // is set here. That also lets the low-battery stop reuse it for a running job without
           // changing the skip message.
           if (!shouldSkipScheduleDueToLowBattery(job)) return false;
           refuse("Backup has been skipped due to low battery.");
           return true;
         }()) &&
         !shouldSkipOperationDueToOtherHighPriorityOperationInProgress(job) &&
         !shouldSkipOperationDueQuotaExceededForRsyncUsers(job);
}

// The switch is the job's own user's: another user's "0" stops only theirs.
bool TarselSchedulerController::isSchedulesDisabled(const std::string& profile) const {
  // With no path, no readable file or any text other than "0", schedules count as enabled.
  const std::string path = UserStateFolder::keyPath("SchedulerStatusFilePath", profile);
  if (path.empty()) return false;
  const auto text = UserFiles::read(path);
  return text && *text == "0";
}

bool TarselSchedulerController::isAccountValidForScheduleOperation(const Job& job) {
  if (job.item.scheduleType != 0 || job.item.backupType != 0) return true;
  // A plan that cannot be read does not block the job; the refusal needs a readable file that says
  // "MobileOnly".
  const auto info = UserFiles::readDictionary(accountFile("UserInfoPath", job.user));
  if (!info || info->stringFor("plan_type") != "MobileOnly") return true;
  refuse("Your current plan allows data backup only from mobiles. Upgrade your account to backup unlimited computers "
         "and devices.");
  return false;
}

// Findings are collected and refused once at the end, and a later one replaces an earlier one.
// With re-indexing in progress and account state "E", the log says that the account has expired.
bool TarselSchedulerController::shouldStartScheduleLocalBackup(const Job& job) {
  if (job.item.backupType != 1) return true;
  bool refused = false;
  std::string reason;
  if (MVUtility::isFileExists(MVLocalizedString("DatabaseReIndexingStatusPath"))) {
    refused = true;
    reason = "Unable to perform scheduled local backup as database re-indexing is in progress.";
  }
  const auto home = homeOf(job.profile);
  // Without a home folder there is no drive file to look for, and the job ends in the same refusal
  // as an ejected volume.
  const std::string driveFile =
      home ? fillPlaceholders(MVLocalizedString("DestinationDrivePath"), {*home, job.user}) : std::string();
  const auto drive = home ? UserFiles::read(driveFile) : std::nullopt;
  // The order matters: the drive text and the mounts service are tested for presence before they
  // are dereferenced.
  const bool usable = drive && !drive->empty() && services_.mounts && MVUtility::isVolume(*drive, *services_.mounts) &&
                      MVUtility::isWritableFileAtPath(*drive) &&
                      MVUtility::isFileExists(
                          fillPlaceholders(MVLocalizedString("DestinationDrivePermissionCheck"), {*home, job.user}));
  if (!usable) {
    refused = true;
    reason = "Unable to perform scheduled local backup as destination volume has been ejected or lack proper "
             "permissions. Please choose another volume.";
  }
  if (const auto info = UserFiles::readDictionary(accountFile("UserInfoPath", job.user))) {
    const std::string state = info->stringFor("accstat");
    if (state == "C") {
      refused = true;
      reason = fillPlaceholders("Unable to perform the local backup operation.\nReason: Account '%@' has been canceled.",
                                {job.user});
    } else if (state == "M") {
      refused = true;
      reason = "Unable to perform the local backup operation.\nReason: Account is under maintenance";
    } else if (state == "E") {
      refused = true;
      reason = "Unable to perform the local backup operation.\nReason: Account has been expired.";
    }
  }
  if (refused) refuse(reason);
  return !refused;
}

// shouldSkipScheduleDueToLowBattery looks at this flag before anything else, so no job is skipped
// for low battery while it is false. A missing power service or an empty list counts as no
// battery.
void TarselSchedulerController::checkForBatteryPower() {
  const bool battery = services_.powerSources && !services_.powerSources->powerSources().empty();
  {
    MutexLock lock(mu_);
    isSystemWithBatteryPower_ = battery;
  }
  trace(fillPlaceholders("Is battery power device = %@", {battery ? "1" : "0"}));
}

// A missing preference, power service or power source lets the job go on. The rule covers daily
// and selected-days schedules of backup types 0 to 2, and needs the user's battery switch to be
// the number 1.
bool TarselSchedulerController::shouldSkipScheduleDueToLowBattery(const Job& job) const {
  {
    MutexLock lock(mu_);
    if (!isSystemWithBatteryPower_) return false;
  }
  const Value prefs = userDefaultsFor(job.profile, job.item.TarselUserName);
  if (!prefs.isDictionary()) return false;
  const Value* button = prefs.get("batteryButtonStatus");
  if (!button || !button->isNumber() || button->asInteger() != 1) return false;
  if (job.item.frequency != TarselScheduleItem::Daily && job.item.frequency != TarselScheduleItem::SelectedDays)
    return false;
  if (job.item.backupType < 0 || job.item.backupType > 2) return false;
  if (!services_.powerSources) return false;
  const auto sources = services_.powerSources->powerSources();
  if (sources.empty()) return false;
  // The first source in the list decides; further ones are not looked at.
  const Value description = sources.front().description();
  const std::int64_t capacity = description.integerFor("Current Capacity", 0);
  // The limit itself counts as low: with 20 stored, a capacity of 20 can skip the job and 21
  // cannot. Without a stored percentage the limit is 0.
  const std::int64_t limit = prefs.get("batteryPercent") ? prefs.get("batteryPercent")->asInteger(0) : 0;
  // The description always carries "Is Charged": a charged battery is never low.
  return capacity <= limit && !description.boolFor("Is Charged");
}

bool TarselSchedulerController::shouldSkipOperationDueToOtherHighPriorityOperationInProgress(const Job& job) {
  if (!services_.pipeline) return false;
  const bool restore = job.item.scheduleType == 1;
  if (job.item.scheduleType != 0 && !restore) return false;
  // A restore asks the pipeline with 2 and a backup with 0. Other schedule types have already left
  // above and are not held back.
  const auto running = services_.pipeline->runningOperationDetails(job.user, restore ? 2 : 0);
  if (!running) return false;
  if (!restore)
    trace("Skipping schedule operation Due To Other High Priority Operation In Progress for current schedule operation "
          "with details " + running->toJson());
  {
    // This has to come before refuse, which would otherwise fill in type 5 when the type is still
    // 0.
    MutexLock lock(mu_);
    logsUpdateType_ = 1;
  }
  refuse(restore ? "Scheduled restore has been skipped because Interactive restore is in progress. The scheduled "
                   "restore may reinitiate at the next scheduled frequency."
                 : "Scheduled backup has been skipped because Interactive backup is in progress. The scheduled "
                   "backup may reinitiate at the next scheduled frequency.");
  return true;
}

// Applies to accounts of type 3. A missing details file, or a figure that cannot be read, lets the
// backup run.
bool TarselSchedulerController::shouldSkipOperationDueQuotaExceededForRsyncUsers(const Job& job) {
  if (!services_.accountDetails || services_.accountDetails->typeOfUser(job.user) != 3) return false;
  const auto details = UserFiles::readDictionary(accountFile("UserDetailsPath", job.user));
  if (!details) return false;
  const Value* total = details->get("TOTALQUOTASIZE");
  const Value* used = details->get("USEDQUOTASIZE");
  if (!total || !used) return false;
  const auto t = quotaFigure(*total);
  const auto u = quotaFigure(*used);
  // An exactly full quota still passes: total 100 and used 100 leave 0, so the job runs, while
  // used 101 leaves -1 and skips it.
  if (!t || !u || *t - *u >= 0) return false;
  refuse("Quota exceeded. For further backups, upgrade your account.");
  return true;
}

void TarselSchedulerController::writeLogsForScheduleOperationSkip(const Job& job) {
  if (!services_.logs) {
    trace("Logs of the skipped scheduled job skipped: no logs controller in this daemon");
    return;
  }
  auto logs = services_.logs->makeLogsController();
  if (!logs) return;
  std::string message;
  bool withDetails = false;
  {
    // The state set by refuse is copied under the lock, and the log is written after its release,
    // so a slow write does not hold up other users of mu_.
    MutexLock lock(mu_);
    logs->logsDataModel().LogsUpdateType = static_cast<std::int32_t>(logsUpdateType_);
    message = errorMsg_;
    withDetails = shouldAddViewLogsWithDetail_;
  }
  ScheduleItemFacts facts{job.profile, job.item.username, job.item.TarselUserName, job.item.scheduleType,
                          job.item.backupType};
  logs->displayScheduleLogs(facts, message, withDetails);
}

// ---------------------------------------------------------------------------
// Repeated-failure alert

void TarselSchedulerController::checkBackupFailurNotification(const Job& job) {
  if (job.item.scheduleType != 0 || job.item.backupType != 0) return;
  const std::string path = accountFile("BackupFailCountFilePath", job.user);
  auto record = UserFiles::readDictionary(path);
  if (!record) return;
  const Value prefs = userDefaultsFor(job.profile, job.item.TarselUserName);
  // The user's alert interval in days. A missing, zero or negative value becomes 2, which also
  // keeps the modulo below from dividing by zero.
  std::int64_t period = prefs.isDictionary() ? prefs.integerFor("BackupFailTextFieldValue", 0) : 0;
  if (period <= 0) period = 2;
  const auto t = now();
  auto daysSince = [&](const char* key) -> long {
    // A missing entry or one that is not a date gives 0, the same as an event less than a day old.
    const Value* v = record->get(key);
    if (!v || !v->isDate()) return 0;
    const auto at = Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
        std::chrono::duration<double>(v->date().secondsSince1970)));
    return schedule_times::wholeDaysBetween(at, t);
  };
  const long p = daysSince("PoupNotifyTime");
  const auto console = services_.consoleUser ? MVUtility::currentConsoleUserName(*services_.consoleUser) : std::nullopt;
  // With a period of 2, the alert can come when 2 or 4 whole days have passed since the last
  // notice, but not after 1 or 3. It also needs someone at the console; "loginwindow" is the name
  // macOS reports while nobody is logged in.
  if (record->stringFor("BackupFailUser") != job.user || p <= 0 || record->boolFor("IsPopShown") ||
      p % period != 0 || !console || console->empty() || *console == "loginwindow")
    return;
  const long f = daysSince("BackupFailTime");
  // Without a recorded success the series counts from its first failure.
  const long s = record->contains("BackupSuccessTime") ? daysSince("BackupSuccessTime") : f;
  // The shorter span is reported: a success 3 days ago and a failure 5 days ago give 3. A span of
  // 0 leaves before the record is changed.
  const long d = std::min(s, f);
  if (d <= 0) return;
  // The record is marked before the alert is shown, so the next check sees it as done. A failed
  // write is traced and the alert still goes out.
  Value updated = *record;
  updated.set("IsPopShown", Value(true));
  updated.set("PoupNotifyTime",
              Value(Value::Date{std::chrono::duration<double>(t.time_since_epoch()).count()}));
  if (Status st = writePlistFile(path, updated); !st) trace(st.message());
  {
    MutexLock lock(mu_);
    logsUpdateType_ = 4;
  }
  initializeBackupFailuerWindowDetails(job, d, record->stringFor("BackupFailureMsg"));
}

void TarselSchedulerController::initializeBackupFailuerWindowDetails(const Job& job, long days,
                                                                     const std::string& failure) {
  const std::string text = fillPlaceholders(
      "The scheduled backup has been unsuccessful for the past %@ day(s) for the account '%@'.",
      {std::to_string(days), job.user});
  const bool cancelled = MVUtility::isFileExists(accountFile("AccountCanceledFilePath", job.user));
  std::string alert;
  // The order decides the text: a login failure or an empty reason keeps the day count even for a
  // cancelled account. For other reasons, the cancellation notice replaces both the count and the
  // reason.
  if (failure == "Login Failure") alert = "\n\n" + text;
  else if (failure.empty()) alert = text;
  else if (cancelled) alert = "Your account has been cancelled";
  else alert = text + "\n\n" + failure;
  if (!services_.logs) {
    trace("Repeated-failure alert skipped: no logs controller in this daemon");
    return;
  }
  auto logs = services_.logs->makeLogsController();
  if (!logs) return;
  {
    // Carries over the type 4 that checkBackupFailurNotification stored just before this call.
    MutexLock lock(mu_);
    logs->logsDataModel().LogsUpdateType = static_cast<std::int32_t>(logsUpdateType_);
  }
  ScheduleItemFacts facts{job.profile, job.item.username, job.item.TarselUserName, job.item.scheduleType,
                          job.item.backupType};
  logs->displayScheduleLogs(facts, alert, false);
}

}  // namespace tarsel::daemon
