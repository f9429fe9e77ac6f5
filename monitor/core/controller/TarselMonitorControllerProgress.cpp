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
#include "foundation/protocol/ServerType.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/status/ProgressReduce.h"
#include "monitor/core/controller/TarselMonitorController.h"

namespace tarsel::monitor {

// Keeps the progress window's model, the menu and the user's state files in step with the running
// scheduled job. Incoming progress frames are matched to the job's user, folded into progress_ by
// reduce, and then take effect outside the window. Pause, resume and stop go the other way: a
// message is sent to the daemon and the local state changes at once, without waiting for an
// answer. Both directions share schedule_'s current user, which selects the accepted frames and
// the pause file, so it may be cleared only after that file is written.
void TarselMonitorController::writeSchedulerStatus(const std::string& text) {
  writeOwnStateFile(ownStateFile("SchedulerStatusInfoPath"), text);
}

// Without a running job's user, or with a name that is not a single path component, nothing is
// written: the account becomes part of the file's path. enginePaused reads the same file back.
void TarselMonitorController::setPauseState(bool paused) {
  const std::string account = schedule_.currentscheduleuser();
  if (account.empty() || !isSinglePathComponent(account)) return;
  writeOwnStateFile(ownStateFile("MonitorPauseFilePath", {account}), paused ? "1" : "0");
}

void TarselMonitorController::didReceiveIPCMessageOperationForProgress(const Value& message) {
  auto read = ProgressFrame::fromValue(message);
  if (!read.isOk()) {
    MVLogger::logMonitorTrace("Monitor: progress frame refused: " + read.status().message());
    return;
  }
  const ProgressFrame& frame = read.value();
  const std::string& user = frame.userName;
  // A frame for another user is dropped while a user is known. With none known, the in-progress
  // look is repeated first, since the job may have begun after the last look; the frame counts
  // only if that look finds the same, non-empty user.
  if (user != schedule_.currentscheduleuser()) {
    if (!schedule_.currentscheduleuser().empty()) return;
    schedule_.isScheduleBackupInProgress();
    if (user != schedule_.currentscheduleuser() || user.empty()) return;
  }
  if (frame.progressType == ProgressStarted) schedule_.isScheduleBackupInProgress();
  // The copy must be taken before reduce replaces the model, because applyProgressEffects needs to
  // know whether the job was still marked as launched before this frame.
  const ProgressWindowModel before = progress_;
  progress_ = reduce(progress_, frame);
  applyProgressEffects(before, frame);
}

// What a frame changes outside the window: the menu, the status item and the
// user's state files.
void TarselMonitorController::applyProgressEffects(const ProgressWindowModel& before, const ProgressFrame& frame) {
  // A job begins with its started frame, or with a file frame that finds the earlier model still
  // marked as launched. Later file frames do not count as a beginning, so they do not enable the
  // menu items again.
  const bool begun = frame.progressType == ProgressStarted || (frame.progressType == ProgressFile && before.job.launched);
  // A job may already be paused when its first frame arrives. Only the paused look is applied
  // here; a frame without pauseState leaves the menu and files alone.
  if (begun && frame.data().pauseState) applyPausedEffects(true);
  switch (frame.progressType) {
    case ProgressPaused: applyPausedEffects(true); break;
    case ProgressResumed: applyPausedEffects(false); break;
    case ProgressCompleted:
      // This comes before the user is cleared: setPauseState takes the account from schedule_ and
      // would return without writing "0", leaving the finished job's pause file at "1".
      applyPausedEffects(false);
      setStatusMenuIconForState(0);
      schedule_.setCurrentScheduleUser("");
      enableScheduleItems(false);
      statusChanged();
      break;
    default: break;
  }
  if (begun) {
    enableScheduleItems(true);
    statusChanged();
  }
  progressChanged();
}

// The paused or running look of the menu and status item, and the user's
// state files that tell the daemon and the other monitors.
void TarselMonitorController::applyPausedEffects(bool paused) {
  menu_.itemWithTag(MenuTag::kPauseResumeSchedule)->title =
      paused ? "Resume the scheduled job" : "Pause the scheduled job";
  // The pause file is written before the icon is set. On resume, state 0 leads to applyNormalIcon,
  // which reads that file through enginePaused; an old "1" would bring the pause icon straight
  // back.
  setPauseState(paused);
  setStatusMenuIconForState(paused ? 2 : 0);
  // Set after the icon, as applyNormalIcon may put its own tip in toolTip_. State 2 can also
  // return without changing the icon, while the tip still has to change.
  toolTip_ = paused ? "Your scheduled job is paused." : "Scheduled Backup is in progress.";
  writeSchedulerStatus(paused ? "2" : "1");
  statusChanged();
}

// The path for a pause or resume asked for here, with no frame to reduce: the model is changed
// directly, then the same outside effects follow as for a paused or resumed frame.
void TarselMonitorController::applyPausedState(bool paused) {
  progress_ = withPauseState(progress_, paused);
  applyPausedEffects(paused);
  progressChanged();
}

void TarselMonitorController::receivedPauseForScheduleOperationWithData() { applyPausedState(true); }

void TarselMonitorController::resetViewAfterPauseForScheduleOperationWithData() { applyPausedState(false); }

void TarselMonitorController::enableScheduleItems(bool enabled) {
  menu_.itemWithTag(MenuTag::kPauseResumeSchedule)->enabled = enabled;
  menu_.itemWithTag(MenuTag::kStopSchedule)->enabled = enabled;
}

void TarselMonitorController::reSetSchedulerProgressWindow() {
  progress_ = resetWindow(progress_);
  progressChanged();
}

// The button names the next action, not the present state, so a paused job shows "Resume".
void TarselMonitorController::pauseToResume() {
  progress_.pauseTitle = "Resume";
  progress_.job.paused = true;
}

void TarselMonitorController::resumeToPause() {
  progress_.pauseTitle = "Pause";
  progress_.job.paused = false;
}

// Callers pass an empty Value for the plain actions, which becomes an empty dictionary. A given
// userName or operationType is kept; profileName, operationStartType, actionType and serverType
// are always overwritten. Action 1 pauses, 2 resumes and 3 stops.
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
  if (!data.contains("operationType"))
    data.set("operationType",
             Value(static_cast<std::int64_t>(schedule_.currentScheduleType() == 1 ? OnlineRestore : OnlineBackup)));
  data.set("serverType", Value(std::int64_t{MVUtility::isDedupServer() ? DedupServerType : StorageServiceServerType}));
  sendData(Value::makeDictionary({{"type", Value(message_types::kClientCoreOperation)}, {"data", std::move(data)}}), 100);
}

