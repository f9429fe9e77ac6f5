// DirectRunner: the backup entry (ExecuteBackup) and its ends before any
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

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <utility>

#include "daemon/core/accounts/AccountSettingsFiles.h"
#include "daemon/local_database/ldb/LDBQuota.h"
#include "daemon/local_database/LocalBackupRecords.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

MVBackupProgressLogger& logger() { return MVBackupProgressLogger::progressLogger(); }
void scheduleTrace(const std::string& line) { logger().logScheduleTrace(line, true); }
void daemonTrace(const std::string& line) { logger().logDaemonTrace(line, true); }

constexpr const char* kFailedStepText =
    "Unable to continue backup operation. Verify the log information above for more details.";

bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

Clock::WallTime wallTimeOfDate(const Value::Date& d) {
  return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::duration<double>(d.secondsSince1970)));
}

// The per-run state a new backup starts from (the reset steps of the entry).
void resetForNewBackup(DirectRunnerState& s, Clock::WallTime now) {
  s.mIsUnauthorizedUser = false;
  s.successFileCount = 0;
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
  s.mIsBackupRunning = false;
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
  s.firstTimeCancel = s.firstTimeCutOFF = true;
  s.mISFileExcluded = s.mOperationStopedMidle = s.mIsBackupCancel = false;
  s.mAccountUnderMaintananceErrFlag = s.bNoBackup2GBLimit = false;
  s.isEngine1EnumerationChecked = s.isEngine2EnumerationChecked = false;
  s.mSyncFilesCountTheFly = 0;
  s.mIsCutoffBackup = false;
  s.mIsScheduleJobFinished = false;
  s.isFailureMessage = false;
}

}  // namespace

void DirectRunner::ExecuteBackup() {
  // One entry at a time: the busy test and the claim of the runner are one step.
  MutexLock entry(executeMu_);
  try {
    scheduleTrace("ExecuteBackup : Schedule start");
    // The busy test before any reset: a running job keeps its counters,
    // flags and queues.
    if (isJobAlreadyInProgress()) return;
    prepareBackup();
    const DirectRunnerState s = state();
    if (s.mSelectedFilePaths.empty()) {
      endEmptyBackupSet();
      return;
    }
    if (cutOffAtStart()) return;
    startBackupServices();
    if (s.mIsLocalBackup && !localBackupDestination()) return;
    loadCutOffSettings();
    std::vector<std::string> entries = s.mSelectedFilePaths;
    scheduleTrace("ExecuteBackup : writeBackupsetObjectsToFile backupsetCount " + std::to_string(entries.size()));
    // The job runs from here: a second start finds it busy before the walk begins.
    updateState([](DirectRunnerState& st) { st.mIsBackupRunning = st.mIsRunning = true; });
    if (!startOnListQueue([this, entries = std::move(entries)] { writeBackupsetObjectsToFile(entries); })) {
      endFailedStep("the list queue is gone");
    }
  } catch (const std::exception& e) {
    endFailedStep(e.what());
  } catch (...) {
    endFailedStep("an unknown exception");
  }
}

void DirectRunner::prepareBackup() {
  const Clock::WallTime now = clock_.now();
  bool local = false;
  std::string volume;
  updateState([&](DirectRunnerState& s) {
    resetForNewBackup(s, now);
    local = s.mIsLocalBackup;
    volume = s.mVolumePathOfCurrentLocalBackup;
  });
  if (local) {
    const bool fat = services_.mounts && MVUtility::isFATFileSystem(volume, *services_.mounts);
    const std::string drive = destinationDriveText();
    updateState([&](DirectRunnerState& s) {
      s.isFatFS = fat;
      s.mLocalBackupDestinatioPath = drive;
    });
  }
  resetPauseControl();
  stopBackUpRestoreTimer();
  const std::string label = setJobLabel();
  postInProgressLogEntry(label);
  scheduleTrace("ExecuteBackup : Reset of Flags/Logs completed");
  multipleMacFolderForJob();
  // The quota of the account (MiB): used, and what is left of the total.
  const std::string account = state().gTarselUserName;
  const Value quota = LDBQuota::getQuotaDetails(account, 0);
  const double used = std::max(0.0, quota.realFor("USEDQUOTASIZE"));
  const double total = quota.realFor("TOTALQUOTASIZE");
  updateState([&](DirectRunnerState& s) {
    s.mUsedQuota = used;
    s.mTotalAvailableQuota = std::round(std::max(0.0, total - used));
  });
  initializeRequiredDictionaryForBackup();
}

