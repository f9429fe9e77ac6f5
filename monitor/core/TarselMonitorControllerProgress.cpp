// TarselMonitorController: the scheduled job's progress window, and its
// pause, resume and stop.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/protocol/MessageTypes.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/TarselMonitorController.h"

namespace tarsel::monitor {

namespace {

// The reference points into v or at a shared static null, so it must not outlive v. A missing key
// reads as a null Value instead of a null pointer, which lets callers nest lookups without a check
// at each level.
const Value& member(const Value& v, std::string_view key) {
  static const Value kNull;
  const Value* m = v.get(key);
  return m ? *m : kNull;
}

}  // namespace

// As used here, "1" stands for a running job, "2" for a paused one and "0" for schedules the user
// switched off. The write is unconditional, so a caller that must keep "0" has to read the file
// first, as stopSchedulerSubmenu does.
void TarselMonitorController::writeSchedulerStatus(const std::string& text) {
  writeOwnStateFile(ownStateFile("SchedulerStatusInfoPath"), text);
}

// The account becomes part of the file's path, so an empty name or one with more than one
// component writes nothing. That makes the call depend on the current schedule user still being
// set.
void TarselMonitorController::setPauseState(bool paused) {
  const std::string account = schedule_.currentscheduleuser();
  if (account.empty() || !isSinglePathComponent(account)) return;
  writeOwnStateFile(ownStateFile("MonitorPauseFilePath", {account}), paused ? "1" : "0");
}

// Entry point for progress messages; those of an account other than the current schedule user are
// dropped. When no user is recorded yet, isScheduleBackupInProgress is called for its side effect
// of finding one, and the names are compared again.
void TarselMonitorController::didReceiveIPCMessageOperationForProgress(const Value& message) {
  const std::string user = message.stringFor("userName");
  if (user != schedule_.currentscheduleuser()) {
    if (!schedule_.currentscheduleuser().empty()) return;
    schedule_.isScheduleBackupInProgress();
    // The empty test matters: with no job found, a message without a userName would otherwise
    // match the empty current user and be accepted.
    if (user != schedule_.currentscheduleuser() || user.empty()) return;
  }
  const Value& type = member(message, "progressType");
  if (!type.isNumber() && !type.isString()) return;
  switch (type.asInteger(-1)) {
    case ProgressStarted: operationStartedWithData(message); break;
    case ProgressFile: operationReceivedProgressDataWithData(message); break;
    case ProgressListsWritten: operationEnumCompletedWithData(message); break;
    case ProgressRetry:
      progress_.statusLine = "Retrying...";
      progressChanged();
      break;
    case ProgressPaused: receivedPauseForScheduleOperationWithData(); break;
    case ProgressResumed: resetViewAfterPauseForScheduleOperationWithData(); break;
    case ProgressCompleted: resetSchedulerProgress(); break;
    default: break;
  }
}

void TarselMonitorController::operationStartedWithData(const Value& message) {
  // The result is ignored on purpose: the call refreshes the current schedule user, which later
  // pause, resume and stop requests name.
  schedule_.isScheduleBackupInProgress();
  monitorLaunched_ = false;
  // Set before the layout call, because reSetSchedulerProgressWindow clears less while this flag
  // is true, and showSchedulerProgress refuses to open the window while it is false.
  scheduleBackupRunning_ = true;
  isProgressAnimating_ = true;
  progressStarted_ = false;
  setUIForScheduleProgressWithData(message);
  enableScheduleItems(true);
  statusChanged();
}

void TarselMonitorController::setProgressStatusLine(const Value& message) {
  progress_.statusLine =
      message.integerFor("operationType") == OnlineRestore ? "Scheduled Restore progress" : "Scheduled Backup progress";
}

void TarselMonitorController::setUIForScheduleProgressWithData(const Value& message) {
  progress_.levelVisible = false;
  // Has to come before the layout below: the reset hides the window, the elapsed fields and the
  // bandwidth controls and puts "Preparing file list..." in the status line, which would undo what
  // the following lines set.
  reSetSchedulerProgressWindow();
  progress_.indeterminateVisible = true;
  progress_.indeterminateAnimating = true;
  isProgressAnimating_ = true;
  progressStarted_ = false;
  progress_.statusLine.clear();
  const std::int64_t type = message.integerFor("operationType");
  // Only OnlineBackup starts with the de-duplication fields. Later file messages adjust the fields
  // again by operationDetailedType, not by this type.
  const bool dedupLayout = type == OnlineBackup;
  progress_.plainTimesVisible = !dedupLayout;
  progress_.dedupGroupVisible = dedupLayout;
  progress_.elapsedDedupVisible = dedupLayout;
  progress_.estimatedDedupVisible = dedupLayout;
  progress_.remainingDedupVisible = dedupLayout;
  progress_.completedDedupVisible = dedupLayout;
  progress_.pauseVisible = !isRestoreOperation(type);
  // A LocalRestore keeps whatever title was there. Otherwise the placeholders receive the user
  // name first and then "local" or "online"; LocalBackup alone gives "local".
  if (type != LocalRestore) {
    if (type == LocalBackup || type == OnlineRestore) progress_.bandwidthControlsVisible = false;
    progress_.title = fillPlaceholders(MVLocalizedString("ScheduledBackupProgressString"),
                                       {message.stringFor("userName"), lowerCased(type == LocalBackup ? "Local" : "Online")});
  }
  const Value& data = member(message, "operationData");
  // Only the presence of "showPercentage" counts, not its value. With it the window opens on the
  // level bar and accepts percentages at once; without it the indeterminate bar stays until a file
  // or lists-written message.
  progressStarted_ = data.contains("showPercentage");
  progress_.levelVisible = progressStarted_;
  progress_.indeterminateVisible = !progressStarted_;
  if (data.contains("percentage")) setProgressStatusLine(message);
  // Presence alone again decides: a message carrying "pauseState" puts the window, menu and state
  // files into the paused state.
  if (data.contains("pauseState")) receivedPauseForScheduleOperationWithData();
  progressChanged();
}

void TarselMonitorController::operationReceivedProgressDataWithData(const Value& message) {
  // With monitorLaunched_ set, the first file message does the work of a start message, so the
  // layout and menu items are right even if no start was received. The flag is cleared first, so
  // this happens once.
  if (monitorLaunched_) {
    monitorLaunched_ = false;
    scheduleBackupRunning_ = true;
    isProgressAnimating_ = true;
    progressStarted_ = false;
    setUIForScheduleProgressWithData(message);
    enableScheduleItems(true);
    statusChanged();
  }
  // Runs once per start: the first file message swaps the indeterminate bar for the level bar.
  // After the block above it runs in the same call, since that block sets the flag again.
  if (isProgressAnimating_) {
    isProgressAnimating_ = false;
    progress_.levelVisible = true;
    progress_.indeterminateAnimating = false;
    progress_.indeterminateVisible = false;
    setProgressStatusLine(message);
  }
  showProgressForScheduleOperationWithData(message);
}

void TarselMonitorController::operationEnumCompletedWithData(const Value& message) {
  progress_.levelVisible = true;
  progress_.indeterminateAnimating = false;
  progress_.indeterminateVisible = false;
  setProgressStatusLine(message);
  // Opens the gate in showProgressForScheduleOperationWithData, which ignores percentages while
  // this flag is false.
  progressStarted_ = true;
  progressChanged();
}

// Copies one file message into the window state. Apart from the elapsed time, which falls back to
// 00:00:00, a field missing from the message keeps its last value, so partial messages don't blank
// the window.
void TarselMonitorController::showProgressForScheduleOperationWithData(const Value& message) {
  const Value& p = member(member(message, "operationData"), "progressData");
  const std::string elapsed = fillPlaceholders("Elapsed Time: %@", {member(p, "elapsedtime").asString("00:00:00")});
  progress_.elapsed = elapsed;
  const std::int64_t detailed = message.integerFor("operationDetailedType");
  // Local and network-drive jobs show their own elapsed field and hide the remaining and completed
  // file counts; other detailed types do the opposite. The elapsed fields share one place in the
  // logic, so exactly one is visible after this.
  if (detailed == OnlineBackupNetworkDriveOp || detailed == LocalBackupOp || detailed == LocalBackupWifiOp) {
    progress_.elapsedNetworkDrive = elapsed;
    progress_.elapsedNetworkDriveVisible = true;
    progress_.estimatedDedupVisible = true;
    progress_.elapsedDedupVisible = false;
    progress_.remainingDedupVisible = false;
    progress_.completedDedupVisible = false;
  } else {
    progress_.elapsedDedup = elapsed;
    progress_.elapsedDedupVisible = true;
    progress_.elapsedNetworkDriveVisible = false;
    progress_.remainingDedupVisible = true;
    progress_.completedDedupVisible = true;
  }
  setProgressStatusLine(message);
  if (p.contains("percentage") && progressStarted_) {
    progress_.levelVisible = true;
    const Value& percentage = member(p, "percentage");
    // Zero leaves the text alone, so it stays blank after a full reset until progress is above
    // zero. The text shows the value as sent while the bar is clamped: 42 gives "42 %" and level
    // 42, and 130 would still give level 100.
    if (percentage.asInteger() > 0) progress_.percentageText = percentage.asString() + " %";
    progress_.level = std::clamp(percentage.asReal(), 0.0, 100.0);
  }
  if (p.contains("transferSpeed")) progress_.speed = member(p, "transferSpeed").asString();
  if (p.contains("estimatedTime")) {
    progress_.estimated = fillPlaceholders("Estimated Time: %@", {member(p, "estimatedTime").asString()});
    progress_.estimatedDedup = progress_.estimated;
  }
  if (p.contains("dedupRemainingFiles"))
    progress_.remainingDedup = fillPlaceholders("Remaining Files: %@", {member(p, "dedupRemainingFiles").asString()});
  if (p.contains("dedupCompletedFiles"))
    progress_.completedDedup = fillPlaceholders("Completed Files: %@", {member(p, "dedupCompletedFiles").asString()});
  if (p.contains("filename")) {
    const std::string mode = member(p, "tansferMode").asString();
    // A mode containing "sync" in any letter case is left out, but the separating space remains.
    // Mode "Full" with a.txt of 2 KB gives "Full a.txt  (2 KB)"; mode "Sync" gives " a.txt  (2
    // KB)".
    const std::string prefix = lowerCased(mode).find("sync") != std::string::npos ? "" : mode;
    progress_.fileLine = prefix + " " + member(p, "filename").asString() + "  (" + member(p, "filesize").asString() + ")";
  }
  progressChanged();
}

// The paused or running look of the window, menu and status item, and the
// shared files that tell the daemon and the other monitors.
void TarselMonitorController::applyPausedState(bool paused) {
  // Must be set before isBackupRunningOrPaused below, which picks the button title from it.
  isSchedulePaused_ = paused;
  progress_.pauseToolTip = paused ? "Resume backup operation" : "Pause backup operation";
  // The tag names the next action, not the present state: SCpauseresume pauses on 1 and resumes on
  // anything else.
  progress_.pauseTag = paused ? 0 : 1;
  menu_.itemWithTag(MenuTag::kPauseResumeSchedule)->title =
      paused ? "Resume the scheduled job" : "Pause the scheduled job";
  setPauseState(paused);
  setStatusMenuIconForState(paused ? 2 : 0);
  toolTip_ = paused ? "Your scheduled job is paused." : "Scheduled Backup is in progress.";
  writeSchedulerStatus(paused ? "2" : "1");
  isBackupRunningOrPaused();
  statusChanged();
  progressChanged();
}

void TarselMonitorController::receivedPauseForScheduleOperationWithData() { applyPausedState(true); }

void TarselMonitorController::resetViewAfterPauseForScheduleOperationWithData() { applyPausedState(false); }

void TarselMonitorController::enableScheduleItems(bool enabled) {
  menu_.itemWithTag(MenuTag::kPauseResumeSchedule)->enabled = enabled;
  menu_.itemWithTag(MenuTag::kStopSchedule)->enabled = enabled;
}

// The order matters. Resuming comes first, while the schedule user is still set, because
// setPauseState needs that name to write "0" to the pause file. The running flag is lowered before
// the window reset so that the reset is a full one.
void TarselMonitorController::resetSchedulerProgress() {
  resetViewAfterPauseForScheduleOperationWithData();
  setStatusMenuIconForState(0);
  scheduleBackupRunning_ = false;
  progress_.visible = false;
  // With the user cleared, the next progress message makes
  // didReceiveIPCMessageOperationForProgress look for a running job again.
  schedule_.setCurrentScheduleUser("");
  enableScheduleItems(false);
  reSetSchedulerProgressWindow();
  statusChanged();
}

// Resets at two depths. While a job runs, speed, estimate, file line, percentage and level
// survive; otherwise they are cleared too and the pause button is hidden. Both depths hide the
// window and blank the de-duplication fields.
void TarselMonitorController::reSetSchedulerProgressWindow() {
  progress_.visible = false;
  if (!progressStarted_) progress_.statusLine = "Preparing file list...";
  const std::string zero = fillPlaceholders("Elapsed Time: %@", {"00:00:00"});
  if (!scheduleBackupRunning_) {
    progress_.speed.clear();
    progress_.estimated.clear();
    progress_.fileLine.clear();
    progress_.percentageText.clear();
    progress_.elapsed = zero;
    progress_.pauseVisible = false;
    progress_.levelVisible = false;
    progress_.level = 0;
  }
  progress_.stopVisible = true;
  progress_.bandwidthControlsVisible = false;
  progress_.estimatedDedup.clear();
  progress_.remainingDedup.clear();
  progress_.completedDedup.clear();
  progress_.elapsedDedup = zero;
  progress_.elapsedNetworkDrive = zero;
  progress_.elapsedNetworkDriveVisible = false;
  progress_.elapsedDedupVisible = false;
  progressChanged();
}

// Changes the button title and the flag only. The tag, menu, icon and state files follow in
// applyPausedState.
void TarselMonitorController::pauseToResume() {
  progress_.pauseTitle = "Resume";
  isSchedulePaused_ = true;
}

void TarselMonitorController::resumeToPause() {
  progress_.pauseTitle = "Pause";
  isSchedulePaused_ = false;
}

// Answers nothing despite its name: it brings the button title in line with isSchedulePaused_.
void TarselMonitorController::isBackupRunningOrPaused() {
  if (isSchedulePaused_)
    pauseToResume();
  else
    resumeToPause();
}

// The callers here use action 1 for pause, 2 for resume and 3 for stop. A userName or
// operationType in details is kept, while profile, start type, action and server type are
// overwritten. Details that are not a dictionary, such as Value(), count as empty.
void TarselMonitorController::sendDataToDaemonForCoreOperationWithDetails(const Value& details, int action) {
  Value data = details.isDictionary() ? details : Value::makeDictionary();
  // The monitor speaks for its own user; the daemon accepts a profile only
  // from that profile's user.
  data.set("profileName", Value(loggedInProfile_));
  // The schedule window names the running job it stops; otherwise it is the
  // one the last in-progress look found.
  if (!data.contains("userName")) data.set("userName", Value(schedule_.currentscheduleuser()));
  data.set("operationStartType", Value(static_cast<std::int64_t>(ScheduleStartType)));
  data.set("actionType", Value(action));
  // A current schedule type of 1 is sent as OnlineRestore, any other value as OnlineBackup.
  if (!data.contains("operationType"))
    data.set("operationType",
             Value(static_cast<std::int64_t>(schedule_.currentScheduleType() == 1 ? OnlineRestore : OnlineBackup)));
  data.set("serverType", Value(MVUtility::isDedupServer() ? 1 : 0));
  sendData(Value::makeDictionary({{"type", Value(message_types::kClientCoreOperation)}, {"data", std::move(data)}}), 100);
}

// The paused or running look is applied right after sending, without waiting for an answer. A
// ProgressPaused or ProgressResumed message that follows sets the same state once more.
void TarselMonitorController::SCpauseresume(int senderTag) {
  if (senderTag == 1) {
    pauseToResume();
    sendDataToDaemonForCoreOperationWithDetails(Value(), 1);
    receivedPauseForScheduleOperationWithData();
  } else {
    resumeToPause();
    sendDataToDaemonForCoreOperationWithDetails(Value(), 2);
    resetViewAfterPauseForScheduleOperationWithData();
  }
}

void TarselMonitorController::SCstop() { stopSchedulerSubmenu(); }

void TarselMonitorController::stopSchedulerSubmenu() {
  // Without a presenter nobody can be asked, and the stop goes ahead.
  if (services_.presenter && !services_.presenter->confirm("Are you sure you wish to stop the scheduled job operation?"))
    return;
  writeOwnStateFile(ownStateFile("SchedulerState"), "3");
  // A stop never turns on schedules the user switched off.
  if (auto status = readWholeFile(ownStateFile("SchedulerStatusInfoPath"), 64); !status || *status != "0")
    writeSchedulerStatus("1");
  sendDataToDaemonForCoreOperationWithDetails(Value(), 3);
  // The running flag is untouched here, so during a job this is the lighter reset. The rest is
  // cleared when ProgressCompleted reaches resetSchedulerProgress.
  reSetSchedulerProgressWindow();
  resumeToPause();
  progressChanged();
}

void TarselMonitorController::showSchedulerProgress() {
  if (!scheduleBackupRunning_) return;
  progress_.visible = true;
  progressChanged();
  if (services_.presenter) services_.presenter->raiseProgressWindow();
}

// Unlike showSchedulerProgress, this also trusts the job list on disk, so a scheduled job of any
// listed account opens the window even when no progress message has set the running flag. A
// missing or unparsable list leaves the decision to that flag.
void TarselMonitorController::showOngoingProgress() {
  auto bytes = readWholeFile(MVLocalizedString("CurrentJobs"), 4u << 20);
  bool scheduled = scheduleBackupRunning_;
  if (bytes) {
    if (auto jobs = parsePlist(*bytes); jobs && jobs->isDictionary()) {
      for (const auto& [account, list] : jobs->dictionary()) {
        if (!list.isArray()) continue;
        for (const auto& job : list.array())
          if (job.isDictionary() && job.integerFor("operationStartType") == ScheduleStartType) scheduled = true;
      }
    }
  }
  if (scheduled) {
    progress_.visible = true;
    isBackupRunningOrPaused();
    // No message is at hand here, so the layout follows the server type; the next
    // setUIForScheduleProgressWithData chooses it again by operation type.
    const bool dedup = MVUtility::isDedupServer();
    progress_.dedupGroupVisible = dedup;
    progress_.plainTimesVisible = !dedup;
    progressChanged();
    if (services_.presenter) services_.presenter->raiseProgressWindow();
  }
}

}  // namespace tarsel::monitor
