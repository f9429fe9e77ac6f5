/*
 * Fetches one of a user's server databases page by page, where a page is one engine run that asks
 * for a limited number of records from the last row id on. startPage launches the run,
 * updateProgress and getError take its output, parseDedupSearchData gathers records and moves the
 * row id, flushPending hands them to the database, and processFinishedOfEngine chooses between
 * another page, completion and failure. The flags, the row id and the runners are shared between
 * threads under mu_. endDownload tells the delegate of the end at most once.
 */
#include "daemon/database/server/ServerDatabasePagedDownloader.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "daemon/database/server/EngineSearchText.h"
#include "daemon/database/server/ServerDatabaseFiles.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "foundation/engine/DedupSearchData.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/RetainLogs.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace {

constexpr int kFailureRetry = 2;
constexpr const char* kEndText = "item items_found=\"0\"";

}  // namespace

ServerDatabasePagedDownloader::ServerDatabasePagedDownloader(ServerDatabaseType type, std::string userName,
                                                             std::string profileName,
                                                             ServerDatabaseDownloadServices services)
    : type_(type),
      userName_(std::move(userName)),
      profileName_(std::move(profileName)),
      services_(std::move(services)),
      clock_(requireClock(services_.clock, "ServerDatabasePagedDownloader")) {
  requireService(services_.spawner, "ServerDatabasePagedDownloader", "a spawner");
  if (services_.executablePath.empty()) services_.executablePath = MVLocalizedString("ExecuterPathDedupVexlo");
  // The last row id received by an earlier download of this database.
  const std::string rowIdFile =
      isAccount() ? ServerDatabaseFiles::accountRowIdPath(userName_) : ServerDatabaseFiles::repoRowIdPath(userName_);
  if (auto text = ServerDatabaseFiles::readText(rowIdFile)) {
    std::string id = *text;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
    // Only a plain number is taken, after trailing line ends and spaces are cut: "1200\n" gives
    // "1200", while "12a" or an empty file leaves the initial row id.
    if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) {
      MutexLock lock(mu_);
      rowId_ = id;
    }
  }
}

ServerDatabasePagedDownloader::~ServerDatabasePagedDownloader() {
  // The runners are moved out under the lock but released outside it: a callback in progress may
  // want mu_ itself, and waiting for it with the lock held would never end.
  std::shared_ptr<TarselProcessLib> runner;
  std::shared_ptr<TarselProcessLib> finished;
  {
    MutexLock lock(mu_);
    closing_ = true;  // an engine-end callback still in progress starts no page
    runner = std::move(runner_);
    finished = std::move(finishedRunner_);
  }
  // Each runner kills its engine and, when one of its callbacks is in
  // progress on its thread (the page end that was starting the next page),
  // waits for it: until then every member here still stands.
  runner.reset();
  finished.reset();
}

const char* ServerDatabasePagedDownloader::name() const {
  return isAccount() ? "TSServerDatabaseDownlaoder" : "TSRepoServerDownlaoder";
}

void ServerDatabasePagedDownloader::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(line + " ", true);
}

std::string ServerDatabasePagedDownloader::rowId() const {
  MutexLock lock(mu_);
  return rowId_;
}

bool ServerDatabasePagedDownloader::didFail() const {
  MutexLock lock(mu_);
  return failed_;
}

// Also true after a failed page, since recordPageFailure finishes through
// removeFilesPostCompletion as well; didFail tells the two apart.
bool ServerDatabasePagedDownloader::didComplete() const {
  MutexLock lock(mu_);
  return completed_;
}

// Each kind has its own folder, so the account and the repository download of one user can run
// side by side without sharing an OutData.txt, and clearing one folder leaves the other alone.
std::string ServerDatabasePagedDownloader::workFolder() const {
  const std::string op = ServerDatabaseFiles::operationFolder(userName_);
  if (op.empty()) return op;
  return op + (isAccount() ? "/AccountServerDBDownload/" : "/RepoServerDBDownload/");
}

