// The database-fed flows of an online backup (DatabaseFedFlows.h), on
// their owner's state through DatabaseFedFlowHost.
//
// The checksum flow of a de-duplicating account: the account's enumeration
// keeps every file of the set in the backup database, with its checksum and
// whether the server has it. The flow:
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
//     ends the run through its owner's end.
//
// Every wait ends on a cancel, a critical error or a stop. A cancel empties
// the checksum table once. Records handed to the engines carry "to back up"
// (status 1); zero-byte files go as plain paths.
//
// Threads: the flow runs on its owner's flow thread, the link operations on
// the flow's link queue; both are over before the flow returns, so before the
// owner goes.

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

#include "daemon/two_engine/shared_flows/DatabaseFedFlows.h"

#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/managers/db_fetch/DBFetchServices.h"
#include "daemon/managers/db_fetch/DedupChecksumData.h"
#include "daemon/managers/db_fetch/DedupListLines.h"
#include "foundation/engine/EngineCommand.h"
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

DatabaseFedFlows::DatabaseFedFlows(DatabaseFedFlowHost& host) : host_(host) {}
DatabaseFedFlows::~DatabaseFedFlows() = default;

DatabaseFedFlows::EnumerationView DatabaseFedFlows::enumerationView(const std::string& user,
                                                                    const std::string& profile) const {
  EnumerationView v;
  BackupEnumerationRegistryService* enumerations = host_.flowEnumerations();
  BackupEnumerationRunService* runs = host_.flowEnumerationRuns();
  if (!enumerations) return v;
  const auto e = enumerations->enumeration(user, profile);
  if (!e) return v;
  v.exists = true;
  v.backupInitiatedChecksum = runs && runs->isBackupInitiatedChecksum(e);
  v.checksumStatus = e->checksumCreationStatus();
  v.walking = e->isEnumerationProgress();
  return v;
}

// The flow's state: made when the flow starts, over when it returns.
struct DatabaseFedFlows::DedupRun {
  std::shared_ptr<DedupSyncAccess> sync;
  std::shared_ptr<FileCountAccess> counts;
  std::string userName;
  std::string profile;
  std::string folder;  // the dedup work folder, ends with "/"
  std::string executable;
  std::string portOption, destination, passwordFile, keyFile;
  std::optional<ChildCredentials> runAs;
  std::optional<Environment> environment;

  // The flow's lock: pending lists and counters.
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

std::int64_t DatabaseFedFlows::dedupFilesFoundOnServer() const {
  const auto run = std::atomic_load(&dedup_);
  if (!run) return 0;
  std::lock_guard<std::mutex> g(run->mu);
  return run->foundOnServer;
}
std::uint64_t DatabaseFedFlows::checkSumFileCount() const {
  const auto run = std::atomic_load(&dedup_);
  if (!run) return 0;
  std::lock_guard<std::mutex> g(run->mu);
  return run->checkSumFileCount;
}
std::uint64_t DatabaseFedFlows::cluFileCount() const {
  const auto run = std::atomic_load(&dedup_);
  if (!run) return 0;
  std::lock_guard<std::mutex> g(run->mu);
  return run->cluFileCount;
}

void DatabaseFedFlows::processChecksumData() {
  // ----- what the flow needs, read from its owner -----
  auto run = std::make_shared<DedupRun>();
  run->linkQueue.setMaxConcurrentOperationCount(2);
  DatabaseFedFlowHost::Start start = host_.flowStart();
  const std::int32_t userType = start.userType;
  const std::string userName = start.userName;
  run->userName = start.userName;
  run->profile = start.profile;
  run->sync = start.areas.sync;
  run->counts = start.areas.counts;
  run->executable = start.executable;
  run->portOption = start.portOption;
  run->destination = start.destination;
  run->passwordFile = start.passwordFile;
  run->keyFile = start.keyFile;
  run->runAs = start.runAs;
  run->environment = start.environment;
  if (start.noLocalUser) {
    host_.flowTrace("ExecuteBackup : the profile " + start.profile +
                    " has no local user: no content check or link run is made");
    host_.flowFailed("The profile has no local user to run its engines.");
    return;
  }
  host_.flowTrace("ExecuteBackup : the checksum flow starts");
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

  auto stopped = [this] { return host_.flowStopped(false); };
  auto cancelled = [this] { return host_.flowCancelled(); };
  auto traceLine = [this](const std::string& line) { host_.flowTrace(line); };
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
    host_.flowCleanUp();
  };
  // Ends a flow that met a stop: a cancel takes the cancel path; other stops
  // (a critical error, a failure) have ended the run or end it here.
  auto stopEnd = [&] {
    if (cancelled()) cancelPath();
    else host_.flowCleanUp();
  };

