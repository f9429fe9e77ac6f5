// The checksum flow of a de-duplicating account's interactive online backup.
//
// The account's enumeration keeps every file of the set in the backup
// database, with its checksum and whether the server has it. The flow:
//  1. makes the index sync check (files changed on the server are marked);
//  2. waits for the account's checksum pass and takes the totals; a set
//     wholly on the server ends at once as a success;
//  3. type 2: lists the considered files from the database in pages;
//  4. type 1: fills the checksum table with the distinct checksums still to
//     back up and pages through it. Each page is checked against the server
//     ("--dedup-check", one file per checksum): content the server lacks is
//     uploaded once through the engines' lists, files of content it holds are
//     linked on the server in lists of at most 1000 (the link queue runs two
//     operations, the link runs one at a time). Files that share the content
//     of a file uploaded in this run are linked once those uploads are done.
//     Then the flow waits until the link work and the engines have ended and
//     ends the run through the one outcome.
//
// Every wait ends on a cancel, a critical error or a stop. A cancel empties
// the checksum table once. Records handed to the engines carry "to back up"
// (status 1); zero-byte files go as plain paths.
//
// Threads: the flow runs on the manager's flow thread (walkThread_), the
// link operations on the flow's link queue; both are over before the flow
// returns, so before the manager goes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/database/BackupDatabaseAreas.h"
#include "daemon/managers/DBFetchServices.h"
#include "daemon/managers/DedupChecksumData.h"
#include "daemon/managers/DedupListLines.h"
#include "daemon/operations/OperationEstimate.h"
#include "daemon/operations/TarselCoreOperationProgressManager.h"
#include "daemon/two_engine/TwoEngineErrors.h"
#include "daemon/two_engine/TwoEngineProgress.h"
#include "daemon/two_engine/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/VexloOperationManager.h"
#include "daemon/two_engine/VexloOperationManagerState.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/RegistryEnumeration.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Value.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOnline = "Online";
constexpr std::size_t kLinkBatch = 1000;
constexpr std::size_t kUploadBatch = 1000;
constexpr auto kPassWait = std::chrono::seconds(2);
constexpr auto kPageWait = std::chrono::seconds(2);
constexpr auto kIdleWait = std::chrono::seconds(2);
constexpr std::size_t kAnswerLineMinimum = 76;
constexpr int kChecksumPassFinished = 2;

std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

MasterRecord toUpload(const FileRecord& f) {
  MasterRecord r;
  r.filePath = f.filePath;
  r.lmd = f.lmd;
  r.fileSize = f.fileSize;
  r.checksum = f.checksum;
  r.fileSeekId = f.fileSeekId;
  r.folderSeekId = f.folderSeekId;
  r.fullPathSeekId = f.fullPathSeekId;
  r.backupStatus = 1;  // to back up: the record splitter uploads it
  return r;
}

std::string listText(const std::vector<FileRecord>& records) {
  std::string text;
  for (const FileRecord& f : records) {
    if (!text.empty()) text += '\n';
    text += dedup_lines::uploadLine(toUpload(f));
  }
  return text;
}

// "MM-dd-yyyy HH:mm:ss" in local time of Unix seconds ("" for a non-number).
std::string localTimeOf(const std::string& seconds) {
  char* end = nullptr;
  const long long v = std::strtoll(seconds.c_str(), &end, 10);
  if (seconds.empty() || !end || *end != '\0') return {};
  const std::time_t t = static_cast<std::time_t>(v);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%m-%d-%Y %H:%M:%S", &tm);
  return text;
}

struct Answer {
  FileRecord record;
  std::string status;
};

// The usable answer records of a check or link run's output.
std::vector<Answer> answersOf(const std::string& text) {
  std::vector<Answer> out;
  std::string_view rest = text;
  DedupChecksumData d;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() < kAnswerLineMinimum) continue;
    d.ClearData();
    if (MVSYNCParser::ParseLineStr(line, d, 0) != 0) continue;
    if (d.fname.empty() || d.checksum.empty()) continue;
    Answer a;
    a.record.filePath = d.fname;
    a.record.checksum = d.checksum;
    a.record.fileSize = std::strtoll(d.fileSize.c_str(), nullptr, 10);
    a.record.lmd = localTimeOf(d.mdt);
    a.record.fileSeekId = d.fileSeekID;
    a.record.folderSeekId = d.folderSeekID;
    a.record.fullPathSeekId = d.fullPathSeekID;
    a.status = d.status;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

VexloOperationManager::EnumerationView VexloOperationManager::enumerationView(const std::string& user,
                                                                            const std::string& profile) const {
  EnumerationView v;
  if (!services_.enumerations) return v;
  const auto e = services_.enumerations->enumeration(user, profile);
  if (!e) return v;
  v.exists = true;
  v.backupInitiatedChecksum = services_.enumerationRuns && services_.enumerationRuns->isBackupInitiatedChecksum(e);
  v.checksumStatus = e->checksumCreationStatus();
  v.walking = e->isEnumerationProgress();
  return v;
}

