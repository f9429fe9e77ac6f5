// DirectRunnerEntry: the backup entry (ExecuteBackup) and its ends before any
// engine runs: the empty backup set, the cut-off at the job's start, a local
// de-duplicating backup without its folder on the drive, and a step that
// fails.
//
// The busy test comes first: a second start while a job runs changes nothing
// of that job (no counter, flag or queue of it is reset). The backup-set walk
// runs on the runner's list queue, never on the caller's thread; the entry
// returns once it is queued. A failing step ends its job with a failure report
// (the local records of both engines flushed first); the daemon, which serves
// every user, goes on.
//
// The start of a scheduled restore (ExecuteRestore), the three ends of a
// restore that cannot start (its location cannot be written or is
// missing, its set is empty), the end of a restore that found nothing to
// restore, and the release of a folder search the runner gives up.
//
// The restore location lies in the profile user's home: its file is read
// without following a link and with a size cap, and the folder it names is
// checked with that user's rights, inside the user's home or a mounted volume.

#include "daemon/two_engine/direct_runner/DirectRunnerEntry.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/accounts/AccountSettingsFiles.h"
#include "daemon/local_database/ldb/LDBQuota.h"
#include "daemon/local_database/LocalBackupRecords.h"
#include "daemon/operations/RequestPaths.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// Starts a backup or a scheduled restore on a DirectRunner and finishes the job itself when it
// cannot begin. Both paths reset the runner's per-run state, run their checks, start the helpers
// (old executables stopped, SSL preference read, tunnel launched) and hand the selected items to
// the runner's list writing. State is shared through the runner: steps read a snapshot with
// state() and write through updateState(), so a snapshot does not show later changes. The ends log
// first, then report through the scheduler if there is one, and log out after the report.
MVBackupProgressLogger& logger() { return MVBackupProgressLogger::progressLogger(); }

constexpr const char* kFailedStepText =
    "Unable to continue backup operation. Verify the log information above for more details.";

// Uses lstat, so the path itself is examined and a link whose target is gone still counts as
// existing. An empty path gives false without a system call.
bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// Converts seconds since 1970, held as a double, to the clock's own tick. duration_cast truncates,
// so a fraction finer than one tick is dropped; this matters because cutOffAtStart compares the
// result for exact equality.
Clock::WallTime wallTimeOfDate(const Value::Date& d) {
  return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::duration<double>(d.secondsSince1970)));
}

// The per-run state a new backup starts from (the reset steps of the entry).
void resetForNewBackup(DirectRunnerState& s, Clock::WallTime now) {
  s.mIsUnauthorizedUser = false;
  s.successFileCount = 0;
  // endFailedStep sets this flag when it gives a job up. It has to be cleared here, or the new run
  // would begin already marked as given up.
  s.cleanUpSectionCalledAsRetryCountExceeded = false;
  s.mEngineOneRetryInProgress = s.mEngineTwoRetryInProgress = false;
  s.remoteProgressInterval = now;
  s.remoteBackupStop = true;
  s.mIsDiskEjectedWhileBackupIsInprogress = false;
  s.ScheduleOpType.clear();
  s.elapsedtimestr.clear();
  s.shouldSendScheduleProgress = false;
  s.progressStarted = false;
  s.mBlockCounts = 0;
  s.mTotalSyncSize = 0;
  s.mTotalTransferedBytes = s.mTotalTransferedBytes1 = s.mTotalTransferedBytes2 = s.mTotalTransferedBytes3 = 0;
  s.mFilesEnumerationDone = false;
  s.isConnectionError = false;
  s.isLessThan3MBBackupStartedSchB = false;
  s.shouldStartEngineTwo = true;
  s.mDestinationNotFound = false;
  s.isRestore = false;
  s.mTotalBackedupSize = 0;
  // Stays off through the whole preparation; ExecuteBackup turns it on just before the walk is
  // queued. endFailedStep reads it to decide on flushing, so a step that fails during preparation
  // flushes no local records.
  s.mIsBackupRunning = false;
  // These record that a once-per-job step has run. Clearing them together lets each step run again
  // for the new job.
  s.mLogOnce = s.mCleanupCalledOnce = s.mResetDBFlagsCalledOnce = s.mUploadSessionLogCalledOnce = false;
  s.mTotalPausedTime = 0;
  s.mISEncFailedCount = 0;
  s.encFailCalledOnce = s.mVexloQuotaExceeded = s.isEncryptionVerificationFailed = false;
  s.mCumulativeSizeTillPreviousSession1 = s.mCumulativeSizeTillPreviousSession2 = 0;
  s.mEngineOneErrorStr.clear();
  s.mEngineTwoErrorStr.clear();
  s.isCleanUpCalledOnce = false;
  s.mVerificationFailedCount = 0;
  s.isBackupSetNil = s.mIsProgressClosedFlag = false;
  // True means that the cancel end and the cut-off end have not run yet, so these two start as
  // true where the flags around them start as false.
  s.firstTimeCancel = s.firstTimeCutOFF = true;
  s.mISFileExcluded = s.mOperationStopedMidle = s.mIsBackupCancel = false;
  s.mAccountUnderMaintananceErrFlag = s.bNoBackup2GBLimit = false;
  s.isEngine1EnumerationChecked = s.isEngine2EnumerationChecked = false;
  s.mSyncFilesCountTheFly = 0;
  s.mIsCutoffBackup = false;
  s.mIsScheduleJobFinished = false;
  s.isFailureMessage = false;
}

