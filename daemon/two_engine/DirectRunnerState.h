#pragma once
// DirectRunnerState: the state of the daemon's own backup and restore runner
// (DirectRunner), one job at a time, as one value under the runner's one lock.
// The fields keep the names the runner's steps use; a field is read and
// written only with DirectRunner's lock held.
//
// The runner's two retry markers of an engine (retry asked, retry running)
// are plain booleans here; the progress window of the runner is the monitors'
// messages (the daemon has no window of its own).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

  // Backup-set lists, restore listing and restore lists.
  std::string guserName;         // the account's name at the quota server
  std::string gPasswordString;   // its password (held in memory only, never traced)
  std::string gQuotaServerName;  // host of the listing service
  std::string mDestinationPath;  // this Mac's folder on the server, "/" for the root
  std::string mVolumePathOfCurrentLocalBackup;
  bool isFatFS = false;
  std::vector<std::string> mSelectedFilePaths;
  std::vector<std::string> mExcludedFiles;
  std::vector<std::string> mSkippedFiles;
  bool mISFileExcluded = false;
  std::int64_t mBackupsetFileCount = 0;
  std::int64_t mBackupsetFileCount_LessThan3MB = 0;
  std::int64_t mBackupsetCountOnTheFly = -1;
  std::int64_t mBackupsetCountOnTheFly_LessThan3MB = -1;
  std::int64_t isEngine1Started = 0;
  std::int64_t isEngine2Started = 0;
  bool mFilesEnumerationDone = false;
  bool mFilesEnumerationComplete = false;
  bool shouldStartBackupForLessThan3MBSchB = false;
  bool isLessThan3MBBackupStartedSchB = false;
  bool didEnumerationWakeup = false;
  bool isEngine1EnumerationChecked = false;
  bool isEngine2EnumerationChecked = false;
  bool mOperationStopedMidle = false;
  bool isFailureMessage = false;
  std::string mPrivateKeyFilePath;
  bool shouldRestoreMirrorPath = false;
  std::string mFolderForRelativeRestoreWrite;
  std::vector<std::string> mFolderSetForRelativeRestore;
  std::int64_t mFolderCountForRelativeRestore = 0;
  std::vector<std::string> mAllSelectedPaths;
  std::string presentSnapshotFolderVersion;
  std::string presentFolderPath;
  std::string searchParentFolder;  // the running search's parent folder (rsync-module accounts)
  bool isSearchFinished = false;
  std::int64_t mTotalBytes = 0;
  // The engine starts asked for, in order: engine and list path.
  std::vector<std::pair<int, std::string>> engineStartRequests;
};

}  // namespace tarsel