// An empty list means that no device id was found, which startPage turns into a failed page. The
// result holds the decrypted password, so it may be logged only in masked form, as startPage does.
std::vector<std::string> ServerDatabasePagedDownloader::argumentsForDedupSearch(const Value& login,
                                                                                const std::string& outputPath,
                                                                                const std::string& errorPath) const {
  const auto device = ServerDatabaseFiles::deviceId(userName_);
  if (!device) return {};
  const std::string loginUser = login.stringFor("Username");
  const std::string proxy = services_.settings ? services_.settings->proxyArgument() : engineOption(EngineOption::EmptyProxy);
  const std::string key =
      services_.access ? services_.access->privateKey(loginUser) : MVUtility::privateKeyEncodedStringForUser(loginUser);
  const std::string port = services_.access ? services_.access->port(profileName_) : "443";
  const std::string id = rowId();
  using E = EngineOption;
  EngineCommand c(services_.executablePath);
  c.add({E::Encode, E::XmlOutput, E::Search, isAccount() ? E::DedupSearch : E::DedupSearch2});
  c.add(E::DeviceId, *device).add(E::File).add(E::OutputFile, outputPath).add(E::ErrorFile, errorPath);
  c.add(proxy.empty() ? engineOption(E::EmptyProxy) : proxy);
  c.add(E::PasswordFile, MervoExtension::decryptedString(login.stringFor("EPassword"))).add(E::PrivateKey, key);
  if (isAccount()) c.add(E::RowId, id).add(E::Limit, std::to_string(kPageLimit));
  else c.add(E::Limit, std::to_string(kPageLimit)).add(E::RowId, id);
  c.add(E::Port, port.empty() ? std::string("443") : port);
  // With Username "Ann" and serverName "s1" this gives "ann@s1::home/"; only the user part is put
  // in lower case.
  c.add(enginesearch::lower(loginUser) + "@" + login.stringFor("serverName") + "::home/");
  return std::move(c).arguments();
}

// Works once: the exchange lets the first call through and later ones return. After an earlier
// stop nothing starts, and stop has by then reported the end itself.
void ServerDatabasePagedDownloader::start() {
  if (stopped_.load() || started_.exchange(true)) return;
  trace(isAccount() ? "TSServerDatabaseDownlaoder: main method START" : "TSRepoServerDownloader main method START  ");
  startPage();
}

