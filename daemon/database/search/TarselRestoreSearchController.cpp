/*
 * Runs a restore search along one of four roads and reports to a delegate: the engine under the
 * process runner, the engine through the command executer, a query on the restore database, or a
 * walk of the destination drive. Both engine roads share one road description and two line
 * parsers, chosen by isVexlo_. The flags running_, cancelled_ and failed_ carry the state between
 * the starting thread and the callbacks, which read them to choose the end call. Settings must be
 * in place before a start, because arguments, paths and requests are built from them then.
 */
#include "daemon/database/search/TarselRestoreSearchController.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/search/DriveWalk.h"
#include "daemon/database/search/SearchOutput.h"
#include "daemon/database/server/EngineSearchText.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// The failureType answer for which handleCritical may rerun the engine; other answers lead to
// fail.
constexpr int kFailureRetry = 2;

}  // namespace

// The clock is taken from the member services_, since the parameter has already been moved from at
// that point.
TarselRestoreSearchController::TarselRestoreSearchController(TarselUserData user, RestoreSearchServices services)
    : user_(std::move(user)), services_(std::move(services)), clock_(requireClock(services_.clock, "TarselRestoreSearchController")) {
  if (!services_.databases) throw std::invalid_argument("TarselRestoreSearchController: no search databases");
  Spawner& spawner = requireService(services_.spawner, "TarselRestoreSearchController", "a spawner");
  runner_ = std::make_unique<TarselProcessLib>(this, clock_, spawner);
  command_ = std::make_unique<CommandSearchRun>(clock_, spawner);
  trace("Initilaize restore search controller");
}

// Clearing the delegate first means that callbacks which load it from now on find no receiver. The
// workers are joined last because their threads use this object. A drive walk keeps the delegate
// pointer it loaded at its start, so the delegate must live until that join is over.
TarselRestoreSearchController::~TarselRestoreSearchController() {
  delegate_ = nullptr;
  runner_.reset();  // kills a running engine; no call arrives afterwards
  command_.reset();
  workers_.joinAll();
}

void TarselRestoreSearchController::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true);
}

bool TarselRestoreSearchController::isDedup() const {
  return services_.databases->isDedup(user_.userName());
}

// --- A. the engine search ---------------------------------------------------------------------

CommandSearchRoad TarselRestoreSearchController::searchRoad() const {
  auto* d = delegate_.load();
  const std::int32_t type = d ? d->operationDetailedType() : 0;
  CommandSearchRoad road;
  road.vexlo = isVexlo_;
  road.dedup = isDedup();
  road.folderVersionRestore = folderVersionRestore_;
  road.trash = type == 3;
  road.snapshot = type == 5;
  road.folderVersion = folderVersion_;
  road.encodedPassword = user_.encodedPwd();
  road.encodedPrivateKey = user_.encodedPrivKey();
  road.deviceId = user_.deviceID();
  road.port = user_.port();
  road.proxy = services_.engineSettings ? services_.engineSettings->proxyArgument() : engineOption(EngineOption::EmptyProxy);
  road.snapshotEndDate = d ? d->snapShotEndDate() : "";
  road.userName = user_.userName();
  road.vexloServerIP = user_.vexloServerIP();
  road.rootPath = rootPath_;
  road.searchKey = searchKey_;
  return road;
}

std::vector<std::string> TarselRestoreSearchController::argumentsForSearch(const std::string& out,
                                                                           const std::string& err) const {
  auto* d = delegate_.load();
  // False on the first run, true on the rerun that processFinishedOfEngine starts. For an
  // rsync-protocol account it also switches the server from vexloServerIP to serverIP.
  const bool fresh = newArguments_.load();
  CommandSearchRoad road = searchRoad();
  road.executable = executorPath_;
  road.outputAndErrorFiles = std::make_pair(out, err);
  // A rerun after an early failure asks the engine for its other criteria.
  road.searchCriteria = fresh;
  road.plainTrash = road.trash && d && d->trashRestoreType() == 1;
  if (!isVexlo_) {
    // The rsync-protocol account: its login name through the secure port,
    // on the server's address after a name failure.
    road.port = engineOption(EngineOption::Port, "65368");
    road.userName = user_.loggedUserName();
    road.vexloServerIP = fresh ? user_.serverIP() : user_.vexloServerIP();
  }
  return commandSearchArguments(road);
}

