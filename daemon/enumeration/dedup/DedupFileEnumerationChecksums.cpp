// DedupFileEnumeration: the checksum runs of a walk. Each batch of found
// files becomes one numbered input list in the root-owned work folder; the
// lists run one at a time on "opQueueCLUEnumeration" through the engine's
// checksum mode; each run's records are stored in the backup database.
#include "daemon/enumeration/dedup/DedupFileEnumerationChecksums.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "daemon/database/backup/ChecksumAccess.h"
#include "daemon/database/dedup/FileTableAccess.h"
#include "daemon/enumeration/dedup/ChecksumOutput.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

namespace {

// A file that can't be read gives the same empty string as an empty one, so callers test only
// empty() and can't tell the two cases apart.
std::string readText(const std::string& path) {
  auto text = readWholeFile(path);
  return text ? text.value() : std::string();
}

}  // namespace

// ===== B1, B2: lists and their scheduling ==================================

void DedupFileEnumerationChecksums::startCheckSumCalculationForDedupUser(const std::vector<std::string>& paths) {
  // The work folder flag is read under mu_ because removeCheckSumTempFilePaths() clears it under
  // the same lock before it deletes the folder. Without a folder no list is written, but the
  // counter below still goes up and scheduling is still tried.
  const auto f = e_.files();
  bool ready;
  {
    MutexLock lock(e_.mu_);
    ready = e_.hasWorkFolder_;
  }
  if (f && ready) {
    // The list takes its number from enumerationFileCount_ before the increment. With the counter
    // at 4, list 4 is written and the counter becomes 5. The run draws its own number from
    // enumerationCheckSumFileCount_, so both counters must start from the same value for a run to
    // find its list.
    const std::string input = ChecksumRunFiles::of(f->checksumFolder(), e_.enumerationFileCount_).input;
    // A failed write is traced; the run is scheduled all the same and finds no list.
    if (auto written = writeFileAtomically(input, checksumListText(paths), 0600); !written)
      e_.traceError("Could not write the checksum list " + input + ": " + written.message());
  }
  std::this_thread::yield();
  // Raised only after the write. A completion on the queue compares this counter with
  // enumerationCurrentFileCount_ and could otherwise schedule a run for a list that isn't on disk
  // yet.
  e_.enumerationFileCount_ += 1;
  calculateChecksum();
}

void DedupFileEnumerationChecksums::calculateChecksum() {
  const std::string profile = e_.profileName();
  // One scheduler at a time: the walk and the queue's completions both call here.
  std::lock_guard lock(e_.scheduleMu_);
  // Returning here loses no list: the completion block of the operation in the queue compares the
  // two counters again and calls back for the next one.
  if (e_.opQueueCLUEnumeration_->operationCount() >= 1) return;
  if (e_.stopEnum_) {
    e_.trace("ENUMERATION_> profile -> [" + profile + "] Stopping enumeration since self.stopEnum is YES\n");
    return;
  }
  if (e_.enumerationCurrentFileCount_ >= e_.enumerationFileCount_) return;  // every written list has its run
  // The list number is drawn when the operation runs, not when it is queued, and only after the
  // cancel test, so a cancelled operation uses up no number.
  auto op = Operation::make([this](Operation& self) {
    if (self.isCancelled()) return;
    findCheckSumForDedupUser(false, findChecksumFileNumer(), e_.isCDPInitatedEnumeration_);
  });
  // The queue's "operations" observer: once it is empty the next written list
  // runs at once, and a drained pipeline completes.
  op->setCompletionBlock([this] {
    if (e_.destroying_) return;
    if (!e_.stopEnum_ && e_.enumerationFileCount_ > e_.enumerationCurrentFileCount_) calculateChecksum();
    e_.notifyWaiters();
    if (e_.opQueueCLUEnumeration_->operationCount() == 0) handleEnumerationCompletion();
  });
  // Counted before the operation is added, so a completion that fires at once already sees this
  // run. With 3 lists written and 2 scheduled the counter becomes 3, and the completion's test 3 >
  // 3 schedules nothing more.
  e_.enumerationCurrentFileCount_ += 1;
  e_.opQueueCLUEnumeration_->addOperation(op);
  e_.trace("ENUMERATION_> profile -> [" + profile + "]  Incremented enumerationCurrentFileCount->[" +
           std::to_string(e_.enumerationCurrentFileCount_.load()) + "]\n");
}

