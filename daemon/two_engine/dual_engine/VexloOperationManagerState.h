#pragma once
// The state of a VexloOperationManager: private to the manager's sources.
// Every field is read and written on the manager's queue only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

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
  // Whether each engine's current run is of small files, and its number in
  // their own series: only such a run writes into the temporary folder and
  // has its lines take the device's road (the other engine may still be on a
  // large batch when the small-file pass begins).
  bool smallFileRun[2] = {false, false};
  std::int64_t smallBatch[2] = {0, 0};
  // The Wi-Fi device's small files: the end check runs; the engines' small-file lines.
  bool deviceEndCheck = false;
  std::string smallFileLineCarry[2];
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
  // The walk has ended and its last batches are being written: the set is not
  // whole yet (an engine's end must still wait), but small files may start.
  bool lastBatchesWriting = false;
  // The run's files come from the checksum flow, which then owns each engine's
  // end. Chosen once at the start from the account's status file: that file
  // lies in the user's home and may change or go while the run goes on.
  bool checksumFlowChosen = false;
  bool searchRunning = false;
  bool walkRunning = false;
  bool retryLimitEnded = false;
  std::int32_t retryCount[2] = {0, 0};
  // Each engine's retry request and scheduled retry: set by the error
  // handling, cleared by output that proves the engine works, read and
  // answered by the engine-end decision.
  TwoEngineRetryFlags retry;
  bool engineStarted[2] = {false, false};
  // Each engine's runs that are not over for the manager: raised before the
  // runner is asked to start, lowered when the run's end is taken from the
  // queue. The runner's texts are queued before its end, so an engine counts
  // here until every text of its run has been read; its runner's own running
  // flag falls earlier (once the texts are handed on) and is no ground for
  // ending the run. Not reset with a run: a run's end always comes.
  std::int32_t runsInFlight[2] = {0, 0};
  bool ordinaryDone[2] = {false, false};
  // Delayed retries and re-checks of this run; a new run or
  // cancleAllperformSelector makes the pending ones do nothing.
  std::uint64_t delayedGeneration = 0;
  // The manager's own failure. The account conditions, the error code and
  // the failed files are the error reader's (`errors`); the transferred and
  // in-sync files the progress reader's (`progress`).
  std::optional<std::string> ownFailure;
  // A critical engine error was told to the manager (once per run) and its
  // description for the user.
  bool criticalNoted = false;
  std::string criticalDescription;
  // File counts of the operation (the list writer's, the progress's 100 %).
  std::uint64_t filesConsideredforOp = 0;
  std::uint64_t filesConsideredforBackup = 0;
  std::uint64_t syncFileCountForDedup = 0;
  // The counts are final: vanished files are taken out of them.
  bool shouldDecreaseCount = false;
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
  std::uint64_t totalBackupSize = 0;
  // The readers of the engines' output (records and error lines); they are
  // made ready for a run at its first use (`outputReadingReady`).
  std::unique_ptr<TwoEngineProgress> progress;
  std::unique_ptr<TwoEngineErrors> errors;
  bool outputReadingReady = false;
  // The error reader's passes at an engine's end and at the run's end.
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
  // Restore start and searches: the chosen items, the folders and file
  // groups to search and the cursors into them, the entries not yet written.
  Value restoreItems;
  std::vector<std::string> folderSetForRelativeRestore;
  Value fileSetForRestore;
  std::int32_t folderCursor = 0;
  std::uint64_t groupCursor = 0;
  bool folderVersionRestore = false;
  std::int64_t folderVersion = 0;
  std::vector<std::string> restorePending;
  std::int32_t restoreSearchesRunning = 0;
  // Clock.
  bool clockRunning = false;
  std::uint64_t clockGeneration = 0;
  double timeElapsedSeconds = 0;
  std::string elapsedtime;
};

}  // namespace tarsel