// The flow's state: made when the flow starts, over when it returns.
struct VexloOperationManager::DedupRun {
  std::shared_ptr<DedupSyncAccess> sync;
  std::shared_ptr<FileCountAccess> counts;
  std::string profile;
  std::string folder;  // the dedup work folder, ends with "/"
  std::string executable;
  std::string portOption, destination, passwordFile, keyFile;
  std::optional<ChildCredentials> runAs;
  std::optional<Environment> environment;

  // The manager's lock of the flow: pending lists and counters.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<FileRecord> pendingLinks;    // waiting for a link list
  std::vector<FileRecord> pendingUploads;  // link runs answered FAILURE
  std::set<std::string> uploadedChecksums;  // content uploaded in this run
  std::set<std::string> linkedAfterUpload;  // their copies already asked for
  std::int64_t foundOnServer = 0;
  std::int64_t failed = 0;
  std::uint64_t checkSumFileCount = 0;
  std::uint64_t cluFileCount = 0;
  int linkWorkRunning = 0;
  bool resetDone = false;

  // One link run at a time on the link runner.
  std::mutex linkRunnerMu;
  OperationQueue linkQueue{"linkCreationQueue"};
};

VexloOperationManager::Flow VexloOperationManager::checksumFlow() {
  return [](VexloOperationManager& m) {
    // On the queue: the flow gets a thread of its own (an earlier run's is over).
    if (m.walkThread_.joinable()) m.walkThread_.join();
    m.walkStop_ = false;
    m.walkThread_ = std::thread([&m] { m.processChecksumData(); });
  };
}

std::int64_t VexloOperationManager::dedupFilesFoundOnServer() const {
  const auto run = std::atomic_load(&dedup_);
  if (!run) return 0;
  std::lock_guard<std::mutex> g(run->mu);
  return run->foundOnServer;
}
std::uint64_t VexloOperationManager::checkSumFileCount() const {
  const auto run = std::atomic_load(&dedup_);
  if (!run) return 0;
  std::lock_guard<std::mutex> g(run->mu);
  return run->checkSumFileCount;
}
std::uint64_t VexloOperationManager::cluFileCount() const {
  const auto run = std::atomic_load(&dedup_);
  if (!run) return 0;
  std::lock_guard<std::mutex> g(run->mu);
  return run->cluFileCount;
}

