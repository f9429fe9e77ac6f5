// The direct runner as the owner of the database-fed flows: the flows'
// lists go through the runner's list writer and engine starts, their end
// through the engines' completion (DirectRunner::flowSetWhole). Each call
// reads or changes the runner's state under its lock, as the runner does.

#include "daemon/two_engine/direct_runner/DirectRunnerFlowHost.h"

#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/managers/db_fetch/DBFetchServices.h"
#include "daemon/managers/db_fetch/DedupIndexSyncCheck.h"
#include "daemon/managers/db_fetch/DedupListLines.h"
#include "daemon/managers/TwoListBalancer.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/direct_runner/rules/DirectRunnerListRules.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/utils/TextCase.h"

namespace tarsel {


// Serves a database-fed flow from the direct runner's state and turns what the flow reports into
// counters, numbered lists and, in the end, the job's finish. Records come in through
// writeRecords, which counts the files already on the server and cuts the others into engine
// lists. Totals are written to the state first and then announced with sendSizeCalculated.
// flowSetWhole marks the set complete, after which an engine's end or the completion itself
// finishes the job; a stopped flow goes through flowCleanUp instead. Stop, cancel and pause are
// read afresh at each question, so the flow notices them between its steps.
DatabaseFedFlowHost::Start DirectRunnerFlowHost::flowStart() {
  Start start;
  start.userName = r_.services_.job->tarselUserName();
  start.profile = r_.services_.job->scheduleProfile();
  // An empty account name gives -1 without a lookup. writeRecords follows the same rule, and -1
  // counts there as an account without dedup.
  start.userType = start.userName.empty() ? -1 : r_.services_.job->typeOfUser(start.userName);
  if (r_.services_.backupDatabases) start.areas = r_.services_.backupDatabases->databaseOf(start.userName, start.profile);
  else scheduleTrace("The database-fed flow: no backup database in this program");
  // One copy serves the fields below, so path, server and key files belong to the same moment even
  // if the state changes meanwhile.
  const DirectRunnerState s = r_.state();
  start.executable = s.mMervoExecutorPath;
  start.portOption = r_.storagePortOption();
  // The module the engines upload into: content the checks find is placed
  // beside what the engines sent.
  start.destination = lowercaseText(s.guserName) + "@" + s.gServerName + "::mervo/";
  start.passwordFile = s.mPasswordFilePath;
  start.keyFile = s.mPrivateKeyFilePath;
  // engineRights answers in two layers. An empty outer value means the profile has no local user,
  // and the flow must start nothing; a present but empty inner value means the runs keep the
  // daemon's own rights.
  if (const auto rights = r_.engineRights()) start.runAs = *rights;
  else start.noLocalUser = true;
  // The password in the runs' environment only, as the engines have it.
  start.environment = r_.engineEnvironment("VEXLO_PASSWORD", s.gPasswordString);
  return start;
}

Clock& DirectRunnerFlowHost::flowClock() { return r_.clock_; }
// The spawner is a precondition of a flow. The two enumeration services below are handed out as
// plain pointers and may be null.
Spawner& DirectRunnerFlowHost::flowSpawner() { return *r_.services_.spawner; }
BackupEnumerationRegistryService* DirectRunnerFlowHost::flowEnumerations() { return r_.services_.enumerations.get(); }
BackupEnumerationRunService* DirectRunnerFlowHost::flowEnumerationRuns() { return r_.services_.enumerationRuns.get(); }
void DirectRunnerFlowHost::flowTrace(const std::string& line) { scheduleTrace(line); }
bool DirectRunnerFlowHost::flowHalted() { return r_.closing_.load(); }

// Tells the flow to hand out nothing more. A job that is no longer running counts as stopped, so a
// flow that outlives its job ends at its next question. With retryLimit the clean-up after too
// many retries counts as well.
bool DirectRunnerFlowHost::flowStopped(bool retryLimit) {
  // Tested before the lock, so a closing runner answers without waiting for it.
  if (r_.closing_) return true;
  MutexLock lock(r_.mu_);
  DirectRunnerState& s = r_.state_;
  return s.mIsBackupCancel || s.mAccountUnderMaintananceErrFlag || s.mIsUnauthorizedUser || s.mVexloQuotaExceeded ||
         s.mISEncFailedCount != 0 || !s.mIsBackupRunning || (retryLimit && s.cleanUpSectionCalledAsRetryCountExceeded);
}

// Narrower than flowStopped: a full quota or an account error stops the flow but is no cancel.
bool DirectRunnerFlowHost::flowCancelled() {
  MutexLock lock(r_.mu_);
  return r_.state_.mIsBackupCancel;
}

bool DirectRunnerFlowHost::flowPaused() {
  MutexLock lock(r_.mu_);
  return r_.state_.isPause;
}

// The closing slash is part of the answer: handBackupToFlows cuts the last character off before it
// makes the folder. Without a root folder the answer is empty.
std::string DirectRunnerFlowHost::dedupWorkFolder() {
  const std::string root = r_.runnerFile("RootUserFolder");
  return root.empty() ? std::string() : root + "/SchCheckSumLink/";
}

// Runs the check to its end before it returns. The callbacks may therefore hold this object, since
// the check is a local that goes first.
bool DirectRunnerFlowHost::indexSyncCheck() {
  const DirectRunnerState s = r_.state();
  const std::string account = r_.services_.job->tarselUserName();
  const std::string profile = r_.services_.job->scheduleProfile();
  DedupIndexSyncCheck::Setup setup;
  setup.clock = &r_.clock_;
  setup.spawner = r_.services_.spawner;
  if (r_.services_.backupDatabases) setup.status = r_.services_.backupDatabases->databaseOf(account, profile).status;
  setup.profile = profile;
  setup.backupType = "Online";
  setup.executable = s.mMervoExecutorPath;
  setup.deviceId = s.deviceId;
  setup.userName = s.guserName;
  setup.serverName = s.gServerName;
  setup.portOption = r_.storagePortOption();
  setup.proxyArgument = r_.proxyOption();
  setup.encodedPwd = s.mPasswordFilePath;
  setup.encodedPrivKey = s.mPrivateKeyFilePath;
  setup.runnerServerIP = setup.runnerVexloServerIP = s.gServerName;
  const auto rights = r_.engineRights();
  // No local user for the profile: the check cannot run, and false is the answer before anything
  // starts.
  if (!rights) return false;
  setup.runAs = *rights;
  setup.environment = r_.engineEnvironment("VEXLO_PASSWORD", s.gPasswordString);
  const auto user = r_.services_.accounts ? r_.services_.accounts->byName(profile) : std::nullopt;
  setup.owner = user;
  // The account name becomes part of a path in the user's home, so a name that is more than one
  // path component leaves fileIndexPath unset.
  if (user && !user->home.empty() && isSinglePathComponent(account))
    setup.fileIndexPath = fillPlaceholders(MVLocalizedString("FileIndexPathForDedupUser"), {user->home, account});
  const std::string root = r_.runnerFile("RootUserFolder");
  if (!root.empty()) setup.lastCreateTimePath = root + "/LastCreateTime.txt";
  setup.workFolder = dedupWorkFolder();
  setup.runs = DedupIndexSyncCheck::kBackupRuns;
  setup.waitBetweenRuns = DedupIndexSyncCheck::kBackupWaitBetweenRuns;
  setup.stopped = [this] { return flowStopped(false); };
  setup.cancelled = [this] { return flowCancelled(); };
  // A critical account error in a run's error text fails the job once.
  setup.critical = [this](const std::string& text) {
    if (!VexloOperationManager::syncCheckCriticalCode(text)) return false;
    flowFailed("the index sync check met a critical account error: " + text);
    return true;
  };
  setup.trace = [](const std::string& line, bool) { scheduleTrace(line); };
  DedupIndexSyncCheck check(std::move(setup));
  // The stop is asked once more at the end: a check that succeeded while the job was cancelled
  // still gives false.
  return check.performSyncCheckWithIndexCommand() && !flowStopped(false);
}

void DirectRunnerFlowHost::flowFailed(const std::string& reason) {
  scheduleTrace("The database-fed flow fails: " + reason);
  r_.endFailedStep(reason);
}

// As a stopped walk: the engines that run end the job through their
// completion; with none running the job ends here.
void DirectRunnerFlowHost::flowCleanUp() {
  const bool running = r_.anyEngineRunning();
  bool ended = false;
  // The enumeration is marked done even while an engine runs, for an engine that ends before that
  // mark waits for more lists.
  r_.updateState([&](DirectRunnerState& s) {
    ended = !s.mIsBackupRunning;
    s.mFilesEnumerationDone = true;
  });
  if (running || ended) return;
  scheduleTrace("Close Progress window.4");
  if (auto c = r_.controls()) c->closeBackupProgressWindow();
  r_.deleteProcessFileList();
  r_.endStoppedRun(std::nullopt);
}

// No list is written on this path, so flowSetWhole ends the job. With 1200 files and 1200 in sync
// it goes through the engines' completion; with 0 in sync and no lists it reports that there are
// no files to back up.
void DirectRunnerFlowHost::whollyInSync(std::uint64_t total, std::uint64_t inSync) {
  r_.updateState([&](DirectRunnerState& s) {
    s.mTotalFileCount = static_cast<std::int32_t>(total);
    s.mFileInSyncCount = static_cast<std::int32_t>(inSync);
  });
  r_.sendSizeCalculated();
  r_.flowSetWhole();
}

void DirectRunnerFlowHost::checksumTotals(std::uint64_t files, std::uint64_t /*bytes*/) {
  r_.updateState([&](DirectRunnerState& s) { s.mTotalFileCount = static_cast<std::int32_t>(files); });
  r_.sendSizeCalculated();
}

std::size_t DirectRunnerFlowHost::listBatchSize() { return direct_runner_lists::kPathsPerList; }

// Turns one batch of records into engine lists. A stopped flow writes nothing, but a last batch
// must still clean up, because no later call would end the job.
void DirectRunnerFlowHost::writeRecords(const std::vector<MasterRecord>& records, bool setWhole) {
  if (flowStopped(false)) {
    if (setWhole) flowCleanUp();
    return;
  }
  const std::string account = r_.services_.job->tarselUserName();
  const std::int32_t type = account.empty() ? -1 : r_.services_.job->typeOfUser(account);
  // Types 1 and 2 are the accounts that backupFlowOf sends to the checksum flow.
  const bool dedup = type == 1 || type == 2;
  // Each list gets its number, then its file, and only then is it reported as written, since
  // engines start on written lists.
  TwoListAlternator lists(direct_runner_lists::kPathsPerList, 0, [&](std::vector<std::string>& entries, int list) {
    const std::int64_t number = r_.numberNextList(false);
    r_.writeBackupSetList(entries, number, list + 1);
    r_.listWritten(number, false);
  });
  for (const MasterRecord& r : records) {
    if (r_.closing_) return;
    // A negative size counts as 0. Cast as it stands, -1 would become 18446744073709551615 and
    // ruin the sum of synced bytes.
    const std::uint64_t size = r.fileSize > 0 ? static_cast<std::uint64_t>(r.fileSize) : 0;
    // Status 0 has this meaning for dedup accounts alone; for another account the same record is
    // listed for upload.
    if (dedup && r.backupStatus == 0) {
      // Already on the server: counted in sync, listed nowhere.
      fileFoundOnServer(r.filePath, size);
      continue;
    }
    lists.add(dedup && !r.checksum.empty() ? dedup_lines::uploadLine(r) : r.filePath);
  }
  // The partly filled lists go out here. This must come before flowSetWhole, which looks at the
  // number of lists to decide whether there was anything to back up.
  lists.finish();
  if (setWhole) r_.flowSetWhole();
}

bool DirectRunnerFlowHost::enginesIdle() {
  if (r_.anyEngineRunning()) return false;
  MutexLock lock(r_.mu_);
  DirectRunnerState& s = r_.state_;
  // The count names the list last taken. With 5 lists, a count of 3 leaves work (4 < 5) and a
  // count of 4 leaves none.
  const bool listsLeft = s.mBackupsetCountOnTheFly + 1 < s.mBackupsetFileCount;
  // A retry that is due or under way counts as work, although no engine process may run at this
  // moment.
  return !s.mEngineOneRetryFlag && !s.mEngineTwoRetryFlag && !s.mEngineOneRetryInProgress &&
         !s.mEngineTwoRetryInProgress && !listsLeft;
}

void DirectRunnerFlowHost::checksumListingOver() {
  scheduleTrace("processChecksumData : every checksum is checked, linked or uploaded");
}

void DirectRunnerFlowHost::endChecksumFlow() { r_.flowSetWhole(); }

void DirectRunnerFlowHost::fileFoundOnServer(const std::string& /*path*/, std::uint64_t size) {
  r_.updateState([&](DirectRunnerState& s) {
    ++s.mFileInSyncCount;
    s.mTotalSyncSize += size;
  });
}

void DirectRunnerFlowHost::countHandedOutAsFailed(const std::string& run, std::size_t count) {
  scheduleTrace(fillPlaceholders("The " + run + " of %@ files failed: they count as failed", {std::to_string(count)}));
  r_.updateState([&](DirectRunnerState& s) { s.mFailureCount += static_cast<std::int32_t>(count); });
}

// Zeroes the total that addListedTotals then raises batch by batch: 950 and then 50 files give
// 1000. Without this the sum would start from an older total.
void DirectRunnerFlowHost::listingStarts() {
  r_.updateState([](DirectRunnerState& s) { s.mTotalFileCount = 0; });
}

void DirectRunnerFlowHost::addListedTotals(std::size_t files, std::uint64_t /*bytes*/) {
  r_.updateState([&](DirectRunnerState& s) { s.mTotalFileCount += static_cast<std::int32_t>(files); });
}

// Replaces the running sum with the final figure, and only now has the size announced.
void DirectRunnerFlowHost::setListingTotals(std::uint64_t files, std::optional<std::uint64_t> /*bytes*/) {
  r_.updateState([&](DirectRunnerState& s) { s.mTotalFileCount = static_cast<std::int32_t>(files); });
  r_.sendSizeCalculated();
}

// The runner's enumeration is over only with the last list (flowSetWhole):
// an engine that ends before it waits for it.
void DirectRunnerFlowHost::enumerationDone() { scheduleTrace("WriteBackupsetObjectsToFile : the enumeration is over"); }

void DirectRunnerFlowHost::listingStopped(bool ordinaryAccount) {
  scheduleTrace(std::string("FetchRecordsFromDBAndUpload : the listing of the ") + (ordinaryAccount ? "database" : "checksum") +
        " flow stops");
}

void DirectRunnerFlowHost::listingLoopOver() { scheduleTrace("FetchRecordsFromDBAndUpload : -------WHILE LOOP EXIT--------"); }

void DirectRunnerFlowHost::setExcludedFromBackupSet() {
  r_.updateState([](DirectRunnerState& s) { s.mISFileExcluded = true; });
}

void DirectRunnerFlowHost::addEjectedVolumes(const std::vector<std::string>& volumes) {
  for (const auto& volume : volumes) scheduleTrace("WriteBackupsetObjectsToFile : the volume " + volume + " is gone");
}

// Sets shouldDecreaseCount alone. The enumeration flags follow in flowSetWhole or flowCleanUp, so
// an engine ending now still waits for the last list.
void DirectRunnerFlowHost::listingOver() {
  r_.updateState([](DirectRunnerState& s) { s.shouldDecreaseCount = true; });
  scheduleTrace("------Fetching files and creating file list completed : mFilesEnumerationDone set-----------");
}

}  // namespace tarsel