void TarselRestoreSearchController::startSearchWithProcessLib() {
  const std::string folder = fillPlaceholders(MVLocalizedString("RootUserFolder"), {user_.userName()});
  // The name becomes part of a path that is created and has its mode changed below; a name like
  // "a/../b" would lead to a different folder.
  if (!isSinglePathComponent(user_.userName())) {
    trace("Restore search refused: the account name is not a single path component");
    return;
  }
  // The engine's files are the daemon's own: the account's root-owned folder.
  const std::string work = folder + "/Operation/RestoreSearch/";
  std::error_code ec;
  fs::create_directories(work, ec);
  ::chmod((folder + "/Operation").c_str(), 0700);
  ::chmod(work.c_str(), 0700);
  const std::string out = work + "OutData.txt";
  const std::string err = work + "ErrorData.txt";
  // Output left by an earlier run must not be taken for output of this one.
  fs::remove(out, ec);
  fs::remove(err, ec);
  running_ = true;
  cancelled_ = false;
  failed_ = false;
  std::vector<std::string> args = argumentsForSearch(out, err);
  // Cleared after the arguments are built and before the engine starts, so that the end of this
  // run is not taken for another retry request. newArguments_ stays as it is, which limits a
  // search to one rerun.
  retryRequested_ = false;
  // The first element is the executable and is left out of the file. commandSearchArguments must
  // therefore return at least one element.
  auto file = PrivateArgumentFile::create(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!file) {
    running_ = false;
    failed_ = true;
    if (auto* d = delegate_.load()) d->searchDidFailWithError("argument file: " + file.status().message(), *this);
    return;
  }
  // The path is copied now because the file object is moved into the member next.
  const std::string argPath = file->path();
  {
    MutexLock lock(mu_);
    // Held as a member so that the file object outlives this method; processFinishedOfEngine lets
    // it go once the engine has ended.
    argumentFile_ = std::move(*file);
  }
  runner_->setOutDataText(out);
  runner_->setErrorDataText(err);
  runner_->setServerName(user_.vexloServerIP());
  runner_->setServerIP(user_.serverIP());
  runner_->setIsUtf8Commnd(true);
  runner_->setArgDataText(argPath);
  // The changes below are made on a copy, so the daemon's own environment does not receive the
  // password.
  Environment env = services_.environment ? *services_.environment : Environment::current();
  if (!isVexlo_) {
    // The password reaches this engine alone, through its own environment.
    env.set("SHELL", "/bin/sh");
    env.set("RSYNC_PASSWORD", user_.encodedPwd());
  }
  runner_->setEnvironment(std::move(env));
  runner_->setRunAs(services_.runAs);
  // The path is appended after the file was written, so the file does not list itself.
  args.push_back(argPath);
  runner_->setArguments(std::move(args));
  runner_->setIsCancelled(false);
  runner_->setFinishCall(true);
  runner_->startProcess();
  if (auto* d = delegate_.load()) d->searchDidStart(*this);
}

// --- B. the engine's output -------------------------------------------------------------------

void TarselRestoreSearchController::fail(const std::string& text, TarselProcessLib& engine) {
  running_ = false;
  failed_ = true;
  if (engine.isRunning()) {
    engine.setFinishCall(true);
    engine.stopProcessForRestore();
  }
  if (auto* d = delegate_.load()) d->searchDidFailWithError(text, *this);
}

void TarselRestoreSearchController::handleCritical(const std::string& text, bool fromErrorFile,
                                                   TarselProcessLib& engine) {
  const std::string lowered = enginesearch::lower(text);
  const int type = services_.engineSettings ? services_.engineSettings->failureType(lowered) : 0;
  // A rerun needs four things: failure type 2, a de-duplicating account, no item entries delivered
  // yet and no earlier rerun. If the first run meets type 2 it is stopped and started again with
  // new arguments; if the second run meets it too, newArguments_ is true and the search fails.
  // Without engine settings the type is 0, which also means failure.
  if (type == kFailureRetry && isDedup() && !outputReceived_.load() && !newArguments_.load()) {
    trace(fromErrorFile ? "Retry error received during search for restore in error file :  " + lowered
                        : "Retry error received during search for restore in output file : " + lowered);
    // Set before the stop, since the engine's end call reads it to start the rerun. failed_ stays
    // false and the delegate is told nothing, so the retry does not look like an end.
    retryRequested_ = true;
    running_ = false;
    if (engine.isRunning()) {
      engine.setFinishCall(true);
      engine.stopProcessForRestore();
    }
    return;
  }
  fail(text, engine);
}

