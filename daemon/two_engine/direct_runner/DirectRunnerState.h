#pragma once
// DirectRunnerState: the state of the daemon's own backup and restore runner
// (DirectRunner), one job at a time, as one value under the runner's one lock.
// The fields keep the names the runner's steps use; a field is read and
// written only with DirectRunner's lock held.
//
// The runner's two retry markers of an engine (retry asked, retry running)
// are plain booleans here; the progress window of the runner is the monitors'
// messages (the daemon has no window of its own).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

struct DirectRunnerState {
  // The job.
  std::string gTarselUserName;      // the account the job runs for
  std::string CurrentSchedulerUser;  // "UserName" of the progress messages
  std::string ScheduleOpType;        // "SchOnlineBackup", "SchLocalBackup", "SchRestore" or ""
  bool shouldSendScheduleProgress = false;
  bool progressStarted = false;
  bool mIsVexloUser = false;  // storage-service account; false: rsync-module account
  bool mIsLocalBackup = false;
  bool mISCDPBackupRunning = false;
  bool isRestore = false;
  bool mIsUseSSL = false;
  bool mIsBackupRunning = false;
  bool mIsRunning = false;
  bool mIsBackupCancel = false;
  bool isTarselWifiDevice = false;
  std::string mSessionFilePath;   // the job's session file ("" when none)
  std::string mErrorLogsFilePath;  // the job's error log file ("" when none)

  // Per-job collections (made by initializeRequiredDictionaryForBackup).
  std::map<std::string, std::string> mTotalSyncFileList;
  std::map<std::string, std::string> mEngineOneBackupFileList;
  std::map<std::string, std::string> mEngineTwoBackupFileList;
  std::map<std::string, std::string> mUnTransferredBackupFileList;
  std::map<std::string, std::string> mUnTransferredRestoreFileList;
  std::map<std::string, std::string> mBackupsetTableDict;
  std::vector<std::string> mfilesToBeSkippedForEngineOne;
  std::vector<std::string> mfilesToBeSkippedForEngineTwo;

  // Error texts and lists of the run.
  std::string mEngineOneErrorStr;
  std::string mEngineTwoErrorStr;
  std::vector<std::string> wifiWebdavFilesError;
  std::vector<std::string> skippingRegularFilesError;
  std::vector<std::string> mFailedBackupFiles;
  std::vector<std::string> mPermissionDeniedFoldersArr;
  // The error lines already reported in this run: a line is reported and
  // counted once, however often the report runs.
  std::set<std::string> reportedErrorLines;

  // The engine program put in place of its name in logged error texts.
  std::string mMervoExecutorPath;
  // A password-mismatch notice is shown on the desktop.
  bool shouldDisplayDesktopNotificationForEnterpriseAccount = false;
  bool mISScheduleBackup = false;
  std::string mSchedulerState = "0";

  // Outcome flags.
  bool mIsErrorInTransferFlag = false;
  bool mVexloQuotaExceeded = false;
  bool mIsUnauthorizedUser = false;
  bool specialErrorOnAccountMove = false;
  bool mDestinationNotFound = false;
  bool isEncryptionVerificationFailed = false;
  std::int64_t mISEncFailedCount = 0;
  bool mCleanupCalledOnce = false;
  bool mAccountUnderMaintananceErrFlag = false;
  bool mIsCutoffBackup = false;
  bool shouldDecreaseCount = false;

  // Counters.
  std::int32_t mSuccessCount = 0;
  std::int32_t mFailureCount = 0;
  std::int32_t mVerificationFailedCount = 0;
  std::int32_t mTotalFileCount = 0;
  std::int32_t mFileInSyncCount = 0;
  std::int64_t mTempCount = 0;

  // Retry state.
  bool mEngineOneRetryFlag = false;
  bool mEngineTwoRetryFlag = false;
  bool mEngineOneRetryInProgress = false;
  bool mEngineTwoRetryInProgress = false;
  std::int64_t mRetryCountEngine1 = 0;
  std::int64_t mRetryCountEngine2 = 0;

