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

  // Engine launch and load sharing.
  std::string guserName;         // the account's user name as the module knows it
  std::string gServerName;       // the account's transfer server
  std::string gPasswordString;   // the account's password: only ever in an engine's environment
  std::string mPasswordFilePath; // the account's password file for "--password-file="
  std::string mDestinationPath;  // this Mac's folder, or a local backup's target folder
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
  bool bNoBackup2GBLimit = false;
  bool mBackupRestoreProgressDisplayed = false;
  bool mEncoded = false;
  bool isFailureMessage = false;
  bool mOperationStopedMidle = false;
  bool mResetDBFlagsCalledOnce = false;
  bool mIsDiskEjectedWhileBackupIsInprogress = false;
  bool mFileEnumerationDone = false;  // every list of the run is written
  bool mIsProgressClosedFlag = false;
  std::string userNameForValidAccount;
  std::int64_t mBackupsetCountOnTheFly = 0;
  std::int64_t mBackupsetCountOnTheFly_LessThan3MB = 0;
  double mCumulativeSizeTillPreviousSession1 = 0;
  double mCumulativeSizeTillPreviousSession2 = 0;
  double timeElapsedSeconds = 0;
  std::string elapsedtimestr;
  std::uint64_t backupRestoreElapsedTimer = 0;  // the elapsed-time timer on the runner's queue; 0: none
};

}  // namespace tarsel