// Called by start for the first page and by processFinishedOfEngine for later ones. Each way out
// before the launch calls endDownload, except the one taken when this object is already being
// destroyed.
void ServerDatabasePagedDownloader::startPage() {
  if (stopped_.load()) {
    endDownload();
    return;
  }
  const std::string marker =
      isAccount() ? ServerDatabaseFiles::accountMarkerPath(userName_) : ServerDatabaseFiles::repoMarkerPath(userName_);
  // The marker stands for an unfinished download: it is written when missing and goes away in
  // removeFilesPostCompletion. A marker that is already there reads as an empty string and is left
  // as it is.
  if (!marker.empty() && !ServerDatabaseFiles::readText(marker)) {
    if (Status s = ServerDatabaseFiles::ensureFolder(userName_); !s) trace(s.message());
    if (Status s = writeFileAtomically(marker, "", 0600); !s) trace(std::string(name()) + " marker: " + s.message());
  }
  auto database = services_.database ? services_.database() : nullptr;
  if (!database) trace(std::string(name()) + " : the server database cannot be opened");
  const auto home = services_.access ? services_.access->homeOf(profileName_) : std::nullopt;
  const auto login = home ? ServerDatabaseFiles::loginRecord(*home) : std::nullopt;
  if (!login) {
    // Nothing to sign in with: no engine runs, and the download is over.
    trace(std::string(name()) + " : no login record for profile " + profileName_);
    endDownload();
    return;
  }
  const std::string folder = workFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(ServerDatabaseFiles::operationFolder(userName_).c_str(), 0700);
  ::chmod(folder.c_str(), 0700);
  const std::string out = folder + "OutData.txt";
  const std::string err = folder + "ErrorData.txt";
  std::vector<std::string> args = argumentsForDedupSearch(*login, out, err);
  if (args.empty()) {
    // Without this computer's device id the server cannot answer: the page fails.
    recordPageFailure("device id is not available for " + userName_);
    endDownload();
    return;
  }
  auto argumentFile = PrivateArgumentFile::create(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!argumentFile) {
    recordPageFailure("argument file: " + argumentFile.status().message());
    endDownload();
    return;
  }
  const std::string argPath = argumentFile->path();
  const std::string maskedArguments = EngineArguments::maskedCommandLine(args);
  // Made ready before anyone else can see it.
  auto runner = std::make_shared<TarselProcessLib>(this, clock_, *services_.spawner);
  runner->setCumulativeSizeForSession(0);
  runner->setCumulativeSizeTillPrevSession(0);
  runner->setCumalativeIncrimaentalSkipSize(0);
  runner->setCumulativeIncrimaentalSkipSizeTillPrevSession(0);
  runner->setOutDataText(out);
  runner->setErrorDataText(err);
  runner->setServerName(login->stringFor("serverName"));
  runner->setServerIP(login->stringFor("serverIP"));
  if (services_.environment) runner->setEnvironment(*services_.environment);
  runner->setIsUtf8Commnd(true);
  runner->setArgDataText(argPath);
  args.push_back(argPath);
  runner->setArguments(std::move(args));
  runner->setFinishCall(true);
  std::shared_ptr<TarselProcessLib> old;
  {
    MutexLock lock(mu_);
    // The owner let go of this download while the last page was ending: the
    // next page neither starts nor outlives it.
    if (closing_) return;
    if (!argumentsTraced_) {
      argumentsTraced_ = true;
      trace(std::string(isAccount() ? "TSServerDatabaseDownloader" : "TSRepoServerDownlaoder") +
            ": CLU arguments : " + maskedArguments);
    }
    pageStartRowId_ = rowId_;
    argumentFile_ = std::move(*argumentFile);
    // When page 3 starts, page 1's runner goes to old, page 2's to finishedRunner_, and page 3's
    // becomes runner_. Page 2's runner cannot be released yet, because this code may be running
    // inside its last callback, and its destructor would wait for that callback.
    old = std::move(finishedRunner_);
    finishedRunner_ = std::move(runner_);
    runner_ = runner;
    // Started while still under the lock: the destructor finds the page
    // either not begun or running, never half made.
    runner->startProcess();
  }
  old.reset();
}

// Ends a download that cannot go on. The caller must not hold mu_ and calls endDownload
// afterwards, so for the account kind the delegate hears of the failure before the end and can
// tell a failed download from a finished one.
void ServerDatabasePagedDownloader::recordPageFailure(const std::string& why) {
  trace(std::string(name()) + " : sever database download failed:" + why);
  {
    MutexLock lock(mu_);
    failed_ = true;
    recordsDownloadComplete_ = shouldStopAfterCompletion_ = isItemsFoundZero_ = true;
  }
  if (isAccount()) {
    if (Status s = ServerDatabaseFiles::writeDownloadTime(ServerDatabaseFiles::accountErrorTimePath(userName_), clock_);
        !s)
      trace(s.message());
    if (auto* d = delegate_.load()) d->startAccountDBDownlaodInFailureForUser(userName_, profileName_);
  }
  removeFilesPostCompletion();
}

// --- engine output ----------------------------------------------------------------------------

