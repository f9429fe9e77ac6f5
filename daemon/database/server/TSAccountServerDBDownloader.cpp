/*
 * Runs one engine process for an account and turns its standard output into rows of the account
 * database. start() collects login, device id and work folder, sets the marker and launches the
 * runner; from then on control comes back through the runner's callbacks. Parsed records collect
 * in pending_ and leave it in batches for the database, and the finish callback inserts the
 * remainder before it cleans up. mu_ guards the pending records and the counters, while running_
 * is atomic and is read without the lock.
 */
#include "daemon/database/server/TSAccountServerDBDownloader.h"

#include <sys/stat.h>

#include <filesystem>

#include "daemon/database/server/EngineSearchText.h"
#include "daemon/database/server/ServerDatabaseFiles.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace fs = std::filesystem;

// clock_ is taken from the member, as the parameter has been moved from by then; this needs
// services_ declared before clock_ in the class.
TSAccountServerDBDownloader::TSAccountServerDBDownloader(std::string userName, std::string profileName,
                                                         ServerDatabaseDownloadServices services)
    : userName_(std::move(userName)),
      profileName_(std::move(profileName)),
      services_(std::move(services)),
      clock_(requireClock(services_.clock, "TSAccountServerDBDownloader")) {
  if (services_.executablePath.empty()) services_.executablePath = MVLocalizedString("ExecuterPathDedupVexlo");
  runner_ = std::make_unique<TSRProcessLib>(
      this, clock_, requireService(services_.spawner, "TSAccountServerDBDownloader", "a spawner"));
}

TSAccountServerDBDownloader::~TSAccountServerDBDownloader() {
  runner_.reset();  // kills a running engine; no call arrives afterwards
}

void TSAccountServerDBDownloader::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true);
}

// Counts records as they are parsed, so it includes those still waiting in pending_.
std::uint64_t TSAccountServerDBDownloader::totalCount() const {
  MutexLock lock(mu_);
  return total_;
}

std::vector<std::size_t> TSAccountServerDBDownloader::insertedBatches() const {
  MutexLock lock(mu_);
  return batches_;
}

// An empty operation folder stays empty, which makes start() refuse; with the suffix added it
// would become a folder at the file system's root. The trailing slash lets file names be appended
// directly.
std::string TSAccountServerDBDownloader::workFolder() const {
  const std::string op = ServerDatabaseFiles::operationFolder(userName_);
  return op.empty() ? op : op + "/AccountServerDBRecreation/";
}

std::vector<std::string> TSAccountServerDBDownloader::argumentsForRebuild(const Value& login,
                                                                          const std::string& device) const {
  const std::string user = login.stringFor("Username");
  std::string key = login.stringFor("encpvtkey");
  // A key kept in the login details is stored encrypted and wins; only without one is the key
  // looked up, under the login's own user name rather than userName_.
  if (!key.empty()) {
    key = MervoExtension::decryptedString(key);
  } else {
    key = services_.access ? services_.access->privateKey(user) : MVUtility::privateKeyEncodedStringForUser(user);
  }
  // 443 stands in both when there is no access service and, further down, when the service answers
  // an empty port.
  const std::string port = services_.access ? services_.access->port(profileName_) : "443";
  using E = EngineOption;
  const std::string proxy = services_.settings ? services_.settings->proxyArgument() : engineOption(E::EmptyProxy);
  const std::string folder = workFolder();
  return EngineCommand(services_.executablePath)
      .add(E::PasswordFile, MervoExtension::decryptedString(login.stringFor("EPassword")))
      .add(E::PrivateKey, key)
      .add({E::XmlOutput, E::Encode, E::Search3, E::DedupSearch3})
      .add(E::Port, port.empty() ? std::string("443") : port)
      .add(E::TemporaryFolder, ServerDatabaseFiles::operationFolder(userName_))
      .add(E::CheckCancel, folder + "Search_Cancel.txt")
      .add(E::File)
      .add(proxy.empty() ? engineOption(E::EmptyProxy) : proxy)
      .add(E::DeviceId, device)
      .add(enginesearch::lower(user) + "@" + login.stringFor("serverName") + "::home/");
}