  // Quota of the size check, and the rsync-module account the size run reaches.
  double mTotalAvailableQuota = 0;     // MiB still free; falls with each list checked
  bool bNoBackup2GBLimit = false;      // a list met the free quota
  bool mIsBusinessUser = false;        // business account: no quota check
  std::string guserName;               // the rsync-module account ("UserName" of the progress data; the multiple-Mac entry of a continuous backup)
  std::string gServerName;             // its transfer server (the tunnel's target)
  std::string scriptPassword;          // its password: only ever in an engine's environment
  std::string mDestinationPath = "/";  // the folder on the server: "/" or this computer's own folder; a local backup's target folder
  // Progress of the engines' transfers (their output records) and the cut-off.
  std::uint64_t mTotalSize = 0;    // bytes of the whole job: the base of the percentage
  std::uint64_t mTotalSizeForDedupUser = 0;  // the job size of a de-duplicating online backup
  std::int64_t mTotalBytes = 0;              // the job size of a restore
  std::uint64_t mTotalTransferedBytes = 0;   // the three below together
  std::uint64_t mTotalTransferedBytes1 = 0;  // bytes engine one moved
  std::uint64_t mTotalTransferedBytes2 = 0;  // bytes engine two moved
  std::uint64_t mTotalTransferedBytes3 = 0;  // bytes counted apart from the engines' records
  double mCumulativeSizeTillPreviousSession1 = 0;  // bytes engine one moved before its current run
  double mCumulativeSizeTillPreviousSession2 = 0;
  std::uint64_t mTotalSyncSize = 0;      // bytes of the files found in sync
  std::uint64_t mTotalBackedupSize = 0;  // bytes of the files backed up
  double mUsedQuota = 0;                 // MiB
  std::int32_t fileInSyncCount = 0;      // files found in sync (de-duplicating accounts)
  std::int32_t mSyncFilesCountTheFly = 0;
  std::uint64_t totaFileCount = 0;
  std::uint64_t successFileCount = 0;
  std::string mTotalPercentageValue;  // "per" of the latest record
  std::int32_t mBlockCounts = 0;      // records since the last progress message
  std::optional<Clock::WallTime> progressMsgTime;
  Value scPausestatedata;             // the latest progress message, sent or not
  bool isRetry = false;
  bool shouldSendEmailNotification = false;
  std::vector<std::string> mTransferSpeedValueArray;  // the ten latest rates
  std::int64_t transferSpeedAddCounter = 0;
  std::int64_t indexValueTrans = 0;
  std::optional<Clock::WallTime> mElapsedStartDate;  // the elapsed-time clock's start; none: not started
  double timeElapsedSeconds = 0;
  std::string elapsedtimestr;
  double mTotalPausedTime = 0;  // seconds
  bool isPause = false;  // the pause control's state
  bool isSearchFinished = false;  // a restore's server search has ended
  Clock::WallTime remoteProgressInterval{};  // the last push to remote management
  bool remoteBackupStop = false;             // progress may be pushed to remote management
  bool mEnableCutoffFlag = false;
  std::optional<Clock::WallTime> cutOffTime;
  // Preparation and control of a job.
  // The user's partial-name exclusion words, and their match patterns in the words' order.
  std::map<std::string, std::string> mUserPartialFilenameDict;
  std::vector<std::string> mUserPartialFilenameDictEscaped;
  double mTotalSyncFileListSize = 0.0;  // the running total of mTotalSyncFileList
  // Pause: the control's title is its state (" " running, "  " paused); its
  // tag 0 makes the next press silent.
  std::string mPauseButtonTitle = " ";
  int mPauseButtonTag = 1;
  // The throttle text kept by the last pause; none before it (a resume then writes nothing).
  std::optional<std::string> mCurrentThrottleValue;
  std::optional<Clock::WallTime> mPauseStarted;
  bool isProgressActivated = false;
  bool mIsMultipleMacBackup = false;
  std::string mFolderNameForMultiplePCBackup;
  bool mFilesEnumerationDone = false;  // the backup-set walk has ended: every list of the run is written
  // Engine launch and load sharing.
  std::string gPasswordString;   // the account's password: only ever in an engine's environment
  std::string mPasswordFilePath; // the account's password file for "--password-file="
  std::string tempDestinationPath;  // the staging folder of the small-file pass
  std::string mPrivateKeyFilePath;
  std::string mFolderForRelativeRestoreRead;  // base folder of the last restore list handed over
  std::string mLoadSharerParentPathFolder;    // base folder of an rsync-module restore restart
  std::string mVolumePathOfCurrentLocalBackup;
  std::string mBandwidthFilePath, mBandwidthFilePath1, mBandwidthFilePath2;  // whole "--bw-file=" options
  std::string portNumber;       // the storage-service port option of the run ("--port=N")
  std::string mRsyncListingStr;
  std::string nickName, deviceId;  // de-duplicating online backups
  bool isDefaultKey = false;       // the account uses the default key
  bool isDedupAccount = false;
  bool seekId = false;             // the dedup status asks for "--seekid"
  bool shouldRestoreMirrorPath = false;
  bool shouldStartEngineTwo = true;
  bool isLessThan3MBBackupStartedSchB = false;
  bool mBackupRestoreProgressDisplayed = false;
  bool mEncoded = false;
  bool isFailureMessage = false;
  bool mOperationStopedMidle = false;
  bool mResetDBFlagsCalledOnce = false;
  bool mIsDiskEjectedWhileBackupIsInprogress = false;
  bool mIsProgressClosedFlag = false;
  std::string userNameForValidAccount;
  // Number of the list last given to an engine in the normal and the
  // small-file pass (-1 before the first); every start adds 1.
  std::int64_t mBackupsetCountOnTheFly = -1;
  std::int64_t mBackupsetCountOnTheFly_LessThan3MB = -1;
  std::uint64_t backupRestoreElapsedTimer = 0;  // the elapsed-time timer on the runner's queue; 0: none
  // Completion, retries and continuation of the engines.
  bool cleanUpSectionCalledAsRetryCountExceeded = false;  // later end notices are ignored
  bool encFailCalledOnce = false;
  bool firstTimeCancel = true;
  bool firstTimeCutOFF = true;
  bool mLogOnce = false;              // the final status step has run
  bool isCleanUpCalledOnce = false;   // the runner has asked for the job's clean-up
  std::int64_t mBackupsetFileCount = 0;             // lists written (numbered from 0)
  std::int64_t mBackupsetFileCount_LessThan3MB = 0;
  // The list numbers given out, and those whose files are still being
  // written: the counts above stop below the lowest of these, so that an
  // engine is never handed, nor passes over, a list before its file is there.
  std::int64_t listsNumbered = 0;
  std::int64_t listsNumbered_LessThan3MB = 0;
  std::set<std::int64_t> listsInWriting;
  std::set<std::int64_t> listsInWriting_LessThan3MB;
  // No list written or numbered yet, in either series (a new run).
  void restartListNumbers() {
    mBackupsetFileCount = mBackupsetFileCount_LessThan3MB = 0;
    listsNumbered = listsNumbered_LessThan3MB = 0;
    listsInWriting.clear();
    listsInWriting_LessThan3MB.clear();
  }
  bool shouldStartBackupForLessThan3MBSchB = false;
  bool isEngine1EnumerationChecked = false;
  bool isEngine2EnumerationChecked = false;
  // An engine shows as retrying ("Retrying..." / "Retrying...."): set by its
  // retry, gone when it reports a record again.
  bool engineOneRetryMarker = false;
  bool engineTwoRetryMarker = false;
  bool mUploadSessionLogCalledOnce = false;
  bool mIsScheduleJobFinished = false;
  bool mIsShuttingDown = false;
  bool isConnectionError = false;
  bool isUpdatedquotaDetailsMsg = false;  // the quota texts have been written in this job
  // Backup-set lists, restore listing and restore lists.
  std::string gQuotaServerName;  // host of the listing service
  bool isFatFS = false;
  std::vector<std::string> mSelectedFilePaths;
  std::vector<std::string> mExcludedFiles;
  std::vector<std::string> mSkippedFiles;
  bool mISFileExcluded = false;
  std::int64_t isEngine1Started = 0;
  std::int64_t isEngine2Started = 0;
  bool mFilesEnumerationComplete = false;
  bool didEnumerationWakeup = false;
  std::string mFolderForRelativeRestoreWrite;
  std::vector<std::string> mFolderSetForRelativeRestore;
  std::int64_t mFolderCountForRelativeRestore = 0;
  std::vector<std::string> mAllSelectedPaths;
  std::string presentSnapshotFolderVersion;
  std::string presentFolderPath;
  std::string searchParentFolder;  // the running search's parent folder (rsync-module accounts)
  // The Wi-Fi storage device's small files.
  std::string wifiBatchFolder;        // root's folder of the zip batches ("" before the pass is prepared)
  // The backup and restore entries and their ends.
  bool isBackupSetNil = false;              // the job ended for an empty set
  std::string mLocalBackupDestinatioPath;   // a local backup's drive: the destination drive file's text
  std::string userServerRoot;               // a local de-duplicating backup's folder on the drive (the caller's)
  Value mSelectedRestoreFilePaths = Value::makeArray();  // the restore set: {"FileType", "FileName", "fileSize"}
  // The quota check of an rsync-module account's lists: the engine's list
  // file was handed a list that no quota check has measured yet.
  bool engineOneListUnmeasured = false;
  bool engineTwoListUnmeasured = false;
  // The end of the small-file pass.
  std::uint64_t scheduleCleanupTimer = 0;  // the small-file pass's end check on the runner's queue; 0: none
};

}  // namespace tarsel