void VexloOperationManager::processChecksumData() {
  // ----- what the flow needs, read on the queue -----
  auto run = std::make_shared<DedupRun>();
  run->linkQueue.setMaxConcurrentOperationCount(2);
  std::int32_t userType = 0;
  std::string userName;
  onQueue([&] {
    State& s = *state_;
    prepareOutputReading();
    userType = s.userType;
    run->profile = !s.remoteProfileName.empty() ? s.remoteProfileName : controller_.profile();
    const auto user = controller_.UserObject();
    userName = !s.remoteUserName.empty() ? s.remoteUserName : user ? user->UserName() : std::string();
    if (services_.backupDatabases) {
      const auto areas = services_.backupDatabases->databaseOf(userName, run->profile);
      run->sync = areas.sync;
      run->counts = areas.counts;
    }
    run->executable = s.executorPath;
    if (user) {
      run->portOption = user->Port();
      run->destination = lowercase(user->UserName()) + "@" + user->VexloServerIP() + "::home/";
      run->passwordFile = user->EncodedPwd();
      run->keyFile = user->EncodedPrivKey();
    }
    if (const auto rights = engineRights()) run->runAs = rights->runAs;
    run->environment = services_.engineEnvironment;
    trace("ExecuteBackup : the checksum flow starts");
  });
  std::atomic_store(&dedup_, run);
  DedupRun& d = *run;
  // Every way out: the link work is over before the flow returns.
  struct LinkWorkEnds {
    DedupRun& d;
    ~LinkWorkEnds() {
      d.linkQueue.cancelAllOperations();
      d.linkQueue.waitUntilAllOperationsAreFinished();
    }
  } linkWorkEnds{d};

  auto stopped = [this] {
    bool v = false;
    onQueue([&] {
      const State& s = *state_;
      v = s.cancelled || s.criticalNoted || s.backupStopped || s.runEnded ||
          (s.outputReadingReady && s.errors->state().errorCode != 0);
    });
    return v || walkStop_.load();
  };
  auto cancelled = [this] {
    bool v = false;
    onQueue([&] { v = state_->cancelled; });
    return v;
  };
  auto traceLine = [this](const std::string& line) { onQueue([&] { trace(line); }); };
  // The cancel path: the checksum table emptied once, the run ended once.
  auto cancelPath = [&] {
    bool reset = false;
    {
      std::lock_guard<std::mutex> g(d.mu);
      reset = !d.resetDone;
      d.resetDone = true;
    }
    if (!reset) {
      traceLine("stopExecutionAndResetDBForBackupCancellation---- already Called");
    } else if (d.sync) {
      traceLine("stopExecutionAndResetDBForBackupCancellation: the checksum table is emptied");
      d.sync->deleteRecordsFromChecksumForProfile(d.profile, kOnline);
    }
    cleanUpSection();
  };
  // Ends a flow that met a stop: a cancel takes the cancel path; other stops
  // (a critical error, a failure) have ended the run or end it here.
  auto stopEnd = [&] {
    if (cancelled()) cancelPath();
    else cleanUpSection();
  };

  if (cancelled()) {
    cancelPath();
    return;
  }
  // 1. The index sync check.
  if (!performSyncCheckWithIndexCommand() || stopped()) {
    traceLine("return from processChecksumData int backup");
    if (cancelled()) cancelPath();
    return;
  }
  if (!d.sync || !d.counts) {
    traceLine("IntBackup: no backup database for " + userName + " in " + d.profile);
    onQueue([&] { fail("The backup database of the account is not available."); });
    return;
  }
  traceLine("IntBackup:Processing Checksum Data for user: " + userName + " \n");
  d.folder = checkSumVexloTempPath();

  // 2. The account's checksum pass, then the totals.
  if (enumerationView(userName, d.profile).backupInitiatedChecksum) {
    std::mutex waitMu;
    std::condition_variable never;
    for (;;) {
      if (stopped()) {
        stopEnd();
        return;
      }
      const EnumerationView e = enumerationView(userName, d.profile);
      // Gone, finished, or neither running nor finished: no more to wait for.
      if (!e.exists || e.checksumStatus == kChecksumPassFinished || (e.checksumStatus == 0 && !e.walking)) break;
      traceLine("Waiting for checksum to complete during process check sum data");
      std::unique_lock<std::mutex> lock(waitMu);
      (void)services_.clock->waitFor(lock, never, kPassWait, [] { return false; });
    }
  }
  const bool enumerating = enumerationView(userName, d.profile).walking;
  std::uint64_t total = 0, totalBytes = 0, inSync = 0, notInSync = 0, notInSyncBytes = 0;
  if (!enumerating) {
    if (const auto all = d.counts->getFileCountAndFileSizeForProfile(d.profile, kOnline)) {
      total = static_cast<std::uint64_t>(std::max<std::int64_t>(all->fileCount, 0));
      totalBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(all->fileSize, 0));
    }
    traceLine(fillPlaceholders("Total File count and Size: %@ %@ \n", {std::to_string(total), std::to_string(totalBytes)}));
    if (const auto sync = d.counts->getSyncCountAndFileSizeForProfile(d.profile, kOnline))
      inSync = static_cast<std::uint64_t>(std::max<std::int64_t>(sync->fileCount, 0));
    if (total != 0 && total == inSync) {
      // Every file is on the server: the backup is over without an engine.
      traceLine("Every file of the set is on the server: the backup ends at once");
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
      return;
    }
    if (const auto rest = d.counts->getNonSyncCountAndFileSizeForProfile(d.profile, kOnline)) {
      notInSync = static_cast<std::uint64_t>(std::max<std::int64_t>(rest->fileCount, 0));
      notInSyncBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(rest->fileSize, 0));
    }
    traceLine(fillPlaceholders("Total Non-Sync File count and Size: %@ %@ \n",
                               {std::to_string(notInSync), std::to_string(notInSyncBytes)}));
  }
  if (userType == 2) {
    fetchRecordsFromDBAndUploadForNonDedupUser(d, notInSync);
    return;
  }

  // 4. Type 1: the checksum table.
  const std::uint64_t toBackUp = total > inSync ? total - inSync : 0;
  onQueue([&] {
    State& s = *state_;
    s.filesConsideredforBackup = toBackUp;
    s.filesConsideredforOp = 0;
    s.syncFileCountForDedup = 0;
    s.backupRunning = true;
    s.gatheringDone = false;
    totalBytes_ = notInSyncBytes;
    controller_.backupsetSizeCalculationDidFinishSuccessfully();
  });
  (void)d.sync->updateConsideredInMvfileBasedOnBackupStatusForProfile(d.profile, kOnline);
  d.sync->deleteRecordsFromChecksumForProfile(d.profile, kOnline);
  if (cancelled()) {
    cancelPath();
    return;
  }
  const bool inserted = d.sync->insertChecksumInmvchecksumForProfileName(d.profile, kOnline);
  traceLine(fillPlaceholders(inserted ? "IntBackup:Insert unique checksum into DB success for user: %@ in profile: %@"
                                      : "IntBackup:Insert unique checksum into DB failed for user: %@ in profile: %@",
                             {userName, d.profile}));
  if (stopped()) {
    stopEnd();
    return;
  }

  // Zero-byte files: nothing to compare, uploaded as plain paths.
  std::vector<MasterRecord> upload;
  for (const FileRecord& f : d.sync->fetchZeroKBFilesForProfileName(d.profile, kOnline)) {
    MasterRecord r = toUpload(f);
    r.checksum.clear();
    upload.push_back(std::move(r));
  }
  std::size_t batchPaths = 950;
  onQueue([&] { batchPaths = static_cast<std::size_t>(state_->batchSize > 0 ? state_->batchSize : 950); });
  const std::size_t pageBatch = 2 * batchPaths;
  auto handOver = [&](std::vector<MasterRecord>& records) {
    if (records.empty()) return;
    {
      std::lock_guard<std::mutex> g(d.mu);
      for (const auto& r : records)
        if (!r.checksum.empty()) d.uploadedChecksums.insert(r.checksum);
    }
    writeRecords(records, false);
    records.clear();
  };

  // Paging: each page of checksums is checked; what the server lacks is
  // gathered for upload, what it holds goes to the link queue.
  for (;;) {
    if (stopped()) {
      stopEnd();
      return;
    }
    while (isPaused() && !stopped()) services_.clock->sleepFor(kPassWait);
    const std::vector<std::string> page = d.sync->fetchCheckSumWithOffSet(0, d.profile, kOnline);
    if (page.empty()) break;  // every checksum handed out
    for (MasterRecord& r : checkPage(d, page)) upload.push_back(std::move(r));
    if (upload.size() >= pageBatch) handOver(upload);
    services_.clock->sleepFor(kPageWait);
  }
  handOver(upload);

  // Waiting: link work and uploads until every file is accounted for.
  // Copies of content uploaded in this run are linked once the engines are
  // idle (their content is on the server by then).
  for (;;) {
    if (stopped()) {
      stopEnd();
      return;
    }
    std::vector<FileRecord> links, uploads;
    bool linkBusy = false;
    {
      std::lock_guard<std::mutex> g(d.mu);
      linkBusy = d.linkWorkRunning > 0 || d.linkQueue.operationCount() > 0;
      if (!linkBusy) {
        links.swap(d.pendingLinks);
        uploads.swap(d.pendingUploads);
      }
    }
    if (!links.empty()) {
      performLinkCreation(d, std::move(links));
      continue;
    }
    if (!uploads.empty()) {
      std::vector<MasterRecord> records;
      for (const auto& f : uploads) records.push_back(toUpload(f));
      handOver(records);
      continue;
    }
    bool enginesIdle = false;
    onQueue([&] {
      const State& s = *state_;
      const bool batchesLeft = s.batchesHandedOut + 1 < s.batchesWritten;
      enginesIdle = !runInFlight(Engine::One) && !runInFlight(Engine::Two) && !s.retry.oneInProgress &&
                    !s.retry.twoInProgress && !batchesLeft;
    });
    if (!linkBusy && enginesIdle) {
      // Copies of uploaded content not asked for yet.
      std::vector<std::string> sums;
      {
        std::lock_guard<std::mutex> g(d.mu);
        for (const auto& c : d.uploadedChecksums)
          if (d.linkedAfterUpload.insert(c).second) sums.push_back(c);
      }
      if (!sums.empty()) {
        auto copies = d.sync->fetchAllFilesForMultipleChecksums(sums, d.profile, kOnline);
        if (!copies.empty()) {
          performLinkCreation(d, std::move(copies));
          continue;
        }
      }
      break;  // nothing pending, nothing running: the set is done
    }
    std::unique_lock<std::mutex> lock(d.mu);
    (void)services_.clock->waitFor(lock, d.changed, kIdleWait, [] { return false; });
  }

  // The end of the checksum flow.
  d.linkQueue.cancelAllOperations();
  onQueue([&] {
    State& s = *state_;
    s.retryCount[0] = s.retryCount[1] = 0;
    s.retry.clearAll();
    s.gatheringDone = true;
    controller_.setMEnumerationDone(true);
  });
  if (cancelled()) {
    cancelPath();
    return;
  }
  onQueue([&] {
    State& s = *state_;
    s.backupRunning = false;
    stopAllEngines();
    endRun();
  });
}