// Hands out the current number and then raises it, under the lock that
// handleEnumerationCompletion() also takes to reset the counter to 0.
std::uint64_t DedupFileEnumerationChecksums::findChecksumFileNumer() {
  MutexLock lock(e_.enumFileCountLock_);
  return e_.enumerationCheckSumFileCount_++;
}

// ===== B3, A1: one run ==========================================================

bool DedupFileEnumerationChecksums::findCheckSumForDedupUser(bool fromCDPTemp, std::uint64_t run, bool fromCDP) {
  // Counts the rows inserted by this run alone: parseCheckSumOutputForDedupUser() adds to it, and
  // the trace at the end reports it. Rows added for names with a newline are not included.
  e_.fileCount_ = 0;
  {
    MutexLock lock(e_.mu_);
    if (e_.executorPath_.empty()) e_.executorPath_ = MVLocalizedString("ExecuterPathDedupVexlo");
  }
  const bool result = invokeCheckSumCalculationCommandForDedupUser(false, false, fromCDPTemp, run, fromCDP);
  std::vector<std::string> names;
  {
    // The swap empties the shared list in one step and frees the lock before the database work.
    // The names collected so far are stored even if the engine run above returned false.
    MutexLock lock(e_.newLineMu_);
    names.swap(e_.arrNewLineFilesDedup_);
  }
  if (!names.empty()) {
    bool inserted = false;
    handleFileNamesWithNewline(names, fromCDP, &inserted);
  }
  e_.isBackupInitiatedChecksum_ = false;
  if (e_.fileCount_ != 0) {
    const DedupFileEnumeration::Identity id = e_.identity();
    e_.trace("CHECKSUM UPDATED in mvfile for user: " + id.user + " profile : " + id.profile +
             " count : " + std::to_string(e_.fileCount_.load()) + " ");
  }
  return result;
}

std::string DedupFileEnumerationChecksums::proxyArgument() const {
  return daemon::ProxyController::settingsFileProxyArgument();
}

// Runs the engine once and blocks until it ends. The result has ran == false only if a stop was
// seen before the launch. Otherwise standardError is set only when the engine wrote something
// there, so its mere presence tells the caller the run failed.
DedupFileEnumeration::EngineRun DedupFileEnumerationChecksums::runEngine(const std::vector<std::string>& options,
                                                                         std::shared_ptr<TSCommandExcecuter> runner) {
  DedupFileEnumeration::EngineRun out;
  std::string executable;
  {
    MutexLock lock(e_.mu_);
    executable = e_.executorPath_;
  }
  runner->setCommandString(executable);
  runner->shouldShowprogress(false);
  runner->setCommandArguments(options);
  {
    MutexLock lock(e_.mu_);
    // The stop test and the publishing of the runner share one lock with cleanup(), which looks up
    // runningEngine_ under it to find the engine to end. The lock is released before excecute(),
    // or cleanup() would wait for the whole run.
    if (e_.stopEnum_) return out;
    e_.runningEngine_ = runner;
  }
  std::optional<std::string> standardError;
  pid_t pid = 0;
  (void)runner->excecute(&standardError, &pid);
  {
    MutexLock lock(e_.mu_);
    // Cleared only if it still holds this runner, so a runner published in the meantime stays
    // reachable for cleanup().
    if (e_.runningEngine_ == runner) e_.runningEngine_.reset();
  }
  out.ran = true;
  if (standardError && !standardError->empty()) out.standardError = standardError;
  return out;
}