void ServerDatabasePagedDownloader::updateProgress(const std::string& text, TarselProcessLib& engine) {
  {
    MutexLock lock(mu_);
    if (failed_) recordsDownloadComplete_ = shouldStopAfterCompletion_ = isItemsFoundZero_ = true;
  }
  const std::string lowered = enginesearch::lower(text);
  if (enginesearch::isCritical(lowered)) {
    const bool retry = noteCritical(lowered);
    if (retry)
      trace(isAccount() ? "TSServerDatabaseDownlaoder : Retry error received during search for restore in output file : " + lowered
                        : " TSRepoServerDownlaoder :Retry error received during search for restore in output file : " + lowered);
    else
      trace(isAccount() ? " TSServerDatabaseDownlaoder : Dedup Search did fail with error with error string " + text
                        : "Dedup Search did fail with error with error string " + text);
    if (engine.isRunning()) engine.stopProcess();
  }
  // Noted before the records are parsed, because parseDedupSearchData takes a text without records
  // for the end only when isItemsFoundZero_ is set.
  if (lowered.find(kEndText) != std::string::npos) {
    trace(std::string(name()) + ": Item found 0");
    MutexLock lock(mu_);
    if (isAccount()) {
      ServerDatabaseFiles::removeFile(ServerDatabaseFiles::accountErrorTimePath(userName_));
      ServerDatabaseFiles::removeFile(ServerDatabaseFiles::accountRowIdPath(userName_));
      // removeFilesPostCompletion writes the row id file once more, so the removal above is not
      // enough; this flag has the file removed again after that write. The repository kind keeps
      // its row id to go on from there.
      shouldRemoveRowId_ = true;
    }
    isItemsFoundZero_ = true;
  }
  parseDedupSearchData(enginesearch::splitLines(text));
  flushPending(true);
}

// Drops lines that are too short, do not parse, or lack a file name or checksum. It changes no
// member state, so it runs without the lock.
std::vector<ServerFileRecord> ServerDatabasePagedDownloader::recordsFromLines(const std::vector<std::string>& lines) {
  std::vector<ServerFileRecord> fresh;
  DedupSearchData d;
  for (const std::string& line : lines) {
    if (line.size() < kMinimumRecordLength) continue;
    if (MVSYNCParser::ParseLineStr(line, d, 0) != MVSYNCParser::kParsed) continue;
    if (d.fname.value().empty() || d.checksum.value().empty()) continue;
    ServerFileRecord r;
    r.filePath = d.fname.value();
    r.checksum = d.checksum.value();
    r.fullPathSeekId = d.fullpath_seekid.value();
    r.version = std::strtoll(d.version.value().c_str(), nullptr, 10);
    r.refId = d.ref_id.optional();
    r.repoNumber = d.repo_number.optional();
    r.softLink = d.soft_link.optional();
    fresh.push_back(std::move(r));
  }
  return fresh;
}