// Checks one page of checksums against the server; the records of content
// the server lacks come back for upload (status 1), files it holds are
// counted and their copies queued for linking.
std::vector<MasterRecord> VexloOperationManager::checkPage(DedupRun& d, const std::vector<std::string>& page) {
  std::vector<MasterRecord> upload;
  const auto files = d.sync->fetchSingleFileWithChecksumsInfo(page, d.profile, kOnline);
  if (files.empty()) return upload;
  std::vector<FileRecord> listed;
  for (const auto& [sum, f] : files) listed.push_back(f);
  std::uint64_t n = 0;
  {
    std::lock_guard<std::mutex> g(d.mu);
    n = d.checkSumFileCount++;
  }
  const std::string list = d.folder + "checksumLink" + std::to_string(n) + ".txt";
  const std::string out = d.folder + "OutData_checksumLink" + std::to_string(n) + ".txt";
  const std::string err = d.folder + "ErrorData_checksumLink" + std::to_string(n) + ".txt";
  std::optional<std::string> answer;
  if (writeFileAtomically(list, listText(listed), 0600).isOk()) answer = runDedupCheck(d, list, out, err, false);
  if (!answer) {
    // A failed check: its files were handed out and are neither uploaded nor
    // linked; they count as failed, so the end of the run is reached.
    countHandedOutAsFailed("check", listed.size());
    std::lock_guard<std::mutex> g(d.mu);
    d.failed += static_cast<std::int64_t>(listed.size());
    return upload;
  }
  std::vector<std::string> found;
  for (const Answer& a : answersOf(*answer)) {
    if (a.status == "FAILURE") {
      upload.push_back(toUpload(a.record));
    } else if (a.status == "SUCCESS") {
      found.push_back(a.record.checksum);
      foundOnServer(d, a.record);
    }
  }
  if (!found.empty()) {
    DedupRun* run = &d;
    d.linkQueue.addOperation([this, run, found] { createCLULinkForChecksum(*run, found); }, "link");
  }
  return upload;
}