// Takes one numbered list through the engine and on to the parser. False means the run was
// stopped, failed, or stored nothing that calls for a backup. The input and error files are
// deleted only after a run without standard error output; otherwise they stay until the work
// folder is removed.
bool DedupFileEnumerationChecksums::invokeCheckSumCalculationCommandForDedupUser(bool skipChecksum, bool shouldUpdate,
                                                                                 bool fromCDPTemp, std::uint64_t run,
                                                                                 bool fromCDP) {
  // When de-duplication turns out to be switched off, the whole enumeration is stopped, not just
  // this run.
  if (!e_.checkDedupStatusFromPlist()) {
    e_.stopEnumeration();
    return false;
  }
  const auto f = e_.files();
  if (!f) return false;
  const ChecksumRunFiles paths = ChecksumRunFiles::of(f->checksumFolder(), run);
  std::string root;
  {
    MutexLock lock(e_.mu_);
    root = e_.serverRoot_;
  }
  // Accounts that de-duplicate by login are listed without checksums. The parser matches this: it
  // marks their records as considered and ignores the checksum field.
  const bool withChecksum = !skipChecksum && e_.accountType() != kUserTypeDedupByLogin;
  const auto options = checksumRunOptions(withChecksum, root, paths, proxyArgument());
  if (e_.stopEnum_) return false;
  auto runner = std::make_shared<TSCommandExcecuter>(*e_.clock_, *e_.services_.spawner);
  // The run reads the user's files: it runs as the profile's user.
  if (::geteuid() == 0 && e_.services_.accounts)
    if (const auto user = e_.services_.accounts->byName(e_.profileName()); user && user->uid != 0)
      runner->setRunAs(ChildCredentials::forUser(user->uid, user->gid, user->name));
  const DedupFileEnumeration::EngineRun result = runEngine(options, runner);
  if (!result.ran) return false;
  // Text in the engine's error file is only traced and the run goes on, whereas output on standard
  // error, tested further down, ends it.
  const std::string errors = readText(paths.error);
  if (!errors.empty()) e_.traceError("CheckSum Calculation Error From CLU = " + errors + "\n");
  const DedupFileEnumeration::Identity id = e_.identity();
  // Tested again because cleanup() may have ended the engine midway, which can leave an incomplete
  // output file that must not be stored.
  if (e_.stopEnum_) {
    e_.trace("ENUMERATION_> profile -> [" + id.profile + "], user->[" + id.user +
             "] Stop Enum is YES After calling CLU for file->[" + std::to_string(run) + "]\n");
    return false;
  }
  if (result.standardError) {
    e_.traceError("ENUMERATION_> CheckSum Calculation Error From TSCommandExecutor = " + *result.standardError);
    return false;
  }
  ::unlink(paths.input.c_str());
  ::unlink(paths.error.c_str());
  return parseCheckSumOutputForDedupUser(paths.output, shouldUpdate, fromCDPTemp, fromCDP);
}

// ===== A2: parsing and storing ===================================================

