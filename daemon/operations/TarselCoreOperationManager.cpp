/*
 * Runs one backup or restore from set-up to final status. It prepares the work folder and control
 * files, hands the engines their options, and turns engine reports into counts, progress
 * dictionaries, database records and controller callbacks. setOperationDataWithDetails has to run
 * before the engines are set up, because it fills the paths, engine count and backup set that
 * later steps read. Engine reports change the shared statistics under mu_, and the operation state
 * in operationData_ decides whether a pause, resume or cancel still applies.
 * updateControllerWithOperationCompletion ends the run by giving the controller a status with
 * copies of the statistics and the error.
 */
#include "daemon/operations/TarselCoreOperationManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "daemon/database/dedup/FileCountAccess.h"
#include "daemon/operations/progress/BandwidthThrottle.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/operations/engine/TarselEngineOptionTable.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/files/ControlFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// The online database manager's set-up from the operation's account record.
TarselDBManaging::DBAccount dbAccountOf(const TarselUserData& user, const std::string& profile) {
  TarselDBManaging::DBAccount a;
  a.userName = user.userName();
  a.profile = profile;
  a.serverType = user.serverType();
  // Derived from the server type here, while other code in this class asks
  // userObject_->isVexloUser() instead.
  a.isVexloUser = user.serverType() == 0;
  a.mpcName = user.mpcName();
  // Server type 3 needs a name that begins with a slash: "backup" becomes "/backup", an empty name
  // becomes "/", and "/backup" stays as it is.
  if (a.serverType == 3 && (a.mpcName.empty() || a.mpcName[0] != '/')) a.mpcName = "/" + a.mpcName;
  a.engineUserName = user.userName();
  a.enginePassword = user.password();
  // The login name and the login password fall back to the account's own values independently of
  // each other.
  a.loginUserName = user.loggedUserName().empty() ? user.userName() : user.loggedUserName();
  a.loginPassword = user.loggedPassword().empty() ? user.password() : user.loggedPassword();
  a.serverAddress = user.serverIP().empty() ? user.vexloServerIP() : user.serverIP();
  a.webServer = user.webServerIP();
  a.isDefaultKey = user.isDefaultKeyAccount();
  return a;
}

// Codes handed to filePathManager_.pathForApplicationFile to pick a path. They must agree with the
// numbers that lookup knows, so changing one here alone points the code at a different file.
constexpr std::int32_t kCodeDestinationDrivePermissionCheck = 6;
constexpr std::int32_t kCodeApplicationUserDefault = 0;
constexpr std::int32_t kCodeBackupsetPath = 20;
constexpr std::int32_t kCodeLocalBackupsetPath = 21;
constexpr std::int32_t kCodeUserFolder = 58;
constexpr std::int32_t kCodeProxySetting = 94;
constexpr std::int32_t kCodeNetworkBackupsetPath = 120;

// Network drive and Wi-Fi backups are detailed types of these two, so they need no case here.
// prepareSupportPaths treats every other type as a restore.
bool isBackup(std::int32_t type) {
  return type == OnlineBackup || type == LocalBackup;
}

// An empty path, a missing file and a file that does not parse all give nullopt, so callers fall
// back to their defaults and cannot tell the cases apart.
std::optional<Value> readPlist(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto v = readPlistFile(path);
  if (!v.isOk()) return std::nullopt;
  return std::move(v).value();
}

// Settings may hold a flag as a boolean, a number or a text. Any non-zero integer counts as true,
// but strings must match exactly, so "yes" and "TRUE" are false, as is a null pointer.
bool truthy(const Value* v) {
  if (!v) return false;
  if (v->isBool()) return v->boolean();
  if (v->isInteger()) return v->integer() != 0;
  if (v->isString()) return v->string() == "1" || v->string() == "YES" || v->string() == "true";
  return false;
}

// Runs while services_ is being initialised, so a missing type table makes the constructor throw
// before an operation can start.
TarselCoreOperationManagerServices withAccountTypes(TarselCoreOperationManagerServices services) {
  if (!services.accountTypes)
    throw std::invalid_argument("TarselCoreOperationManager was built without the account types (accountTypes)");
  // One manager runs one operation: it and its parts keep the type they
  // were given for the run (see RunAccountTypes).
  services.accountTypes = std::make_shared<RunAccountTypes>(std::move(services.accountTypes));
  return services;
}

}  // namespace

// The other initialisers read services_ and not the parameter, which has been moved from by then.
// They also need the wrapped accountTypes, so services_ must stay declared ahead of the members
// that use it.
TarselCoreOperationManager::TarselCoreOperationManager(TarselCoreOperationManagerServices services)
    : services_(withAccountTypes(std::move(services))),
      clock_(&requireClock(services_.clock, "TarselCoreOperationManager")),
      userObject_(std::make_shared<TarselUserData>()),
      filePathManager_(*services_.accounts),
      enginesController_(std::make_unique<TarselCoreOperationEnginesController>(
          *clock_, requireService(services_.spawner, "TarselCoreOperationManager", "a spawner"))),
      progressManager_(*clock_, services_.accountTypes) {}

TarselCoreOperationManager::~TarselCoreOperationManager() {
  // The engines report into the members below: stop them while those still exist.
  enginesController_.reset();
}

// The creator is optional: stopOperation and terminateAllOperation test for it before they use it.
void TarselCoreOperationManager::setEngineInputFilesCreator(
    std::shared_ptr<TarselOperationProcessesFilesCreating> creator) {
  engineInputFilesCreator_ = std::move(creator);
}

std::string TarselCoreOperationManager::userName() const { return userObject_ ? userObject_->userName() : ""; }

// Looked up again on each call from the current user name. Type 1 is the one that brings in the
// server database updater and the records of failed files.
std::int32_t TarselCoreOperationManager::accountType() const {
  return services_.accountTypes ? services_.accountTypes->typeOfUser(userName()) : 0;
}