void VexloOperationManager::foundOnServer(DedupRun& d, const FileRecord& f) {
  {
    std::lock_guard<std::mutex> g(d.mu);
    ++d.foundOnServer;
  }
  const std::uint64_t size = f.fileSize > 0 ? static_cast<std::uint64_t>(f.fileSize) : 0;
  onQueue([&] {
    State& s = *state_;
    prepareOutputReading();
    s.progress->noteFileInSync(f.filePath, size);
    ++s.filesConsideredforOp;
    updateProgressForSynchedFiles(f.filePath, size);
  });
}

// On the queue: progress for a file found on the server.
void VexloOperationManager::updateProgressForSynchedFiles(const std::string& path, std::uint64_t size) {
  State& s = *state_;
  if (s.cancelled || s.runEnded || s.backupStopped || s.criticalNoted) return;
  const auto& c = s.progress->counters();
  const std::uint64_t total = totalBytes_.load();
  const std::uint64_t done = c.totalTransferedBytes + c.totalSyncSize;
  double percentage = 0;
  double shown = 0;
  if (total != 0) {
    shown = static_cast<double>(std::min(done, total));
    percentage = std::min(100.0, shown / static_cast<double>(total) * 100.0);
    if (percentage >= 100.0) shown = static_cast<double>(total);
  }
  const double elapsed = std::max(1.0, s.timeElapsedSeconds);
  const std::int64_t completed = static_cast<std::int64_t>(c.incSuccessCount) + c.successCount;
  const std::uint64_t of = s.filesConsideredforBackup != 0 ? s.filesConsideredforBackup : s.filesConsideredforOp;
  Value p = Value::makeDictionary({{"filename", Value(path)}});
  p.set("filesize", Value(MVUtility::formatedFileSizeAsString(size)));
  p.set("tansferMode", Value("[Sync File]"));
  p.set("Remotefilesize", Value(static_cast<std::int64_t>(size)));
  p.set("totalFileCount", Value(std::to_string(s.filesConsideredforOp)));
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
  p.set("dedupRemainingFiles",
        Value(std::to_string(of > static_cast<std::uint64_t>(completed) ? of - static_cast<std::uint64_t>(completed) : 0)));
  p.set("currentFilePercent", Value("100"));
  if (!s.paused) controller_.operationDidReceiveData(p, *this);
}

// On the link queue: every file of these checksums not yet handed out is
// linked on the server.
void VexloOperationManager::createCLULinkForChecksum(DedupRun& d, const std::vector<std::string>& checksums) {
  if (checksums.empty() || walkStop_) return;
  std::vector<FileRecord> batch;
  {
    std::lock_guard<std::mutex> g(d.mu);
    ++d.linkWorkRunning;
  }
  auto files = d.sync->fetchAllFilesForMultipleChecksums(checksums, d.profile, kOnline);
  {
    std::lock_guard<std::mutex> g(d.mu);
    for (auto& f : files) d.pendingLinks.push_back(std::move(f));
    if (d.pendingLinks.size() >= kLinkBatch) {
      batch.assign(d.pendingLinks.begin(), d.pendingLinks.begin() + kLinkBatch);
      d.pendingLinks.erase(d.pendingLinks.begin(), d.pendingLinks.begin() + kLinkBatch);
    }
  }
  // No lock is held while the engine runs.
  if (!batch.empty()) performLinkCreation(d, std::move(batch));
  std::lock_guard<std::mutex> g(d.mu);
  --d.linkWorkRunning;
  d.changed.notify_all();
}

// Link lists of at most 1000 records, run one at a time; FAILURE answers
// are queued for upload.
void VexloOperationManager::performLinkCreation(DedupRun& d, std::vector<FileRecord> records) {
  for (std::size_t from = 0; from < records.size(); from += kLinkBatch) {
    if (walkStop_) return;
    bool isCancelled = false;
    onQueue([&] { isCancelled = state_->cancelled; });
    if (isCancelled) return;
    const std::vector<FileRecord> slice(records.begin() + static_cast<std::ptrdiff_t>(from),
                                       records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), from + kLinkBatch)));
    std::lock_guard<std::mutex> one(d.linkRunnerMu);
    std::uint64_t n = 0;
    {
      std::lock_guard<std::mutex> g(d.mu);
      n = d.cluFileCount++;
    }
    const std::string list = d.folder + "dedupLink-" + std::to_string(n) + ".txt";
    const std::string out = d.folder + "dedupLink_OutData-" + std::to_string(n) + ".txt";
    const std::string err = d.folder + "dedupLink_ErrorData-" + std::to_string(n) + ".txt";
    std::optional<std::string> answer;
    if (writeFileAtomically(list, listText(slice), 0600).isOk()) answer = runDedupCheck(d, list, out, err, true);
    if (!answer) {
      // Its files were handed out: they count as failed.
      countHandedOutAsFailed("link run", slice.size());
      continue;
    }
    std::set<std::string> answered;
    for (const Answer& a : answersOf(*answer)) {
      answered.insert(a.record.filePath);
      if (a.status == "SUCCESS") {
        foundOnServer(d, a.record);
      } else if (a.status == "FAILURE") {
        std::lock_guard<std::mutex> g(d.mu);
        d.pendingUploads.push_back(a.record);
      }
    }
    // A file the run did not answer for goes up as well.
    std::lock_guard<std::mutex> g(d.mu);
    for (const FileRecord& f : slice)
      if (!answered.count(f.filePath)) d.pendingUploads.push_back(f);
    d.changed.notify_all();
  }
}