std::string DirectRunner::destinationDriveText() const {
  const std::string account = state().gTarselUserName;
  const std::string console = services_.job->consoleUserName();
  const auto user = services_.accounts && !console.empty() ? services_.accounts->byName(console) : std::nullopt;
  if (!user || user->home.empty() || !isSinglePathComponent(account)) return std::string();
  // The file lies in the console user's home: read without following a link.
  const std::string path = standardizePath(fillPlaceholders(MVLocalizedString("DestinationDrivePath"), {user->home, account}));
  auto text = readUntrustedFile(path, 64 * 1024);
  if (!text) return std::string();
  std::string drive = *text;
  while (!drive.empty() && (drive.back() == '\n' || drive.back() == '\r')) drive.pop_back();
  return drive;
}

void DirectRunner::endEmptyBackupSet() {
  if (auto c = controls()) c->closeBackupProgressWindow();
  scheduleTrace("ExecuteBackup : Backupset empty");
  const DirectRunnerState s = state();
  const std::string session = s.mSessionFilePath.empty() ? services_.job->sessionFilePath() : s.mSessionFilePath;
  if (!session.empty())
    logger().writeSessionLog(
        "Unable to perform the Backup operation, Reason : There are no items found in the Backup set. Please check "
        "the contents of the Backup set.",
        session, true);
  logger().logDaemonSession(
      "Unable to perform the Backup operation, Reason : There are no items found in the Backup set . Please check the "
      "contents of the Backup set.",
      true);
  updateState([](DirectRunnerState& st) {
    st.mIsRunning = false;
    st.isBackupSetNil = true;
  });
  writeBackupFailureCountToFile("Reason : There are no items found in the Backup set. Check the contents of the Backup set.");
  if (services_.scheduler) {
    services_.scheduler->postScheduleSettings();
    services_.scheduler->sendNotificationReports(
        s.mIsLocalBackup ? "Unable to perform the local Backup operation, as there are no items found in the Backup "
                           "set. Check the contents of the Backup set."
                         : "Unable to perform the Backup operation, as there are no items found in the Backup set. "
                           "Check the contents of the Backup set.");
  } else {
    daemonTrace("Notification report not sent: no scheduler in this program");
  }
  scheduleTrace("ExecuteBackup : sendNotificationReports, return");
  if (auto c = controls()) c->clearSchedulerBackupStatus();
  updateState([](DirectRunnerState& st) { st.isFailureMessage = true; });
  if (services_.scheduler) services_.scheduler->logoutStr();
  releaseRequiredDictionaryForBackup();
}

bool DirectRunner::cutOffAtStart() {
  // Without a scheduled job (no schedule time) the test never holds.
  const auto scheduled =
      services_.scheduledJob ? services_.scheduledJob->currentConsideredScheduleTime() : std::nullopt;
  if (!scheduled) return false;
  const auto cutOff = cutOffSetting();
  if (!cutOff.time || *cutOff.time != *scheduled) return false;
  scheduleTrace("ExecuteBackup : Cutoff time before start, return");
  if (services_.scheduler) services_.scheduler->postScheduleSettings();
  if (auto c = controls()) c->clearSchedulerBackupStatus();
  cleanExecutables();
  releaseRequiredDictionaryForBackup();
  return true;
}

DirectRunner::CutOffSetting DirectRunner::cutOffSetting() const {
  CutOffSetting setting;
  const DirectRunnerState s = state();
  const std::string account = s.gTarselUserName.empty() ? services_.job->tarselUserName() : s.gTarselUserName;
  if (!services_.accounts || account.empty()) return setting;
  const auto details = AccountSettingsFiles::readDictionary(*services_.accounts, "NotificationDetailsRootFilePath", account);
  if (!details) return setting;
  setting.enabled = details->boolFor(s.mIsLocalBackup ? "LocalEnableCutoffTimeKey" : "EnableCutoffTimeKey");
  if (const Value* date = details->get(s.mIsLocalBackup ? "LocalCutoffTimeKey" : "CutoffTimeKey"); date && date->isDate())
    setting.time = wallTimeOfDate(date->date());
  return setting;
}

void DirectRunner::loadCutOffSettings() {
  const CutOffSetting setting = cutOffSetting();
  updateState([&](DirectRunnerState& s) {
    s.cutOffTime = setting.time;
    s.mEnableCutoffFlag = setting.enabled;
  });
}