void TarselRestoreSearchController::updateProgress(const std::string& text, TarselProcessLib& engine) {
  // Text still in the pipeline after a cancel or failure is dropped, so no entries follow the
  // failure call.
  if (cancelled_.load() || failed_.load()) return;
  // The whole text is judged first: if it is critical, entries in the same text are not delivered.
  if (enginesearch::isCritical(enginesearch::lower(text))) {
    handleCritical(text, false, engine);
    return;
  }
  const auto lines = enginesearch::splitLines(text);
  if (isVexlo_) parseSearchOutput(lines);
  else searchFileInOutput(lines);
}

void TarselRestoreSearchController::getError(const std::string& text, TarselProcessLib& engine) {
  trace("Search failed:" + text);
  if (cancelled_.load() || failed_.load()) {
    engine.setFinishCall(true);
    engine.stopProcess();
    return;
  }
  const std::string lowered = enginesearch::lower(text);
  if (enginesearch::isCritical(lowered)) {
    handleCritical(text, true, engine);
    return;
  }
  if (isVexlo_) return;  // the items decide
  // Tested on the lowered text, so "Error:" and "ERROR:" match as well; the delegate receives the
  // text in its original case.
  if (lowered.find("error:") != std::string::npos) {
    fail(text, engine);
    return;
  }
  // What remains may be flat lines that arrived as error text. Lines that do not parse are skipped
  // there.
  searchFileInOutput(enginesearch::splitLines(text));
}

// Decides how an engine run ends, and the order of the tests matters. A retry comes first but
// gives way to a cancel; then come cancel, a failure already reported by fail, and success.
void TarselRestoreSearchController::processFinishedOfEngine(TarselProcessLib&) {
  {
    // The lock is released before a rerun begins, because startSearchWithProcessLib takes mu_
    // itself to store its new argument file.
    MutexLock lock(mu_);
    argumentFile_.reset();
  }
  auto* d = delegate_.load();
  if (retryRequested_.load() && !cancelled_.load()) {
    trace("Will retry restore search");
    trace("Retrying search with new arguments.");
    // Must be set before the restart, which reads it while building the arguments.
    newArguments_ = true;
    startSearchWithProcessLib();
    return;
  }
  if (cancelled_.load()) {
    running_ = false;
    if (d) d->searchDidCancel(*this);
    return;
  }
  if (failed_.load()) return;
  running_ = false;
  if (d) d->searchDidFinishSuccessfully(*this);
}

void TarselRestoreSearchController::cleanUpSection() {
  // A cancel before the engine was launched.
  if (!cancelled_.load()) return;
  running_ = false;
  if (auto* d = delegate_.load()) d->searchDidCancel(*this);
}

// --- C. parsing -------------------------------------------------------------------------------

void TarselRestoreSearchController::parseSearchOutput(const std::vector<std::string>& lines) {
  auto* d = delegate_.load();
  // For type 5, the snapshot restore, the names carry their version.
  const Value entries = searchoutput::itemEntries(lines, d && d->operationDetailedType() == 5);
  // Bars a later retry: a rerun would list the same files again after the delegate has already
  // received them.
  if (entries.size() > 0) outputReceived_ = true;
  // Counted before the delegate is called, so FileCount already includes the batch it is being
  // handed.
  fileCount_ += entries.size();
  if (d) d->searchDidReceiveData(entries, *this);
}

void TarselRestoreSearchController::searchFileInOutput(const std::vector<std::string>& lines) {
  const auto entries = searchoutput::flatEntries(lines, searchKey_, parentFolder_, cancelled_);
  // No value means that a cancel was seen. Empty batches are not passed on here, whereas
  // parseSearchOutput passes them on.
  if (!entries || entries->size() == 0) return;
  fileCount_ += entries->size();
  if (auto* d = delegate_.load()) d->searchDidReceiveData(*entries, *this);
}

// --- D. the engine search through the command executer ----------------------------------------

std::vector<std::string> TarselRestoreSearchController::argumentsForCommandSearch() const {
  return commandSearchArguments(searchRoad());
}

