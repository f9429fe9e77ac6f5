// The two-engine manager as the owner of the database-fed flows
// (DatabaseFedFlows): the flows' questions answered and their steps carried
// out on the manager's state, each on the manager's queue.
//
// Threads: the flows call from the manager's flow thread and the checksum
// flow's link queue; every read or change of the run's state is made on the
// queue.

#include "daemon/two_engine/dual_engine/VexloManagerFlowHost.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/managers/db_fetch/DBFetchServices.h"
#include "daemon/operations/progress/OperationEstimate.h"
#include "daemon/operations/progress/TarselCoreOperationProgressManager.h"
#include "daemon/two_engine/shared_flows/TwoEngineErrors.h"
#include "daemon/two_engine/shared_flows/TwoEngineProgress.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerEnd.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerLaunch.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerRestore.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerSetLists.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerWifi.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerState.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Value.h"

namespace tarsel {

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for the negative values that
// a plain char can hold, for example in UTF-8 names.
std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// ----- What the flows read -----

DatabaseFedFlowHost::Start VexloManagerFlowHost::flowStart() {
  // All fields are filled in one queue task, so the flow gets a snapshot from a single moment of
  // the run. Once the manager has been let go, onQueue() skips the task and a default Start is
  // returned.
  Start start;
  m_.onQueue([&] {
    VexloOperationManager::State& s = *m_.state_;
    // The progress and error readers are reset for this run before the flow begins, because
    // flowStopped() looks at the error code only after that has happened.
    m_.prepareOutputReading();
    start.userType = s.userType;
    // The remote names set for the run win over the controller's own profile and user. Both
    // choices must agree, since the database areas below are looked up by this pair.
    start.profile = !s.remoteProfileName.empty() ? s.remoteProfileName : m_.controller_.profile();
    const auto user = m_.controller_.UserObject();
    start.userName = !s.remoteUserName.empty() ? s.remoteUserName : user ? user->UserName() : std::string();
    if (m_.services_.backupDatabases)
      start.areas = m_.services_.backupDatabases->databaseOf(start.userName, start.profile);
    start.executable = s.executorPath;
    if (user) {
      start.portOption = user->Port();
      // Only the user name is lowercased: user "Demo" on server HOST gives "demo@HOST::home/".
      start.destination = lowercase(user->UserName()) + "@" + user->VexloServerIP() + "::home/";
      start.passwordFile = user->EncodedPwd();
      start.keyFile = user->EncodedPrivKey();
    }
    // Either runAs is filled or noLocalUser is set, so the flow can tell missing engine rights
    // from an account to run as.
    if (const auto rights = m_.launch_->engineRights()) start.runAs = rights->runAs;
    else start.noLocalUser = true;
    start.environment = m_.services_.engineEnvironment;
  });
  return start;
}

// Clock and spawner are dereferenced without a check because the manager's constructor throws when
// either is missing. The two enumeration services below are handed out as plain pointers and are
// null when none was supplied.
Clock& VexloManagerFlowHost::flowClock() { return *m_.services_.clock; }
Spawner& VexloManagerFlowHost::flowSpawner() { return *m_.services_.spawner; }
BackupEnumerationRegistryService* VexloManagerFlowHost::flowEnumerations() { return m_.services_.enumerations.get(); }
BackupEnumerationRunService* VexloManagerFlowHost::flowEnumerationRuns() { return m_.services_.enumerationRuns.get(); }

void VexloManagerFlowHost::flowTrace(const std::string& line) {
  m_.onQueue([&] { m_.trace(line); });
}

// Reads just the atomic flag and does not wait for the queue, so a flow can poll it cheaply even
// while the queue is busy or being wound down.
bool VexloManagerFlowHost::flowHalted() { return m_.walkStop_.load(); }

// Answers whether the flow should give up. With `retryLimit` set, a run ended by its retry limit
// counts as stopped too. The error code is consulted only once the readers were reset for this
// run, as an earlier value would say nothing about it.
bool VexloManagerFlowHost::flowStopped(bool retryLimit) {
  bool v = false;
  m_.onQueue([&] {
    const VexloOperationManager::State& s = *m_.state_;
    v = s.cancelled || s.criticalNoted || s.backupStopped || s.runEnded || (retryLimit && s.retryLimitEnded) ||
        (s.outputReadingReady && s.errors->state().errorCode != 0);
  });
  // When the manager is being destroyed the task above may not run and v stays false. The
  // destructor raises walkStop_ first, so the flow still hears that it has to stop.
  return v || m_.walkStop_.load();
}

bool VexloManagerFlowHost::flowCancelled() {
  bool v = false;
  m_.onQueue([&] { v = m_.state_->cancelled; });
  return v;
}

bool VexloManagerFlowHost::flowPaused() { return m_.isPaused(); }
bool VexloManagerFlowHost::indexSyncCheck() { return m_.performSyncCheckWithIndexCommand(); }
std::string VexloManagerFlowHost::dedupWorkFolder() { return m_.checkSumVexloTempPath(); }

std::size_t VexloManagerFlowHost::listBatchSize() {
  // 950 serves twice: as the answer when the queue no longer runs the task, and as the size when
  // the state holds none above zero.
  std::size_t batchPaths = 950;
  m_.onQueue([&] { batchPaths = static_cast<std::size_t>(m_.state_->batchSize > 0 ? m_.state_->batchSize : 950); });
  return batchPaths;
}

bool VexloManagerFlowHost::enginesIdle() {
  bool idle = false;
  m_.onQueue([&] {
    const VexloOperationManager::State& s = *m_.state_;
    // With 2 batches handed out and 4 written, 3 < 4 holds and batches are left; with 3 written, 3
    // < 3 fails and none count as left.
    const bool batchesLeft = s.batchesHandedOut + 1 < s.batchesWritten;
    idle = !m_.end_->runInFlight(VexloOperationManager::Engine::One) && !m_.end_->runInFlight(VexloOperationManager::Engine::Two) &&
           !s.retry.oneInProgress && !s.retry.twoInProgress && !batchesLeft;
  });
  return idle;
}

// ----- What the flows do to the run -----

void VexloManagerFlowHost::flowFailed(const std::string& reason) {
  m_.onQueue([&] { m_.end_->fail(reason); });
}

void VexloManagerFlowHost::flowCleanUp() { m_.cleanUpSection(); }

void VexloManagerFlowHost::whollyInSync(std::uint64_t total, std::uint64_t inSync) {
  m_.onQueue([&] {
    VexloOperationManager::State& s = *m_.state_;
    // The counts, the enumeration mark and the end of the run share one queue task, so no engine
    // text or engine end can slip in between them.
    s.filesConsideredforOp = s.filesConsideredforBackup = total;
    s.syncFileCountForDedup = inSync;
    s.gatheringDone = true;
    m_.controller_.setMTotalFileCount(static_cast<std::int64_t>(total));
    m_.controller_.setMEnumerationDone(true);
    s.backupRunning = false;
    m_.end_->endRun();
  });
}

void VexloManagerFlowHost::checksumTotals(std::uint64_t files, std::uint64_t bytes) {
  m_.onQueue([&] {
    VexloOperationManager::State& s = *m_.state_;
    s.filesConsideredforBackup = files;
    // The count for the operation starts at 0 because fileFoundOnServer() and
    // countHandedOutAsFailed() add to it file by file.
    s.filesConsideredforOp = 0;
    s.syncFileCountForDedup = 0;
    s.backupRunning = true;
    s.gatheringDone = false;
    // The total is stored before the controller is told that the size calculation finished, so a
    // totalBytes() call made from that notice sees the new figure.
    m_.totalBytes_ = bytes;
    m_.controller_.backupsetSizeCalculationDidFinishSuccessfully();
  });
}

void VexloManagerFlowHost::checksumListingOver() {
  m_.onQueue([&] {
    VexloOperationManager::State& s = *m_.state_;
    s.retryCount[0] = s.retryCount[1] = 0;
    s.retry.clearAll();
    s.gatheringDone = true;
    m_.controller_.setMEnumerationDone(true);
  });
}

void VexloManagerFlowHost::endChecksumFlow() {
  m_.onQueue([&] {
    VexloOperationManager::State& s = *m_.state_;
    s.backupRunning = false;
    // The engines' end notices are posted to this same queue, so those caused by this stop are
    // handled after endRun() has been called.
    m_.end_->stopAllEngines();
    m_.end_->endRun();
  });
}

void VexloManagerFlowHost::fileFoundOnServer(const std::string& path, std::uint64_t size) {
  m_.onQueue([&] {
    VexloOperationManager::State& s = *m_.state_;
    m_.prepareOutputReading();
    // The file is noted and counted before the progress item is built, since
    // updateProgressForSynchedFiles() reads the reader's counters and filesConsideredforOp.
    s.progress->noteFileInSync(path, size);
    ++s.filesConsideredforOp;
    updateProgressForSynchedFiles(path, size);
  });
}

void VexloManagerFlowHost::countHandedOutAsFailed(const std::string& run, std::size_t count) {
  m_.onQueue([&] {
    // For run "batch" and count 12 the line reads "The batch of 12 files failed: they count as
    // failed".
    m_.trace(fillPlaceholders("The " + run + " of %@ files failed: they count as failed", {std::to_string(count)}));
    // This has to precede the addition: the first call in a run resets the error reader, and a
    // reset coming later could take the added failures with it.
    m_.prepareOutputReading();
    m_.state_->errors->state().failureCount += static_cast<std::int32_t>(count);
    m_.state_->filesConsideredforOp += count;
  });
}

void VexloManagerFlowHost::listingStarts() {
  m_.onQueue([&] {
    VexloOperationManager::State& s = *m_.state_;
    s.backupRunning = true;
    s.gatheringDone = false;
    s.filesConsideredforBackup = 0;
  });
}

void VexloManagerFlowHost::addListedTotals(std::size_t files, std::uint64_t bytes) {
  // These are increments for one more portion of the listing, whereas setListingTotals() replaces
  // the figures. The byte total is atomic and is added outside the queue task.
  m_.onQueue([&] { m_.state_->filesConsideredforBackup += files; });
  m_.totalBytes_ += bytes;
}

void VexloManagerFlowHost::setListingTotals(std::uint64_t files, std::optional<std::uint64_t> bytes) {
  m_.onQueue([&] {
    m_.state_->filesConsideredforBackup = files;
    // Without a byte figure the total gathered so far is kept.
    if (bytes) m_.totalBytes_ = *bytes;
    m_.controller_.backupsetSizeCalculationDidFinishSuccessfully();
  });
}

void VexloManagerFlowHost::listingStopped(bool ordinaryAccount) {
  if (ordinaryAccount) {
    m_.onQueue([&] {
      m_.trace("exit_Backup_Formally called from fetchRecordsFromDBAndUploadForProductionUser if (mIsBackupCancel || "
            "(mErrorCode !=0) || backupstopped)");
    });
    return;
  }
  m_.onQueue([&] {
    const VexloOperationManager::State& s = *m_.state_;
    // The error code is printed as 0 until the readers have been prepared for this run; the flags
    // print as 0 or 1.
    m_.trace(fillPlaceholders("mIsBackupCancel = %@ |mErrorCode = %@ |backupstopped = %@|  "
                           "cleanUpSectionCalledAsRetryCountExceeded = %@",
                           {std::to_string(s.cancelled), std::to_string(s.outputReadingReady ? s.errors->state().errorCode : 0),
                            std::to_string(s.backupStopped), std::to_string(s.retryLimitEnded)}));
    // A cancelled or stopped backup does not mark the enumeration as done here. A listing that
    // ended for another cause, such as an error code or the retry limit, does.
    if (!s.cancelled && !s.backupStopped) m_.controller_.setMEnumerationDone(true);
  });
}

void VexloManagerFlowHost::listingLoopOver() {
  m_.onQueue([&] {
    const VexloOperationManager::State& s = *m_.state_;
    m_.trace(fillPlaceholders("FetchRecordsFromDBAndUpload : -------WHILE LOOP EXIT-------- "
                           "cleanUpSectionCalledAsRetryCountExceeded = %@ | mErrorCode = %@",
                           {std::to_string(s.retryLimitEnded),
                            std::to_string(s.outputReadingReady ? s.errors->state().errorCode : 0)}));
  });
}

void VexloManagerFlowHost::setExcludedFromBackupSet() {
  m_.onQueue([&] { m_.state_->isExcludedFromBackupSet = true; });
}

void VexloManagerFlowHost::listingOver() {
  m_.onQueue([&] {
    // From here on engineText() passes this flag as true to the error reader, together with the
    // file counts it may adjust.
    m_.state_->shouldDecreaseCount = true;
    m_.trace("------Fetching files and creating file list completed : mFilesEnumerationDone set-----------");
  });
}

// On the queue: progress for a file found on the server.
void VexloManagerFlowHost::updateProgressForSynchedFiles(const std::string& path, std::uint64_t size) {
  VexloOperationManager::State& s = *m_.state_;
  if (s.cancelled || s.runEnded || s.backupStopped || s.criticalNoted) return;
  const auto& c = s.progress->counters();
  const std::uint64_t total = m_.totalBytes_.load();
  // Files already on the server count as done along with the transferred bytes, so a run that is
  // mostly in sync still moves forward.
  const std::uint64_t done = c.totalTransferedBytes + c.totalSyncSize;
  double percentage = 0;
  double shown = 0;
  if (total != 0) {
    // Clipping keeps the display within the total: 300 of 400 bytes shows 75 percent, while 500 of
    // 400 shows 400 bytes and 100 percent. A total of 0 leaves both figures at 0 and avoids the
    // division.
    shown = static_cast<double>(std::min(done, total));
    percentage = std::min(100.0, shown / static_cast<double>(total) * 100.0);
    if (percentage >= 100.0) shown = static_cast<double>(total);
  }
  // At least one second, so that the rate below is not divided by zero before the clock's first
  // tick.
  const double elapsed = std::max(1.0, s.timeElapsedSeconds);
  const std::int64_t completed = static_cast<std::int64_t>(c.incSuccessCount) + c.successCount;
  // Falls back on the operation's count while no files have been counted for the backup.
  const std::uint64_t of = s.filesConsideredforBackup != 0 ? s.filesConsideredforBackup : s.filesConsideredforOp;
  Value p = Value::makeDictionary({{"filename", Value(path)}});
  p.set("filesize", Value(MVUtility::formatedFileSizeAsString(size)));
  p.set("tansferMode", Value("[Sync File]"));
  p.set("Remotefilesize", Value(static_cast<std::int64_t>(size)));
  p.set("totalFileCount", Value(std::to_string(s.filesConsideredforOp)));
  // Adding 0.5 before the cast rounds to the nearest whole number: 74.6 becomes 75 and 74.4
  // becomes 74.
  p.set("percentage", Value(fillPlaceholders("%@", {std::to_string(static_cast<long long>(percentage + 0.5))})));
  p.set("RemotePercentage", Value(std::to_string(static_cast<long long>(percentage + 0.5))));
  p.set("cumulativetransfersize", Value(MVUtility::formatedFileSizeAsString(done)));
  p.set("totalsize", Value(MVUtility::formatedFileSizeAsString(total)));
  p.set("RemoteTotalSize", Value(std::to_string(total)));
  p.set("RemoteCumulativeSize", Value(std::to_string(static_cast<long long>(shown))));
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
  // The comparison prevents the unsigned subtraction from wrapping: 10 files with 12 completed
  // leaves 0, not a huge number.
  p.set("dedupRemainingFiles",
        Value(std::to_string(of > static_cast<std::uint64_t>(completed) ? of - static_cast<std::uint64_t>(completed) : 0)));
  p.set("currentFilePercent", Value("100"));
  // Nothing is sent during a pause, though the counters have already taken the file in.
  if (!s.paused) m_.controller_.operationDidReceiveData(p, m_);
}

// ----- The manager's own steps the flows share with its walk -----

void VexloManagerFlowHost::writeRecords(const std::vector<MasterRecord>& records, bool setWhole) {
  m_.setLists_->writeRecords(records, setWhole);
}

void VexloManagerFlowHost::enumerationDone() { m_.enumerationDone(); }

void VexloManagerFlowHost::addEjectedVolumes(const std::vector<std::string>& volumes) { m_.addEjectedVolumes(volumes); }

}  // namespace tarsel