  if (cancelled()) {
    cancelPath();
    return;
  }
  // 1. The index sync check.
  if (!host_.indexSyncCheck() || stopped()) {
    traceLine("return from processChecksumData int backup");
    if (cancelled()) cancelPath();
    return;
  }
  if (!d.sync || !d.counts) {
    traceLine("IntBackup: no backup database for " + userName + " in " + d.profile);
    host_.flowFailed("The backup database of the account is not available.");
    return;
  }
  traceLine("IntBackup:Processing Checksum Data for user: " + userName + " \n");
  d.folder = host_.dedupWorkFolder();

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
      (void)host_.flowClock().waitFor(lock, never, kPassWait, [] { return false; });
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
      host_.whollyInSync(total, inSync);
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
  host_.checksumTotals(toBackUp, notInSyncBytes);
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
  const std::size_t batchPaths = host_.listBatchSize();
  const std::size_t pageBatch = 2 * batchPaths;
  auto handOver = [&](std::vector<MasterRecord>& records) {
    if (records.empty()) return;
    {
      std::lock_guard<std::mutex> g(d.mu);
      for (const auto& r : records)
        if (!r.checksum.empty()) d.uploadedChecksums.insert(r.checksum);
    }
    host_.writeRecords(records, false);
    records.clear();
  };

  // Paging: each page of checksums is checked; what the server lacks is
  // gathered for upload, what it holds goes to the link queue.
  for (;;) {
    if (stopped()) {
      stopEnd();
      return;
    }
    while (host_.flowPaused() && !stopped()) host_.flowClock().sleepFor(kPassWait);
    const std::vector<std::string> page = d.sync->fetchCheckSumWithOffSet(0, d.profile, kOnline);
    if (page.empty()) break;  // every checksum handed out
    for (MasterRecord& r : checkPage(d, page)) upload.push_back(std::move(r));
    if (upload.size() >= pageBatch) handOver(upload);
    host_.flowClock().sleepFor(kPageWait);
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
    const bool enginesIdle = host_.enginesIdle();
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
    (void)host_.flowClock().waitFor(lock, d.changed, kIdleWait, [] { return false; });
  }

  // The end of the checksum flow.
  d.linkQueue.cancelAllOperations();
  host_.checksumListingOver();
  if (cancelled()) {
    cancelPath();
    return;
  }
  host_.endChecksumFlow();
}

