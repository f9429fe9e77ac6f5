/*
 * Rebuilds a profile's cleanup database from the storage server's file list. Initialization checks
 * the request, gathers the login, prepares a private working folder and argument file, opens the
 * rebuild and starts the search engine. The engine's output then arrives through callbacks: each
 * line is parsed, its path is put into the cleanup table's form and collected, and full batches go
 * to the new database. finish() ends every started run once, with a commit after a search that
 * exited with status 0 and an abort otherwise, then tells the delegate. The batch is guarded by
 * mu_, the run's state by two atomics.
 */
#include "daemon/database/controller/ArchiveCleanupDBRecreateController.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "foundation/engine/DataHandler.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace {

// Paths are written in groups of this size, which bounds what is held in memory on a large
// account.
constexpr std::size_t kBatch = 5000;

// The one attribute of a search record that the rebuild needs.
class FileNameRecord final : public DataHandler {
 public:
  // The view is copied into a string because it does not own its characters. Attributes with other
  // keys are ignored.
  void Data(std::string_view value, std::string_view key) override {
    if (key == "fname") fileName = std::string(value);
  }
  void ClearData() override { fileName.reset(); }
  std::optional<std::string> fileName;
};

std::string toLower(std::string s) {
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

ArchiveCleanupDBRecreateController::ArchiveCleanupDBRecreateController(const Value& details, Services services)
    : services_(std::move(services)) {
  // The key table has a default, but a clock and a spawner are required. They are checked before
  // the engine object is made, since that dereferences both.
  if (!services_.keys) services_.keys = std::make_shared<ShippedKeyTable>();
  requireClock(services_.clock, "ArchiveCleanupDBRecreateController");
  requireService(services_.spawner, "ArchiveCleanupDBRecreateController", "a spawner");
  profileName_ = details.stringFor("ProfileName");
  userName_ = details.stringFor("UserName");
  const Value* dedup = details.get("isDedup");
  isDedupUser_ = dedup && dedup->asBool(false);
  // Only accounts without dedup have a computer name in the search location; dedup accounts are
  // addressed by device id, so for them the name stays empty and is not validated.
  if (!isDedupUser_) mpcName_ = details.stringFor("MPCName");
  // The names become parts of paths and of the engine's search location.
  requestValid_ = DatabaseLocations::isPlainComponent(profileName_) &&
                  DatabaseLocations::isPlainComponent(userName_) &&
                  (isDedupUser_ || DatabaseLocations::isPlainComponent(mpcName_));
  taskEngineOperation_ = std::make_unique<TSRProcessLib>(this, *services_.clock, *services_.spawner);
}

// The engine goes first so that no callback can add entries to a rebuild that is being aborted.
// The abort is needed only when a rebuild was opened and finish() has not closed it.
ArchiveCleanupDBRecreateController::~ArchiveCleanupDBRecreateController() {
  taskEngineOperation_.reset();  // no callback after this point
  if (started_.load() && !finished_.load() && services_.cleanup) services_.cleanup->abortCleanupDBRebuild();
}

// Strips the computer's folder from a server path. For "/PC1/Users/a.txt" the second slash is at
// index 4 and the result is "/Users/a.txt". "/PC1" has no second slash and "/PC1/" has nothing
// behind it, so both give no value. A dedup path has no such folder in front and is returned
// whole.
std::optional<std::string> ArchiveCleanupDBRecreateController::GetFolderPathToBeInserted(
    const std::string& serverPath, bool isDedup) {
  if (serverPath.empty() || serverPath[0] != '/') return std::nullopt;
  if (isDedup) return serverPath;
  const auto second = serverPath.find('/', 1);
  if (second == std::string::npos || second + 1 >= serverPath.size()) return std::nullopt;
  return serverPath.substr(second);
}

// The steps that can fail come before the rebuild is opened, so a false result leaves no rebuild
// open and is not followed by a delegate call. After true, the outcome comes only through the
// delegate.
bool ArchiveCleanupDBRecreateController::InitializeArchiveCleanupDBRecreation() {
  daemonTrace("initialising Archive cleanup DB Recreation for user " + userName_ + " for profile " + profileName_);
  if (!requestValid_) {
    daemonTrace("Archive cleanup DB Recreation refused: a name of the request is not one path component");
    return false;
  }
  if (!services_.cleanup || !services_.accounts) return false;
  auto account = services_.accounts->byName(profileName_);
  if (!account || account->home.empty()) {
    daemonTrace("Archive cleanup DB Recreation refused: profile " + profileName_ + " has no home folder");
    return false;
  }
  if (isDedupUser_) {
    auto info = readPlistFile(fillPlaceholders(services_.keys->text("DeviceInfoPath"), {userName_}));
    if (info && info->isDictionary()) deviceId_ = info->stringFor("device_id");
    if (deviceId_.empty()) {
      daemonTrace("Archive cleanup DB Recreation refused: no device id for " + userName_);
      return false;
    }
  }
  auto login = readUntrustedPlistFile(fillPlaceholders(services_.keys->text("LoginDetailsFilePath"), {account->home, userName_}));
  if (!login || !login->isDictionary() || login->stringFor("Username").empty() ||
      login->stringFor("serverName").empty()) {
    daemonTrace("Archive cleanup DB Recreation refused: the login details of " + userName_ + " cannot be read");
    return false;
  }
  std::string password = login->stringFor("Password");
  // When the encrypted entry is present it wins over a plain "Password", even if both are there.
  if (login->contains("EPassword")) password = MervoExtension::decryptedString(login->stringFor("EPassword"));
  const std::string server = login->stringFor("serverName");

  // The working folder holds engine files: the daemon's own, 0700, in the
  // account's root-owned folder. In the user's home root would make it, set
  // its mode and let the engine write there through links the user planted.
  const std::string userFolder = fillPlaceholders(services_.keys->text("RootUserFolder"), {userName_});
  const std::string operationFolder = userFolder + "/Operation";
  sourceFolder_ = operationFolder + "/RecreateDB/";
  std::error_code ec;
  // Starts from an empty folder, so that a Search_Cancel.txt left by an earlier run is not there
  // when the engine is given that path to check for cancelling.
  std::filesystem::remove_all(sourceFolder_, ec);
  std::filesystem::create_directories(sourceFolder_, ec);
  ::chmod(operationFolder.c_str(), 0700);
  ::chmod(sourceFolder_.c_str(), 0700);

  const std::string executable =
      services_.keys->text(isDedupUser_ ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo");
  using E = EngineOption;
  // The name is lowered only for the search location. With user "Ann", server "srv" and computer
  // "PC1" the location is "ann@srv::home/PC1/"; for a dedup account it is "ann@srv::home///". An
  // empty storage port becomes 443.
  const std::string user = toLower(login->stringFor("Username"));
  const std::vector<std::string> options =
      EngineCommand()
          .add({E::XmlOutput, E::Encode, E::AddProgress})
          .add(E::PasswordFile, password)
          .add(E::TemporaryFolder, operationFolder)
          .add(E::CheckCancel, sourceFolder_ + "Search_Cancel.txt")
          .add({E::Search, E::File, E::CaseSensitive})
          .addIf(isDedupUser_, E::DeviceId, deviceId_)
          .add(E::Port, services_.storagePort.empty() ? std::string("443") : services_.storagePort)
          .add(isDedupUser_ ? user + "@" + server + "::home///" : user + "@" + server + "::home/" + mpcName_ + "/");
  engineArguments_ = EngineCommand(executable).add(options);

  // The password never stands on the command line.
  auto file = PrivateArgumentFile::create(options);
  if (!file) {
    daemonTrace("Archive cleanup DB Recreation: the argument file cannot be written: " + file.status().message());
    return false;
  }
  // Kept as a member because the engine reads the file after this method has returned; finish()
  // removes it.
  argumentFile_ = std::move(*file);

  // The old database stays in use until the new one is complete.
  if (!services_.cleanup->beginCleanupDBRebuild()) {
    daemonTrace("Archive cleanup DB Recreation: the new cleanup database cannot be created");
    return false;
  }
  // Set after the rebuild is open and before the engine starts, so that the destructor aborts
  // exactly when there is something to abort.
  started_.store(true);
  taskEngineOperation_->setEnvironment(services_.environment);
  taskEngineOperation_->setArguments({executable, argumentFile_.option()});
  taskEngineOperation_->startProcess();
  return true;
}

void ArchiveCleanupDBRecreateController::processStartedOfEngine(TSRProcessLib&) {
  daemonTrace("processStartedOfEngine for Archive cleanup DB Recreation");
}

void ArchiveCleanupDBRecreateController::updateProgress(const std::string& text, TSRProcessLib&) {
  // Output that arrives after the end is dropped; the rebuild is already committed or aborted and
  // must get no more rows.
  if (finished_.load() || text.empty()) return;
  parseSearchOutput(text);
}

void ArchiveCleanupDBRecreateController::parseSearchOutput(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline is taken as well: in "a\nb" the second search finds nothing,
    // end becomes 3, "b" is parsed and start moves to 4, which ends the loop.
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    FileNameRecord record;
    // Lines that are not search records, and records without a file name, are skipped without
    // ending the run.
    if (MVSYNCParser::ParseLineStr(line, record, MVSYNCParser::sSearch) != MVSYNCParser::kParsed) continue;
    if (!record.fileName) continue;
    auto path = GetFolderPathToBeInserted(*record.fileName, isDedupUser_);
    if (!path) {
      daemonTrace("Archive cleanup DB Recreation: a reported path without a file below the computer's folder skipped");
      continue;
    }
    bool full;
    {
      std::lock_guard<std::mutex> g(mu_);
      backedupFiles_.push_back(std::move(*path));
      full = ++count_ >= static_cast<std::int64_t>(kBatch);
    }
    // Called after the block has released mu_, because writeBatch() locks it again and std::mutex
    // is not recursive.
    if (full) writeBatch();
  }
}

// Takes the collected paths by swapping them out under the lock and writes them without it, so the
// lock is not held during database work. List and counter are reset together to stay in step.
void ArchiveCleanupDBRecreateController::writeBatch() {
  std::vector<std::string> batch;
  {
    std::lock_guard<std::mutex> g(mu_);
    batch.swap(backedupFiles_);
    count_ = 0;
  }
  if (!batch.empty()) services_.cleanup->addRebuildEntries(batch, profileName_);
}

// Any error text fails the whole run, even if paths were already read: a list cut short must not
// replace the old database.
void ArchiveCleanupDBRecreateController::getError(const std::string& text, TSRProcessLib& engine) {
  if (finished_.load()) return;
  daemonTrace("Got error for search while recreating Archive cleanup DB = " + text);
  engine.stopProcess();  // nothing it reports later is used
  finish(false);
}

void ArchiveCleanupDBRecreateController::processFinishedOfEngine(TSRProcessLib& engine) {
  if (finished_.load()) return;
  if (engine.terminationStatus() != 0) {
    daemonTrace("Archive cleanup DB Recreation: the search ended with status " +
                std::to_string(engine.terminationStatus()));
    finish(false);
    return;
  }
  // Writes the remainder that never filled a batch, and must come before the commit. With 12000
  // paths, two batches of 5000 were written on the way and the last 2000 are written here.
  writeBatch();
  finish(true);
}

// The exchange lets only the first caller through, so an error followed by the engine's exit does
// not close the rebuild twice.
void ArchiveCleanupDBRecreateController::finish(bool success) {
  if (finished_.exchange(true)) return;
  // The delegate may drop the registry's reference: stay alive to the end.
  std::shared_ptr<ArchiveCleanupDBRecreateController> self;
  // shared_from_this() throws when no shared_ptr owns the object; then there is no shared
  // reference to hold and the work goes on without one.
  try {
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
  }
  // A failed commit turns the result into false, so the delegate hears success only when the new
  // database has taken the old one's place.
  if (success) success = services_.cleanup->commitCleanupDBRebuild();
  else services_.cleanup->abortCleanupDBRebuild();
  std::error_code ec;
  std::filesystem::remove_all(sourceFolder_, ec);
  argumentFile_.remove();
  // Last, because the delegate may release the controller; the folder and the argument file are
  // already gone by then.
  if (delegate_) delegate_->ArchiveCleanupDBRecreationComplete(*this, success);
}

}  // namespace tarsel