void TarselRestoreSearchController::startSearch() {
  running_ = true;
  cancelled_ = false;
  failed_ = false;
  CommandSearchRun::Spec spec =
      CommandSearchRun::searchSpec(executorPath_, argumentsForCommandSearch(), isVexlo_, user_.userName(),
                                   user_.encodedPwd(), user_.password(), user_.vexloServerIP(), user_.serverIP(),
                                   services_.environment);
  spec.runAs = services_.runAs;
  const std::optional<std::string> failure = command_->startSearch(std::move(spec), *this, isVexlo_);
  // A failed start is reported from here, on the caller's thread, and searchDidStart is not sent.
  if (failure) {
    running_ = false;
    failed_ = true;
    if (auto* d = delegate_.load()) d->searchDidFailWithError(*failure, *this);
    return;
  }
  trace("Start search");
  if (auto* d = delegate_.load()) d->searchDidStart(*this);
}

void TarselRestoreSearchController::commandSearchFinished(const std::string& output, const std::string& errors) {
  // On this road a critical text means failure whatever its type; the retry rules of
  // handleCritical do not apply.
  const auto end = CommandSearchRun::finishSearch(
      *this, isVexlo_, cancelled_.load(), output, errors,
      [](const std::string& lowerText, const std::string&) { return enginesearch::isCritical(lowerText); });
  // The flags are settled before the delegate hears of the end, since it may start its next search
  // from inside that call and a later write would overwrite the new state.
  running_ = false;
  if (end == CommandSearchRun::SearchEnd::Failed) failed_ = true;
  CommandSearchRun::tellEnd(end, delegate_.load(), *this, errors);
}

// --- E. the restore database ------------------------------------------------------------------

std::string TarselRestoreSearchController::restoreDatabasePath() const {
  // An empty path stands for a database that cannot be located. For a plain account with the
  // folder "/data/ldb" and the user "anna" the result is "/data/ldb/anna.mvenc".
  if (!catalog_) return "";
  const std::string folder = catalog_->pathForApplicationFile(77);  // "LDBLocalFolder"
  if (folder.empty()) return "";
  if (!isDedup()) return folder + "/" + user_.userName() + ".mvenc";
  // A de-duplicating account's drive rows live in the database of their
  // computer folder (LDBNEW/<computer>/), where the backup writes them: the
  // computer of the restored path, else the account's own.
  std::string computer = ldbfolders::computerOfDrivePath(rootPath_);
  if (computer.empty()) computer = ldbfolders::computerOfDrivePath(user_.mpcName());
  const std::string dedupFolder = ldbfolders::dedupFolderBeside(folder, computer);
  // No slash is added here, unlike in the plain case: the folder is taken to end in one.
  return dedupFolder.empty() ? "" : dedupFolder + user_.userName() + ".mvenc";
}

// Opens the database on the calling thread and runs the select on a worker. running_ must be true
// beforehand, because queryFailedWithError does not tell the delegate otherwise.
void TarselRestoreSearchController::runQuery(Value request) {
  const std::string path = restoreDatabasePath();
  const bool dedup = isDedup();
  std::shared_ptr<LocalDatabaseQueueWrapper> db = services_.databases->restoreDatabase(path, dedup);
  if (!db) {
    queryFailedWithError("the restore database " + path + " cannot be opened");
    return;
  }
  {
    MutexLock lock(mu_);
    restoreDatabase_ = db;
  }
  // The worker holds its own share of the database, so resetting the member does not destroy the
  // object during a select.
  workers_.run([this, db, request = std::move(request)] {
    // The answer comes on this thread, straight from the select.
    if (auto answer = db->selectQuery(request)) queryFinishedWithOutput(*answer);
  });
}

void TarselRestoreSearchController::startLocalSearch() {
  trace("Start local search");
  const std::string drive = catalog_ ? catalog_->destinationDrive() : "";
  std::error_code ec;
  // With the error code given, an unreadable path counts as no directory instead of throwing.
  if (drive.empty() || !fs::is_directory(drive, ec)) {
    // Nothing to search: the creator hears so instead of waiting for ever.
    if (auto* d = delegate_.load()) d->searchDidFailWithError("The destination drive is not available.", *this);
    return;
  }
  cancelled_ = false;
  // Set before the query starts, because queryFinishedWithOutput takes a cleared flag for a
  // cancel.
  running_ = true;
  Value request;
  // The operation type goes with the shape of the data: 2 takes the root path and the version as
  // text (version 3 is sent as "3"), 5 takes the bare root path, and 4 takes the search key with
  // the root to search under.
  if (opType_ == kFolderRestore && folderVersionRestore_) {
    request = Value::makeDictionary(
        {{"operationType", 2},
         {"data", Value::makeDictionary({{"RootPath", rootPath_}, {"folderVersionInfo", std::to_string(folderVersion_)}})}});
  } else if (opType_ == kFolderRestore) {
    request = Value::makeDictionary({{"operationType", 5}, {"data", rootPath_}});
  } else {
    request = Value::makeDictionary(
        {{"operationType", 4},
         {"data", Value::makeDictionary({{"SearchKey", searchKey_}, {"PathRootForSearch", rootPath_}})}});
  }
  // Earlier queries and walks end before the new one begins. A worker that gets here from its own
  // end call is not joined, so it does not wait for itself.
  workers_.joinAll();
  runQuery(std::move(request));
  if (auto* d = delegate_.load()) d->searchDidStart(*this);
}