// Checks one page of checksums against the server; the records of content
// the server lacks come back for upload (status 1), files it holds are
// counted and their copies queued for linking.
std::vector<MasterRecord> DatabaseFedFlows::checkPage(DedupRun& d, const std::vector<std::string>& page) {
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
    host_.countHandedOutAsFailed("check", listed.size());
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

void DatabaseFedFlows::foundOnServer(DedupRun& d, const FileRecord& f) {
  {
    std::lock_guard<std::mutex> g(d.mu);
    ++d.foundOnServer;
  }
  const std::uint64_t size = f.fileSize > 0 ? static_cast<std::uint64_t>(f.fileSize) : 0;
  host_.fileFoundOnServer(f.filePath, size);
}

// On the link queue: every file of these checksums not yet handed out is
// linked on the server.
void DatabaseFedFlows::createCLULinkForChecksum(DedupRun& d, const std::vector<std::string>& checksums) {
  if (checksums.empty() || host_.flowHalted()) return;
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
void DatabaseFedFlows::performLinkCreation(DedupRun& d, std::vector<FileRecord> records) {
  for (std::size_t from = 0; from < records.size(); from += kLinkBatch) {
    if (host_.flowHalted()) return;
    if (host_.flowCancelled()) return;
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
      host_.countHandedOutAsFailed("link run", slice.size());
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
std::optional<std::string> DatabaseFedFlows::runDedupCheck(DedupRun& d, const std::string& list,
                                                               const std::string& out, const std::string& err,
                                                               bool link) {
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  TSCommandExcecuter runner(host_.flowClock(), host_.flowSpawner());
  runner.setCommandString(d.executable);
  runner.shouldShowprogress(false);
  using E = EngineOption;
  runner.setCommandArguments(EngineCommand()
                                 .add(E::Encode)
                                 .add(d.portOption)
                                 .add(E::DedupCheck)
                                 .add(E::FilesFrom, list)
                                 .add(E::OutputFile, out)
                                 .add(E::ErrorFile, err)
                                 .add(d.destination)
                                 .add(E::PasswordFile, d.passwordFile)
                                 .add(E::PrivateKey, d.keyFile));
  runner.setRunAs(d.runAs);
  if (d.environment) runner.setEnvironment(*d.environment);
  std::optional<std::string> errorText;
  (void)runner.excecute(&errorText, nullptr);
  if (errorText && !errorText->empty()) {
    host_.flowTrace(std::string(link ? "Link run" : "Check") + " error: " + *errorText);
    return std::nullopt;
  }
  auto text = readWholeFile(out);
  return text ? text.value() : std::string();
}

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
void DatabaseFedFlows::fetchRecordsFromDBAndUploadForNonDedupUser(DedupRun& d, std::uint64_t nonSyncFileCount) {
  namespace dbl = two_engine_db_lists;
  const std::string userName = d.userName;
  host_.listingStarts();
  const bool onlyNotInSync = nonSyncFileCount != 0;
  std::uint64_t rowOffset = 0;
  std::vector<MasterRecord> waiting;
  bool totalsTaken = false;
  bool emptySeen = false;
  auto stopped = [this] { return host_.flowStopped(true); };
  auto handOver = [&](std::size_t n) {
    if (n == 0) return;
    std::vector<MasterRecord> batch(std::make_move_iterator(waiting.begin()),
                                    std::make_move_iterator(waiting.begin() + static_cast<std::ptrdiff_t>(n)));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    host_.writeRecords(batch, false);
  };
  auto takeTotals = [&] {
    host_.flowTrace("Enumeration completed processing while fetching and creating file list");
    host_.enumerationDone();
    const auto all = d.counts->getFileCountAndFileSizeForProfile(d.profile, kOnline);
    if (!all) return;
    const auto size = onlyNotInSync ? d.counts->getNonSyncCountAndFileSizeForProfile(d.profile, kOnline) : all;
    host_.setListingTotals(static_cast<std::uint64_t>(std::max<std::int64_t>(all->fileCount, 0)),
                           size ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(
                                      std::max<std::int64_t>(size->fileSize, 0)))
                                : std::nullopt);
  };
  // The totals are counted beside the listing; the end of the set waits for
  // them (every way out does, through the future).
  std::future<void> totals;
  for (;;) {
    if (stopped()) {
      host_.listingStopped(false);
      host_.flowCleanUp();
      return;
    }
    while (host_.flowPaused() && !stopped()) host_.flowClock().sleepFor(kPassWait);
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
      host_.flowClock().sleepFor(std::chrono::seconds(1));
      continue;
    }
    rowOffset = std::max(rowOffset, page.rowId);
    const EnumerationView e = enumerationView(userName, d.profile);
    if (!e.walking && !totalsTaken) {
      host_.flowTrace("Enumeration completed observed while fetching and creating file list");
      totals = std::async(std::launch::async, takeTotals);
      totalsTaken = true;
    } else if (!totalsTaken) {
      const std::uint64_t bytes = page.totalFileSize.value_or(0);
      const std::size_t files = page.allFiles.size() + page.syncFiles.size();
      host_.addListedTotals(files, bytes);
    }
    for (auto* list : {&page.allFiles, &page.syncFiles})
      for (const ConsideredFileEntry& f : *list)
        waiting.push_back(MasterRecord{f.filePath, f.lmd, f.fileSize, f.checksum, f.fileSeekId, f.folderSeekId,
                                       f.fullPathSeekId, f.backupStatus});
    while (std::size_t n = dbl::toHandOver(waiting.size(), false)) {
      if (stopped()) break;
      handOver(n);
    }
    host_.flowClock().sleepFor(std::chrono::seconds(2));
  }
  host_.listingLoopOver();
  if (totals.valid()) totals.wait();
  // The volumes the account's enumeration found gone are reported with the run.
  BackupEnumerationRegistryService* enumerations = host_.flowEnumerations();
  BackupEnumerationRunService* runs = host_.flowEnumerationRuns();
  if (enumerations && runs)
    if (const auto e = enumerations->enumeration(userName, d.profile)) host_.addEjectedVolumes(runs->ejectedVolumes(e));
  // The rest is the end of the set: an engine's end may now end the run, and
  // a set of which nothing was listed ends here.
  host_.enumerationDone();
  host_.writeRecords(waiting, true);
  host_.listingOver();
}

// An ordinary account: the backup database starts empty, a fresh enumeration
// fills it, and its files are listed from the database in pages as they
// arrive (2,000 a batch, cut while 8,000 or more wait). The listing ends at
// the second empty page after the enumeration was seen ended; a stop ends it
// at the next round and stops the enumeration.
void DatabaseFedFlows::fetchRecordsFromDBAndUploadForProductionUser() {
  namespace dbl = two_engine_db_lists;
  const DatabaseFedFlowHost::Start start = host_.flowStart();
  const std::string userName = start.userName;
  const std::string profile = start.profile;
  const BackupDatabaseAreas areas = start.areas;
  BackupEnumerationRegistryService* enumerations = host_.flowEnumerations();
  BackupEnumerationRunService* runs = host_.flowEnumerationRuns();
  if (!areas || !areas.batches || !areas.counts || !enumerations || !runs) {
    host_.flowTrace("FetchRecordsFromDBAndUpload : Normal User : no backup database or enumeration for " + userName);
    host_.flowFailed("The backup database of the account is not available.");
    return;
  }
  if (enumerations->enumeration(userName, profile)) enumerations->removeEnumeration(userName, profile);
  host_.flowTrace("FetchRecordsFromDBAndUpload : Normal User : deleting all records");
  (void)areas.files->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(false, false);
  const auto enumeration = enumerations->createEnumeration(userName, profile);
  if (!enumeration) {
    host_.flowFailed("No enumeration could be made for the backup set.");
    return;
  }
  // Running from now on, so the listing never takes a walk that has not
  // begun for one that has ended.
  std::atomic<bool> walking{true};
  std::thread walk([&] {
    runs->runEnumeration(enumeration);
    walking = false;
  });
  struct Joined {
    std::thread& t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } joined{walk};
  areas.files->deleteOldTables();
  host_.flowClock().sleepFor(std::chrono::seconds(5));

  host_.listingStarts();
  auto stopped = [this] { return host_.flowStopped(true); };
  std::uint64_t rowOffset = 0;
  std::vector<MasterRecord> waiting;
  bool totalsTaken = false;
  bool emptySeen = false;
  auto handOver = [&](std::size_t n) {
    if (n == 0) return;
    std::vector<MasterRecord> batch(std::make_move_iterator(waiting.begin()),
                                    std::make_move_iterator(waiting.begin() + static_cast<std::ptrdiff_t>(n)));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    host_.writeRecords(batch, false);
  };
  auto takeTotals = [&] {
    host_.flowTrace("Enumeration completed processing while fetching and creating file list");
    host_.enumerationDone();
    const auto all = areas.counts->getFileCountAndFileSizeForProfile(profile, kOnline);
    if (!all) return;
    host_.setListingTotals(static_cast<std::uint64_t>(std::max<std::int64_t>(all->fileCount, 0)),
                           static_cast<std::uint64_t>(std::max<std::int64_t>(all->fileSize, 0)));
  };
  // The totals are counted beside the listing; the end of the set waits for
  // them (every way out does, through the future).
  std::future<void> totals;
  for (;;) {
    if (stopped()) {
      host_.listingStopped(true);
      runs->stopEnumeration(enumeration);
      host_.enumerationDone();
      host_.flowCleanUp();
      return;
    }
    while (host_.flowPaused() && !stopped()) host_.flowClock().sleepFor(kPassWait);
    const EnumeratedFilesPage page = areas.batches->fetchEnumeratedFilesFromDBwithOffSet(rowOffset, profile, kOnline);
    if (page.allFiles.empty()) {
      handOver(dbl::toHandOver(waiting.size(), true));
      if (!walking) {
        if (emptySeen) {
          host_.flowTrace("Enumeration completed observed while fetching and creating file list");
          if (!totalsTaken) totals = std::async(std::launch::async, takeTotals);
          totalsTaken = true;
          // What the walk excluded and the volumes it found gone are this run's.
          const bool excluded = runs->didExclude(enumeration);
          if (excluded) host_.setExcludedFromBackupSet();
          host_.addEjectedVolumes(runs->ejectedVolumes(enumeration));
          enumerations->removeEnumeration(userName, profile);
          host_.flowClock().sleepFor(std::chrono::seconds(1));
          break;
        }
        emptySeen = true;
      }
      host_.flowClock().sleepFor(std::chrono::seconds(1));
      continue;
    }
    if (page.rowId) rowOffset = std::max(rowOffset, *page.rowId);
    if (!walking && !totalsTaken) {
      totals = std::async(std::launch::async, takeTotals);
      totalsTaken = true;
    } else if (!totalsTaken) {
      const std::size_t files = page.allFiles.size();
      host_.addListedTotals(files, page.totalFileSize.value_or(0));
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
    host_.flowClock().sleepFor(std::chrono::seconds(2));
  }
  if (totals.valid()) totals.wait();
  host_.enumerationDone();
  // The rest ends the set: an engine's end may now end the run, and a set of
  // which nothing was listed ends here.
  host_.writeRecords(waiting, true);
  host_.listingOver();
}

}  // namespace tarsel