// Asks services_.objects for the updater instead of using serverDBUpdater_, so it also works when
// initializeDBUpdater did not run. profile_ must be set by then, as it is part of the lookup.
void TarselCoreOperationManager::completeServerDatabaseUpdates() {
  if (!services_.objects) return;
  if (auto updater = services_.objects->serverDatabaseUpdater(userName(), profile_))
    updater->completePedingBackupRecordsUpdates();
}

// An empty result means the engines start with the daemon's own rights. setBackupArguments also
// reads it to decide whether the temporary folder option stays.
std::optional<ChildCredentials> TarselCoreOperationManager::engineCredentials() const {
  // A daemon that is not root runs everything with its own rights already.
  if (::geteuid() != 0 || !services_.accounts) return std::nullopt;
  const std::optional<AccountEntry> account = services_.accounts->byName(profile_);
  if (!account) {
    writeTraceWithString("No local account for the profile " + profile_ + ": its engines keep the daemon's rights",
                         false);
    return std::nullopt;
  }
  if (account->uid == 0) return std::nullopt;  // root's own profile
  return ChildCredentials::forUser(account->uid, account->gid, account->name);
}

// Puts the operation's name in front, as in "[name] text "; before operationData_ exists the
// brackets are empty. It takes no lock of this class, so callers may hold mu_.
void TarselCoreOperationManager::writeTraceWithString(const std::string& text, bool shouldWriteImmediately) const {
  const std::string name = operationData_ ? operationData_->operationNameForTrace() : "";
  MVBackupProgressLogger::progressLogger().logInteractiveTrace(fillPlaceholders("[%@] %@ ", {name, text}),
                                                               shouldWriteImmediately);
}

// ===== Set-up =================================================================

