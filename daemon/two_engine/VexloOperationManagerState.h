#pragma once
// The state of a VexloOperationManager: private to the manager's sources.
// Every field is read and written on the manager's queue only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "daemon/two_engine/VexloOperationManager.h"

namespace tarsel {

namespace two_engine_state {
constexpr std::int32_t kLocalBatchSize = 1500;
constexpr std::int32_t kOnlineBatchSize = 950;
}  // namespace two_engine_state

struct VexloOperationManager::State {
  // Kind.
  bool isRestore = false;
  bool forOB = false;
  bool isLocalBackup = false;
  bool isLocalRestore = false;
  bool isWifiDevice = false;
  bool isTarselWifiDevice = false;
  bool relativeOperation = false;
  std::int32_t userType = 0;
  bool isDedupServer = false;
  // Names.
  std::string remoteUserName;
  std::string remoteProfileName;
  std::string userServerRoot;
  std::string userDeviceID;
  // Paths.
  std::string applicationSupportFolder;
  std::string workFolder;  // ends with "/"
  std::string madeWorkFolder;
  std::string backupSourceFolder;
  std::string destinationPath;
  std::string backupDestinationpath;
  std::string executorPath;
  std::string tempDestinationPath;
  std::string errorA;
  std::string errorB;
  std::optional<std::string> restoreBaseRead;
  std::vector<std::string> fileFolderSet;
  Flows flows;
  // Run.
  bool isRunning = false;
  bool runEnded = false;
  bool shouldStartEngineTwo = true;
  bool backupStopped = false;
  bool lessThan3MBBackupStarted = false;
  std::int32_t batchSize = two_engine_state::kOnlineBatchSize;
  std::int64_t flyCountOne = 0;
  std::int64_t flyCountTwo = 0;
  double cumulativeTillPreviousOne = 0;
  double cumulativeTillPreviousTwo = 0;
  std::int32_t endCountOne = 0;
  std::int32_t endCountTwo = 0;
  std::function<void(Engine)> endHandler;
  std::function<void(Engine, const std::string&, bool)> textHandler;
  Clock::WallTime startTime{};
  // ----- Engine ends, retries, the run's end -----
  bool backupRunning = false;
  bool cancelled = false;
  bool gatheringDone = false;
  bool searchRunning = false;
  bool walkRunning = false;
  bool retryLimitEnded = false;
  std::int32_t retryCount[2] = {0, 0};
  bool retryRequested[2] = {false, false};
  bool retryInProgress[2] = {false, false};
  bool engineStarted[2] = {false, false};
  bool ordinaryDone[2] = {false, false};
  // Delayed retries and re-checks of this run; a new run or
  // cancleAllperformSelector makes the pending ones do nothing.
  std::uint64_t delayedGeneration = 0;
  // Outcome conditions, set while the engines ran.
  std::optional<std::string> ownFailure;
  bool underMaintenance = false;
  bool noSpace = false;
  bool blocked = false;
  bool quotaExceeded = false;
  bool wrongKey = false;
  bool unauthorized = false;
  bool wrongPassword = false;
  std::int32_t errorCode = 0;
  std::string criticalDescription;
  // Counters the controllers read.
  std::int64_t failureCount = 0;
  std::int64_t successCount = 0;
  std::int64_t incSuccessCount = 0;
  std::int64_t verificationFailedCount = 0;
  std::int64_t syncFilesCount = 0;
  std::int64_t syncFileCountForDedup = 0;
  std::uint64_t filesConsideredforOp = 0;
  std::uint64_t filesConsideredforBackup = 0;
  // Batch files: written and last handed out, per base.
  std::int32_t configuredBatchSize = 0;  // 0: the run's default
  std::int32_t batchesWritten = 0;
  std::int32_t batchesHandedOut = -1;
  std::int32_t smallWritten = 0;
  std::int32_t smallHandedOut = -1;
  bool smallFiles = false;
  bool isFatFS = false;
  bool shouldRestoreMirrorPath = false;
  std::string folderForRelativeRestoreWrite;
  std::uint64_t totalSyncSize = 0;
  std::uint64_t totalBackupSize = 0;
  // What each engine's current batch holds, and the files found in sync.
  std::unordered_set<std::string> engineFiles[2];
  std::unordered_set<std::string> syncFiles;
  // Hooks of the error handling.
  std::function<void(Engine)> errorFilePass;
  std::function<void()> endOfRunErrorPass;
  // Exclusions.
  bool isExcludedFromBackupSet = false;
  std::uint64_t excludedFilesCount = 0;
  std::uint64_t repeatedFilesCount = 0;
  std::vector<std::string> skippedFiles;
  std::int32_t excludeLoggingCount = 0;
  // Throttle and pause.
  std::string previousThrottleValue;
  std::string currentThrottleKey;
  bool paused = false;
  std::optional<Clock::WallTime> pauseStarted;
  double totalPausedSeconds = 0;
  // Preparing-list timer.
  PreparingListHandler preparingListHandler;
  bool preparingListTimer = false;
  std::uint64_t preparingListGeneration = 0;
  // Clock.
  bool clockRunning = false;
  std::uint64_t clockGeneration = 0;
  double timeElapsedSeconds = 0;
  std::string elapsedtime;
};

}  // namespace tarsel