bool DedupFileEnumerationChecksums::parseCheckSumOutputForDedupUser(const std::string& outputPath, bool shouldUpdate,
                                                                    bool fromCDPTemp, bool fromCDP) {
  // Turns the engine's output into rows. Records without a known row go to fresh and are inserted;
  // those found in the table go to existing and are updated. Nothing is written until the whole
  // text has been read, so a stop during the loop stores nothing.
  const DedupFileEnumeration::Identity id = e_.identity();
  const auto f = e_.files();
  const bool protection = fromCDP && f && f->protectionOn(*e_.services_.accounts);
  if (e_.stopEnum_) {
    e_.trace("ENUMERATION_> profile -> [" + id.profile + "], user->[" + id.user + "] Stop Enum is YES, returning\n");
    return false;
  }
  if (outputPath.empty()) return false;
  const std::string text = readText(outputPath);
  if (text.empty()) return false;
  auto db = e_.checksums();
  if (!db) return false;
  const std::int32_t type = e_.accountType();
  const bool keyed = type == kUserTypeDedupBySettings && !e_.didSkipSyncCheck();
  std::vector<ChecksumRecord> fresh, existing;
  std::map<std::string, ChecksumRecord> freshGroup, existingGroup;
  bool anyChecksum = false;
  std::size_t quiet = 0, total = 0;
  std::size_t start = 0;
  // The bound is <= and a missing newline counts as the end of the text, so an unterminated last
  // line is read too. For "a\nb" (size 3) start goes 0, 2, 4. For "a\n" (size 2) the second round
  // sees an empty line and skips it.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (e_.stopEnum_) break;
    ChecksumLine parsed = parseChecksumLine(line);
    if (parsed.kind == ChecksumLine::Kind::NoPath) continue;
    if (parsed.kind == ChecksumLine::Kind::TooFewFields) {
      e_.trace("CDP_> parseCheckSumOutput Output string not proper :: " + std::string(line));
      continue;
    }
    ChecksumRecord r = std::move(parsed.record);
    r.considered = type == kUserTypeDedupByLogin ? 1 : 0;
    if (type != kUserTypeDedupByLogin && r.checksum != "NA") anyChecksum = true;
    r.linkConsidered = 0;
    bool isExisting = false;
    if (!fromCDP) {
      r.cdpConsidered = 0;
      r.isExcluded = 0;
    } else {
      struct stat st {};
      // A changed file may be gone by the time its record is read. lstat() judges a symbolic link
      // itself, so a link to a directory is kept while a directory is skipped.
      if (::lstat(r.fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // In update mode there is no lookup, so isExisting stays false and the records reach
      // updateSeekIDInMvfile() through fresh. Otherwise a file whose stored data is unchanged is
      // dropped, except in a temp run, which keeps it.
      if (!shouldUpdate) {
        if (!fromCDPTemp && db->checkIfFileWithSameDataExists(r, id.profile, "Online")) continue;
        isExisting = db->checkIfFileExists(r, id.profile, "Online");
      }
      r.cdpConsidered = protection ? 1 : 0;
      r.isExcluded = e_.rules_->isPathExcluded(r.fileName) ? 1 : 0;
      // Quiet records are stored but give no reason to start a backup; the return value compares
      // their number with the total stored.
      if (r.isExcluded == 1 || r.cdpConsidered == 0) ++quiet;
    }
    r.backupStatus = 1;
    ++total;
    if (keyed) {
      // Checksum "abc" with seek id "7" gives the key "abc_7". Two lines with the same key leave
      // one record, the later one. The key must be built before r is moved from on the next line.
      const std::string key = r.checksum + "_" + r.fullPathSeekId;
      (isExisting ? existingGroup : freshGroup)[key] = std::move(r);
    } else {
      (isExisting ? existing : fresh).push_back(std::move(r));
    }
  }
  if (e_.stopEnum_) {
    e_.trace("ENUMERATION_> profile -> [" + id.profile + "], user->[" + id.user + "], Stop Enum is YES, returning\n");
    return false;
  }
  if (keyed) {
    // If no line carried a real checksum there is nothing to compare, and the sync check is
    // skipped. It has to run before the loops below, which move the records out of the groups.
    if (anyChecksum) {
      TarselSyncCheckDedup check(id.user, id.profile, e_.services_.syncCheck);
      if (!freshGroup.empty()) check.syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(freshGroup);
      if (!existingGroup.empty()) check.syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(existingGroup);
    }
    for (auto& [key, r] : freshGroup) fresh.push_back(std::move(r));
    for (auto& [key, r] : existingGroup) existing.push_back(std::move(r));
    std::this_thread::yield();
  }
  if (!fresh.empty()) {
    if (shouldUpdate) {
      db->updateSeekIDInMvfile(fresh, id.profile, "Online");
    } else {
      e_.fileCount_ += static_cast<std::int64_t>(fresh.size());
      db->insertChecksumConsideredAndBackupstatusInMvfile(fresh, id.profile, "Online", false, false);
    }
  }
  if (!existing.empty()) db->updateMvfile(existing, id.profile, "Online");
  ::unlink(outputPath.c_str());
  (void)total;
  // With 5 records stored and 5 quiet the result is false; with 2 quiet it is true. Outside change
  // runs quiet stays 0, so any stored record gives true.
  return fresh.size() + existing.size() != quiet;
}

// ===== D1: names holding a newline ===============================================

void DedupFileEnumerationChecksums::handleFileNamesWithNewline(const std::vector<std::string>& names, bool fromCDP,
                                                               bool* isInserted) {
  // The engine's output is split at newlines, so such names can't pass through it. They get their
  // rows here directly, with size 0 and no checksum.
  const DedupFileEnumeration::Identity id = e_.identity();
  const auto f = e_.files();
  const bool protection = fromCDP && f && f->protectionOn(*e_.services_.accounts);
  const std::string stopped = "user:" + id.user + " profile:" + id.profile +
                              " New line insert returning since Enumeration stopped";
  if (e_.stopEnum_) {
    e_.trace(stopped);
    return;
  }
  std::vector<ChecksumRecord> records;
  std::vector<std::string> accepted;
  std::size_t excluded = 0;
  for (const auto& name : names) {
    ChecksumRecord r;
    r.fileName = name;
    r.fileSize = 0;
    r.considered = 0;
    r.linkConsidered = 0;
    // Excluded names are stored as well, flagged and with backup status 0, but they are left out
    // of the list handed to protection.
    if (fromCDP && e_.rules_->isPathExcluded(name)) {
      r.isExcluded = 1;
      r.backupStatus = 0;
      r.cdpConsidered = 0;
      ++excluded;
    } else {
      r.isExcluded = 0;
      r.backupStatus = 1;
      r.cdpConsidered = protection && fromCDP ? 1 : 0;
      accepted.push_back(name);
    }
    records.push_back(std::move(r));
  }
  if (e_.stopEnum_) {
    e_.trace(stopped);
    return;
  }
  auto db = e_.checksums();
  const bool stored = db && db->insertChecksumConsideredAndBackupstatusInMvfile(records, id.profile, "Online", true, false);
  if (!stored) e_.traceError("Checksum insert failed for user: " + id.user + " \n");
  if (stored && fromCDP && f) f->addProtectionNewlineNames(accepted);
  // Reports true only if the insert worked and at least one name was not excluded. The OR keeps a
  // true value the caller already had.
  if (isInserted && records.size() != excluded) *isInserted = *isInserted || stored;
}

// ===== B4 - B6: the end of the pipeline ==============================================

void DedupFileEnumerationChecksums::calculateChecksumForRemainingFiles() {
  // Schedules what the completions have not yet picked up: with 5 lists written and 3 scheduled,
  // two more must start before the loop ends. The wait is capped at two seconds, so the counters
  // are looked at again even without a wake-up. If a completion schedules the same list first,
  // calculateChecksum() returns at its own tests.
  while (e_.enumerationFileCount_ > e_.enumerationCurrentFileCount_) {
    e_.waitUntil([this] { return e_.stopEnum_ || e_.opQueueCLUEnumeration_->operationCount() == 0; },
                 std::chrono::seconds(2));
    if (e_.stopEnum_) break;
    if (e_.opQueueCLUEnumeration_->operationCount() == 0) calculateChecksum();
  }
  e_.trace("ENUMERATION_> profile -> [" + e_.profileName() +
           "] Before calling Enumeration Completion opQueueCLUEnumeration operation count  = " +
           std::to_string(e_.opQueueCLUEnumeration_->operationCount()) +
           " , isEnumerationProgress = " + std::to_string(e_.isEnumerationProgress_ ? 1 : 0) +
           ", enumerationFileCount = " + std::to_string(e_.enumerationFileCount_.load()) +
           " , enumerationCurrentFileCount = " + std::to_string(e_.enumerationCurrentFileCount_.load()) + "\n");
  handleEnumerationCompletion();
}

void DedupFileEnumerationChecksums::handleEnumerationCompletion() {
  // These tests come before the exchange on completed_, so a call that arrives too early doesn't
  // use up the single pass and a later one can still finish the walk.
  if (e_.opQueueCLUEnumeration_->operationCount() != 0 || e_.isEnumerationProgress_ ||
      e_.enumerationFileCount_ > e_.enumerationCurrentFileCount_ || e_.stopEnum_)
    return;
  // Reached from the walk, the remaining-lists loop and the queue's
  // completion: the bookkeeping runs once per walk.
  if (e_.completed_.exchange(true)) return;
  removeCheckSumTempFilePaths();
  const DedupFileEnumeration::Identity id = e_.identity();
  if (auto db = e_.fileTable()) db->removeCacheDB();
  e_.registry().setShouldSkipCacheDBCheck(false);
  // Finished only once the cache and the work folder are gone, so a backup
  // that waits for it never meets them.
  e_.checksumCreationStatus_ = 2;
  e_.notifyWaiters();
  {
    MutexLock lock(e_.enumFileCountLock_);
    e_.enumerationCheckSumFileCount_ = 0;
  }
  e_.trace("ENUMERATION_> profile -> [" + id.profile +
           "] Completed Enumeration and inserted all data to Database enumerationFileCount=[" +
           std::to_string(e_.enumerationFileCount_.load()) + "] enumerationCurrentFileCount=[" +
           std::to_string(e_.enumerationCurrentFileCount_.load()) + "]\n");
  // A walk started for changes ends by asking the host for the backup, with both flags cleared
  // first so that they no longer describe a walk in progress. In the other case the recorded
  // changes are handled now, unless an online backup runs with a detail value other than 1.
  if (e_.accountType() == kUserTypeDedupBySettings && e_.isCDPInitatedEnumeration_) {
    e_.cdpChecksumStatus_ = false;
    e_.isCDPInitatedEnumeration_ = false;
    if (auto h = e_.host()) h->initiateCDPBackup(id.user, id.profile, false);
  } else {
    std::int64_t detailed = -1;
    if ((!e_.onlineBackupRuns(&detailed) || detailed == 1) && !e_.isEnumerationProgress_)
      e_.performCDPOperationOnBackupOrEnumerationCompletion();
  }
  e_.trace("ENUMERATION_TIME> CHECKSUM_TOTAL = [" + std::to_string(e_.fileCountUpdationForDedup_.load()) +
           "], CHECKSUM_SKIPPED = [" + std::to_string(e_.mChecksumSkippedFileCount_.load()) +
           "], CHECKSUM_CONSIDERED = [" + std::to_string(e_.mChecksumConsideredFileCount_.load()) + "]\n");
  e_.trace("ENUMERATION_TIME> ENUMERATION COMPLETED\n");
  if (e_.services_.steps) e_.services_.steps->walkEndStepRan("completion");
}

// ===== E: work folder and clean-up ==================================================

void DedupFileEnumerationChecksums::removeCheckSumTempFilePaths() {
  {
    // Cleared before the folder is deleted, so a batch that asks from now on writes no list into
    // it.
    MutexLock lock(e_.mu_);
    e_.hasWorkFolder_ = false;
  }
  if (const auto f = e_.files()) f->removeChecksumFolder();
}

void DedupFileEnumerationChecksums::cleanup() {
  e_.isBackupInitiatedChecksum_ = false;
  std::shared_ptr<TSCommandExcecuter> running, pass;
  {
    MutexLock lock(e_.mu_);
    // Queued insertions are dropped; the queue itself goes at the end of the walk.
    if (e_.dbInsertQueue_) e_.dbInsertQueue_->cancelAllOperations();
    e_.serverRoot_.clear();
    // Copied under the lock but stopped after it is released, because runEngine() needs mu_ to
    // clear runningEngine_ once the engine ends. The other runner is moved out instead, so a
    // second cleanup() finds none.
    running = e_.runningEngine_;
    pass = std::move(e_.cmExecChecksumCreation_);
  }
  // The engine is ended by its own process id; the waiting run returns.
  if (running) running->stopProcessForRestore();
  if (pass && pass->isRunning()) {
    e_.trace("Stopping File calculation Utility from cleanup");
    pass->stopProcessForRestore();
  }
  // Wakes threads blocked in waitUntil(), such as the remaining-lists loop, so they test the stop
  // flag now and not at their timeout.
  e_.notifyWaiters();
}

}  // namespace tarsel
