// DirectRunner: the start of a scheduled restore (ExecuteRestore), the three
// ends of a restore that cannot start (its location cannot be written or is
// missing, its set is empty), the end of a restore that found nothing to
// restore, and the release of a folder search the runner gives up.
//
// The restore location lies in the profile user's home: its file is read
// without following a link and with a size cap, and the folder it names is
// checked with that user's rights, inside the user's home or a mounted volume.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/RequestPaths.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/users/AccountFiles.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;

MVBackupProgressLogger& logger() { return MVBackupProgressLogger::progressLogger(); }
void scheduleTrace(const std::string& line) { logger().logScheduleTrace(line, true); }
void daemonTrace(const std::string& line) { logger().logDaemonTrace(line, true); }

// Bounds how much of the RestorePath file in the user's home is read into memory: 64 * 1024 is
// 65536 bytes.
constexpr std::size_t kMaxLocationFileBytes = 64 * 1024;

// One wording for each place an end is reported: the session log, the daemon's session log and the
// notification report. The pointers refer to string literals, so nothing here owns or frees them.
struct StartEndTexts {
  const char* session;
  const char* daemonSession;
  const char* notification;
};

// EmptySet leaves the switch and takes the return below it, so there is a result on every path. A
// new cause without its own case would also be reported as an empty set.
StartEndTexts textsOf(DirectRunner::RestoreStartEnd cause) {
  using E = DirectRunner::RestoreStartEnd;
  switch (cause) {
    case E::LocationNotWritable:
      return {"Unable to perform the Restore operation, Reason : Restore location does not have write permissions.",
              "Unable to perform the Restore operation, Reason : Restore location does not have write permissions.",
              "Unable to perform the Restore operation. Reason :  Restore location does not have write permissions."};
    case E::LocationMissing:
      return {"Unable to perform the Restore operation, Reason: Restore location does not exist.",
              "Unable to perform the Restore operation, Reason: Restore location does not exist.",
              "Unable to perform the Restore operation. Reason: Restore location does not exist."};
    case E::EmptySet:
      break;
  }
  return {"Unable to perform the Restore operation, Reason : There are no items found in the Restore set. Please "
          "check the contents of the Restore set.",
          "Unable to perform the Restore operation, Reason : There are no items found in the Restore set . Please "
          "check the contents of the Restore set.",
          "Unable to perform the Restore operation, as there are no items found in the Restore set. Check the contents "
          "of the Restore set."};
}

}  // namespace