// One "--dedup-check" run (a check or a link list); its output text, or none
// when the engine wrote to its standard error or did not run.
std::optional<std::string> VexloOperationManager::runDedupCheck(DedupRun& d, const std::string& list,
                                                               const std::string& out, const std::string& err,
                                                               bool link) {
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  TSCommandExcecuter runner(*services_.clock, *services_.spawner);
  runner.setCommandString(d.executable);
  runner.shouldShowprogress(false);
  runner.setCommandArguments({"--encode", d.portOption, "--dedup-check", "--files-from=" + list, "--o=" + out,
                              "--e=" + err, d.destination, "--password-file=" + d.passwordFile,
                              "--pvt-key=" + d.keyFile});
  runner.setRunAs(d.runAs);
  if (d.environment) runner.setEnvironment(*d.environment);
  std::optional<std::string> errorText;
  (void)runner.excecute(&errorText, nullptr);
  if (errorText && !errorText->empty()) {
    onQueue([&] { trace(std::string(link ? "Link run" : "Check") + " error: " + *errorText); });
    return std::nullopt;
  }
  auto text = readWholeFile(out);
  return text ? text.value() : std::string();
}

}  // namespace tarsel

namespace tarsel {

namespace two_engine_db_lists {

std::size_t toHandOver(std::size_t waiting, bool flush) {
  if (flush) return waiting < kCutAt ? waiting : kBatch;
  return waiting >= kCutAt ? kBatch : 0;
}

}  // namespace two_engine_db_lists

// Type 2: the considered files of the database, in pages of row ids, handed
// to the record splitter in batches of 2000 (cut only while 8000 or more
// wait); a file already on the server is counted in sync by the splitter.
// The listing ends at the second empty page after the enumeration and its
// checksum pass were seen finished (or the account has no enumeration, or
// it stopped).
void VexloOperationManager::fetchRecordsFromDBAndUploadForNonDedupUser(DedupRun& d, std::uint64_t nonSyncFileCount) {
  namespace dbl = two_engine_db_lists;
  std::string userName;
  onQueue([&] {
    State& s = *state_;
    s.backupRunning = true;
    s.gatheringDone = false;
    s.filesConsideredforBackup = 0;
    const auto user = controller_.UserObject();
    userName = !s.remoteUserName.empty() ? s.remoteUserName : user ? user->UserName() : std::string();
  });
  const bool onlyNotInSync = nonSyncFileCount != 0;
  std::uint64_t rowOffset = 0;
  std::vector<MasterRecord> waiting;
  bool totalsTaken = false;
  bool emptySeen = false;
  auto stopped = [this] {
    bool v = false;
    onQueue([&] {
      const State& s = *state_;
      v = s.cancelled || s.criticalNoted || s.backupStopped || s.runEnded || s.retryLimitEnded ||
          (s.outputReadingReady && s.errors->state().errorCode != 0);
    });
    return v || walkStop_.load();
  };
  auto handOver = [&](std::size_t n) {
    if (n == 0) return;
    std::vector<MasterRecord> batch(std::make_move_iterator(waiting.begin()),
                                    std::make_move_iterator(waiting.begin() + static_cast<std::ptrdiff_t>(n)));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    writeRecords(batch, false);
  };
  auto takeTotals = [&] {
    onQueue([&] { trace("Enumeration completed processing while fetching and creating file list"); });
    enumerationDone();
    const auto all = d.counts->getFileCountAndFileSizeForProfile(d.profile, kOnline);
    if (!all) return;
    const auto size = onlyNotInSync ? d.counts->getNonSyncCountAndFileSizeForProfile(d.profile, kOnline) : all;
    onQueue([&] {
      State& s = *state_;
      s.filesConsideredforBackup = static_cast<std::uint64_t>(std::max<std::int64_t>(all->fileCount, 0));
      if (size) totalBytes_ = static_cast<std::uint64_t>(std::max<std::int64_t>(size->fileSize, 0));
      controller_.backupsetSizeCalculationDidFinishSuccessfully();
    });
  };
  // The totals are counted beside the listing; the end of the set waits for
  // them (every way out does, through the future).
  std::future<void> totals;
  for (;;) {
    if (stopped()) {
      onQueue([&] {
        const State& s = *state_;
        trace(fillPlaceholders("mIsBackupCancel = %@ |mErrorCode = %@ |backupstopped = %@|  "
                               "cleanUpSectionCalledAsRetryCountExceeded = %@",
                               {std::to_string(s.cancelled), std::to_string(s.outputReadingReady ? s.errors->state().errorCode : 0),
                                std::to_string(s.backupStopped), std::to_string(s.retryLimitEnded)}));
        if (!s.cancelled && !s.backupStopped) controller_.setMEnumerationDone(true);
      });
      cleanUpSection();
      return;
    }
    while (isPaused() && !stopped()) services_.clock->sleepFor(kPassWait);
    ConsideredFilesPage page = d.sync->fetchConsideredFilesFromDBwithOffSet(rowOffset, d.profile, kOnline, onlyNotInSync);
    if (page.allFiles.empty() && page.syncFiles.empty()) {
      handOver(dbl::toHandOver(waiting.size(), true));
      const EnumerationView e = enumerationView(userName, d.profile);
      const bool over = !e.exists || (!e.walking && (e.checksumStatus == kChecksumPassFinished || e.checksumStatus == 0));
      if (over) {
        if (!totalsTaken) {
          totals = std::async(std::launch::async, takeTotals);
          totalsTaken = true;
        }
        if (emptySeen) break;
        emptySeen = true;
      }
      services_.clock->sleepFor(std::chrono::seconds(1));
      continue;
    }
    rowOffset = std::max(rowOffset, page.rowId);
    const EnumerationView e = enumerationView(userName, d.profile);
    if (!e.walking && !totalsTaken) {
      onQueue([&] { trace("Enumeration completed observed while fetching and creating file list"); });
      totals = std::async(std::launch::async, takeTotals);
      totalsTaken = true;
    } else if (!totalsTaken) {
      const std::uint64_t bytes = page.totalFileSize.value_or(0);
      const std::size_t files = page.allFiles.size() + page.syncFiles.size();
      onQueue([&] { state_->filesConsideredforBackup += files; });
      totalBytes_ += bytes;
    }
    for (auto* list : {&page.allFiles, &page.syncFiles})
      for (const ConsideredFileEntry& f : *list)
        waiting.push_back(MasterRecord{f.filePath, f.lmd, f.fileSize, f.checksum, f.fileSeekId, f.folderSeekId,
                                       f.fullPathSeekId, f.backupStatus});
    while (std::size_t n = dbl::toHandOver(waiting.size(), false)) {
      if (stopped()) break;
      handOver(n);
    }
    services_.clock->sleepFor(std::chrono::seconds(2));
  }
  onQueue([&] {
    const State& s = *state_;
    trace(fillPlaceholders("FetchRecordsFromDBAndUpload : -------WHILE LOOP EXIT-------- "
                           "cleanUpSectionCalledAsRetryCountExceeded = %@ | mErrorCode = %@",
                           {std::to_string(s.retryLimitEnded),
                            std::to_string(s.outputReadingReady ? s.errors->state().errorCode : 0)}));
  });
  if (totals.valid()) totals.wait();
  // The volumes the account's enumeration found gone are reported with the run.
  if (services_.enumerations && services_.enumerationRuns)
    if (const auto e = services_.enumerations->enumeration(userName, d.profile))
      addEjectedVolumes(services_.enumerationRuns->ejectedVolumes(e));
  // The rest is the end of the set: an engine's end may now end the run, and
  // a set of which nothing was listed ends here.
  onQueue([&] { controller_.setMEnumerationDone(true); });
  writeRecords(waiting, true);
  onQueue([&] {
    state_->shouldDecreaseCount = true;
    trace("------Fetching files and creating file list completed : mFilesEnumerationDone set-----------");
  });
}

}  // namespace tarsel

