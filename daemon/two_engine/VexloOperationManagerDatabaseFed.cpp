// The two-engine manager as the owner of the database-fed flows
// (DatabaseFedFlows): the flows' questions answered and their steps carried
// out on the manager's state, each on the manager's queue.
//
// Threads: the flows call from the manager's flow thread (walkThread_) and
// the checksum flow's link queue; every read or change of the run's state is
// made on the queue.

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/managers/DBFetchServices.h"
#include "daemon/operations/OperationEstimate.h"
#include "daemon/operations/TarselCoreOperationProgressManager.h"
#include "daemon/two_engine/DatabaseFedFlows.h"
#include "daemon/two_engine/TwoEngineErrors.h"
#include "daemon/two_engine/TwoEngineProgress.h"
#include "daemon/two_engine/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/VexloOperationManager.h"
#include "daemon/two_engine/VexloOperationManagerState.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Value.h"

namespace tarsel {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

VexloOperationManager::Flow VexloOperationManager::checksumFlow() {
  return [](VexloOperationManager& m) {
    // On the queue: the flow gets a thread of its own (an earlier run's is over).
    if (m.walkThread_.joinable()) m.walkThread_.join();
    // Cleared after the join: an earlier thread that was still running could otherwise miss the
    // stop meant for it.
    m.walkStop_ = false;
    // The thread holds a bare reference to the manager, so the manager must stay alive until
    // walkThread_ is joined.
    m.walkThread_ = std::thread([&m] { m.processChecksumData(); });
  };
}

VexloOperationManager::Flow VexloOperationManager::registeredEnumerationStopFlow() {
  return [](VexloOperationManager& m) {
    // On the queue (the cancel, StopBackupSizeCalculation).
    const State& s = *m.state_;
    // Other account types leave here without a trace line.
    if (s.userType != 0) return;
    if (!m.services_.enumerations || !m.services_.enumerationRuns) {
      m.trace("No enumeration services: the profile's enumeration is not stopped");
      return;
    }
    const auto user = m.controller_.UserObject();
    // The remote names win over the controller's, as in flowStart, so the stop looks up the same
    // account and profile the flow was started with. Without a user object the lookup is made with
    // an empty user name.
    const std::string profile = !s.remoteProfileName.empty() ? s.remoteProfileName : m.controller_.profile();
    const std::string userName = !s.remoteUserName.empty() ? s.remoteUserName : user ? user->UserName() : std::string();
    // An account and profile with no registered enumeration is a normal case and passes silently.
    if (const auto e = m.services_.enumerations->enumeration(userName, profile)) {
      m.trace("The profile's enumeration stops");
      m.services_.enumerationRuns->stopEnumeration(e);
    }
  };
}

// Same thread handling as checksumFlow. Both flows share walkThread_ and walkStop_, so a manager
// runs one of them at a time.
VexloOperationManager::Flow VexloOperationManager::databaseFlow() {
  return [](VexloOperationManager& m) {
    if (m.walkThread_.joinable()) m.walkThread_.join();
    m.walkStop_ = false;
    m.walkThread_ = std::thread([&m] { m.fetchRecordsFromDBAndUploadForProductionUser(); });
  };
}

void VexloOperationManager::processChecksumData() { dbFlows_->processChecksumData(); }
void VexloOperationManager::fetchRecordsFromDBAndUploadForProductionUser() {
  dbFlows_->fetchRecordsFromDBAndUploadForProductionUser();
}
std::int64_t VexloOperationManager::dedupFilesFoundOnServer() const { return dbFlows_->dedupFilesFoundOnServer(); }
std::uint64_t VexloOperationManager::checkSumFileCount() const { return dbFlows_->checkSumFileCount(); }
std::uint64_t VexloOperationManager::cluFileCount() const { return dbFlows_->cluFileCount(); }

// ----- What the flows read -----

DatabaseFedFlowHost::Start VexloOperationManager::flowStart() {
  // Filled by reference on the queue and returned afterwards, which relies on onQueue coming back
  // only when the block has run. The flow then works from this copy and needs no queue trip for
  // these values.
  Start start;
  onQueue([&] {
    State& s = *state_;
    prepareOutputReading();
    start.userType = s.userType;
    start.profile = !s.remoteProfileName.empty() ? s.remoteProfileName : controller_.profile();
    const auto user = controller_.UserObject();
    start.userName = !s.remoteUserName.empty() ? s.remoteUserName : user ? user->UserName() : std::string();
    // Without the lookup service, areas keeps its default value.
    if (services_.backupDatabases) start.areas = services_.backupDatabases->databaseOf(start.userName, start.profile);
    start.executable = s.executorPath;
    // Port, destination and key files come from the user object alone and keep their defaults
    // without one. The destination uses the object's own name in lowercase, even where
    // remoteUserName overrides start.userName: account Anna on server s1 gives anna@s1::home/.
    if (user) {
      start.portOption = user->Port();
      start.destination = lowercase(user->UserName()) + "@" + user->VexloServerIP() + "::home/";
      start.passwordFile = user->EncodedPwd();
      start.keyFile = user->EncodedPrivKey();
    }
    // Without rights runAs keeps its default, and noLocalUser is how the flow learns of it.
    if (const auto rights = engineRights()) start.runAs = rights->runAs;
    else start.noLocalUser = true;
    start.environment = services_.engineEnvironment;
  });
  return start;
}

// The clock and the spawner are required services, handed out as references. The two enumeration
// services below are optional: their getters give null when they are not set, and ownership stays
// with services_.
Clock& VexloOperationManager::flowClock() { return *services_.clock; }
Spawner& VexloOperationManager::flowSpawner() { return *services_.spawner; }
BackupEnumerationRegistryService* VexloOperationManager::flowEnumerations() { return services_.enumerations.get(); }
BackupEnumerationRunService* VexloOperationManager::flowEnumerationRuns() { return services_.enumerationRuns.get(); }

void VexloOperationManager::flowTrace(const std::string& line) {
  onQueue([&] { trace(line); });
}

// Reads the stop flag alone, without a trip to the queue, so it answers even while the queue is
// busy. flowStopped also takes in the run's state.
bool VexloOperationManager::flowHalted() { return walkStop_.load(); }

// With retryLimit false, a run that ended at its retry limit does not count as stopped for this
// reason, so the caller decides whether that limit matters to it.
bool VexloOperationManager::flowStopped(bool retryLimit) {
  bool v = false;
  onQueue([&] {
    const State& s = *state_;
    // The error state is consulted only once output reading is ready; before that there is no
    // error code to read.
    v = s.cancelled || s.criticalNoted || s.backupStopped || s.runEnded || (retryLimit && s.retryLimitEnded) ||
        (s.outputReadingReady && s.errors->state().errorCode != 0);
  });
  // The flag is read after the queue block, so a stop set while this call waited for the queue
  // still counts.
  return v || walkStop_.load();
}

bool VexloOperationManager::flowCancelled() {
  bool v = false;
  onQueue([&] { v = state_->cancelled; });
  return v;
}

bool VexloOperationManager::flowPaused() { return isPaused(); }
bool VexloOperationManager::indexSyncCheck() { return performSyncCheckWithIndexCommand(); }
std::string VexloOperationManager::dedupWorkFolder() { return checkSumVexloTempPath(); }

std::size_t VexloOperationManager::listBatchSize() {
  std::size_t batchPaths = 950;
  // A positive batch size is used as it is, such as 1500 for kLocalBatchSize; zero or less gives
  // 950. The test comes before the cast because a negative number would turn into a huge size_t.
  onQueue([&] { batchPaths = static_cast<std::size_t>(state_->batchSize > 0 ? state_->batchSize : 950); });
  return batchPaths;
}

bool VexloOperationManager::enginesIdle() {
  bool idle = false;
  onQueue([&] {
    const State& s = *state_;
    // batchesHandedOut is the index of the last batch handed out and starts at -1. With three
    // written and index 1 handed out, 2 < 3 leaves one batch; at index 2, 3 < 3 is false. With
    // nothing written, 0 < 0 is false too.
    const bool batchesLeft = s.batchesHandedOut + 1 < s.batchesWritten;
    // A retry in progress counts as work even when neither engine has a run in flight.
    idle = !runInFlight(Engine::One) && !runInFlight(Engine::Two) && !s.retry.oneInProgress &&
           !s.retry.twoInProgress && !batchesLeft;
  });
  return idle;
}

// ----- What the flows do to the run -----

void VexloOperationManager::flowFailed(const std::string& reason) {
  onQueue([&] { fail(reason); });
}

void VexloOperationManager::flowCleanUp() { cleanUpSection(); }

// Ends a run in which no file needs a transfer. The counts and the done flags are set before
// endRun, so the end of the run finds them complete.
void VexloOperationManager::whollyInSync(std::uint64_t total, std::uint64_t inSync) {
  onQueue([&] {
    State& s = *state_;
    s.filesConsideredforOp = s.filesConsideredforBackup = total;
    s.syncFileCountForDedup = inSync;
    s.gatheringDone = true;
    controller_.setMTotalFileCount(static_cast<std::int64_t>(total));
    controller_.setMEnumerationDone(true);
    s.backupRunning = false;
    endRun();
  });
}

// Sets the totals up front. filesConsideredforOp starts at zero because fileFoundOnServer and
// countHandedOutAsFailed raise it as results come in, and gatheringDone stays false until
// checksumListingOver.
void VexloOperationManager::checksumTotals(std::uint64_t files, std::uint64_t bytes) {
  onQueue([&] {
    State& s = *state_;
    s.filesConsideredforBackup = files;
    s.filesConsideredforOp = 0;
    s.syncFileCountForDedup = 0;
    s.backupRunning = true;
    s.gatheringDone = false;
    totalBytes_ = bytes;
    controller_.backupsetSizeCalculationDidFinishSuccessfully();
  });
}

void VexloOperationManager::checksumListingOver() {
  onQueue([&] {
    State& s = *state_;
    // Both engines start afresh: retries made during the listing no longer count.
    s.retryCount[0] = s.retryCount[1] = 0;
    s.retry.clearAll();
    s.gatheringDone = true;
    controller_.setMEnumerationDone(true);
  });
}

void VexloOperationManager::endChecksumFlow() {
  onQueue([&] {
    State& s = *state_;
    // Goes false before the engines are stopped and the run ends, so neither step finds the backup
    // still marked as running.
    s.backupRunning = false;
    stopAllEngines();
    endRun();
  });
}

// The file is noted and counted before the progress call, because updateProgressForSynchedFiles
// reads both the progress counters and filesConsideredforOp for its message.
void VexloOperationManager::fileFoundOnServer(const std::string& path, std::uint64_t size) {
  onQueue([&] {
    State& s = *state_;
    prepareOutputReading();
    s.progress->noteFileInSync(path, size);
    ++s.filesConsideredforOp;
    updateProgressForSynchedFiles(path, size);
  });
}

void VexloOperationManager::countHandedOutAsFailed(const std::string& run, std::size_t count) {
  onQueue([&] {
    // run becomes part of the template itself, so it must not contain %@. With run "check" and
    // count 40 the line reads "The check of 40 files failed: they count as failed".
    trace(fillPlaceholders("The " + run + " of %@ files failed: they count as failed", {std::to_string(count)}));
    prepareOutputReading();
    state_->errors->state().failureCount += static_cast<std::int32_t>(count);
    // Failed files were still dealt with, so they raise the considered count along with the
    // failure count.
    state_->filesConsideredforOp += count;
  });
}

void VexloOperationManager::listingStarts() {
  onQueue([&] {
    State& s = *state_;
    s.backupRunning = true;
    s.gatheringDone = false;
    // Has to start at zero because addListedTotals adds to it batch by batch.
    s.filesConsideredforBackup = 0;
  });
}

void VexloOperationManager::addListedTotals(std::size_t files, std::uint64_t bytes) {
  onQueue([&] { state_->filesConsideredforBackup += files; });
  // totalBytes_ is atomic and needs no queue, unlike the file count, which is part of the state.
  totalBytes_ += bytes;
}

// Replaces the file count instead of adding to it. Without bytes, the sum built up by
// addListedTotals stays.
void VexloOperationManager::setListingTotals(std::uint64_t files, std::optional<std::uint64_t> bytes) {
  onQueue([&] {
    state_->filesConsideredforBackup = files;
    if (bytes) totalBytes_ = *bytes;
    controller_.backupsetSizeCalculationDidFinishSuccessfully();
  });
}

// For an ordinary account this leaves a trace line and changes nothing. Otherwise the enumeration
// is also marked done, unless the run was cancelled or the backup stopped; a stop through an error
// code or the retry limit still marks it.
void VexloOperationManager::listingStopped(bool ordinaryAccount) {
  if (ordinaryAccount) {
    onQueue([&] {
      trace("exit_Backup_Formally called from fetchRecordsFromDBAndUploadForProductionUser if (mIsBackupCancel || "
            "(mErrorCode !=0) || backupstopped)");
    });
    return;
  }
  onQueue([&] {
    const State& s = *state_;
    trace(fillPlaceholders("mIsBackupCancel = %@ |mErrorCode = %@ |backupstopped = %@|  "
                           "cleanUpSectionCalledAsRetryCountExceeded = %@",
                           {std::to_string(s.cancelled), std::to_string(s.outputReadingReady ? s.errors->state().errorCode : 0),
                            std::to_string(s.backupStopped), std::to_string(s.retryLimitEnded)}));
    if (!s.cancelled && !s.backupStopped) controller_.setMEnumerationDone(true);
  });
}

void VexloOperationManager::listingLoopOver() {
  onQueue([&] {
    const State& s = *state_;
    trace(fillPlaceholders("FetchRecordsFromDBAndUpload : -------WHILE LOOP EXIT-------- "
                           "cleanUpSectionCalledAsRetryCountExceeded = %@ | mErrorCode = %@",
                           {std::to_string(s.retryLimitEnded),
                            std::to_string(s.outputReadingReady ? s.errors->state().errorCode : 0)}));
  });
}

void VexloOperationManager::setExcludedFromBackupSet() {
  onQueue([&] { state_->isExcludedFromBackupSet = true; });
}

void VexloOperationManager::listingOver() {
  onQueue([&] {
    // The state change here is this flag alone; gatheringDone and the controller's enumeration
    // mark are left as they are.
    state_->shouldDecreaseCount = true;
    trace("------Fetching files and creating file list completed : mFilesEnumerationDone set-----------");
  });
}

// On the queue: progress for a file found on the server.
void VexloOperationManager::updateProgressForSynchedFiles(const std::string& path, std::uint64_t size) {
  State& s = *state_;
  // A file found after the run has stopped or ended sends no more progress to the controller.
  if (s.cancelled || s.runEnded || s.backupStopped || s.criticalNoted) return;
  const auto& c = s.progress->counters();
  const std::uint64_t total = totalBytes_.load();
  const std::uint64_t done = c.totalTransferedBytes + c.totalSyncSize;
  // Both stay 0 while the total is unknown, which avoids a division by zero. The cap matters
  // because done can pass the listed total: 500 of 2000 bytes gives 25 percent, and 2500 of 2000
  // is shown as 2000 and 100 percent. It also keeps the bytes left from going negative in the time
  // estimate.
  double percentage = 0;
  double shown = 0;
  if (total != 0) {
    shown = static_cast<double>(std::min(done, total));
    percentage = std::min(100.0, shown / static_cast<double>(total) * 100.0);
    if (percentage >= 100.0) shown = static_cast<double>(total);
  }
  // At least one second, so the rate below neither divides by zero nor jumps at the start of a
  // run.
  const double elapsed = std::max(1.0, s.timeElapsedSeconds);
  const std::int64_t completed = static_cast<std::int64_t>(c.incSuccessCount) + c.successCount;
  // Falls back to the files handled so far when no listed count exists yet.
  const std::uint64_t of = s.filesConsideredforBackup != 0 ? s.filesConsideredforBackup : s.filesConsideredforOp;
  Value p = Value::makeDictionary({{"filename", Value(path)}});
  p.set("filesize", Value(MVUtility::formatedFileSizeAsString(size)));
  p.set("tansferMode", Value("[Sync File]"));
  p.set("Remotefilesize", Value(static_cast<std::int64_t>(size)));
  p.set("totalFileCount", Value(std::to_string(s.filesConsideredforOp)));
  // Adding 0.5 before the cut rounds to the nearest whole number: 42.5 becomes 43, and 99.5
  // already shows as 100.
  p.set("percentage", Value(fillPlaceholders("%@", {std::to_string(static_cast<long long>(percentage + 0.5))})));
  p.set("RemotePercentage", Value(std::to_string(static_cast<long long>(percentage + 0.5))));
  p.set("cumulativetransfersize", Value(MVUtility::formatedFileSizeAsString(done)));
  p.set("totalsize", Value(MVUtility::formatedFileSizeAsString(total)));
  p.set("RemoteTotalSize", Value(std::to_string(total)));
  p.set("RemoteCumulativeSize", Value(std::to_string(static_cast<long long>(shown))));
  // With no total both speed entries are absent from the message. The rate is in units of 1024
  // bytes: 10485760 bytes in 20 seconds gives 512kB/s.
  if (total != 0) {
    p.set("transferSpeed", Value(MVUtility::formatedFileSizeAsString(done) + " out of " +
                                 MVUtility::formatedFileSizeAsString(total)));
    // The real rate of the run so far.
    p.set("RemoteTransferSpeed",
          Value(std::to_string(static_cast<long long>(static_cast<double>(done) / 1024.0 / elapsed)) + "kB/s"));
  }
  // Time left: the one estimate of every operation, from this run's own rate.
  const std::uint64_t left = operation_estimate::secondsLeft(static_cast<double>(total) - shown, shown, elapsed,
                                                             s.totalPausedSeconds);
  p.set("estimatedTime", Value(TarselCoreOperationProgressManager::formatDuration(left)));
  p.set("elapsedtime", Value(s.elapsedtime));
  p.set("dedupCompletedFiles", Value(std::to_string(completed)));
  // The comparison guards the unsigned subtraction: 10 files with 4 completed leave 6, while 12
  // completed give 0 instead of wrapping round to a huge number.
  p.set("dedupRemainingFiles",
        Value(std::to_string(of > static_cast<std::uint64_t>(completed) ? of - static_cast<std::uint64_t>(completed) : 0)));
  p.set("currentFilePercent", Value("100"));
  // While paused the message is dropped, not queued. The counters have already moved, so the next
  // message sent includes this file.
  if (!s.paused) controller_.operationDidReceiveData(p, *this);
}

}  // namespace tarsel