namespace fs = std::filesystem;

// 64 * 1024 = 65,536 bytes, the size limit passed when the restore location file is read. That
// file belongs to the user, so its length is not under the daemon's control.
constexpr std::size_t kMaxLocationFileBytes = 64 * 1024;

// One cause in three wordings: for the job's session log, the daemon session log and the
// notification report. The texts differ slightly in spacing and phrasing, so they are kept apart.
// The pointers refer to string literals, and nothing has to be freed.
struct StartEndTexts {
  const char* session;
  const char* daemonSession;
  const char* notification;
};

// The two location causes return from inside the switch. EmptySet breaks out and takes the return
// below it, which also gives the function a result for a cause that has no case of its own.
StartEndTexts textsOf(DirectRunnerEntry::RestoreStartEnd cause) {
  using E = DirectRunnerEntry::RestoreStartEnd;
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

// Runs on the caller's thread up to the queueing of the walk and holds executeMu_ until it
// returns, including while one of the ends runs. startOnListQueue takes mu_ inside that, so the
// lock order is executeMu_ first, then mu_.
void DirectRunnerEntry::ExecuteBackup() {
  // One entry at a time: the busy test and the claim of the runner are one step.
  MutexLock entry(r_.executeMu_);
  // Catches what the preparation throws on this thread. The walk runs later on the list queue,
  // outside this try, which is why startOnListQueue wraps its task in handlers of its own.
  try {
    scheduleTrace("ExecuteBackup : Schedule start");
    // The busy test before any reset: a running job keeps its counters,
    // flags and queues.
    if (r_.isJobAlreadyInProgress()) return;
    // Comes before the snapshot below, so that `s` holds the state after the reset. Its
    // initializeRequiredDictionaryForBackup call is matched by a release in the empty-set end and
    // in the cut-off end.
    prepareBackup();
    const DirectRunnerState s = r_.state();
    if (s.mSelectedFilePaths.empty()) {
      endEmptyBackupSet();
      return;
    }
    // Tested before startBackupServices, so a job stopped by its cut-off time has launched no
    // tunnel and sent no start notice.
    if (cutOffAtStart()) return;
    startBackupServices();
    // `s` was taken before this call, so the destination path that the call stores is seen in
    // r_.state() and not in `s`. The return on failure lies before the running flags are set.
    if (s.mIsLocalBackup && !localBackupDestination()) return;
    loadCutOffSettings();
    // A copy of its own for the walk: the task outlives this function and its snapshot. The copy
    // is then moved into the lambda, so the paths are not duplicated again at that point.
    std::vector<std::string> entries = s.mSelectedFilePaths;
    scheduleTrace("ExecuteBackup : writeBackupsetObjectsToFile backupsetCount " + std::to_string(entries.size()));
    // The job runs from here: a second start finds it busy before the walk begins.
    r_.updateState([](DirectRunnerState& st) { st.mIsBackupRunning = st.mIsRunning = true; });
    // False means the runner is closing and the task was not queued. The running flags are already
    // on by now, so the job has to be ended here; no walk will come to do it.
    if (!startOnListQueue([this, entries = std::move(entries)] { r_.writeBackupsetObjectsToFile(entries); })) {
      endFailedStep("the list queue is gone");
    }
  } catch (const std::exception& e) {
    endFailedStep(e.what());
  } catch (...) {
    endFailedStep("an unknown exception");
  }
}

// Fills the state for the new run. The reset comes first because the later steps write into the
// same state: the file system kind, the drive path and the quota figures.
void DirectRunnerEntry::prepareBackup() {
  const Clock::WallTime now = r_.clock_.now();
  bool local = false;
  std::string volume;
  // The local flag and the volume are copied out in the same update as the reset. The slower
  // lookups below then work on these copies, outside updateState.
  r_.updateState([&](DirectRunnerState& s) {
    resetForNewBackup(s, now);
    local = s.mIsLocalBackup;
    volume = s.mVolumePathOfCurrentLocalBackup;
  });
  if (local) {
    // Without a mounts service the volume is taken as not FAT.
    const bool fat = r_.services_.mounts && MVUtility::isFATFileSystem(volume, *r_.services_.mounts);
    const std::string drive = destinationDriveText();
    r_.updateState([&](DirectRunnerState& s) {
      s.isFatFS = fat;
      s.mLocalBackupDestinatioPath = drive;
    });
  }
  r_.resetPauseControl();
  r_.stopBackUpRestoreTimer();
  const std::string label = r_.setJobLabel();
  r_.postInProgressLogEntry(label);
  scheduleTrace("ExecuteBackup : Reset of Flags/Logs completed");
  r_.multipleMacFolderForJob();
  // The quota of the account (MiB): used, and what is left of the total.
  const std::string account = r_.state().gTarselUserName;
  const Value quota = LDBQuota::getQuotaDetails(account, 0);
  // Negative figures are held at 0 and what is left is rounded to a whole number. With 1500.4 used
  // of 5120, 3619.6 is left and stored as 3620; with 5200 used of 5000 the result is 0, not -200.
  const double used = std::max(0.0, quota.realFor("USEDQUOTASIZE"));
  const double total = quota.realFor("TOTALQUOTASIZE");
  r_.updateState([&](DirectRunnerState& s) {
    s.mUsedQuota = used;
    s.mTotalAvailableQuota = std::round(std::max(0.0, total - used));
  });
  r_.initializeRequiredDictionaryForBackup();
}

// Reads the drive path stored for this account in the console user's home. It returns an empty
// string when there is no accounts service, no console user, no home, an account name that is not
// a single path component, or no readable file.
std::string DirectRunnerEntry::destinationDriveText() const {
  const std::string account = r_.state().gTarselUserName;
  const std::string console = r_.services_.job->consoleUserName();
  const auto user = r_.services_.accounts && !console.empty() ? r_.services_.accounts->byName(console) : std::nullopt;
  // The account name becomes part of a path below the home folder. Requiring a single component
  // keeps a name with a separator in it from pointing the path elsewhere.
  if (!user || user->home.empty() || !isSinglePathComponent(account)) return std::string();
  // The file lies in the console user's home: read without following a link.
  const std::string path = standardizePath(fillPlaceholders(MVLocalizedString("DestinationDrivePath"), {user->home, account}));
  auto text = readUntrustedFile(path, 64 * 1024);
  if (!text) return std::string();
  // Strips line ends at the tail only, so "/Volumes/A\r\n" becomes "/Volumes/A". Spaces stay,
  // since a volume name may contain them.
  std::string drive = *text;
  while (!drive.empty() && (drive.back() == '\n' || drive.back() == '\r')) drive.pop_back();
  return drive;
}

// Ends a backup with nothing selected. It runs on the caller's thread after prepareBackup and
// before any service or walk is started, so there is no engine to stop; it has to log, report and
// release what the preparation set up.
void DirectRunnerEntry::endEmptyBackupSet() {
  if (auto c = r_.controls()) c->closeBackupProgressWindow();
  scheduleTrace("ExecuteBackup : Backupset empty");
  const DirectRunnerState s = r_.state();
  // The state's session file is preferred; the job service's path is the fallback. If both are
  // empty, the session log line is skipped and the daemon session log still gets its entry.
  const std::string session = s.mSessionFilePath.empty() ? r_.services_.job->sessionFilePath() : s.mSessionFilePath;
  if (!session.empty())
    logger().writeSessionLog(
        "Unable to perform the Backup operation, Reason : There are no items found in the Backup set. Please check "
        "the contents of the Backup set.",
        session, true);
  logger().logDaemonSession(
      "Unable to perform the Backup operation, Reason : There are no items found in the Backup set . Please check the "
      "contents of the Backup set.",
      true);
  r_.updateState([](DirectRunnerState& st) {
    st.mIsRunning = false;
    st.isBackupSetNil = true;
  });
  r_.writeBackupFailureCountToFile("Reason : There are no items found in the Backup set. Check the contents of the Backup set.");
  if (r_.services_.scheduler) {
    r_.services_.scheduler->postScheduleSettings();
    r_.services_.scheduler->sendNotificationReports(
        s.mIsLocalBackup ? "Unable to perform the local Backup operation, as there are no items found in the Backup "
                           "set. Check the contents of the Backup set."
                         : "Unable to perform the Backup operation, as there are no items found in the Backup set. "
                           "Check the contents of the Backup set.");
  } else {
    daemonTrace("Notification report not sent: no scheduler in this program");
  }
  scheduleTrace("ExecuteBackup : sendNotificationReports, return");
  if (auto c = r_.controls()) c->clearSchedulerBackupStatus();
  r_.updateState([](DirectRunnerState& st) { st.isFailureMessage = true; });
  if (r_.services_.scheduler) r_.services_.scheduler->logoutStr();
  // Counterpart of the initializeRequiredDictionaryForBackup call at the end of prepareBackup. It
  // comes last, after the reports and the log-out.
  r_.releaseRequiredDictionaryForBackup();
}

// Returns true when the job has been ended here, and the caller must then stop. The test is for
// equality, not for a time already past: a cut-off equal to the scheduled time ends the job, while
// one a minute earlier or later lets it go on.
bool DirectRunnerEntry::cutOffAtStart() {
  // Without a scheduled job (no schedule time) the test never holds.
  const auto scheduled =
      r_.services_.scheduledJob ? r_.services_.scheduledJob->currentConsideredScheduleTime() : std::nullopt;
  if (!scheduled) return false;
  const auto cutOff = cutOffSetting();
  if (!cutOff.time || *cutOff.time != *scheduled) return false;
  scheduleTrace("ExecuteBackup : Cutoff time before start, return");
  if (r_.services_.scheduler) r_.services_.scheduler->postScheduleSettings();
  if (auto c = r_.controls()) c->clearSchedulerBackupStatus();
  // From here the end undoes the preparation: the executables are cleaned and the dictionaries
  // that prepareBackup set up are released. No running flag needs clearing, because ExecuteBackup
  // sets them later.
  r_.cleanExecutables();
  r_.releaseRequiredDictionaryForBackup();
  return true;
}

// Reads the account's notification details afresh on each call. With no accounts service, no
// account name or no readable file it returns the default setting, whose time cutOffAtStart tests
// for being present before it uses it.
DirectRunnerEntry::CutOffSetting DirectRunnerEntry::cutOffSetting() const {
  CutOffSetting setting;
  const DirectRunnerState s = r_.state();
  const std::string account = s.gTarselUserName.empty() ? r_.services_.job->tarselUserName() : s.gTarselUserName;
  if (!r_.services_.accounts || account.empty()) return setting;
  const auto details = AccountSettingsFiles::readDictionary(*r_.services_.accounts, "NotificationDetailsRootFilePath", account);
  if (!details) return setting;
  // Local and online backups keep separate cut-off keys in the same dictionary, so both lookups
  // choose by mIsLocalBackup. A date entry that is missing or of another type leaves the time
  // unset.
  setting.enabled = details->boolFor(s.mIsLocalBackup ? "LocalEnableCutoffTimeKey" : "EnableCutoffTimeKey");
  if (const Value* date = details->get(s.mIsLocalBackup ? "LocalCutoffTimeKey" : "CutoffTimeKey"); date && date->isDate())
    setting.time = wallTimeOfDate(date->date());
  return setting;
}

void DirectRunnerEntry::loadCutOffSettings() {
  // Read before updateState is entered, since cutOffSetting calls r_.state() and reads a file. The
  // update itself then only assigns two values.
  const CutOffSetting setting = cutOffSetting();
  r_.updateState([&](DirectRunnerState& s) {
    s.cutOffTime = setting.time;
    s.mEnableCutoffFlag = setting.enabled;
  });
}

// The order matters: executables left from an earlier run are stopped before this run launches its
// tunnel, and the SSL preference is loaded before mIsUseSSL is tested. The status notice goes
// last, after the totals are back at 0.
void DirectRunnerEntry::startBackupServices() {
  r_.killPreviousMervoSchRsyncExcutables();
  r_.loadUseSSLPreference();
  // An empty cancel file: the engines of this run go on.
  if (r_.services_.localDatabaseState) r_.services_.localDatabaseState->startRSyncOperation();
  else daemonTrace("ExecuteBackup : no cancel file is written: no local file database in this program");
  if (r_.state().mIsUseSSL) r_.launchStunnel();
  // A continuous backup starts without any "Start" notice; the flag covers both the usual notice
  // and the second one for a session that is logging out.
  const bool continuous = r_.state().mISCDPBackupRunning;
  if (!continuous) r_.sendProgressNotice("Start");
  // A session that is logging out hears of the start once more.
  if (!continuous && fileExists(standardizePath(MVLocalizedString("LogoutStatePath")))) r_.sendProgressNotice("Start");
  r_.updateState([](DirectRunnerState& s) {
    s.mTotalSize = 0;
    s.mTotalSizeForDedupUser = 0;
  });
  r_.loadMultipleMacBackupState();
  r_.recordBackupDetailsForLocalDatabase();
  r_.sendStatusNotice();
}

// Builds the folder on the drive from the drive path, the application name with "Local" added, the
// account, and a last part: the server root for a de-duplicating account, the current destination
// path otherwise. That second case reads the field it then overwrites, so a repeated call on the
// same state would nest the path inside itself.
bool DirectRunnerEntry::localBackupDestination() {
  const DirectRunnerState s = r_.state();
  const std::string last = s.isDedupAccount ? s.userServerRoot : s.mDestinationPath;
  // A de-duplicating account has no folder to go to without its server root. Returning false makes
  // ExecuteBackup stop before the walk.
  if (s.isDedupAccount && s.userServerRoot.empty()) {
    daemonTrace("ExecuteBackup : No diskid " + s.userServerRoot + ", return");
    return false;
  }
  const std::string destination = standardizePath(fillPlaceholders(
      "%@/%@Local/%@/%@", {s.mLocalBackupDestinatioPath, MVLocalizedString("ApplicationName"), s.gTarselUserName, last}));
  r_.updateState([&](DirectRunnerState& st) { st.mDestinationPath = destination; });
  return true;
}

// Checks closing_, creates the queue on first use and adds the task, all under mu_, so two callers
// cannot create two queues. The task captures `this`, so this object must still exist when the
// queue runs it.
bool DirectRunnerEntry::startOnListQueue(DispatchQueue::Task task) {
  MutexLock lock(r_.mu_);
  // Nothing is queued and the task is dropped. The caller must end the job when it gets false.
  if (r_.closing_) return false;
  if (!r_.listQueue_) r_.listQueue_ = std::make_unique<DispatchQueue>("DirectRunner lists", &r_.clock_);
  // A step of the walk that fails ends the job; the runtime never sees it.
  r_.listQueue_->async([this, task = std::move(task)] {
    try {
      // Exceptions stop here and become a failed-step end on the queue's thread. By then
      // ExecuteBackup may have returned, so its own handlers cannot see them.
      task();
    } catch (const std::exception& e) {
      endFailedStep(e.what());
    } catch (...) {
      endFailedStep("an unknown exception");
    }
  });
  return true;
}

// Ends a job after an exception or a refused queue, on the caller's thread or on the list queue.
// The sequence is: mark the job as given up, flush the records, stop the engines, log, clear the
// running and retry state, then report and clean up.
void DirectRunnerEntry::endFailedStep(const std::string& what) {
  daemonTrace("Excecute backup  Exception rasied " + what);
  daemonTrace("[LMode]: Statement 5");
  bool flush = false;
  r_.updateState([&](DirectRunnerState& s) {
    // Read before the running flags are cleared further down; afterwards the answer would be lost.
    // A restore has no backup records to write, so it is left out.
    flush = s.mIsBackupRunning && !s.isRestore;
    // The engines' end notices that follow are not this end's to act on.
    s.cleanUpSectionCalledAsRetryCountExceeded = true;
    s.isFailureMessage = true;
  });
  // The local records of both engines are written before the job ends.
  if (flush) {
    // Engines are numbered 1 and 2. Passing no record together with true asks for a flush of what
    // is pending instead of adding an entry.
    for (int engine = 1; engine <= 2; ++engine) {
      if (r_.services_.localRecords) r_.services_.localRecords->insertRecord(std::nullopt, engine, true);
      daemonTrace("Local records of engine " + std::to_string(engine) + " flushed");
    }
  }
  // Engines are stopped after the given-up mark is set, so that their end notices meet a job
  // already marked. Each engine is tested for being present and running first, because a failure
  // may come before either was started.
  if (auto* e = r_.mEngineOne(); e && e->isRunning()) e->stopProcess();
  if (auto* e = r_.mEngineTwo(); e && e->isRunning()) e->stopProcess();
  r_.stopBackUpRestoreTimer();
  r_.sessionLogs(kFailedStepText, kFailedStepText);
  // Clears both running flags and the retry state, so the runner no longer shows a job under way
  // and no retry count carries over from it.
  r_.updateState([](DirectRunnerState& s) {
    s.mIsBackupRunning = s.mIsRunning = false;
    s.mIsErrorInTransferFlag = false;
    s.mEngineOneRetryFlag = s.mEngineTwoRetryFlag = false;
    s.mEngineOneRetryInProgress = s.mEngineTwoRetryInProgress = false;
    s.mRetryCountEngine1 = s.mRetryCountEngine2 = 0;
    s.mOperationStopedMidle = true;
    s.mISCDPBackupRunning = false;
  });
  auto c = r_.controls();
  if (c) c->closeBackupProgressWindow();
  if (r_.services_.scheduler) {
    r_.services_.scheduler->postScheduleSettings();
    r_.services_.scheduler->sendNotificationReports(kFailedStepText);
  } else {
    daemonTrace("Notification report not sent: no scheduler in this program");
  }
  if (c) c->clearSchedulerBackupStatus();
  r_.deleteProcessFileList();
  r_.cleanExecutables();
  // Transfer counts are logged after the executables are cleaned and before logoutStr, which is
  // the scheduler's last call in this end.
  if (r_.services_.scheduler) {
    r_.services_.scheduler->logFileTransferCounts();
    r_.services_.scheduler->logoutStr();
  }
  r_.services_.onlineLog->setIsCDP(false);
}

// ----- The restore entry -----

void DirectRunnerEntry::ExecuteRestore() {
  // A job that runs is left alone.
  if (r_.isJobAlreadyInProgress()) {
    scheduleTrace("ExecuteRestore : Job already in progress, return");
    return;
  }
  // All of this is one update, so no reader sees a half-reset state. isRestore is set here, ahead
  // of the in-progress entry posted below.
  r_.updateState([&](DirectRunnerState& s) {
    s.remoteProgressInterval = r_.clock_.now();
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
    // Must be false before the set is written out: the last test of this function takes a finished
    // search with no files as an empty restore.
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
  r_.resetPauseControl();
  r_.updateState([](DirectRunnerState& s) {
    s.mEngineOneErrorStr.clear();
    s.mEngineTwoErrorStr.clear();
  });
  r_.stopBackUpRestoreTimer();
  r_.updateState([](DirectRunnerState& s) {
    s.isCleanUpCalledOnce = false;
    s.mVerificationFailedCount = 0;
  });
  scheduleTrace("Start of ExecuteRestore TarselDaemonController");
  r_.postInProgressLogEntry("Schedule Restore");
  r_.updateState([](DirectRunnerState& s) {
    // A restore starts with the root as its destination path, replacing whatever path an earlier
    // job left there.
    s.mDestinationPath = "/";
    s.isBackupSetNil = s.mIsProgressClosedFlag = false;
    s.firstTimeCancel = s.firstTimeCutOFF = true;
    s.mISFileExcluded = s.mOperationStopedMidle = s.mIsBackupCancel = s.mAccountUnderMaintananceErrFlag = false;
    s.mTotalFileCount = 0;
    s.isEngine1EnumerationChecked = s.isEngine2EnumerationChecked = false;
    s.isLessThan3MBBackupStartedSchB = false;
    s.isRestore = true;
  });

  // The location is checked before the restore set is looked at, so when both are unusable the
  // location is what gets reported.
  switch (checkRestoreLocation()) {
    case RestoreLocation::NotWritable: return endRestoreBeforeStart(RestoreStartEnd::LocationNotWritable);
    case RestoreLocation::Missing: return endRestoreBeforeStart(RestoreStartEnd::LocationMissing);
    case RestoreLocation::Usable: break;
  }

  // The account's password reaches an engine only through that engine's
  // environment (its start sees to it): nothing to put in place here.
  r_.updateState([](DirectRunnerState& s) {
    s.mSyncFilesCountTheFly = 0;
    s.mIsCutoffBackup = false;
  });
  r_.initializeRequiredDictionaryForBackup();
  const DirectRunnerState s = r_.state();
  scheduleTrace(" BSC2:" + std::to_string(s.mSelectedFilePaths.size()) + " ");
  // Copied out because the state's own list is emptied after the set has been handed over. A value
  // that is not an array is treated like an empty one.
  const Value restoreSet = s.mSelectedRestoreFilePaths;
  if (!restoreSet.isArray() || restoreSet.array().empty()) return endRestoreBeforeStart(RestoreStartEnd::EmptySet);

  // The account's cut-off time of a restore, in the profile's application preferences.
  std::optional<Clock::WallTime> cutOff;
  // Follows a chain: the home of the schedule's profile, the preferences file in it, the entry
  // under the account name, then its date. If any link is missing or has another type, cutOff
  // stays empty and the restore goes on without a cut-off time.
  if (const auto home = r_.services_.accounts ? r_.services_.accounts->homeOf(r_.services_.job->scheduleProfile()) : std::nullopt) {
    const auto prefs =
        AccountFiles::readDictionary(standardizePath(fillPlaceholders(MVLocalizedString("ApplicationPreferenceFile"), {*home})));
    const Value* entry = prefs ? prefs->get(s.gTarselUserName) : nullptr;
    const Value* when = entry && entry->isDictionary() ? entry->get("CutoffTimeKey") : nullptr;
    if (when && when->isDate())
      cutOff = Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
          std::chrono::duration<double>(when->date().secondsSince1970)));
  }
  // Same order as in startBackupServices: old executables are stopped first, and the SSL
  // preference is loaded before it decides on the tunnel.
  r_.killPreviousMervoSchRsyncExcutables();
  scheduleTrace("cleanupLogFiles3");

  r_.loadUseSSLPreference();
  if (r_.services_.localDatabaseState) r_.services_.localDatabaseState->startRSyncOperation();
  if (r_.state().mIsUseSSL) r_.launchStunnel();
  r_.sendProgressNotice("Start");
  r_.updateState([](DirectRunnerState& st) { st.mTotalSize = 0; });
  r_.sendStatusNotice();

  r_.writeRestoreSetObjectsToFile(restoreSet);
  r_.updateState([&](DirectRunnerState& st) {
    st.mSelectedRestoreFilePaths = Value::makeArray();
    st.mEnableCutoffFlag = false;
    st.cutOffTime = cutOff;
  });
  scheduleTrace("Exit of ExecuteRestore  ");
  // A fresh snapshot, because `s` dates from before the set was written out. A count of 0 alone
  // proves nothing while a search still runs, so isSearchFinished must hold as well.
  const DirectRunnerState after = r_.state();
  if (after.mBackupsetFileCount == 0 && after.isSearchFinished) endEmptyRestore(false);
}

// Decides between Usable, NotWritable and Missing. A profile without a local user or home is
// Missing, since there is neither a home to look in nor a user whose rights could be checked.
DirectRunnerEntry::RestoreLocation DirectRunnerEntry::checkRestoreLocation() {
  const std::string profile = r_.services_.job->scheduleProfile();
  const auto user = r_.services_.accounts ? r_.services_.accounts->byName(profile) : std::nullopt;
  if (!user || user->home.empty()) {
    scheduleTrace("No local user for the profile " + profile + ": the restore has no location");
    return RestoreLocation::Missing;
  }
  // The places a location may lie in: the user's home and the mount point of each mounted volume.
  // Without a mounts service only the home is left.
  std::vector<std::string> roots{user->home};
  if (r_.services_.mounts)
    for (const auto& m : r_.services_.mounts->volumes()) roots.push_back(m.mountPoint);
  // The location file lies in the user's home: read without following a link.
  std::string wanted;
  const std::string account = r_.services_.job->tarselUserName();
  // An account name that is not a single component, a file that cannot be read and a file holding
  // only line ends all leave `wanted` empty, which leads to the default location.
  if (isSinglePathComponent(account)) {
    const std::string file =
        standardizePath(fillPlaceholders(MVLocalizedString("UserFolder"), {user->home, account})) + "/RestorePath";
    if (auto text = readUntrustedFile(file, kMaxLocationFileBytes)) {
      wanted = *text;
      while (!wanted.empty() && (wanted.back() == '\n' || wanted.back() == '\r')) wanted.pop_back();
    }
  }
  // Without a location of its own the restore goes to the default one, made
  // (as the user) when it is missing.
  const bool byDefault = wanted.empty();
  if (byDefault) wanted = standardizePath(fillPlaceholders(MVLocalizedString("DefaultRestoreLocation"), {user->home}));
  // The path must be absolute. A zero byte is refused because system calls take C strings and
  // would stop at it, so the folder checked would differ from the one named.
  if (wanted.front() != '/' || wanted.find('\0') != std::string::npos) {
    scheduleTrace("The restore location is not an absolute path");
    return RestoreLocation::Missing;
  }
  // Normalised as text only, without touching the disk: "/Volumes/A/../B" becomes "/Volumes/B".
  // Links are left to the resolving step that follows.
  const std::string path = fs::path(wanted).lexically_normal().string();
  // Resolved with the profile user's uid and gid and limited to the roots above. byDefault goes
  // along as the last argument, so only the default location may be created.
  auto resolved = resolveRequestPath(path, roots, user->uid, user->gid, byDefault);
  std::error_code ec;
  if (resolved && fs::is_directory(*resolved, ec)) return RestoreLocation::Usable;
  scheduleTrace("Restore location " + path + ": " + (resolved ? std::string("not a folder") : resolved.status().message()));
  // This look uses the process's own rights, not the user's, and so tells a path that exists but
  // was refused from one that is absent. A plain file at the path also counts as NotWritable. An
  // error during the look gives false, hence Missing.
  return fs::exists(path, ec) ? RestoreLocation::NotWritable : RestoreLocation::Missing;
}

// Shared end of the three causes, which differ in their texts and in the flags set below. As in
// endEmptyBackupSet, the logs come first, then the flags, the report, the log-out and the release
// of the dictionaries.
void DirectRunnerEntry::endRestoreBeforeStart(RestoreStartEnd cause) {
  const StartEndTexts texts = textsOf(cause);
  const auto c = r_.controls();
  if (c) c->closeBackupProgressWindow();
  scheduleTrace("Exit of saveRestoreset  ");
  std::string session = r_.state().mSessionFilePath;
  if (session.empty()) session = r_.services_.job->sessionFilePath();
  if (!session.empty()) logger().writeSessionLog(texts.session, session, true);
  logger().logDaemonSession(texts.daemonSession, true);
  r_.updateState([cause](DirectRunnerState& s) {
    s.mIsRunning = false;
    // Each cause leaves its own mark: a missing location sets mDestinationNotFound, an empty set
    // isBackupSetNil. A location that cannot be written sets neither and shows only in the texts.
    if (cause == RestoreStartEnd::LocationMissing) s.mDestinationNotFound = true;
    if (cause == RestoreStartEnd::EmptySet) s.isBackupSetNil = true;
  });
  SchedulerService* reports = r_.services_.scheduler.get();
  if (reports) {
    reports->postScheduleSettings();
    reports->sendNotificationReports(texts.notification);
  } else {
    daemonTrace("Notification report not sent: no scheduler in this program");
  }
  scheduleTrace("sendNotificationReports 6");
  if (c) c->clearSchedulerBackupStatus();
  r_.updateState([](DirectRunnerState& s) { s.isFailureMessage = true; });
  if (reports) reports->logoutStr();
  r_.releaseRequiredDictionaryForBackup();
}

void DirectRunnerEntry::endEmptyRestore(bool fromListing) {
  // Once per job: the listing's end and the start's last look may both find nothing.
  {
    // The test and the set happen under one lock, so of two threads arriving together exactly one
    // goes on. ExecuteRestore clears the flag for the next job. The lock is released before the
    // steps below, which call updateState themselves.
    MutexLock lock(r_.mu_);
    if (r_.state_.mOperationStopedMidle) return;
    r_.state_.mOperationStopedMidle = true;
    r_.state_.mIsBackupRunning = false;
  }
  // Picks the trace by caller: the daemon's when the listing found nothing, the schedule's when
  // ExecuteRestore did.
  auto trace = [fromListing](const std::string& line) { fromListing ? daemonTrace(line) : scheduleTrace(line); };
  const auto c = r_.controls();
  SchedulerService* reports = r_.services_.scheduler.get();
  trace("Close Progress window.7");
  if (c) c->closeBackupProgressWindow();
  r_.updateState([](DirectRunnerState& s) { s.isFailureMessage = true; });
  if (reports) {
    reports->postScheduleSettings();
    reports->sendNotificationReports(" ");
  } else {
    daemonTrace("Notification report not sent: no scheduler in this program");
  }
  trace("sendNotificationReports 9");
  r_.deleteProcessFileList();
  // Leaves the runner idle, with no retry asked for and both counts at 0. mOperationStopedMidle
  // stays true, so a late second call still returns at the top.
  r_.updateState([](DirectRunnerState& s) {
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
  r_.writePermissionDeniedFoldersToLog();
  if (reports) reports->logoutStr();
  r_.updateState([](DirectRunnerState& s) { s.mISCDPBackupRunning = false; });
  r_.services_.onlineLog->setIsCDP(false);
}

// Drops this reference to a search on the runner's queue instead of inside the caller, which may
// itself be running within that search. If others still hold the search, it lives on until they
// let go.
void DirectRunnerEntry::releaseSearchLater(std::shared_ptr<SearchControllerBase> search) {
  if (!search) return;
  MutexLock lock(r_.mu_);
  // With the runner closing or without a queue, no task can be relied on to run. The reference is
  // parked in a list instead, which also avoids destroying the search here while mu_ is held.
  if (r_.closing_ || !r_.queue_) {
    r_.searchesToRelease_.push_back(std::move(search));  // let go by the runner's end
    return;
  }
  // The reference is moved into the task, so the caller's parameter is empty afterwards. `mutable`
  // is needed because reset() changes the captured pointer.
  r_.queue_->async([search = std::move(search)]() mutable { search.reset(); });
}

}  // namespace tarsel