void TarselRestoreSearchController::startSearchForFiles(const Value& files) {
  trace("Start search for files: " + files.toJson());
  running_ = true;
  workers_.joinAll();
  // Type 3 takes the caller's dictionary of folders and names unchanged.
  runQuery(Value::makeDictionary({{"operationType", 3}, {"data", files}}));
  if (auto* d = delegate_.load()) d->searchDidStart(*this);
}

void TarselRestoreSearchController::queryFinishedWithOutput(const Value& output) {
  auto* d = delegate_.load();
  if (!d) return;
  if (cancelled_.load()) {
    d->searchDidCancel(*this);
    return;
  }
  // Reading and clearing in one step lets a single answer end the search; an answer that finds the
  // flag already cleared is reported as a cancel. The flag is also down before the delegate is
  // called, so a new search can be started from the finish call.
  if (running_.exchange(false)) {
    fileCount_ += output.size();
    // The delegate is promised an array, so an answer of another kind is replaced by an empty one.
    d->searchDidReceiveData(output.isArray() ? output : Value::makeArray(), *this);
    d->searchDidFinishSuccessfully(*this);
    return;
  }
  d->searchDidCancel(*this);
}

void TarselRestoreSearchController::queryFailedWithError(const std::string& message) {
  trace("Restore search: " + message);
  if (!running_.load()) return;
  // The delegate learns of the failure through this flag; the message itself goes to the trace.
  if (auto* d = delegate_.load()) d->setMIsDBConnectionFailed(true);
}

void TarselRestoreSearchController::closeFileSearchDBQuery() {
  // Queries of other threads must be over before the database is let go. After that this
  // controller's share is dropped, and the registry's entry last.
  workers_.joinAll();
  {
    MutexLock lock(mu_);
    restoreDatabase_.reset();
  }
  // The path is worked out again, not remembered. For a de-duplicating account it depends on
  // rootPath_, which must still be that of the query, or the entry of a different database is
  // removed.
  const std::string path = restoreDatabasePath();
  services_.databases->forgetRestoreDatabase(path);
}

// --- F. the drive walk ------------------------------------------------------------------------

void TarselRestoreSearchController::performSearchUsingTempFolderStructure() {
  const std::string drive = catalog_ ? catalog_->destinationDrive() : "";
  // The plan is made from the settings on the calling thread and moved into the worker, so later
  // setter calls do not change a walk under way.
  drivewalk::Plan plan = drivewalk::plan(drive, user_.userName(), searchKey_, globalSearch_);
  running_ = true;
  workers_.joinAll();
  workers_.run([this, plan = std::move(plan)] {
    // Loaded once, so the batches and the end call of a walk reach the same receiver even if
    // setDelegate is called meanwhile.
    auto* d = delegate_.load();
    const bool ended = drivewalk::walk(plan, running_, [&](const Value& batch) {
      if (d) d->searchDidReceiveData(batch, *this);
    });
    if (!ended) {
      if (d) d->searchDidCancel(*this);
      return;
    }
    // Cleared before the finish call, from which the delegate may already start its next search.
    running_ = false;
    if (d) d->searchDidFinishSuccessfully(*this);
  });
}

// --- G. cancel --------------------------------------------------------------------------------

void TarselRestoreSearchController::cancelSearch() {
  trace("Cancelling search Operation");
  // Set before the engines are stopped, so that their end calls see it and report a cancel instead
  // of success. It also drops a pending retry, which processFinishedOfEngine starts only while
  // this flag is false. The method itself does not call the delegate.
  cancelled_ = true;
  if (runner_ && runner_->isRunning()) {
    runner_->setIsCancelled(true);
    runner_->stopProcess();
  }
  // An executer's run always ends with its end call, so a cancelled search
  // ends with searchDidCancel, whoever its delegate is.
  if (command_) {
    command_->setCancelled(true);
    command_->stopProcessForRestore();
  }
}

}  // namespace tarsel