// Tag 1 pauses and any other value resumes; pauseResume passes 1 or 0 according to the menu item's
// title.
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
  // With no presenter there is nobody to ask, and the stop goes ahead unconfirmed.
  if (services_.presenter && !services_.presenter->confirm("Are you sure you wish to stop the scheduled job operation?"))
    return;
  writeOwnStateFile(ownStateFile("SchedulerState"), "3");
  // A stop never turns on schedules the user switched off.
  if (auto status = readWholeFile(ownStateFile("SchedulerStatusInfoPath"), 64); !status || *status != "0")
    writeSchedulerStatus("1");
  sendDataToDaemonForCoreOperationWithDetails(Value(), 3);
  reSetSchedulerProgressWindow();
  // Follows the reset so that the window ends with "Pause" and an unpaused job, even when the job
  // was stopped while paused.
  resumeToPause();
  progressChanged();
}

void TarselMonitorController::showSchedulerProgress() {
  if (!progress_.job.running) return;
  progress_.visible = true;
  progressChanged();
  if (services_.presenter) services_.presenter->raiseProgressWindow();
}

// Two sources can show that a scheduled job runs: the model, and the current jobs file, which also
// covers a job whose frames have not arrived yet. An unreadable file leaves the model's answer.
void TarselMonitorController::showOngoingProgress() {
  auto bytes = readWholeFile(MVLocalizedString("CurrentJobs"), 4u << 20);
  bool scheduled = progress_.job.running;
  // A job the user started in the main application shows its progress there:
  // a job of the signed-in account that is not scheduled opens it (once).
  bool openMainApplication = false;
  if (bytes) {
    if (auto jobs = parsePlist(*bytes); jobs && jobs->isDictionary()) {
      const auto login = readDictionaryAt(pathForApplicationFile(4));
      const std::string signedIn = login ? login->stringFor("Username") : "";
      const std::string tarselAccount = login ? login->stringFor("TarselUsername") : "";
      for (const auto& [account, list] : jobs->dictionary()) {
        if (!list.isArray()) continue;
        // The empty check matters when there is no login record: signedIn and tarselAccount are
        // then both empty and would match an empty key.
        const bool mine = !account.empty() && (account == signedIn || account == tarselAccount);
        for (const auto& job : list.array()) {
          if (!job.isDictionary()) continue;
          // A scheduled job counts whichever account lists it; the account matters only for the
          // other jobs. The flags are gathered over the whole file, so several matching jobs still
          // launch the application once.
          if (job.integerFor("operationStartType") == ScheduleStartType)
            scheduled = true;
          else if (mine)
            openMainApplication = true;
        }
      }
    }
  }
  if (openMainApplication) launchApplication();
  if (scheduled) {
    progress_.visible = true;
    // The title is worked out again from the job's state, since the window may be opened here
    // without a pause or resume having just set it.
    progress_.pauseTitle = progress_.job.paused ? "Resume" : "Pause";
    const bool dedup = MVUtility::isDedupServer();
    progress_.dedupGroupVisible = dedup;
    progress_.plainTimesVisible = !dedup;
    progressChanged();
    if (services_.presenter) services_.presenter->raiseProgressWindow();
  }
}

}  // namespace tarsel::monitor