void TarselCoreOperationManager::setOperationDataWithDetails(const OperationStartRequest& request) {
  // The order matters. The path manager needs user, profile and drive before prepareSupportPaths
  // asks it for a folder, and that step must set the throttle path before setBandwidthThrottle
  // writes to it. The user name and the operation details come from userObject_ and
  // operationData_, not from the request, so both must be filled before this call.
  profile_ = request.profile();
  filePathManager_.setTarselUserName(userName());
  filePathManager_.setProfileName(profile_);
  filePathManager_.setDestinationDrive(operationData_->localBackupDrivePath(), false);
  prepareSupportPaths();
  decideNumberOfEngines();
  loadOperationSet();
  // A new run starts with "1" in the cancel file, which replaces the "3" a stopped run leaves
  // there through stopOperation.
  writeControlFile(cancelStatusFilePath(), "1");
  setBandwidthThrottle();
  {
    MutexLock g(mu_);
    // Zero lets the first engine report pass the every-third test in
    // engineDidRecieveProgressForFileData, so progress appears at once.
    blockCount_ = 0;
    progressManager_.setTimeElapsedSeconds(0);
    progressManager_.resetOperationStartTime();
    progressManager_.setUserNameForDedup(userName());
  }
  // Lower case and without the dot, which is the form isSupportedFileType looks up.
  imageExtensionSet_ = {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg", "jpeg", "jpe", "jfif", "png", "jp2", "psd", "tga"};
}

void TarselCoreOperationManager::prepareSupportPaths() {
  // The work folders hold the engines' lists and are removed and made again
  // by root: they live in the account's root-owned folder, never in the
  // user's home, where a planted link could send the removal elsewhere.
  constexpr std::int32_t kCodeRootUserFolder = 59;
  const std::string userFolder = filePathManager_.pathForApplicationFile(kCodeRootUserFolder);
  const bool backup = isBackup(operationData_->operationType());
  // The trailing slash is part of the value: the throttle path is made by plain concatenation, and
  // the parent_path steps below count on it too.
  pathForOperationFolder_ = fillPlaceholders("%@/Operation/%@/", {userFolder, backup ? "Backup" : "Restore"});
  std::vector<std::string> folders{pathForOperationFolder_};
  if (!backup) folders.push_back(fillPlaceholders("%@/Operation/RestoreSearch/", {userFolder}));
  for (const auto& folder : folders) {
    std::error_code ec;
    // Removing the folder first keeps the lists of an earlier run from being taken for this one's.
    // The error_code overloads report a failure through ec instead of throwing.
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    // The work folder holds the engines' lists: the daemon's own. Its parent
    // stays readable for the monitors, never world-writable.
    ::chmod(folder.c_str(), 0700);
    // Two steps are needed because of the trailing slash: for "/x/Operation/Backup/" the first
    // parent_path gives "/x/Operation/Backup" and the second gives "/x/Operation".
    const fs::path parent = fs::path(folder).parent_path().parent_path();
    ::chmod(parent.c_str(), 0755);
  }
  writeTraceWithString(fillPlaceholders("Create operation support folder at path :%@", {pathForOperationFolder_}),
                       false);
  bandwidthThrottleEngineFilePath_ = fillPlaceholders("%@MVThrottle", {pathForOperationFolder_});
}

// Local runs get two engines, or one over WebDAV. Online runs get two, or four when the user has
// switched on multiple chunks, except for a restore beside that user's running backup, which stays
// at two.
void TarselCoreOperationManager::decideNumberOfEngines() {
  const auto type = operationData_->operationType();
  if (type == LocalBackup || type == LocalRestore) {
    // The Wi-Fi storage device reached over WebDAV takes one transfer at a time.
    const bool webdav = operationData_->operationDetailedType() == LocalBackupWifiOp && operationData_->localBackupDriveType() == 0;
    numberOfEngines_ = webdav ? 1 : 2;
    return;
  }
  bool multipleChunks = false;
  // The settings file is keyed by user name first and by setting second. If the file, the user or
  // the key is missing, the flag stays false and the count stays at two.
  if (auto settings = readPlist(filePathManager_.pathForApplicationFile(kCodeApplicationUserDefault))) {
    const Value* user = settings->get(userName());
    multipleChunks = user && truthy(user->get("UploadMultipleFileChunksKey"));
  }
  numberOfEngines_ = 2;
  if (multipleChunks) {
    numberOfEngines_ = 4;
    auto* coordinator = services_.pipeline ? services_.pipeline->coordinator() : nullptr;
    // A backup of the same user may already run four engines. Two more for the restore make six at
    // once, where four more would make eight.
    if (type == OnlineRestore && coordinator && coordinator->isOperationRunning(userName(), OnlineBackup)) {
      numberOfEngines_ = 2;
    }
  }
}

// Turns the detailed type into a path code and then into a key name, which backupSetForKey maps
// back to the same code. LocalBackupWifiOp, for example, gives 21, then "LocalBackupsetPath", then
// 21 again. A new backup type needs an entry in both methods.
void TarselCoreOperationManager::loadOperationSet() {
  std::int32_t code = -1;
  switch (operationData_->operationDetailedType()) {
    case OnlineBackupOp: code = kCodeBackupsetPath; break;
    case OnlineBackupNetworkDriveOp: code = kCodeNetworkBackupsetPath; break;
    case LocalBackupOp:
    case LocalBackupWifiOp: code = kCodeLocalBackupsetPath; break;
    default: return;  // restores get theirs from the restore list builder
  }
  operationData_->setOperationSet(backupSetForKey(code == kCodeBackupsetPath          ? "BackupsetPath"
                                                 : code == kCodeNetworkBackupsetPath ? "NetworkBackupsetPath"
                                                                                     : "LocalBackupsetPath"));
}

// An unknown key, an unreadable file and a list that is not an array all give an empty set, which
// shouldContinueOperation then reports as a backup set without items. Items that are not strings
// are skipped; the rest keep their order, duplicates included.
std::vector<std::string> TarselCoreOperationManager::backupSetForKey(std::string_view key) const {
  std::int32_t code = -1;
  if (key == "BackupsetPath") code = kCodeBackupsetPath;
  else if (key == "LocalBackupsetPath") code = kCodeLocalBackupsetPath;
  else if (key == "NetworkBackupsetPath") code = kCodeNetworkBackupsetPath;
  std::vector<std::string> set;
  if (code < 0) return set;
  if (auto list = readPlist(filePathManager_.pathForApplicationFile(code)); list && list->isArray())
    for (const auto& item : list->array())
      if (item.isString()) set.push_back(item.string());
  return set;
}

// A failed write is traced and not returned, so the operation carries on with whatever the file
// held before.
void TarselCoreOperationManager::writeControlFile(const std::string& path, const std::string& text) const {
  if (path.empty()) return;
  // The tarsel:: qualifier is needed: without it the name would find this member, which hides the
  // free function.
  if (Status st = tarsel::writeControlFile(path, text, 0644); !st.isOk())
    writeTraceWithString("Unable to write the file:(" + path + ") " + st.message(), false);
}

// Must not take mu_: resumeOperation and resetBandwidthThrottle call it with that lock held, while
// set-up calls it without.
void TarselCoreOperationManager::setBandwidthThrottle() {
  writeControlFile(bandwidthThrottleEngineFilePath_, currentBandwidthThrottle(userName()).value);
}

// Restores use none of these helpers. The updater depends on the account type alone, so a local
// backup of a type 1 account starts it as well.
void TarselCoreOperationManager::initializeBackupDetails() {
  if (!isBackup(operationData_->operationType())) return;
  initializeDBManager();
  if (operationData_->operationType() == OnlineBackup && userObject_->isVexloUser()) {
    initilaizeThumbnailManager();
  }
  if (accountType() == 1) initializeDBUpdater();
}

void TarselCoreOperationManager::initializeDBManager() {
  const bool local = operationData_->operationType() == LocalBackup;
  if (!services_.objects) return;
  dbManager_ = services_.objects->dbManager(userName(), local);
  // Without a manager the run goes on: the methods that feed or close the database test dbManager_
  // and skip their work.
  if (!dbManager_) return;
  if (local) {
    // The local database manager is given this object to ask for details, while the online one
    // gets a separate account record built by dbAccountOf.
    dbManager_->setCoreOperationUserObject(this);
  } else if (userObject_) {
    dbManager_->setUp(dbAccountOf(*userObject_, profile()));
  }
  if (local) {
    // Cleared again by updateDBThumbnailCompletionWithStatus when the backup ends.
    dbManager_->setMIsLocalBackupRunning(true);
    dbManager_->setMIsWifiDevice(false);
  } else {
    dbManager_->setMDBOperationDone(false);
    if (operationData_->operationStartType() == VexloCDPStartType) dbManager_->setIsCDP(true);
  }
}

void TarselCoreOperationManager::initializeDBUpdater() {
  if (!services_.objects) return;
  serverDBUpdater_ = services_.objects->serverDatabaseUpdater(userName(), profile_);
  if (serverDBUpdater_) serverDBUpdater_->startServerDBWatcher();
}

void TarselCoreOperationManager::initilaizeThumbnailManager() {
  // A continuous (CDP) run makes no thumbnail manager, so the methods that feed thumbnails test
  // the pointer before they use it.
  if (operationData_->operationStartType() == VexloCDPStartType || !services_.objects) return;
  const auto& u = *userObject_;
  ClientUser client;
  client.setUserName(u.userName());
  client.setPassword(u.password());
  client.setPort(u.port());
  client.setVexloServerIP(u.vexloServerIP());
  client.setWebServerIP(u.webServerIP());
  client.setPrivateKey(u.privateKey());
  client.setISDefaultKey(u.isDefaultKeyAccount());
  client.setVexloUser(u.isVexloUser());
  client.setLoggedUserName(u.loggedUserName());
  client.setLoggedPassword(u.loggedPassword());
  client.setMPCName(u.mpcName());
  client.setEncodedPwd(u.encodedPwd());
  client.setEncodedPvtKey(u.encodedPrivKey());
  client.setServer1Name(u.server1());
  client.setMAccountPlanType(u.accountPlanType());
  client.setServerIP(u.serverIP());
  thumbnailManager_ = services_.objects->thumbnailManager(client);
  if (thumbnailManager_) thumbnailManager_->setMDestinationPath(u.mpcName());
}

// The last check before the work starts. The tests touch the file system and therefore run before
// mu_ is taken; the lock covers just the recording of a failure. An empty backup set is found
// first, so a local backup that also lacks its drive reports the empty set.
bool TarselCoreOperationManager::shouldContinueOperation() {
  const auto type = operationData_->operationType();
  std::string failure;
  if (isBackup(type) && operationData_->operationSet().empty()) {
    failure = "There are no items found in the backup set. Please check the contents of the backup set.";
  } else if (type == LocalBackup) {
    const std::string dest = operationData_->localBackupDrivePath();
    // The order of the tests matters: an empty path or missing mounts service ends the chain
    // before services_.mounts is dereferenced. The last test asks for the permission check file to
    // exist, not just for a writable volume.
    const bool ok = !dest.empty() && services_.mounts && MVUtility::isVolume(dest, *services_.mounts) &&
                    MVUtility::isWritableFileAtPath(dest) &&
                    MVUtility::isFileExists(filePathManager_.pathForApplicationFile(kCodeDestinationDrivePermissionCheck));
    if (!ok) failure = "Destination volume has been ejected or lack proper permissions. Please choose another volume.";
  } else if (type == OnlineRestore || type == LocalRestore) {
    if (!MVUtility::isWritableFileAtPath(operationData_->restoreDestinationPath())) {
      failure = "The destination folder selected does not have write permission";
    }
  }
  if (failure.empty()) return true;
  MutexLock g(mu_);
  errorDataModel_.setErrorDescription(failure);
  operationData_->setOperationCurrentState(TarselOperationDataModel::kStateFailed);
  writeTraceWithString(failure, false);
  return false;
}

// ===== Run control ============================================================

void TarselCoreOperationManager::pauseOperation() {
  MutexLock g(mu_);
  // Only a running operation pauses: a stopped or finished one keeps its outcome.
  if (operationData_->operationCurrentState() != TarselOperationDataModel::kStateRunning) return;
  // State and throttle file change under the same lock. Otherwise a resume at the same moment
  // could leave the operation running with the pause's "-1" still in the file.
  operationData_->setOperationCurrentState(TarselOperationDataModel::kStatePaused);
  writeControlFile(bandwidthThrottleEngineFilePath_, "-1");
}

void TarselCoreOperationManager::resumeOperation() {
  MutexLock g(mu_);
  // Only a paused operation resumes: a resume must not revive a cancelled or failed one.
  if (operationData_->operationCurrentState() != TarselOperationDataModel::kStatePaused) return;
  operationData_->setOperationCurrentState(TarselOperationDataModel::kStateRunning);
  // The throttle file gets the setting back in place of the pause's "-1".
  setBandwidthThrottle();
}

// The first outcome wins: a running or paused operation becomes failed and takes this error, and a
// later call returns false and changes nothing. The engines are not stopped here, so a caller that
// gets true has to see to that itself.
bool TarselCoreOperationManager::failOperationWithError(const TarselOperationErrorDataModel& error) {
  MutexLock g(mu_);
  const auto state = operationData_->operationCurrentState();
  if (state != TarselOperationDataModel::kStateRunning && state != TarselOperationDataModel::kStatePaused) return false;
  operationData_->setOperationCurrentState(TarselOperationDataModel::kStateFailed);
  errorDataModel_ = error;
  writeTraceWithString(error.errorDescription(), true);
  return true;
}

// A paused operation also becomes completed here. The engines are marked as ended whatever the
// outcome, which makes a later stopOperation skip cancelling them.
void TarselCoreOperationManager::markCompletedUnlessStopped() {
  {
    MutexLock g(mu_);
    const auto state = operationData_->operationCurrentState();
    if (state != TarselOperationDataModel::kStateCancelled && state != TarselOperationDataModel::kStateFailed)
      operationData_->setOperationCurrentState(TarselOperationDataModel::kStateCompleted);
  }
  operationData_->setEnginesProcessingState(TarselOperationDataModel::kEnginesAllEnded);
}

// Changes the state and nothing else; stopOperation does the actual stopping. The result tells the
// caller whether this call made the change, so a second cancel gets false.
bool TarselCoreOperationManager::cancelWhileRunning() {
  MutexLock g(mu_);
  const auto state = operationData_->operationCurrentState();
  if (state != TarselOperationDataModel::kStateRunning && state != TarselOperationDataModel::kStatePaused) return false;
  operationData_->setOperationCurrentState(TarselOperationDataModel::kStateCancelled);
  return true;
}

void TarselCoreOperationManager::resetBandwidthThrottle() {
  MutexLock g(mu_);
  // A change of the setting during a pause waits for the resume.
  if (operationData_->operationCurrentState() == TarselOperationDataModel::kStatePaused) return;
  setBandwidthThrottle();
}

void TarselCoreOperationManager::SetLatestBandwidthThrottleValueForRsync() {
  enginesController_->setLatestBandwidthThrottleValueForRsync();
}

// Needs the folder and throttle paths from setOperationDataWithDetails, because they go into the
// options as they stand at this moment.
void TarselCoreOperationManager::setBackupArguments() {
  if (!isBackup(operationData_->operationType())) return;
  // The profile's proxy settings give the engine's proxy option.
  daemon::ProxyController proxy([](const std::string& text) { return MervoExtension::decryptedString(text); });
  proxy.initWithProxyDetailsFilePath(filePathManager_.pathForApplicationFile(kCodeProxySetting));
  TarselEngineOptionTable::BackupInputs in;
  in.operationFolder = pathForOperationFolder_;
  in.throttleFilePath = bandwidthThrottleEngineFilePath_;
  in.proxyArgument = proxy.proxyArgument();
  in.accountType = accountType();
  in.executablePath = MVLocalizedString(TransferEngine::kExecutableKey);
  in.dedupExecutablePath = MVLocalizedString(TransferEngine::kDedupExecutableKey);
  EngineOptions arguments = TarselEngineOptionTable::backupArguments(*userObject_, *operationData_, in);
  // The temporary folder would be the daemon's own (root's, which a user's
  // engine cannot write): an engine running as the profile's user keeps its
  // own temporary place instead.
  if (engineCredentials()) arguments.erase(EngineOption::TemporaryFolder);
  {
    MutexLock g(mu_);
    // Copied before the move below, so that engineArguments() returns the same options the engines
    // controller receives.
    opEngineArguments_ = arguments;
  }
  enginesController_->setEngineArguments(std::move(arguments));
}

EngineOptions TarselCoreOperationManager::engineArguments() const {
  MutexLock g(mu_);
  return opEngineArguments_;
}

// New input lists are stopped first so that no fresh work reaches the engines while they are being
// cancelled. The operation state is left alone, and mu_ is not held, since engines that end can
// report back into methods that take it.
void TarselCoreOperationManager::stopOperation() {
  if (engineInputFilesCreator_) engineInputFilesCreator_->stopProcessFileCreation();
  writeControlFile(cancelStatusFilePath(), "3");
  if (operationData_->enginesProcessingState() != TarselOperationDataModel::kEnginesAllEnded) {
    enginesController_->cancelEngineOperations();
  }
}

// The hard stop: engines are killed, not cancelled, and no cancel file is written. Call it without
// mu_; the callers in this class leave their locked block first.
void TarselCoreOperationManager::terminateAllOperation() {
  if (engineInputFilesCreator_) engineInputFilesCreator_->stopProcessFileCreation();
  enginesController_->killEngineOperations();
}

void TarselCoreOperationManager::stopBackupAsEngineExceededRetryLimit() {
  {
    MutexLock g(mu_);
    // A paused, cancelled or finished operation is left as it is, and its engines are not killed
    // from here.
    if (operationData_->operationCurrentState() != TarselOperationDataModel::kStateRunning) return;
    operationData_->setOperationCurrentState(TarselOperationDataModel::kStateFailed);
    errorDataModel_.setErrorDescription(MVLocalizedString("Connection Failed. Unable to connect to the server. Try later"));
    errorDataModel_.setFailureType(TarselOperationErrorDataModel::kFailureRetry);
    writeTraceWithString("terminated as engine exceeded retry limit", true);
  }
  terminateAllOperation();
}

// Paused and completed count as "continue" too; a cancel or a failure is what ends the processing.
bool TarselCoreOperationManager::shouldContinueEngineProcessing() {
  const auto s = operationData_->operationCurrentState();
  return s != TarselOperationDataModel::kStateCancelled && s != TarselOperationDataModel::kStateFailed;
}

// True once no further input lists will come, either because all were made or because the run was
// stopped. It is not the opposite of shouldContinueEngineProcessing: a running operation whose
// lists are all made gets true from both.
bool TarselCoreOperationManager::shouldCompleteEngineProcessing() {
  const auto s = operationData_->operationCurrentState();
  return operationData_->engineFileCreationState() == TarselOperationDataModel::kEngineFileCreationComplete ||
         s == TarselOperationDataModel::kStateCancelled || s == TarselOperationDataModel::kStateFailed;
}

// Returns a copy, and an empty dictionary while there is no progress yet, so callers need no null
// test.
Value TarselCoreOperationManager::getLastProgressDictionary() {
  MutexLock g(mu_);
  return lastProgressDictionary_.value_or(Value::makeDictionary());
}

// ===== Engine reports =========================================================

void TarselCoreOperationManager::engineDidRecieveProgressForFileData(const TarselCoreOperationProgressModel& progress,
                                                                     const TarselEngineDetails& details) {
  // Every report is counted, but not every one is shown. With blockCount_ starting at 0, reports
  // 1, 4 and 7 pass the test below, because each shown report sets the counter back to 0 and the
  // last line raises it to 1. A report at 100 percent is shown whatever the counter says.
  MutexLock g(mu_);
  bool thumbnailCandidate = false;
  // A missing or negative size counts as 0. Cast directly, -1 would become a huge unsigned number
  // and spoil the totals.
  const std::uint64_t size = progress.filesize && *progress.filesize > 0 ? static_cast<std::uint64_t>(*progress.filesize) : 0;
  // syncFile has three states: true for a file already in sync, false for one that was
  // transferred, and unset for a report that must not be counted at all.
  if (details.syncFile.has_value()) {
    if (*details.syncFile) {
      countSyncLocked(size);
    } else {
      countSuccessLocked(size);
      progressStatsModel_.setTotalQuotaSize(progressStatsModel_.totalQuotaSize() + progress.totalQuotaSize);
      thumbnailCandidate = operationData_->operationType() == OnlineBackup &&
                           userObject_->serverType() != 3;
    }
  }
  // atof stops at the first character that is not part of a number, so "100", "100.00" and "100%"
  // all count as finished, while "99.99" does not.
  const bool finished = progress.percentageStr && std::atof(progress.percentageStr->c_str()) == 100.0;
  if (finished || blockCount_ % 3 == 0) {
    progressManager_.showProgressDetailsForBackedUpData(progress, progressStatsModel_,
                                                        std::to_string(details.engineNumber));
    std::optional<Value> dict = progressManager_.progressDetailsForOperation();
    // An empty result replaces the stored one as well, and getLastProgressDictionary then answers
    // with an empty dictionary.
    lastProgressDictionary_ = dict;
    const Value shown = dict.value_or(Value::makeDictionary());
    if (auto c = controllerDelegate_.lock()) c->operationDidReceiveSuccessFileData(shown);
    blockCount_ = 0;
    // The percentage is read from the dictionary that was shown. Since a finished report always
    // enters this block, the every-third thinning cannot keep it from reaching the database.
    if (const Value* pct = shown.get("currentFilePercent");
        pct && pct->isString() && std::atof(pct->string().c_str()) == 100.0) {
      addBackedupFileToDBManager(shown);
    }
    if (thumbnailCandidate) {
      if (const Value* name = shown.get("filename"); name && name->isString() && isSupportedFileType(name->string())) {
        addFileToCreateThumbnail(name->string());
      }
    }
  }
  ++blockCount_;
}

// Shows files that the database lookup found unchanged, without an engine report. The two counters
// go up in every case; the display is updated just until engine output has been parsed.
void TarselCoreOperationManager::showFileFoundInSync(const std::string& path, std::uint64_t size) {
  std::optional<Value> shown;
  {
    MutexLock g(mu_);
    progressStatsModel_.setFileCountSyncFetchedFromDB(progressStatsModel_.fileCountSyncFetchedFromDB() + 1);
    progressStatsModel_.setTotalSyncFileSizeForEngine(progressStatsModel_.totalSyncFileSizeForEngine() + size);
    // Engine output, once shown, is what the display follows.
    if (progressManager_.progressModel().gotParseOutPut) return;
    std::string escaped;
    // Each character of the path is looked at once, so the ampersand of an added entity is not
    // escaped again: "a&b" becomes "a&amp;b".
    for (char c : path) {
      switch (c) {
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        case '>': escaped += "&gt;"; break;
        case '<': escaped += "&lt;"; break;
        default: escaped += c;
      }
    }
    progressManager_.setProgressDetailsForfileName(escaped, size);
    progressManager_.showProgressDetailsForBackedUpData(progressManager_.progressModel(), progressStatsModel_, "0");
    shown = progressManager_.progressDetailsForOperation();
    if (shown) lastProgressDictionary_ = shown;
  }
  // The controller is called after mu_ is released, with the copy taken under the lock.
  if (shown)
    if (auto c = controllerDelegate_.lock()) c->operationDidReceiveSuccessFileData(*shown);
}

void TarselCoreOperationManager::engineDidReceiveErrorForFileData(const TarselOperationErrorDataModel& error,
                                                                  const TarselEngineDetails& details) {
  (void)details;
  bool terminate = false;
  {
    MutexLock g(mu_);
    // A critical error can end the run, a retry is passed on to the controller, and skip and file
    // errors go to their own counting methods. All of them then go through the checksum test
    // below.
    switch (error.FailureType()) {
      case TarselOperationErrorDataModel::kFailureCritical: terminate = updateCriticalErrorLocked(error); break;
      case TarselOperationErrorDataModel::kFailureRetry:
        writeTraceWithString(fillPlaceholders("failed due to retry error: %@ ", {error.errorDescription()}), false);
        if (auto c = controllerDelegate_.lock()) c->operationDidStartRetry();
        break;
      case TarselOperationErrorDataModel::kFailureSkip: updateSkipErrorLocked(error); break;
      case TarselOperationErrorDataModel::kFailureFile: updateFailureErrorLocked(error); break;
      default: break;
    }
    if (accountType() == 1) {
      const auto& sum = error.errorChecksum();
      const auto& seek = error.errorCompleteSeekID();
      // A failed file is looked up when both its checksum and its seek ID are known; an empty
      // value and "NA" both count as unknown.
      if (!sum.empty() && !seek.empty() && sum != "NA" && seek != "NA") {
        writeTraceWithString("ERRORQUEUE-FLOW: Starting error queue logic from operation manager", false);
        addBackedupFailedFileToDBManager(Value::makeDictionary(
            {{"filename", error.errorFileName()}, {"checkSum", sum}, {"complete_seekid", seek}}));
      }
    }
  }
  // Stopping the engines can report their ends back into this manager.
  if (terminate) terminateAllOperation();
}

// The caller holds mu_. True asks it to kill the engines once the lock is released. When several
// engines report critical errors, the first one sets the state, so the others get false and its
// error is kept.
bool TarselCoreOperationManager::updateCriticalErrorLocked(const TarselOperationErrorDataModel& error) {
  if (operationData_->operationCurrentState() != TarselOperationDataModel::kStateRunning) return false;
  operationData_->setOperationCurrentState(TarselOperationDataModel::kStateFailed);
  writeTraceWithString(fillPlaceholders("terminated as encountered critical error: %@", {error.errorDescription()}),
                       true);
  operationData_->setOperationErrorCode(static_cast<std::int32_t>(error.errorCode()));
  errorDataModel_ = error;
  return true;
}

void TarselCoreOperationManager::engineDidCompleteProcessingwithEngineDetails(const TarselEngineDetails& details) {
  MutexLock g(mu_);
  // Keeps the first signal: if one engine ends by signal 11 and a later one by signal 9, 11 is
  // what failIfAnEngineEndedUnexpectedly reports.
  if (details.unexpectedEndSignal != 0 && unexpectedEngineEndSignal_ == 0)
    unexpectedEngineEndSignal_ = details.unexpectedEndSignal;
  adjustConsideredFilesCountLocked();
  // Takes back files counted as successes whose verification failed. With 10 successes and 3
  // failures the count becomes 7 and the failures go to 0. With 2 successes and 3 failures nothing
  // changes until another engine ends, because the unsigned count would wrap below zero.
  if (verificationFailedCount_ > 0 &&
      progressStatsModel_.fileCountSuccessForEngine() >= static_cast<std::uint64_t>(verificationFailedCount_)) {
    writeTraceWithString("Readjusting success count with " + std::to_string(verificationFailedCount_) +
                             " as error update retained found succuss count:" +
                             std::to_string(progressStatsModel_.fileCountSuccessForEngine()),
                         false);
    progressStatsModel_.setFileCountSuccessForEngine(progressStatsModel_.fileCountSuccessForEngine() -
                                                     static_cast<std::uint64_t>(verificationFailedCount_));
    verificationFailedCount_ = 0;
  }
  if (details.engineUpdateRetainFailureList) {
    if (auto c = controllerDelegate_.lock()) c->removeSuccessFileEntries(*details.engineUpdateRetainFailureList);
    const std::uint64_t kept = details.backedupSize.value_or(0);
    const std::uint64_t had = progressStatsModel_.totalBackedUpSizeConsideredForEngine();
    // Stops at 0 instead of wrapping: 500 less 120 gives 380, but 100 less 120 gives 0.
    progressStatsModel_.setTotalBackedUpSizeConsideredForEngine(had > kept ? had - kept : 0);
  }
  // The ended engine's bytes go into the running total and its own entry is then removed, so they
  // are not counted both as a finished session and as live transfer.
  cumulativeBytesTransferred_ += static_cast<double>(details.engineDetails.totalBackedUpFileSizeForEngine());
  progressManager_.setCumulativePreviousSessionTransferredSize(cumulativeBytesTransferred_);
  progressManager_.removeBytesTransferredDetailsforEngine(std::to_string(details.engineNumber));
  if (details.engineDetails.permissionDeniedErrorForFiles() != 0) {
    updateOperationExtraDataWithKeyLocked("EDPermissionDeniedBackupsetFiles");
  }
}

// For callers that do not hold mu_; code that already has the lock uses the Locked form.
void TarselCoreOperationManager::updateOperationExtraDataWithKey(const std::string& key) {
  MutexLock g(mu_);
  updateOperationExtraDataWithKeyLocked(key);
}

// Works on a copy that is read, changed and written back, so without mu_ two callers could lose
// each other's key. Setting the same key again has no further effect.
void TarselCoreOperationManager::updateOperationExtraDataWithKeyLocked(const std::string& key) {
  auto extra = operationData_->operationExtraData();
  extra[key] = 1;
  operationData_->setOperationExtraData(std::move(extra));
}

// ===== Database and thumbnail feeding =========================================

void TarselCoreOperationManager::addBackedupFileToDBManager(const Value& progress) {
  // An online backup records the file name alone, a local one the whole progress dictionary.
  // Online backups of network drives are not recorded here. Without a database manager the type 1
  // account updater is not fed either.
  const auto type = operationData_->operationType();
  if (!dbManager_) return;
  if (type == OnlineBackup && operationData_->operationDetailedType() != OnlineBackupNetworkDriveOp) {
    if (const Value* name = progress.get("filename"); name && name->isString()) dbManager_->addBackedUpFile(name->string());
    if (accountType() == 1) addBackupDetailsToAccountDBUpdater(progress);
  } else if (type == LocalBackup) {
    dbManager_->addBackedUpFileDetails(progress);
  }
}

void TarselCoreOperationManager::addBackedupFailedFileToDBManager(const Value& details) {
  if (operationData_->operationType() == OnlineBackup &&
      operationData_->operationDetailedType() != 1) {
    updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(details);
  }
}

void TarselCoreOperationManager::addFileToCreateThumbnail(const std::string& path) {
  if (operationData_->operationStartType() != 2 && thumbnailManager_) thumbnailManager_->addToCraeteThumbnail(path);
}

// "photo.JPG" gives ".JPG", then "jpg", which is in the set. "README" has no extension and "name."
// gives just ".", so both fail the length test, which also protects substr(1).
bool TarselCoreOperationManager::isSupportedFileType(const std::string& path) const {
  const std::string ext = fs::path(path).extension().string();
  if (ext.size() < 2) return false;
  std::string lower = ext.substr(1);
  // Taking the character as unsigned char matters: tolower is undefined for negative values, which
  // the bytes of a non-ASCII name can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return imageExtensionSet_.count(lower) != 0;
}

void TarselCoreOperationManager::updateDBThumbnailCompletionWithStatus(bool completed) {
  const auto type = operationData_->operationType();
  if (type == LocalBackup) {
    if (dbManager_) {
      // An unfinished local backup first stops the database work; the running flag is then cleared
      // and the end reported in both cases.
      if (!completed) dbManager_->stopDBOperation();
      dbManager_->setMIsLocalBackupRunning(false);
      dbManager_->backupOperationFinished();
    }
  } else if (type == OnlineBackup) {
    if (dbManager_) {
      if (completed) dbManager_->setIsOperationFinished(true);
      if (operationData_->serverType() != 3) {
        dbManager_->updateDBinBackground();
        dbManager_->updateDataIntoMainDB();
      }
    }
    // Lets the database manager's background writes settle before the thumbnails go.
    if (operationData_->operationCurrentState() != TarselOperationDataModel::kStateCancelled) {
      clock_->sleepFor(std::chrono::seconds(5));
    }
    if (completed && operationData_->operationStartType() != 2 && thumbnailManager_) {
      thumbnailManager_->creatAndUploadResidualThumbnail();
    }
  }
}

void TarselCoreOperationManager::removeOperationFolderUnlessRetained() {
  // The path is empty until prepareSupportPaths has run, and there is nothing to remove then. A
  // folder that stays behind is cleared at the start of the next run of the same kind.
  if (MVUtility::shouldRetainCoreOperationFiles() || pathForOperationFolder_.empty()) return;
  std::error_code ec;
  fs::remove_all(pathForOperationFolder_, ec);
}

// ===== Completion =============================================================

void TarselCoreOperationManager::updateControllerWithOperationCompletion() {
  // Must come before the state is read, because it can turn a completed operation into a failed
  // one, and the status below has to show that.
  failIfAnEngineEndedUnexpectedly();
  const auto state = operationData_->operationCurrentState();
  const auto type = operationData_->operationType();
  int status = kStatusDone;
  if (state == TarselOperationDataModel::kStateFailed) status = kStatusFailed;
  else if (state == TarselOperationDataModel::kStateCancelled) status = kStatusCancelled;
  // A failed backup still goes through this step; a cancelled one does not.
  if (isBackup(type) && state != TarselOperationDataModel::kStateCancelled) initiateTimeMachineBackup();
  if (type == LocalBackup && dbManager_) dbManager_->addFilesToDB();
  if (type == OnlineBackup && operationData_->operationDetailedType() == OnlineBackupOp) {
    reportCompletionCounts();
  }
  TarselCoreOperationStatsModel stats;
  TarselOperationErrorDataModel error;
  {
    MutexLock g(mu_);
    // Copied under mu_ so that the controller is called without the lock and sees figures that no
    // late engine report can change.
    stats = progressStatsModel_;
    error = errorDataModel_;
  }
  // The data holds a pointer to the local error, and holds it for a failed run alone. It is valid
  // during the call below, so a receiver that needs the error later has to copy it.
  TarselOperationCompletionData data{stats, status == kStatusFailed ? &error : nullptr};
  if (auto c = controllerDelegate_.lock()) c->operationDidCompleteWithStatus(status, data);
}

// An engine that a signal ended without the daemon asking (a crash, the
// out-of-memory killer, a kill from outside) left its list unfinished: what
// it did not report is already counted as failed, and the operation as a
// whole is a failure, never a completion.
void TarselCoreOperationManager::failIfAnEngineEndedUnexpectedly() {
  MutexLock g(mu_);
  if (unexpectedEngineEndSignal_ == 0) return;
  // A cancelled or already failed operation keeps its outcome and its error text.
  if (operationData_->operationCurrentState() != TarselOperationDataModel::kStateCompleted) return;
  operationData_->setOperationCurrentState(TarselOperationDataModel::kStateFailed);
  errorDataModel_.setErrorDescription("The transfer engine ended unexpectedly (signal " +
                                      std::to_string(unexpectedEngineEndSignal_) +
                                      "). Some files may not have been processed.");
  errorDataModel_.setFailureType(TarselOperationErrorDataModel::kFailureCritical);
  writeTraceWithString("Operation failed: an engine ended unexpectedly by signal " +
                           std::to_string(unexpectedEngineEndSignal_),
                       true);
}

// Writes figures to the trace and changes neither the status nor the statistics. It reads the
// database, so it belongs after the run's records have been stored.
void TarselCoreOperationManager::reportCompletionCounts() {
  if (!services_.objects) return;
  const auto account = accountType();
  const auto state = operationData_->operationCurrentState();
  const auto start = operationData_->operationStartType();
  auto db = services_.objects->dbController(userName(), profile_).counts;
  if (!db) return;
  // Type 1 accounts qualify with any start type, type 2 accounts unless the start type is 2. Type
  // 1 has its own dedup query for the count.
  if ((account == 1 || (account == 2 && start != 2)) && operationData_->serverType() == 1 &&
      state != TarselOperationDataModel::kStateCancelled) {
    const std::int32_t empty = account == 1 ? db->getEmptyChecksumTotalFileCountForDedupUserForProfile(profile_, "Online")
                                            : db->getEmptyChecksumTotalFileCountForProfile(profile_, "Online");
    writeTraceWithString("get EmptyChecksum total file count for profile after backup " + std::to_string(empty),
                         false);
  }
  // The full lists name every failed file and can grow long, so they are written just when the
  // operation's files are kept as well.
  if (MVUtility::shouldRetainCoreOperationFiles()) {
    std::string failed;
    for (const auto& f : db->fetchFilesfailedToBackupForProfile(profile_)) failed += f + "\n";
    std::string text = "Total files in DB : " + std::to_string(db->getTotalFileCountForProfile(profile_, "Online")) +
                       "\n Files backedup count : " + std::to_string(db->getSyncCountForProfile(profile_, "Online")) +
                       "\n Files failed to backup : " + failed + "\n ";
    if (account != 1 && operationData_->serverType() == 1 && start != 2) {
      std::string considered;
      for (const auto& f : db->fetchFilesfailedForConsideredFileForProfile(profile_)) considered += f + "\n";
      text += "\nConsidered failed Files " + considered + "\n";
    }
    writeTraceWithString(text, false);
  }
}

// Call after setOperationDataWithDetails, which decides the work folder passed on here. The
// operation data, the delegate and the engine count are in place before initialize() runs. The
// controller gets this object as its delegate, which is why the destructor gets rid of the
// controller first.
void TarselCoreOperationManager::prepareEngines(std::int64_t engineCount) {
  auto& engines = enginesController();
  engines.setOperationData(operationData());
  engines.setDelegate(this);
  engines.setNumberOfEngines(engineCount);
  engines.initialize();
  engines.setPathForOperationFolder(pathForOperationFolder());
  engines.setEngineInputFileName("File");
}

}  // namespace tarsel