// Works in a fixed order: reset the run's state, check the location, check the set, and only then
// stop old engines, send the start notices and list the files. Both checks therefore end the job
// before anything has been launched for it.
void DirectRunner::ExecuteRestore() {
  // A job that runs is left alone.
  if (isJobAlreadyInProgress()) {
    scheduleTrace("ExecuteRestore : Job already in progress, return");
    return;
  }
  // Must stay behind the busy test, since these resets would wipe the counters and flags of a
  // running job.
  updateState([&](DirectRunnerState& s) {
    s.remoteProgressInterval = clock_.now();
    s.remoteBackupStop = true;
    s.mIsDiskEjectedWhileBackupIsInprogress = false;
    s.ScheduleOpType = "SchRestore";
    s.mIsUnauthorizedUser = false;
    s.elapsedtimestr.clear();
    s.mBlockCounts = 0;
    s.mTotalSyncSize = s.mTotalTransferedBytes = s.mTotalTransferedBytes1 = s.mTotalTransferedBytes2 =
        s.mTotalTransferedBytes3 = 0;
    s.shouldStartEngineTwo = true;
    s.mDestinationNotFound = false;
    // The last line of this method reads this flag, so a value left by an earlier job's search
    // must not survive.
    s.isSearchFinished = false;
    s.mFailureCount = 0;
    s.mFolderSetForRelativeRestore.clear();
    s.shouldRestoreMirrorPath = false;
    s.mLogOnce = s.mCleanupCalledOnce = false;
    s.mFolderCountForRelativeRestore = 0;
    s.mResetDBFlagsCalledOnce = s.mUploadSessionLogCalledOnce = false;
    s.mISEncFailedCount = 0;
    s.encFailCalledOnce = s.mVexloQuotaExceeded = false;
    s.mTotalPausedTime = 0;
    s.mCumulativeSizeTillPreviousSession1 = s.mCumulativeSizeTillPreviousSession2 = 0;
    // The job is a restore from here on: its in-progress entry names it so.
    s.isRestore = true;
  });
  resetPauseControl();
  updateState([](DirectRunnerState& s) {
    s.mEngineOneErrorStr.clear();
    s.mEngineTwoErrorStr.clear();
  });
  stopBackUpRestoreTimer();
  updateState([](DirectRunnerState& s) {
    s.isCleanUpCalledOnce = false;
    s.mVerificationFailedCount = 0;
  });
  scheduleTrace("Start of ExecuteRestore TarselDaemonController");
  postInProgressLogEntry("Schedule Restore");
  updateState([](DirectRunnerState& s) {
    // A local backup may have left its folder on the drive in this field.
    s.mDestinationPath = "/";
    s.isBackupSetNil = s.mIsProgressClosedFlag = false;
    s.firstTimeCancel = s.firstTimeCutOFF = true;
    // mOperationStopedMidle has to be false here: endEmptyRestore returns at once when it is set,
    // and both that method and endFailedStep leave it set after their job.
    s.mISFileExcluded = s.mOperationStopedMidle = s.mIsBackupCancel = s.mAccountUnderMaintananceErrFlag = false;
    s.mTotalFileCount = 0;
    s.isEngine1EnumerationChecked = s.isEngine2EnumerationChecked = false;
    s.isLessThan3MBBackupStartedSchB = false;
    s.isRestore = true;
  });

  switch (checkRestoreLocation()) {
    case RestoreLocation::NotWritable: return endRestoreBeforeStart(RestoreStartEnd::LocationNotWritable);
    case RestoreLocation::Missing: return endRestoreBeforeStart(RestoreStartEnd::LocationMissing);
    case RestoreLocation::Usable: break;
  }

  // The account's password reaches an engine only through that engine's
  // environment (its start sees to it): nothing to put in place here.
  updateState([](DirectRunnerState& s) {
    s.mSyncFilesCountTheFly = 0;
    s.mIsCutoffBackup = false;
  });
  initializeRequiredDictionaryForBackup();
  // A copy taken after the initialization, so it holds what that step put into the state. Later
  // changes do not show in it, which is why the state is read again further down.
  const DirectRunnerState s = state();
  scheduleTrace(" BSC2:" + std::to_string(s.mSelectedFilePaths.size()) + " ");
  const Value restoreSet = s.mSelectedRestoreFilePaths;
  // A value that is not an array counts as an empty set. The size traced above belongs to another
  // list and decides nothing here.
  if (!restoreSet.isArray() || restoreSet.array().empty()) return endRestoreBeforeStart(RestoreStartEnd::EmptySet);

  // The account's cut-off time of a restore, in the profile's application preferences.
  std::optional<Clock::WallTime> cutOff;
  // Each missing link (accounts service, home, preference file, account entry, date) leaves cutOff
  // empty, and the restore goes on without a cut-off time.
  if (const auto home = services_.accounts ? services_.accounts->homeOf(services_.job->scheduleProfile()) : std::nullopt) {
    const auto prefs =
        AccountFiles::readDictionary(standardizePath(fillPlaceholders(MVLocalizedString("ApplicationPreferenceFile"), {*home})));
    const Value* entry = prefs ? prefs->get(s.gTarselUserName) : nullptr;
    const Value* when = entry && entry->isDictionary() ? entry->get("CutoffTimeKey") : nullptr;
    // A value of another type is ignored. The seconds are a double, and the cast drops whatever is
    // finer than the clock's tick: with a tick of one second, 90.75 would become 90.
    if (when && when->isDate())
      cutOff = Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
          std::chrono::duration<double>(when->date().secondsSince1970)));
  }
  killPreviousMervoSchRsyncExcutables();
  scheduleTrace("cleanupLogFiles3");

  loadUseSSLPreference();
  if (services_.localDatabaseState) services_.localDatabaseState->startRSyncOperation();
  // Asks for the state anew because the copy in s is older than the preference load two steps
  // above.
  if (state().mIsUseSSL) launchStunnel();
  sendProgressNotice("Start");
  updateState([](DirectRunnerState& st) { st.mTotalSize = 0; });
  sendStatusNotice();

  // Called directly, not through startOnListQueue as the backup's walk is. The search may still be
  // unfinished when it returns.
  writeRestoreSetObjectsToFile(restoreSet);
  updateState([&](DirectRunnerState& st) {
    st.mSelectedRestoreFilePaths = Value::makeArray();
    st.mEnableCutoffFlag = false;
    st.cutOffTime = cutOff;
  });
  scheduleTrace("Exit of ExecuteRestore  ");
  const DirectRunnerState after = state();
  // Both conditions are needed: a count of 0 with the search still going only means nothing has
  // been found yet. With 0 files and a finished search the job ends here; with 3 files it goes on.
  if (after.mBackupsetFileCount == 0 && after.isSearchFinished) endEmptyRestore(false);
}

