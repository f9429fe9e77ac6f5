/*
 * Turns each progress frame into the next state of the progress window, taking the model by value
 * and returning the changed copy. A start frame resets and lays out the window for the operation
 * type, file frames fill in times, bar and texts, and a completed frame empties it. The job flags
 * carried in the model link the frames: running decides what a reset clears, started whether
 * percentages count, and animating whether the indeterminate bar must still be swapped out. None
 * of these steps sets visible to true, so showing the window is left to the caller.
 */
#include "monitor/core/status/ProgressReduce.h"

#include <algorithm>
#include <string>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/protocol/OperationTypes.h"
#include "monitor/core/MonitorFiles.h"

namespace tarsel::monitor {

namespace {

// The shared null value allows returning a reference for a missing key. A found member is returned
// by reference into v, so v must outlive its use.
const Value& member(const Value& v, std::string_view key) {
  static const Value kNull;
  const Value* m = v.get(key);
  return m ? *m : kNull;
}

std::string statusLineFor(const ProgressFrame& frame) {
  return frame.type() == OnlineRestore ? "Scheduled Restore progress" : "Scheduled Backup progress";
}

// The window set up for a job that has begun.
ProgressWindowModel setUp(ProgressWindowModel m, const ProgressFrame& frame) {
  m.levelVisible = false;
  // The running flag is already set by begun, so this reset skips the block for idle jobs: it
  // hides the window and clears the de-duplication texts, but leaves speed, file line and level as
  // they were.
  m = resetWindow(std::move(m));
  m.indeterminateVisible = true;
  m.indeterminateAnimating = true;
  m.job.animating = true;
  m.job.started = false;
  m.statusLine.clear();
  const OperationType type = frame.type();
  // Only OnlineBackup gets the de-duplication layout; other types show the plain times.
  const bool dedupLayout = type == OnlineBackup;
  m.plainTimesVisible = !dedupLayout;
  m.dedupGroupVisible = dedupLayout;
  m.elapsedDedupVisible = dedupLayout;
  m.estimatedDedupVisible = dedupLayout;
  m.remainingDedupVisible = dedupLayout;
  m.completedDedupVisible = dedupLayout;
  m.pauseVisible = !isRestoreOperation(type);
  // A LocalRestore keeps the title it had. Otherwise the second placeholder becomes "local" for
  // LocalBackup and "online" for the remaining types.
  if (type != LocalRestore) {
    if (type == LocalBackup || type == OnlineRestore) m.bandwidthControlsVisible = false;
    m.title = fillPlaceholders(MVLocalizedString("ScheduledBackupProgressString"),
                               {frame.userName, lowerCased(type == LocalBackup ? "Local" : "Online")});
  }
  const ProgressFrameData& data = frame.data();
  // The presence of showPercentage counts, not its value. It chooses between the determinate and
  // the indeterminate bar, so exactly one of them is visible after setup.
  m.job.started = data.showPercentage.has_value();
  m.levelVisible = m.job.started;
  m.indeterminateVisible = !m.job.started;
  if (data.percentage) m.statusLine = statusLineFor(frame);
  if (data.pauseState) m = withPauseState(std::move(m), true);
  return m;
}

ProgressWindowModel begun(ProgressWindowModel m, const ProgressFrame& frame) {
  // Cleared so that later file frames do not set the window up again and wipe the progress shown
  // so far.
  m.job.launched = false;
  m.job.running = true;
  m.job.animating = true;
  m.job.started = false;
  return setUp(std::move(m), frame);
}

// A file record: times, bar, rate, counts and the file's line.
ProgressWindowModel showFile(ProgressWindowModel m, const ProgressFrame& frame) {
  static const Value kNone;
  const Value& p = frame.data().progressData ? *frame.data().progressData : kNone;
  const std::string elapsed = fillPlaceholders("Elapsed Time: %@", {member(p, "elapsedtime").asString("00:00:00")});
  m.elapsed = elapsed;
  const OperationDetailedType detailed = frame.detailed();
  // These three types show their elapsed time in a separate control and hide the remaining and
  // completed counts. The else branch reverses this, so a change of type between frames leaves no
  // stale control visible.
  if (detailed == OnlineBackupNetworkDriveOp || detailed == LocalBackupOp || detailed == LocalBackupWifiOp) {
    m.elapsedNetworkDrive = elapsed;
    m.elapsedNetworkDriveVisible = true;
    m.estimatedDedupVisible = true;
    m.elapsedDedupVisible = false;
    m.remainingDedupVisible = false;
    m.completedDedupVisible = false;
  } else {
    m.elapsedDedup = elapsed;
    m.elapsedDedupVisible = true;
    m.elapsedNetworkDriveVisible = false;
    m.remainingDedupVisible = true;
    m.completedDedupVisible = true;
  }
  m.statusLine = statusLineFor(frame);
  // Percentages are ignored until started is set, by the setup or by ProgressListsWritten. A value
  // of 45 gives the text "45 %" and level 45; zero leaves the previous text, and the level is held
  // within 0 to 100.
  if (p.contains("percentage") && m.job.started) {
    m.levelVisible = true;
    const Value& percentage = member(p, "percentage");
    if (percentage.asInteger() > 0) m.percentageText = percentage.asString() + " %";
    m.level = std::clamp(percentage.asReal(), 0.0, 100.0);
  }
  // From here on, a field absent from the record keeps its last shown value.
  if (p.contains("transferSpeed")) m.speed = member(p, "transferSpeed").asString();
  if (p.contains("estimatedTime")) {
    m.estimated = fillPlaceholders("Estimated Time: %@", {member(p, "estimatedTime").asString()});
    m.estimatedDedup = m.estimated;
  }
  if (p.contains("dedupRemainingFiles"))
    m.remainingDedup = fillPlaceholders("Remaining Files: %@", {member(p, "dedupRemainingFiles").asString()});
  if (p.contains("dedupCompletedFiles"))
    m.completedDedup = fillPlaceholders("Completed Files: %@", {member(p, "dedupCompletedFiles").asString()});
  if (p.contains("filename")) {
    const std::string mode = member(p, "tansferMode").asString();
    // A mode containing "sync" in any letter case is not shown. Mode "Full" with file a.txt and
    // size "12 KB" gives "Full a.txt  (12 KB)"; a sync mode gives the same line with nothing
    // before the first space.
    const std::string prefix = lowerCased(mode).find("sync") != std::string::npos ? "" : mode;
    m.fileLine = prefix + " " + member(p, "filename").asString() + "  (" + member(p, "filesize").asString() + ")";
  }
  return m;
}

}  // namespace

// Sets the flag and the button's texts and tag together so they cannot disagree. Whether the
// button is visible is not changed here.
ProgressWindowModel withPauseState(ProgressWindowModel m, bool paused) {
  m.job.paused = paused;
  m.pauseToolTip = paused ? "Resume backup operation" : "Pause backup operation";
  m.pauseTag = paused ? 0 : 1;
  m.pauseTitle = paused ? "Resume" : "Pause";
  return m;
}

ProgressWindowModel resetWindow(ProgressWindowModel m) {
  m.visible = false;
  // Once started is set, the last status line survives the reset, also after completion; the next
  // begun clears the flag.
  if (!m.job.started) m.statusLine = "Preparing file list...";
  const std::string zero = fillPlaceholders("Elapsed Time: %@", {"00:00:00"});
  // Applies only when no job runs, so callers must set job.running before calling: begun sets it
  // to keep these values, and completion clears it to drop them.
  if (!m.job.running) {
    m.speed.clear();
    m.estimated.clear();
    m.fileLine.clear();
    m.percentageText.clear();
    m.elapsed = zero;
    m.pauseVisible = false;
    m.levelVisible = false;
    m.level = 0;
  }
  m.stopVisible = true;
  m.bandwidthControlsVisible = false;
  m.estimatedDedup.clear();
  m.remainingDedup.clear();
  m.completedDedup.clear();
  m.elapsedDedup = zero;
  m.elapsedNetworkDrive = zero;
  m.elapsedNetworkDriveVisible = false;
  m.elapsedDedupVisible = false;
  return m;
}

ProgressWindowModel reduce(ProgressWindowModel m, const ProgressFrame& frame) {
  switch (frame.progressType) {
    case ProgressStarted:
      return begun(std::move(m), frame);
    case ProgressFile:
      // A monitor started while the job ran sets the window up at its first file.
      if (m.job.launched) m = begun(std::move(m), frame);
      // True only for the first file frame after a setup: the indeterminate bar gives way to the
      // determinate one, which stays at its old level until percentages count.
      if (m.job.animating) {
        m.job.animating = false;
        m.levelVisible = true;
        m.indeterminateAnimating = false;
        m.indeterminateVisible = false;
        m.statusLine = statusLineFor(frame);
      }
      return showFile(std::move(m), frame);
    case ProgressListsWritten:
      m.levelVisible = true;
      m.indeterminateAnimating = false;
      m.indeterminateVisible = false;
      m.statusLine = statusLineFor(frame);
      // From this frame on, showFile accepts percentages.
      m.job.started = true;
      return m;
    case ProgressRetry:
      m.statusLine = "Retrying...";
      return m;
    case ProgressPaused:
      return withPauseState(std::move(m), true);
    case ProgressResumed:
      return withPauseState(std::move(m), false);
    case ProgressCompleted:
      m = withPauseState(std::move(m), false);
      // Must precede resetWindow, which clears speed, times, file line and level only for a job
      // that is no longer running.
      m.job.running = false;
      m.visible = false;
      return resetWindow(std::move(m));
  }
  return m;
}

}  // namespace tarsel::monitor