namespace tarsel {

VexloOperationManager::Flow VexloOperationManager::databaseFlow() {
  return [](VexloOperationManager& m) {
    if (m.walkThread_.joinable()) m.walkThread_.join();
    m.walkStop_ = false;
    m.walkThread_ = std::thread([&m] { m.fetchRecordsFromDBAndUploadForProductionUser(); });
  };
}

// An ordinary account: the backup database starts empty, a fresh enumeration
// fills it, and its files are listed from the database in pages as they
// arrive (2,000 a batch, cut while 8,000 or more wait). The listing ends at
// the second empty page after the enumeration was seen ended; a stop ends it
// at the next round and stops the enumeration.
void VexloOperationManager::fetchRecordsFromDBAndUploadForProductionUser() {
  namespace dbl = two_engine_db_lists;
  std::string userName, profile;
  BackupDatabaseAreas areas;
  onQueue([&] {
    State& s = *state_;
    prepareOutputReading();
    profile = !s.remoteProfileName.empty() ? s.remoteProfileName : controller_.profile();
    const auto user = controller_.UserObject();
    userName = !s.remoteUserName.empty() ? s.remoteUserName : user ? user->UserName() : std::string();
    if (services_.backupDatabases) areas = services_.backupDatabases->databaseOf(userName, profile);
  });
  if (!areas || !areas.batches || !areas.counts || !services_.enumerations || !services_.enumerationRuns) {
    onQueue([&] {
      trace("FetchRecordsFromDBAndUpload : Normal User : no backup database or enumeration for " + userName);
      fail("The backup database of the account is not available.");
    });
    return;
  }
  if (services_.enumerations->enumeration(userName, profile)) services_.enumerations->removeEnumeration(userName, profile);
  onQueue([&] { trace("FetchRecordsFromDBAndUpload : Normal User : deleting all records"); });
  (void)areas.files->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(false, false);
  const auto enumeration = services_.enumerations->createEnumeration(userName, profile);
  if (!enumeration) {
    onQueue([&] { fail("No enumeration could be made for the backup set."); });
    return;
  }
  // Running from now on, so the listing never takes a walk that has not
  // begun for one that has ended.
  std::atomic<bool> walking{true};
  std::thread walk([&] {
    services_.enumerationRuns->runEnumeration(enumeration);
    walking = false;
  });
  struct Joined {
    std::thread& t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } joined{walk};
  areas.files->deleteOldTables();
  services_.clock->sleepFor(std::chrono::seconds(5));

  onQueue([&] {
    State& s = *state_;
    s.backupRunning = true;
    s.gatheringDone = false;
    s.filesConsideredforBackup = 0;
  });
  auto stopped = [this] {
    bool v = false;
    onQueue([&] {
      const State& s = *state_;
      v = s.cancelled || s.criticalNoted || s.backupStopped || s.runEnded || s.retryLimitEnded ||
          (s.outputReadingReady && s.errors->state().errorCode != 0);
    });
    return v || walkStop_.load();
  };
  std::uint64_t rowOffset = 0;
  std::vector<MasterRecord> waiting;
  bool totalsTaken = false;
  bool emptySeen = false;
  auto handOver = [&](std::size_t n) {
    if (n == 0) return;
    std::vector<MasterRecord> batch(std::make_move_iterator(waiting.begin()),
                                    std::make_move_iterator(waiting.begin() + static_cast<std::ptrdiff_t>(n)));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    writeRecords(batch, false);
  };
  auto takeTotals = [&] {
    onQueue([&] { trace("Enumeration completed processing while fetching and creating file list"); });
    enumerationDone();
    const auto all = areas.counts->getFileCountAndFileSizeForProfile(profile, kOnline);
    if (!all) return;
    onQueue([&] {
      state_->filesConsideredforBackup = static_cast<std::uint64_t>(std::max<std::int64_t>(all->fileCount, 0));
      totalBytes_ = static_cast<std::uint64_t>(std::max<std::int64_t>(all->fileSize, 0));
      controller_.backupsetSizeCalculationDidFinishSuccessfully();
    });
  };
  // The totals are counted beside the listing; the end of the set waits for
  // them (every way out does, through the future).
  std::future<void> totals;
  for (;;) {
    if (stopped()) {
      onQueue([&] {
        trace("exit_Backup_Formally called from fetchRecordsFromDBAndUploadForProductionUser if (mIsBackupCancel || "
              "(mErrorCode !=0) || backupstopped)");
      });
      services_.enumerationRuns->stopEnumeration(enumeration);
      onQueue([&] { controller_.setMEnumerationDone(true); });
      cleanUpSection();
      return;
    }
    while (isPaused() && !stopped()) services_.clock->sleepFor(kPassWait);
    const EnumeratedFilesPage page = areas.batches->fetchEnumeratedFilesFromDBwithOffSet(rowOffset, profile, kOnline);
    if (page.allFiles.empty()) {
      handOver(dbl::toHandOver(waiting.size(), true));
      if (!walking) {
        if (emptySeen) {
          onQueue([&] { trace("Enumeration completed observed while fetching and creating file list"); });
          if (!totalsTaken) totals = std::async(std::launch::async, takeTotals);
          totalsTaken = true;
          // What the walk excluded and the volumes it found gone are this run's.
          const bool excluded = services_.enumerationRuns->didExclude(enumeration);
          if (excluded) onQueue([&] { state_->isExcludedFromBackupSet = true; });
          addEjectedVolumes(services_.enumerationRuns->ejectedVolumes(enumeration));
          services_.enumerations->removeEnumeration(userName, profile);
          services_.clock->sleepFor(std::chrono::seconds(1));
          break;
        }
        emptySeen = true;
      }
      services_.clock->sleepFor(std::chrono::seconds(1));
      continue;
    }
    if (page.rowId) rowOffset = std::max(rowOffset, *page.rowId);
    if (!walking && !totalsTaken) {
      totals = std::async(std::launch::async, takeTotals);
      totalsTaken = true;
    } else if (!totalsTaken) {
      const std::size_t files = page.allFiles.size();
      onQueue([&] { state_->filesConsideredforBackup += files; });
      totalBytes_ += page.totalFileSize.value_or(0);
    }
    for (const FilePathAndSize& f : page.allFiles) {
      MasterRecord r;
      r.filePath = f.filePath;
      r.fileSize = f.fileSize;
      r.backupStatus = 1;
      waiting.push_back(std::move(r));
    }
    while (std::size_t n = dbl::toHandOver(waiting.size(), false)) {
      if (stopped()) break;
      handOver(n);
    }
    services_.clock->sleepFor(std::chrono::seconds(2));
  }
  if (totals.valid()) totals.wait();
  onQueue([&] { controller_.setMEnumerationDone(true); });
  // The rest ends the set: an engine's end may now end the run, and a set of
  // which nothing was listed ends here.
  writeRecords(waiting, true);
  onQueue([&] {
    state_->shouldDecreaseCount = true;
    trace("------Fetching files and creating file list completed : mFilesEnumerationDone set-----------");
  });
}

void VexloOperationManager::countHandedOutAsFailed(const std::string& run, std::size_t count) {
  onQueue([&] {
    trace(fillPlaceholders("The " + run + " of %@ files failed: they count as failed", {std::to_string(count)}));
    prepareOutputReading();
    state_->errors->state().failureCount += static_cast<std::int32_t>(count);
    state_->filesConsideredforOp += count;
  });
}

}  // namespace tarsel