// Takes the folder named in the account's RestorePath file, or else the default one, and resolves
// it with the user's ids against the allowed roots. An unknown user or an unusable path text is
// reported as Missing.
DirectRunner::RestoreLocation DirectRunner::checkRestoreLocation() {
  const std::string profile = services_.job->scheduleProfile();
  const auto user = services_.accounts ? services_.accounts->byName(profile) : std::nullopt;
  if (!user || user->home.empty()) {
    scheduleTrace("No local user for the profile " + profile + ": the restore has no location");
    return RestoreLocation::Missing;
  }
  std::vector<std::string> roots{user->home};
  if (services_.mounts)
    for (const auto& m : services_.mounts->volumes()) roots.push_back(m.mountPoint);
  // The location file lies in the user's home: read without following a link.
  std::string wanted;
  const std::string account = services_.job->tarselUserName();
  // The account name becomes a folder name in the path. One that is not a single component, such
  // as "a/b", would point elsewhere, so no file is read and the default location is used.
  if (isSinglePathComponent(account)) {
    const std::string file =
        standardizePath(fillPlaceholders(MVLocalizedString("UserFolder"), {user->home, account})) + "/RestorePath";
    // A failed read is no error: wanted stays empty and the default location applies.
    if (auto text = readUntrustedFile(file, kMaxLocationFileBytes)) {
      // Only line ends at the tail are dropped: "/Restore\r\n" becomes "/Restore", while trailing
      // spaces stay. A file holding nothing but line ends counts as naming no location.
      wanted = *text;
      while (!wanted.empty() && (wanted.back() == '\n' || wanted.back() == '\r')) wanted.pop_back();
    }
  }
  // Without a location of its own the restore goes to the default one, made
  // (as the user) when it is missing.
  const bool byDefault = wanted.empty();
  // byDefault is fixed before wanted is filled, because afterwards the two cases look alike;
  // resolveRequestPath receives it below.
  if (byDefault) wanted = standardizePath(fillPlaceholders(MVLocalizedString("DefaultRestoreLocation"), {user->home}));
  // front() needs a non-empty string, so the default location must never come out empty. An
  // embedded null byte is refused because system calls would cut the path there.
  if (wanted.front() != '/' || wanted.find('\0') != std::string::npos) {
    scheduleTrace("The restore location is not an absolute path");
    return RestoreLocation::Missing;
  }
  // Works on the text alone, without looking at the disk: "/a/./b/../c" becomes "/a/c". Links are
  // not resolved by this step.
  const std::string path = fs::path(wanted).lexically_normal().string();
  auto resolved = resolveRequestPath(path, roots, user->uid, user->gid, byDefault);
  std::error_code ec;
  if (resolved && fs::is_directory(*resolved, ec)) return RestoreLocation::Usable;
  scheduleTrace("Restore location " + path + ": " + (resolved ? std::string("not a folder") : resolved.status().message()));
  // This test only picks the message. Whatever exists but was not accepted, even a plain file, is
  // reported as NotWritable; if the test itself fails, exists gives false and the result is
  // Missing.
  return fs::exists(path, ec) ? RestoreLocation::NotWritable : RestoreLocation::Missing;
}