// Decides from one piece of output whether another page is needed. With records whose last refId
// is "42", rowId_ becomes "42" and recordsDownloadComplete_ is cleared, so the next page is asked
// for with "42", even if the same piece held the end text. A piece without records clears the flag
// too while isItemsFoundZero_ is unset.
void ServerDatabasePagedDownloader::parseDedupSearchData(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::vector<ServerFileRecord> fresh = recordsFromLines(lines);
  MutexLock lock(mu_);
  if (!fresh.empty()) {
    if (fresh.back().refId && !fresh.back().refId->empty()) rowId_ = *fresh.back().refId;
    isOutputReceived_ = true;
    filesList_.insert(filesList_.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  }
  if (fresh.empty() && isItemsFoundZero_) {
    shouldStopAfterCompletion_ = recordsDownloadComplete_ = true;
    trace(isAccount() ? "TSServerDatabaseDownlaoder NUMBER OF RECORDS ARE LESS THAN 4000  , i.e.  0"
                      : "TSRepoServerDownlaoder: NUMBER OF RECORDS ARE LESS THAN 4000  , i.e.  0 :");
  } else {
    recordsDownloadComplete_ = shouldStopAfterCompletion_ = false;
  }
}

// Takes the records out under the lock and inserts them after releasing it, so a slow insert does
// not block the other users of mu_. With onlyWhenFull it waits for kPageLimit records; the page
// end passes false to write the remainder.
void ServerDatabasePagedDownloader::flushPending(bool onlyWhenFull) {
  std::vector<ServerFileRecord> batch;
  {
    MutexLock lock(mu_);
    if (filesList_.empty() || (onlyWhenFull && filesList_.size() < static_cast<std::size_t>(kPageLimit))) return;
    batch = std::exchange(filesList_, {});
  }
  auto database = services_.database ? services_.database() : nullptr;
  const bool ok = database && database->addFilesToServerDBWithFilePathDetails(batch, profileName_, "Online", type_);
  if (!ok) trace(std::string(name()) + " : inserting " + std::to_string(batch.size()) + " records failed");
}

// Critical text stops the run of either kind. Other text stops a repository run, but an account
// run only when the connection limit is reported. The download itself ends later, through
// processFinishedOfEngine.
void ServerDatabasePagedDownloader::getError(const std::string& text, TarselProcessLib& engine) {
  trace(std::string(name()) + " : sever database download failed:" + text);
  {
    MutexLock lock(mu_);
    if (failed_) recordsDownloadComplete_ = shouldStopAfterCompletion_ = isItemsFoundZero_ = true;
  }
  const std::string lowered = enginesearch::lower(text);
  if (!enginesearch::isCritical(lowered)) {
    if (lowered.find("max connections dedup search (50) reached") != std::string::npos) {
      if (Status s = ServerDatabaseFiles::writeDownloadTime(ServerDatabaseFiles::lastDownloadDetailsPath(), clock_); !s)
        trace(s.message());
      if (isAccount()) {
        MutexLock lock(mu_);
        recordsDownloadComplete_ = shouldStopAfterCompletion_ = isItemsFoundZero_ = true;
      }
      if (engine.isRunning()) engine.stopProcess();
    } else if (!isAccount() && engine.isRunning()) {
      engine.stopProcess();
    }
    return;
  }
  const bool retry = noteCritical(lowered);
  if (retry)
    trace(std::string(isAccount() ? "TSServerDatabaseDownlaoder : " : "TSRepoServerDownlaoder: ") +
          "Retry error received during server database download in error file :  " + lowered);
  if (engine.isRunning()) engine.stopProcess();
  if (isAccount()) {
    if (Status s = ServerDatabaseFiles::writeDownloadTime(ServerDatabaseFiles::accountErrorTimePath(userName_), clock_);
        !s)
      trace(s.message());
    if (auto* d = delegate_.load()) d->startAccountDBDownlaodInFailureForUser(userName_, profileName_);
  }
}

// Returns true for the retry class. Without settings the type is 0, which counts as a failure;
// type 2 gives true before the first record and sets failed_ after it. The caller must not hold
// mu_, which is taken here.
bool ServerDatabasePagedDownloader::noteCritical(const std::string& lowered) {
  const int type = services_.settings ? services_.settings->failureType(lowered) : 0;
  MutexLock lock(mu_);
  // A retry-class answer counts only before the first record of this download.
  const bool retry = type == kFailureRetry && !isOutputReceived_;
  if (retry) shouldRetryDedupSearch_ = true;
  else failed_ = true;
  recordsDownloadComplete_ = shouldStopAfterCompletion_ = isItemsFoundZero_ = true;
  return retry;
}

void ServerDatabasePagedDownloader::cleanUpSection() {
  if (stopped_.load()) endDownload();
}

// The choice of what follows is made under the lock and carried out after it, because startPage,
// recordPageFailure and removeFilesPostCompletion take mu_ themselves.
void ServerDatabasePagedDownloader::processFinishedOfEngine(TarselProcessLib&) {
  bool retry = false;
  {
    MutexLock lock(mu_);
    retry = shouldRetryDedupSearch_;
    argumentFile_.reset();  // the page's secrets go with its run
  }
  if (retry) trace(std::string(name()) + (isAccount() ? " : " : ": ") + "Will retry server database download");
  // Comes before the stop test, so that records a stopped page received are still handed to the
  // database, and before endDownload, so that the delegate hears of the end only after that.
  flushPending(false);
  if (stopped_.load()) {
    endDownload();
    return;
  }
  bool nextPage = false;
  bool complete = false;
  bool stalled = false;
  {
    MutexLock lock(mu_);
    if (!recordsDownloadComplete_) {
      // A page that began at "42" and still stands at "42" adds one; a page that moved the id
      // resets the count to 0. Without the limit, a server that keeps sending the same rows would
      // be asked forever.
      stalledPages_ = rowId_ == pageStartRowId_ ? stalledPages_ + 1 : 0;
      stalled = stalledPages_ >= kMaxStalledPages;
      nextPage = !stalled;
      // Set back for the next page: if that one prints nothing, the flag stays true while
      // shouldStopAfterCompletion_ is false, and the last branch below reports an engine that
      // broke off.
      recordsDownloadComplete_ = true;
    } else {
      complete = shouldStopAfterCompletion_ && isItemsFoundZero_;
    }
  }
  if (stalled) {
    recordPageFailure("no new row id in " + std::to_string(kMaxStalledPages) + " pages");
    endDownload();
  } else if (nextPage) {
    startPage();
  } else if (complete) {
    removeFilesPostCompletion();
    endDownload();
  } else {
    // The page printed neither records, nor the end, nor an error: the
    // engine broke off. That is a failed download, not a finished one.
    recordPageFailure("the engine ended without an answer");
    endDownload();
  }
}

// Serves completed and failed downloads alike, and completed_ turns away a second call. A
// repository download that failed at row id "42" leaves "42" in its file, and the constructor of
// the next one starts from it.
void ServerDatabasePagedDownloader::removeFilesPostCompletion() {
  bool removeRowId = false;
  std::string id;
  {
    MutexLock lock(mu_);
    if (completed_) return;
    completed_ = true;
    removeRowId = shouldRemoveRowId_;
    id = rowId_;
  }
  trace(isAccount() ? " TSServerDatabaseDownlaoder: Account DB download completed"
                    : " TSRepoServerDownlaoder: REPO DB DOWNLOAD COMPLETED");
  ServerDatabaseFiles::removeFile(isAccount() ? ServerDatabaseFiles::accountMarkerPath(userName_)
                                              : ServerDatabaseFiles::repoMarkerPath(userName_));
  if (!shouldRetainLogs()) {
    std::error_code ec;
    const std::string folder = workFolder();
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  const std::string rowIdFile =
      isAccount() ? ServerDatabaseFiles::accountRowIdPath(userName_) : ServerDatabaseFiles::repoRowIdPath(userName_);
  if (rowIdFile.empty()) return;
  if (Status s = writeFileAtomically(rowIdFile, id, 0600); !s) trace(s.message());
  if (isAccount() && removeRowId) ServerDatabaseFiles::removeFile(rowIdFile);
}

// stop, cleanUpSection and the page end can all arrive here, possibly on different threads; the
// exchange lets only the first one tell the delegate.
void ServerDatabasePagedDownloader::endDownload() {
  if (ended_.exchange(true)) return;
  if (auto* d = delegate_.load()) d->serverDatabaseDownloadDidEnd(*this);
}

// stopped_ is set before the runner is looked up, so the page end that follows sees it and starts
// no further page. The copied pointer keeps the runner alive while stopProcess runs outside the
// lock.
void ServerDatabasePagedDownloader::stop() {
  stopped_.store(true);
  std::shared_ptr<TarselProcessLib> runner;
  {
    MutexLock lock(mu_);
    runner = runner_;
  }
  // A page that runs ends through processFinishedOfEngine, one not launched
  // yet through cleanUpSection; without a page the download is over now.
  if (runner) runner->stopProcess();
  else endDownload();
}

}  // namespace tarsel