bool TSAccountServerDBDownloader::start() {
  trace("Account Server DB main method");
  trace("Started Account server  DB Recreation for user " + userName_ + " for profile " + profileName_);
  const auto device = ServerDatabaseFiles::deviceId(userName_);
  const auto home = services_.access ? services_.access->homeOf(profileName_) : std::nullopt;
  const std::string loginPath = home ? AccountFiles::loginDetailsPath(*home, userName_) : "";
  const auto login = loginPath.empty() ? std::nullopt : AccountFiles::readDictionary(loginPath);
  const std::string folder = workFolder();
  // Checked before anything on disk changes, so a refused start leaves the work folder, the marker
  // and running_ as they were.
  if (!device || !login || folder.empty()) {
    // Nothing to sign in with, or no device to ask for: the server cannot answer.
    trace("Account server  DB Recreation for user " + userName_ + " not started: " +
          (!login ? "no login details" : !device ? "no device id" : "no work folder"));
    return false;
  }
  // Clearing the folder also drops a Search_Cancel.txt left from an earlier run, the file this
  // engine is told to check for cancelling.
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  ::chmod(ServerDatabaseFiles::operationFolder(userName_).c_str(), 0700);
  ::chmod(folder.c_str(), 0700);
  std::vector<std::string> args = argumentsForRebuild(*login, *device);
  // args holds the decrypted password and the private key, so only the masked form may go to the
  // log.
  trace("Account server  DB Recreation for user " + userName_ + " for profile " + profileName_ +
        " Arguments:" + EngineArguments::maskedCommandLine(args));
  // This only leaves a trace: insert() asks for the database again with each batch.
  if (!services_.database || !services_.database()) trace("Account server  DB Recreation: the account database cannot be opened");
  const std::string marker = ServerDatabaseFiles::accountMarkerPath(userName_);
  // A marker that can be read keeps its text; otherwise an empty one is written, before the engine
  // can deliver its first record.
  if (!marker.empty() && !ServerDatabaseFiles::readText(marker)) {
    if (Status s = ServerDatabaseFiles::ensureFolder(userName_); !s) trace(s.message());
    if (Status s = writeFileAtomically(marker, "", 0600); !s) trace("Account server  DB Recreation marker: " + s.message());
  }
  // Must come before startProcess(): the callbacks run on another thread, and a short run could
  // reach end() first, after which a late true would never be cleared.
  running_ = true;
  if (services_.environment) runner_->setEnvironment(*services_.environment);
  runner_->setArguments(std::move(args));
  runner_->setFinishCall(true);
  runner_->startProcess();
  return true;
}

// Only the process is stopped here. The last insert, the clean-up and running_ are left to the
// finish callback, so isRunning() may still be true on return.
void TSAccountServerDBDownloader::stop() {
  if (runner_->isRunning()) runner_->stopProcess();
}

void TSAccountServerDBDownloader::insert(std::vector<ServerFileRecord> batch) {
  if (batch.empty()) return;
  {
    // The lock covers the list alone; the database call below waits for its whole transaction, and
    // readers of the counters should not wait with it.
    MutexLock lock(mu_);
    batches_.push_back(batch.size());
  }
  auto database = services_.database ? services_.database() : nullptr;
  if (!database ||
      !database->addFilesToServerDBWithFilePathDetails(batch, profileName_, "Online", ServerDatabaseType::Account))
    trace("Server Account DB Failed to insert in DB for user: " + userName_ + " in profile: " + profileName_);
}

void TSAccountServerDBDownloader::updateProgress(const std::string& text, TSRProcessLib&) {
  std::vector<ServerFileRecord> fresh =
      ServerDatabasePagedDownloader::recordsFromLines(enginesearch::splitLines(text));
  for (auto& r : fresh) {
    std::vector<ServerFileRecord> batch;
    {
      MutexLock lock(mu_);
      pending_.push_back(std::move(r));
      ++total_;
      // sinceInsert_ grows and is reset together with pending_, so both hold the same number. With
      // 4500 records in one text, the 4000th empties pending_ into a batch and the other 500 wait
      // for later output or the end of the run.
      if (++sinceInsert_ >= kBatch) {
        const auto cut = pending_.begin() + static_cast<std::ptrdiff_t>(kBatch);
        batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(cut));
        pending_.erase(pending_.begin(), cut);
        sinceInsert_ = 0;
      }
    }
    // insert() locks mu_ itself, so the block above must have released it. For most records batch
    // is empty and the call returns at once.
    insert(std::move(batch));
  }
}

// Error text does not end the run: pending records stay and running_ is left alone until the
// finish callback.
void TSAccountServerDBDownloader::getError(const std::string& text, TSRProcessLib&) {
  trace("Got error for search while recreating Server Account DB = " + text);
  MutexLock lock(mu_);
  trace("Got error for search while recreating Server Account DB pending: " + std::to_string(pending_.size()) +
        " cumulative Count:" + std::to_string(total_));
  // The work files go when the run ends: the engine may still be writing them.
}

void TSAccountServerDBDownloader::processStartedOfEngine(TSRProcessLib&) {
  MutexLock lock(mu_);
  trace("StartedOfEngine for server Account DB Recreation: " + std::to_string(pending_.size()) +
        " cumulative Count:" + std::to_string(total_));
}

void TSAccountServerDBDownloader::processFinishedOfEngine(TSRProcessLib&) {
  std::vector<ServerFileRecord> rest;
  {
    MutexLock lock(mu_);
    trace("FinishedOfEngine for server Account DB Recreation: " + std::to_string(pending_.size()) +
          " cumulative Count:" + std::to_string(total_));
    // Takes what never filled a batch: after 9000 records, two batches of 4000 are gone and 1000
    // are left here.
    rest = std::exchange(pending_, {});
    sinceInsert_ = 0;
  }
  // The remainder goes in before end(), so the marker disappears only after the last insert has
  // been tried.
  insert(std::move(rest));
  end();
}

void TSAccountServerDBDownloader::end() {
  removeTempFiles();
  // Cleared last, because an owner waiting on isRunning() may destroy the object as soon as it
  // turns false.
  running_ = false;
}

void TSAccountServerDBDownloader::removeTempFiles() {
  std::error_code ec;
  fs::remove_all(workFolder(), ec);
  ServerDatabaseFiles::removeFile(ServerDatabaseFiles::accountMarkerPath(userName_));
}

}  // namespace tarsel