void DirectRunner::startBackupServices() {
  killPreviousMervoSchRsyncExcutables();
  loadUseSSLPreference();
  // An empty cancel file: the engines of this run go on.
  if (services_.localDatabaseState) services_.localDatabaseState->startRSyncOperation();
  else daemonTrace("ExecuteBackup : no cancel file is written: no local file database in this program");
  if (state().mIsUseSSL) launchStunnel();
  const bool continuous = state().mISCDPBackupRunning;
  if (!continuous) sendProgressNotice("Start");
  // A session that is logging out hears of the start once more.
  if (!continuous && fileExists(standardizePath(MVLocalizedString("LogoutStatePath")))) sendProgressNotice("Start");
  updateState([](DirectRunnerState& s) {
    s.mTotalSize = 0;
    s.mTotalSizeForDedupUser = 0;
  });
  loadMultipleMacBackupState();
  recordBackupDetailsForLocalDatabase();
  sendStatusNotice();
}

bool DirectRunner::localBackupDestination() {
  const DirectRunnerState s = state();
  const std::string last = s.isDedupAccount ? s.userServerRoot : s.mDestinationPath;
  if (s.isDedupAccount && s.userServerRoot.empty()) {
    daemonTrace("ExecuteBackup : No diskid " + s.userServerRoot + ", return");
    return false;
  }
  const std::string destination = standardizePath(fillPlaceholders(
      "%@/%@Local/%@/%@", {s.mLocalBackupDestinatioPath, MVLocalizedString("ApplicationName"), s.gTarselUserName, last}));
  updateState([&](DirectRunnerState& st) { st.mDestinationPath = destination; });
  return true;
}

bool DirectRunner::startOnListQueue(DispatchQueue::Task task) {
  MutexLock lock(mu_);
  if (closing_) return false;
  if (!listQueue_) listQueue_ = std::make_unique<DispatchQueue>("DirectRunner lists", &clock_);
  // A step of the walk that fails ends the job; the runtime never sees it.
  listQueue_->async([this, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      endFailedStep(e.what());
    } catch (...) {
      endFailedStep("an unknown exception");
    }
  });
  return true;
}

void DirectRunner::endFailedStep(const std::string& what) {
  daemonTrace("Excecute backup  Exception rasied " + what);
  daemonTrace("[LMode]: Statement 5");
  bool flush = false;
  updateState([&](DirectRunnerState& s) {
    flush = s.mIsBackupRunning && !s.isRestore;
    // The engines' end notices that follow are not this end's to act on.
    s.cleanUpSectionCalledAsRetryCountExceeded = true;
    s.isFailureMessage = true;
  });
  // The local records of both engines are written before the job ends.
  if (flush) {
    for (int engine = 1; engine <= 2; ++engine) {
      if (services_.localRecords) services_.localRecords->insertRecord(std::nullopt, engine, true);
      daemonTrace("Local records of engine " + std::to_string(engine) + " flushed");
    }
  }
  if (auto* e = mEngineOne(); e && e->isRunning()) e->stopProcess();
  if (auto* e = mEngineTwo(); e && e->isRunning()) e->stopProcess();
  stopBackUpRestoreTimer();
  sessionLogs(kFailedStepText, kFailedStepText);
  updateState([](DirectRunnerState& s) {
    s.mIsBackupRunning = s.mIsRunning = false;
    s.mIsErrorInTransferFlag = false;
    s.mEngineOneRetryFlag = s.mEngineTwoRetryFlag = false;
    s.mEngineOneRetryInProgress = s.mEngineTwoRetryInProgress = false;
    s.mRetryCountEngine1 = s.mRetryCountEngine2 = 0;
    s.mOperationStopedMidle = true;
    s.mISCDPBackupRunning = false;
  });
  auto c = controls();
  if (c) c->closeBackupProgressWindow();
  if (services_.scheduler) {
    services_.scheduler->postScheduleSettings();
    services_.scheduler->sendNotificationReports(kFailedStepText);
  } else {
    daemonTrace("Notification report not sent: no scheduler in this program");
  }
  if (c) c->clearSchedulerBackupStatus();
  deleteProcessFileList();
  cleanExecutables();
  if (services_.scheduler) {
    services_.scheduler->logFileTransferCounts();
    services_.scheduler->logoutStr();
  }
  services_.onlineLog->setIsCDP(false);
}

}  // namespace tarsel