// Common end for the three causes. No engine has been started by this job yet, so unlike
// endFailedStep it stops none and deletes no process file list.
void DirectRunner::endRestoreBeforeStart(RestoreStartEnd cause) {
  const StartEndTexts texts = textsOf(cause);
  const auto c = controls();
  if (c) c->closeBackupProgressWindow();
  scheduleTrace("Exit of saveRestoreset  ");
  std::string session = state().mSessionFilePath;
  // If the job has no session path either, the text goes to the daemon's session log alone.
  if (session.empty()) session = services_.job->sessionFilePath();
  if (!session.empty()) logger().writeSessionLog(texts.session, session, true);
  logger().logDaemonSession(texts.daemonSession, true);
  // LocationNotWritable sets no flag of its own; it is told apart only by its texts.
  updateState([cause](DirectRunnerState& s) {
    s.mIsRunning = false;
    if (cause == RestoreStartEnd::LocationMissing) s.mDestinationNotFound = true;
    if (cause == RestoreStartEnd::EmptySet) s.isBackupSetNil = true;
  });
  // A borrowed pointer, null in a program without a scheduler, so each use below is guarded.
  SchedulerService* reports = services_.scheduler.get();
  if (reports) {
    reports->postScheduleSettings();
    reports->sendNotificationReports(texts.notification);
  } else {
    daemonTrace("Notification report not sent: no scheduler in this program");
  }
  scheduleTrace("sendNotificationReports 6");
  if (c) c->clearSchedulerBackupStatus();
  updateState([](DirectRunnerState& s) { s.isFailureMessage = true; });
  if (reports) reports->logoutStr();
  // Also reached from the location check, which runs before initializeRequiredDictionaryForBackup,
  // so the release has to cope with nothing having been initialized.
  releaseRequiredDictionaryForBackup();
}

// fromListing only selects the trace log, daemon or schedule; the steps are the same for both
// callers.
void DirectRunner::endEmptyRestore(bool fromListing) {
  // Once per job: the listing's end and the start's last look may both find nothing.
  {
    // Test and set share one lock, so of two callers arriving together just one goes on. The block
    // closes before the calls below, since updateState changes the state under the runner's lock
    // as well.
    MutexLock lock(mu_);
    if (state_.mOperationStopedMidle) return;
    state_.mOperationStopedMidle = true;
    state_.mIsBackupRunning = false;
  }
  auto trace = [fromListing](const std::string& line) { fromListing ? daemonTrace(line) : scheduleTrace(line); };
  const auto c = controls();
  SchedulerService* reports = services_.scheduler.get();
  trace("Close Progress window.7");
  if (c) c->closeBackupProgressWindow();
  updateState([](DirectRunnerState& s) { s.isFailureMessage = true; });
  if (reports) {
    reports->postScheduleSettings();
    reports->sendNotificationReports(" ");
  } else {
    daemonTrace("Notification report not sent: no scheduler in this program");
  }
  trace("sendNotificationReports 9");
  deleteProcessFileList();
  updateState([](DirectRunnerState& s) {
    s.mIsBackupRunning = s.mIsRunning = false;
    s.mIsErrorInTransferFlag = s.mEngineOneRetryFlag = s.mEngineTwoRetryFlag = false;
    s.mRetryCountEngine1 = s.mRetryCountEngine2 = 0;
    s.mOperationStopedMidle = true;
  });
  if (reports) reports->logFileTransferCounts();
  if (c) {
    c->clearSchedulerBackupStatus();
    c->cleanExecutables();
  }
  writePermissionDeniedFoldersToLog();
  if (reports) reports->logoutStr();
  updateState([](DirectRunnerState& s) { s.mISCDPBackupRunning = false; });
  // Cleared together with the state's flag, so the online log does not carry the mark into the
  // next job. Unlike the scheduler, onlineLog is used without a null test and must be present.
  services_.onlineLog->setIsCDP(false);
}

// Takes over the caller's reference and drops it on the runner's queue, so the search is not
// destroyed in the caller's stack. If others still share it, only this reference goes.
void DirectRunner::releaseSearchLater(std::shared_ptr<SearchControllerBase> search) {
  if (!search) return;
  MutexLock lock(mu_);
  // Holding mu_ across the test and the hand-over keeps closing_ and queue_ from changing in
  // between.
  if (closing_ || !queue_) {
    searchesToRelease_.push_back(std::move(search));  // let go by the runner's end
    return;
  }
  // The lambda must be mutable, as a captured pointer is otherwise const and could not be reset.
  queue_->async([search = std::move(search)]() mutable { search.reset(); });
}

}  // namespace tarsel
