/*
 * Runs one interactive restore for a profile: a set of chosen entries or a single file version,
 * read from the online account or from a drive. initializeRestoreAtLocation checks the location,
 * opens a session and configures an operation manager; performVersionRestore does the like with a
 * VersionRestoreController. Their events come back through the callbacks below, which turn them
 * into client messages, session log lines and the final records. The kind flags, the drive and the
 * snapshot settings are read when the restore starts, so they must be set before it. stateMu_
 * guards the shared strings and lists, and ended_ lets one ending through.
 */
#include "daemon/two_engine/controllers/RestoreOperationController.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

#include "daemon/operations/controllers/OperationControllerServices.h"
#include "daemon/operations/RequestPaths.h"
#include "daemon/two_engine/controllers/RestoreSearchEntries.h"
#include "daemon/two_engine/controllers/VexloLocalOperationController.h"
#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;

// Keys for FileManager().pathForApplicationFile. The four set-size codes are alternatives:
// chosenItems reads the file of one of them when the request brings no list itself.
constexpr std::int32_t kCodeRestoreSetSizePathTS = 1;
constexpr std::int32_t kCodeUserFolder = 58;
constexpr std::int32_t kCodeRootUserFolder = 59;
constexpr std::int32_t kCodeRestoreSetSizePath = 84;
constexpr std::int32_t kCodeRestoresetSizePathSnapShot = 85;
constexpr std::int32_t kCodeLocalRestoreSetSizePath = 114;
constexpr std::int32_t kCodeSessionLogsNewFolderPath = 42;
// 64 MiB (67,108,864 bytes), the size limit given to the reader of the restore list file.
constexpr std::size_t kMaxListBytes = 64u << 20;
constexpr const char* kRsyncAccount = "Restores of this kind of account are not available in this daemon";
constexpr const char* kVersionRefused = "The version to restore cannot be used";
// The comparison in progressRecord is strict, so a report exactly 250 ms after the last one sent
// is still held back.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr const char* kLocationRefused = "The restore location cannot be used";

// The size test keeps the root itself: "/a//" becomes "/a", while "/" stays "/" and an empty
// string stays empty.
std::string withoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string hyphens(std::size_t n) { return std::string(n, '-'); }

}  // namespace

RestoreOperationController::RestoreOperationController(InteractiveControllerServices services)
    : InteractiveOperationControllerBase(std::move(services), kRestoreMember) {}

// The engines are dropped in the body, after shutDownRelease and while the other members still
// exist. The version engine was built with a reference to this controller, so it must not outlive
// the fields that its callbacks use.
RestoreOperationController::~RestoreOperationController() {
  shutDownRelease();
  version_.reset();
  manager_.reset();
}

void RestoreOperationController::setRegisteredOperation(const std::string& operation) {
  MutexLock g(stateMu_);
  registeredOperation_ = operation;
}
// A registered name wins. Without one, a drive restore answers "LocalIntRestore", but a version
// restore answers "IntRestore" even when it reads from a drive. An empty string passed to
// setRegisteredOperation brings the computed name back.
std::string RestoreOperationController::operationName() const {
  {
    MutexLock g(stateMu_);
    if (!registeredOperation_.empty()) return registeredOperation_;
  }
  return isLocalDiskRestore_.load() && !isVersionRestore_.load() ? "LocalIntRestore" : "IntRestore";
}
void RestoreOperationController::setMpcName(const std::string& name) {
  MutexLock g(stateMu_);
  mpcName_ = name;
}
void RestoreOperationController::setSnapShotEndDate(const Value& date) {
  MutexLock g(stateMu_);
  snapShotEndDate_ = date.asString();
}
std::string RestoreOperationController::snapShotEndDate() const {
  MutexLock g(stateMu_);
  return snapShotEndDate_;
}
void RestoreOperationController::setDestDrive(const std::string& drive) {
  // The drive is read with root's rights (its restore database) only when it
  // is a mounted volume; a path that is none (or a link planted to one) is
  // kept for the engines alone, which read it with the user's.
  std::string source = drive;
  // Without a mount table no check is made: the path is kept as given and frameSetDestinationDrive
  // is not called.
  if (services().manager.mounts) {
    if (const auto volume = VexloLocalOperationController::volumeForDrive(drive, *services().manager.mounts)) {
      source = *volume;
      frameSetDestinationDrive(source);
    } else {
      trace("Restore: the drive " + drive + " is not a mounted volume");
    }
  }
  // The lock is taken only now, so the volume lookup and the frame call run without holding
  // stateMu_.
  MutexLock g(stateMu_);
  restoreSource_ = source;
}
void RestoreOperationController::setOnlineDeviceId(const std::string& deviceId) {
  MutexLock g(stateMu_);
  onlineDeviceId_ = deviceId;
}
void RestoreOperationController::setOnlineNickName(const std::string& nickName) {
  MutexLock g(stateMu_);
  onlineNickName_ = nickName;
}
// The getters return copies made under the lock, so a later setter cannot change a string that a
// caller is still reading.
std::string RestoreOperationController::OnlineDeviceId() const {
  MutexLock g(stateMu_);
  return onlineDeviceId_;
}
std::string RestoreOperationController::OnlineNickName() const {
  MutexLock g(stateMu_);
  return onlineNickName_;
}
std::string RestoreOperationController::mRestoreSessionFilePath() const {
  MutexLock g(stateMu_);
  return sessionFile_;
}
std::string RestoreOperationController::restoreDestination() const {
  MutexLock g(stateMu_);
  return destination_;
}
// The last progress message that progressRecord sent, as a complete message; until the first one
// it is whatever the field was set up with.
Value RestoreOperationController::getPauseStateInfo() const {
  MutexLock g(stateMu_);
  return pauseStateData_;
}

bool RestoreOperationController::searchRunning() const {
  // A version run keeps the controller until its engine has ended.
  return (manager_ && manager_->isRestoreSearchRunning()) || (version_ && version_->isRunning());
}

void RestoreOperationController::beforeFinish() {
  if (manager_) manager_->cancleAllperformSelector();
  // The engines wrote as the profile's user: the final restore set needs no
  // change of rights.
  if (!isVexloUser()) trace("Restore of " + userName() + ": " + std::to_string(finalRestoreSet().size()) +
                            " entries restored with the user's own rights");
}

// Duplicates are kept, so an entry added twice counts twice in the total that beforeFinish traces.
void RestoreOperationController::addToRestoreSet(const std::string& entry) {
  MutexLock g(stateMu_);
  finalRestoreSet_.push_back(entry);
}

std::vector<std::string> RestoreOperationController::finalRestoreSet() const {
  MutexLock g(stateMu_);
  return finalRestoreSet_;
}

// ----- Start -----------------------------------------------------------------------------------

std::optional<std::string> RestoreOperationController::checkedLocation(const Value& location) {
  // The sources are tried in order: the request's string, the user's "RestorePath" file, then the
  // default filled in with the home folder. No value comes back when the profile has no local
  // user, the path is not absolute or resolveRequestPath refuses it.
  const auto account = services().accounts->byName(profile());
  if (!account) {
    trace("Restore: the profile " + profile() + " has no local user");
    return std::nullopt;
  }
  // The home folder and the mount roots are the bases the location is resolved against; without a
  // mount table only the home folder is left.
  std::vector<std::string> roots{account->home};
  if (services().manager.mounts)
    for (const auto& r : services().manager.mounts->mountRoots()) roots.push_back(r);
  std::string wanted;
  const std::string restorePathFile = FileManager().pathForApplicationFile(kCodeUserFolder) + "/RestorePath";
  bool fileExists = false;
  if (location.isString() && !location.string().empty()) {
    wanted = location.string();
  } else if (auto text = readUntrustedFile(restorePathFile, 4096)) {
    // Tells that the file could be read, not that it named a folder. An empty file leads to the
    // default as well, but is then left as it is instead of being filled with the default.
    fileExists = true;
    wanted = text.value();
    while (!wanted.empty() && (wanted.back() == '\n' || wanted.back() == '\r')) wanted.pop_back();
  }
  const bool useDefault = wanted.empty();
  if (useDefault) wanted = fillPlaceholders(MVLocalizedString("DefaultRestoreLocation"), {account->home});
  // A NUL byte would cut the path short in system calls that take C strings, so the path checked
  // and the path used could differ. The empty test must stand before front(), which is undefined
  // on an empty string.
  if (wanted.find('\0') != std::string::npos || wanted.empty() || wanted.front() != '/') {
    trace("Restore: the location is not an absolute path");
    return std::nullopt;
  }
  // Normalising first folds the dot parts as text: "/Users/ann/x/../Restored" becomes
  // "/Users/ann/Restored". The account's uid and gid go along to the resolution.
  auto resolved = resolveRequestPath(fs::path(wanted).lexically_normal().string(), roots, account->uid, account->gid,
                                     true);
  if (!resolved) {
    trace("Restore: the location " + wanted + " is refused: " + resolved.status().message());
    return std::nullopt;
  }
  // What is stored is the resolved path, not the text of the default. A failed write is only
  // traced, and the restore goes on with the same folder.
  if (useDefault && !fileExists) {
    // The default is remembered for the next restore, as the user's own file.
    if (auto st = ProfileFiles(account->uid, account->gid, profile()).writeAtomically(restorePathFile, resolved.value());
        !st)
      trace("Restore: " + restorePathFile + ": " + st.message());
  }
  return withoutTrailingSlashes(resolved.value());
}

// An array in the request wins even when it is empty; the list file is read only when sizes is no
// array. An absent path, an unreadable file, a broken plist or a plist of another type gives an
// empty array, so callers get an array in every case.
Value RestoreOperationController::chosenItems(const Value& files, const Value& sizes) const {
  (void)files;
  if (sizes.isArray()) return sizes;
  // The flags are tested in a fixed order, because several can be set at once: a drive restore
  // that is also a snapshot restore takes the drive's list. The search case names the default code
  // again, so that it comes before the trash and snapshot cases.
  std::int32_t code = kCodeRestoreSetSizePath;
  if (isLocalDiskRestore_) code = kCodeLocalRestoreSetSizePath;
  else if (isSearchRestore_) code = kCodeRestoreSetSizePath;
  else if (isDedupTrashRestore_) code = kCodeRestoreSetSizePathTS;
  else if (isSnapShot_) code = kCodeRestoresetSizePathSnapShot;
  const std::string path = FileManager().pathForApplicationFile(code);
  if (path.empty()) return Value::makeArray();
  auto bytes = readUntrustedFile(path, kMaxListBytes);
  if (!bytes) return Value::makeArray();
  auto list = parsePlist(bytes.value());
  return list && list->isArray() ? *list : Value::makeArray();
}

// Must run before the engine starts: operationDidStart writes the session file through
// profileFiles_ at the path chosen here. A folder that cannot be made is only traced, so the
// restore itself does not depend on its log.
void RestoreOperationController::beginSession(const std::string& destination) {
  if (auto account = services().accounts->byName(profile()))
    profileFiles_ = ProfileFiles(account->uid, account->gid, profile());
  const std::string sessionFolder = FileManager().pathForApplicationFile(kCodeSessionLogsNewFolderPath) + "/Restore";
  if (auto st = profileFiles_.makeFolders(sessionFolder); !st)
    trace("Session folder " + sessionFolder + ": " + st.message());
  MutexLock g(stateMu_);
  destination_ = destination;
  // The file is named after the time from the controller's clock, and the path stays fixed for the
  // whole session, since the records made at the end refer to it.
  sessionFile_ = sessionFolder + "/" + MVUtility::getLogTime(clock());
}

// Goes from refusals to session, manager, settings and entries, with startRestore last. A refusal
// on the way leaves through failBeforeStart, so the client still gets an ending.
void RestoreOperationController::initializeRestoreAtLocation(const Value& location, const Value& files,
                                                             const Value& sizes) {
  isRetry_ = false;
  if (!isVexloUser() && isLocalDiskRestore_) {
    // A drive holds only the two-engine manager's backups.
    failBeforeStart(kRsyncAccount);
    return;
  }
  const auto destination = checkedLocation(location);
  if (!destination) {
    failBeforeStart(kLocationRefused);
    return;
  }
  beginSession(*destination);
  try {
    manager_ = makeManager();
  } catch (const std::exception& e) {
    trace(std::string("Interactive restore not started: ") + e.what());
    failBeforeStart("Unable to start the restore");
    return;
  }
  InteractiveOperationManager& m = *manager_;
  // Null for an rsync-module account: none of the steps only that manager has.
  auto* twoEngine = dynamic_cast<VexloOperationManager*>(&m);
  m.setUserType(userType());
  m.setRelativeOperation(true);
  // The work files lie in the account's root-owned folder, never in the home.
  m.setApplicationSupportFolder(FileManager().pathForApplicationFile(kCodeRootUserFolder));
  // In a restore the two path fields trade sides: the "backup source folder" is where the files
  // land, and the destination path is where they are read from. The "/" set here stands for an
  // online restore; the drive branch below replaces it.
  m.setRestore(true);
  m.setDestinationPath("/");
  m.setBackupSourceFolder(*destination);
  // Deleting comes before creating, so that the run begins with new work files and not with those
  // of an earlier one.
  m.deleteTempFilePaths();
  m.createTempFilePaths();
  m.setForOB(true);
  m.setCancel(false);
  setUserAndProxyToObject(m);
  Value items = chosenItems(files, sizes);
  {
    // These names are for the logs: operationDidStart lists them as the restore set. They are
    // collected before the snapshot branch adds version suffixes, so the log shows the plain
    // names. Entries without a "FileName" are left out.
    std::vector<std::string> names;
    if (items.isArray())
      for (const Value& item : items.array())
        if (const std::string name = item.stringFor("FileName"); !name.empty()) names.push_back(name);
    MutexLock g(stateMu_);
    restoreSet_ = std::move(names);
  }
  if (isLocalDiskRestore_ && twoEngine) {
    VexloOperationManager& local = *twoEngine;
    std::string drive;
    {
      MutexLock g(stateMu_);
      drive = restoreSource_;
    }
    local.setMIsLocalRestore(true);
    // The account's local destination decides, not the request's flag.
    const bool wifi = services().operationMachine && services().operationMachine->isWifiDiskForUser(userName());
    local.setMIsWifiDevice(wifi);
    if (wifi) {
      trace("Local restore of " + userName() + " from the Wi-Fi storage device");
      // The maker's own device serves two engines; another device one.
      local.setIsTarselWifiDevice(services().operationMachine->isTarselWifiDiskForProfile(profile()));
    }
    // A drive restore takes folders and single files as separate sets. Only the exact type
    // "Folder" makes an entry a folder; an entry with another type or none is handled as a file.
    std::vector<std::string> folders;
    std::vector<std::string> singles;
    if (items.isArray())
      for (const Value& item : items.array()) {
        const std::string name = item.stringFor("FileName");
        if (name.empty()) continue;
        (item.stringFor("FileType") == "Folder" ? folders : singles).push_back(name);
      }
    std::sort(singles.begin(), singles.end());
    // Files are grouped by parent folder. For "/a/b.txt", "/a/c/d.txt" and "/a/e.txt" the result
    // is [{"/a": ["b.txt", "e.txt"]}, {"/a/c": ["d.txt"]}]. As the example shows, sorting alone
    // does not keep files of one folder next to each other, so the map gathers them while order
    // keeps the sequence in which the parents first appeared.
    Value groups = Value::makeArray();
    std::map<std::string, Value> byParent;
    std::vector<std::string> order;
    for (const auto& path : singles) {
      const std::string parent = fs::path(path).parent_path().string();
      if (!byParent.count(parent)) order.push_back(parent);
      byParent[parent].push(Value(fs::path(path).filename().string()));
    }
    for (const auto& parent : order) {
      Value group = Value::makeDictionary();
      group.set(parent, byParent[parent]);
      groups.push(std::move(group));
    }
    local.setFolderSetForRelativeRestore(std::move(folders));
    local.setFileSetForRestore(std::move(groups));
    // For a drive "/Volumes/D" this gives "/Volumes/D/<application name>Local/<user name>", the
    // account's folder on that drive.
    local.setDestinationPath(fillPlaceholders("%@/%@Local/%@", {drive, MVLocalizedString("ApplicationName"), userName()}));
  } else {
    if (twoEngine) {
      twoEngine->setMIsLocalRestore(false);
      twoEngine->setMIsWifiDevice(false);
    }
    // A snapshot entry names its version inside the file name: "/a/b.txt" with fileVersion 3
    // becomes "/a/b.txt_MVVER003". The two zeros are fixed text and not padding, so version 12
    // gives "_MVVER0012". Entries without a fileVersion pass unchanged.
    if (isSnapShot_ && items.isArray()) {
      Value rebuilt = Value::makeArray();
      for (const Value& item : items.array()) {
        Value copy = item;
        if (const Value* v = item.get("fileVersion"))
          copy.set("FileName", Value(item.stringFor("FileName") + "_MVVER00" + v->asString()));
        rebuilt.push(std::move(copy));
      }
      items = std::move(rebuilt);
    }
    // Only this branch hands over the item list; a drive restore works from the folder and file
    // sets given above.
    m.setRestoreItems(items);
  }
  if (twoEngine) {
    twoEngine->setIsFolderVersionRestore(isFolderVersionRestore_);
    if (isFolderVersionRestore_) twoEngine->setFolderVersion(folderVersion_);
  }
  // Stays last: the callbacks that follow rely on the session, the restore set and every setting
  // made above.
  m.startRestore();
}

// Restores one version of one file. The steps follow initializeRestoreAtLocation, but the work
// goes to version_ and manager_ stays unused, which is why stopProcess asks version_ first.
void RestoreOperationController::performVersionRestore(const VersionRestoreChoice& choice) {
  isRetry_ = false;
  isVersionRestore_ = true;
  if (!isVexloUser()) {
    failBeforeStart(kRsyncAccount);
    return;
  }
  // The server path becomes the engine's list: one line, never a path that climbs.
  const std::string& serverPath = choice.versionFilePath;
  const std::string& computer = choice.mpcName;
  // The computer name is checked only for a drive, because only there does it become a folder in
  // the path built below. As a single component it can neither climb out of the account's folder
  // nor add further levels.
  if (!restore_search_entries::chosenEntry(serverPath) ||
      (isLocalDiskRestore_ && !isSinglePathComponent(computer))) {
    trace("Version restore: the version's path or computer folder is refused");
    failBeforeStart(kVersionRefused);
    return;
  }
  // The same location as any restore: the "RestorePath" file, else the default.
  const auto destination = checkedLocation(Value());
  if (!destination) {
    failBeforeStart(kLocationRefused);
    return;
  }
  beginSession(*destination);
  {
    MutexLock g(stateMu_);
    // The set holds just the server path, so restoreSetKeys gives one entry for a version restore.
    restoreSet_ = {serverPath};
  }
  TSVersion v;
  v.LMD = choice.modificationDate;
  v.version = choice.versionSelected;
  v.size = choice.fileSize;
  v.mSizeinBytes = choice.sizeInBytes;
  // atoll gives 0 for text that does not begin with a number, so "12" becomes 12 and an empty
  // version becomes 0; the text itself is kept in v.version.
  v.versionID = std::atoll(v.version.c_str());
  try {
    version_ = std::make_unique<VersionRestoreController>(*this);
  } catch (const std::exception& e) {
    trace(std::string("Version restore not started: ") + e.what());
    failBeforeStart("Unable to start the restore");
    return;
  }
  VersionRestoreController& c = *version_;
  c.setVersionFilepath(serverPath);
  c.setSelectedVersionObj(v);
  c.setMDisplayFilePath(choice.displayFilePath);
  c.setRestoreDestination(*destination);
  // User types 1 and 2 count as dedup. The flag goes to the engine and also picks the fallback
  // program path when the services bring no enginePath function.
  const bool dedup = userType() == 1 || userType() == 2;
  c.setIsDedupServer(dedup);
  c.setExecutorPath(services().enginePath ? services().enginePath(userType())
                                          : MVLocalizedString(dedup ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo"));
  c.setMIsLocalDiskVersionRestore(isLocalDiskRestore_);
  if (isLocalDiskRestore_) {
    std::string drive;
    {
      MutexLock g(stateMu_);
      drive = restoreSource_;
    }
    // One level deeper than in a restore of whole entries: the version is looked up below
    // "<drive>/<application name>Local/<user name>/<computer>".
    c.setDestination(
        fillPlaceholders("%@/%@Local/%@/%@", {drive, MVLocalizedString("ApplicationName"), userName(), computer}));
  }
  c.versionRestore();
}

// With neither engine made, as after a refusal before the start, there is nothing to stop and the
// call does nothing.
void RestoreOperationController::stopProcess() {
  if (version_) version_->cancelRestore();
  else if (manager_) manager_->CancelRestoreProcess();
}

// The ending for a restore whose engine never ran. It sends the client an error and gives the
// controller up, but writes no session line, day record or upload. The result has no file counts,
// because resultData gets no manager.
void RestoreOperationController::failBeforeStart(const std::string& why) {
  trace("Interactive restore of " + userName() + " in " + profile() + " ended before it started: " + why);
  // exchange returns the former value, so of several endings arriving together exactly one goes on
  // and the others return. The other endings below open with the same test.
  if (ended_.exchange(true)) return;
  Value data = resultData(nullptr);
  data.set("ErrorString", Value(why));
  sendProgress("FailWithError", data);
  enumerationDone_ = true;
  deleteControllerObj();
}

// ----- Session files and records --------------------------------------------------------------

// Every restore here runs through the two-engine manager, a storage-service
// account's: a restore from a drive is a local one in both texts.
std::string RestoreOperationController::recordOperation() const {
  return isLocalDiskRestore_.load() ? "Local Restore" : "Restore";
}
std::string RestoreOperationController::noticeOperation() const {
  return isLocalDiskRestore_.load() ? "Local Restore" : "Restore";
}

// Returns a copy, so that callers can walk the entries without holding the lock.
std::vector<std::string> RestoreOperationController::restoreSetKeys() const {
  MutexLock g(stateMu_);
  return restoreSet_;
}

// Built anew on each call with the file count of that moment, so a subject made at the end carries
// the total that progress reports have brought in since the start.
SessionLogSubject RestoreOperationController::subject() const {
  return sessionLogSubject(mRestoreSessionFilePath(), totalFileCount_.load());
}

// ----- Callbacks ---------------------------------------------------------------------------------

Value RestoreOperationController::resultData(InteractiveOperationManager* m) const {
  // The value types differ on purpose of the message: isRemoteStart is the text "1" or "0",
  // isDedupTrashRestore is a boolean and the counts further down are decimal text. A reader of the
  // message depends on these types.
  Value data = Value::makeDictionary({{"Profile", Value(profile())},
                                      {"isRemoteStart", Value(isRemoteStart_ ? "1" : "0")},
                                      {"isDedupTrashRestore", Value(isDedupTrashRestore_.load())},
                                      {"StartTime", Value(onlineLogController()->operationStartTime())},
                                      {"RestoreLocation", Value(restoreDestination())}});
  // Null before an engine exists; the message then lacks the count keys altogether instead of
  // showing zeros.
  if (m) {
    data.set("restoreSize", Value(std::to_string(m->mTotalBackedupSize())));
    data.set("filesConsideredForRestore", Value(std::to_string(m->filesConsideredforOp())));
    data.set("incSuccessFileCount", Value(std::to_string(m->incSuccessFileCount())));
    data.set("succesFileCount", Value(std::to_string(m->succesFileCount())));
    data.set("failureFileCount", Value(std::to_string(m->failureFileCount())));
  }
  return data;
}

void RestoreOperationController::operationDidStart(InteractiveOperationManager&) {
  // Percentages stay off until operationDidFinishFileListGeneration turns them on.
  showPercentage_ = false;
  {
    MutexLock g(stateMu_);
    // Starting the timer here holds back progress messages for the first 250 ms, so that they do
    // not crowd the "Start" message.
    progressMsgTime_ = clock().now();
  }
  sendProgress("Start", Value::makeDictionary({{"isDedupTrashRestore", Value(isDedupTrashRestore_.load())}}));
  const std::string path = mRestoreSessionFilePath();
  // Writes an empty file before the first sessionLine, so the log begins without old content.
  if (auto st = profileFiles_.writeAtomically(path, ""); !st) trace("Session log " + path + ": " + st.message());
  auto logs = onlineLogController();
  logs->SetSessionPath(FileManager().pathForApplicationFile(kCodeRootUserFolder) + "/SessionUpload/Int");
  // The same text serves the log line and the stored start time, from which the duration in the
  // day record is worked out at the end.
  const std::string start = upper(MVUtility::getSessionLogTime(clock()));
  logs->setOperationStartTime(start);
  services().sessionLogging->postLogNotification(subject(), noticeOperation(), "RestoreOperationDidStartSuccessfully",
                                                 "Inprogress", wallTime(), "--:--:----");
  logs->setOperationStatus("InProgress");
  sessionLine(fillPlaceholders("%@ Version: %@", {MVLocalizedString("ApplicationName"), TARSEL_BUNDLE_VERSION}));
  sessionLine("Username: " + userName());
  sessionLine("Start Time: " + start);
  sessionLine("Restore location: '" + restoreDestination() + "'");
  const std::vector<std::string> keys = restoreSetKeys();
  // Two forms of the same list. For the keys "a.txt" and "/b" the session log shows "/a.txt" and
  // "/b", while the operation message keeps them as given, "a.txt" and "/b".
  std::string content = "\nRestore set content:\n";
  std::string joined;
  for (const auto& key : keys) {
    content += (key.starts_with("/") ? "" : "/") + key + "\n";
    joined += (joined.empty() ? "" : "\n") + key;
  }
  // The text ends with its own line end; the log adds none of its own.
  if (!content.empty()) content.pop_back();
  sessionLine(content);
  operationMessage("Restore set content:\n" + joined + "\n" + hyphens(71) + "\n");
}

void RestoreOperationController::operationDidFinishFileListGeneration(std::optional<std::uint64_t> totalBytes) {
  (void)totalBytes;
  if (!userName().empty())
    sendProgress("SizeCalculated", Value::makeDictionary({{"isDedupTrashRestore", Value(isDedupTrashRestore_.load())}}));
  // From now on progressRecord marks its messages with "showPercentage".
  showPercentage_ = true;
}

void RestoreOperationController::operationDidReceiveData(const Value& progress, InteractiveOperationManager&) {
  progressRecord(progress);
}

// One report feeds three things: a client message, which is rate limited, the running total, and a
// log line for each finished file, which is not. A file finished between two messages is therefore
// still logged.
void RestoreOperationController::progressRecord(const Value& progress) {
  // Any progress shows that the retry phase set by operationStartedRetrying is over.
  isRetry_ = false;
  // A report that is no dictionary becomes an empty one, so the flags below can still be set and
  // the message still goes out.
  Value record = progress.isDictionary() ? progress : Value::makeDictionary();
  if (showPercentage_) record.set("showPercentage", Value("Yes"));
  record.set("isDedupTrashRestore", Value(isDedupTrashRestore_.load()));
  if (const Value* name = record.get("filename"); name && name->isString() && !name->string().starts_with("/"))
    record.set("filename", Value("/" + name->string()));
  bool send = false;
  {
    MutexLock g(stateMu_);
    const auto now = clock().now();
    // The time moves only when a message is sent. After one at 10.000 s, a report at 10.200 s is
    // dropped and one at 10.251 s goes out; if dropped reports moved the time too, a steady stream
    // of them would never get through.
    if (!progressMsgTime_ || now - *progressMsgTime_ > kProgressInterval) {
      send = true;
      progressMsgTime_ = now;
      // The whole message: a client that connects while the restore retries
      // is shown this last progress again (not a fresh start).
      pauseStateData_ = Value::makeDictionary({{"type", Value("Progress")},
                                               {"data", record},
                                               {"operation", Value(progressOperation())},
                                               {"State", Value("InProgress")},
                                               {"UserName", Value(userName())}});
    }
  }
  // The console user's client only; at most one each 0.25 s, none after the end.
  if (send && !ended_) sendProgress("InProgress", record, true);
  // The total is taken only from reports that name a file. It feeds the summary lines, the day
  // record and the upload.
  if (record.get("filename")) {
    if (const Value* total = record.get("totalFileCount")) totalFileCount_ = std::atoll(total->asString().c_str());
  }
  // Only finished files are logged, and those marked "[Sync File]" are left out. The keys must
  // match the spelling used by the sender letter for letter, otherwise the lines stay away without
  // any error.
  if (record.stringFor("fileTransferedStatus") == "Done" && record.stringFor("tansferMode") != "[Sync File]") {
    // Gives a line such as " <mode> [<TIME>] File: /a/b.txt File size: 120"; without a "filesize"
    // it ends after the colon.
    const std::string line = " " + record.stringFor("tansferMode") + " [" +
                             upper(MVUtility::getSessionLogTime(clock())) + "] File: " + record.stringFor("filename") +
                             " File size: " + (record.get("filesize") ? record.get("filesize")->asString() : std::string());
    sessionLine(line);
    operationMessage(line);
  }
}

void RestoreOperationController::operationDidReceiveErrors(const std::string& message,
                                                           const std::optional<std::string>&, InteractiveOperationManager&) {
  // Errors are written at once, without the rate limit for progress, and they do not end the
  // restore; that is left to the ending callbacks.
  sessionLine(message);
  operationMessage(message);
}

void RestoreOperationController::operationStartedRetrying(InteractiveOperationManager&) {
  // Stays set until the next progress report. The message kept in pauseStateData_ is not touched,
  // so it still shows the last progress before the retry.
  isRetry_ = true;
  sendProgress("Retry", Value::makeDictionary({{"isDedupTrashRestore", Value(isDedupTrashRestore_.load())}}));
}

// The counterpart of operationDidStart for a version run. It neither writes the session file nor
// sets a start time, and versionRecords reads that time from the online log controller, so it has
// to be set there before the records are made.
void RestoreOperationController::versionRunDidStart() {
  showPercentage_ = false;
  {
    MutexLock g(stateMu_);
    progressMsgTime_ = clock().now();
  }
  sendProgress("Start", Value::makeDictionary({{"isDedupTrashRestore", Value(isDedupTrashRestore_.load())}}));
  onlineLogController()->SetSessionPath(FileManager().pathForApplicationFile(kCodeRootUserFolder) +
                                        "/SessionUpload/Int");
  notice("RestoreOperationDidStartSuccessfully", "Inprogress");
  onlineLogController()->setOperationStatus("InProgress");
}

void RestoreOperationController::versionRecords(const std::string& operation, const std::string& endTime,
                                                bool upload) {
  // A version run restores a single file. The count must be set before subject() is called below,
  // because subject() reads it.
  totalFileCount_ = 1;
  SessionInformation info;
  info.opType = operation;
  info.totalFileCount = 1;
  info.syncFileCount = 0;
  info.logFilePath = mRestoreSessionFilePath();
  info.duration = MVUtility::getSessionDurationWithStartDate(onlineLogController()->operationStartTime(), endTime);
  services().sessionLogging->sessionLogInformation(subject(), info);
  if (upload)
    services().sessionLogging->sessionLogsUploadWithOperationsDetails(
        subject(), Value::makeDictionary({{"opType", Value(operation)}}));
}

// Does not test ended_ itself: operationDidCancel claims the ending before it calls this.
void RestoreOperationController::end(const std::string& state, const Value& data) {
  sendProgress(state, data);
  deleteControllerObj();
}

// The argument already is the number of files that were in place beforehand and goes into
// syncFileCount; end is the closing time from which the duration is worked out.
void RestoreOperationController::dayRecord(std::int64_t already, const std::string& end) {
  SessionInformation info;
  info.opType = recordOperation();
  info.totalFileCount = totalFileCount_.load();
  info.syncFileCount = already;
  info.logFilePath = mRestoreSessionFilePath();
  info.duration = MVUtility::getSessionDurationWithStartDate(onlineLogController()->operationStartTime(), end);
  services().sessionLogging->sessionLogInformation(subject(), info);
}

void RestoreOperationController::uploadRecord(InteractiveOperationManager* m) {
  // Without a manager the size is reported as zero bytes.
  const std::uint64_t bytes = m ? m->mTotalBackedupSize() : 0;
  services().sessionLogging->sessionLogsUploadWithOperationsDetails(
      subject(), Value::makeDictionary({{"opType", Value(recordOperation())},
                                        {"FileCount", Value(std::to_string(totalFileCount_.load()))},
                                        {"totalSize", Value(MVUtility::formatedFileSizeAsString(bytes))}}));
}

void RestoreOperationController::notice(const std::string& event, const std::string& status) {
  services().sessionLogging->postLogNotification(subject(), noticeOperation(), event, status, wallTime(),
                                                 "--:--:----");
}

std::string RestoreOperationController::alreadyPresentLine(std::int64_t count) const {
  return std::string(isLocalDiskRestore_.load() ? "Files already present in your device: "
                                                : "Files already present in the restore location: ") +
         std::to_string(count);
}

void RestoreOperationController::lastActivityNotice() {
  // Only a sub-account's restore refreshes the remote management's last activity.
  if (const auto user = UserObject(); user && user->isSubAccount())
    services().sessionLogging->sendLastActivityStatusNotification(subject());
}

// Clears the staging folder after a failed or cancelled drive restore. The error_code form of
// remove_all reports a failure there instead of throwing, so the ending goes on to write its
// records; a folder that does not exist is no error.
void RestoreOperationController::removeWifiStaging() {
  if (!isLocalDiskRestore_.load()) return;
  const std::string staging =
      fs::path(FileManager().pathForApplicationFile(kCodeRootUserFolder) + "/TempWifiRestoreLocation")
          .lexically_normal()
          .string();
  std::error_code ec;
  fs::remove_all(staging, ec);
}

void RestoreOperationController::operationDidFinishSuccessfully(InteractiveOperationManager& m) {
  if (ended_.exchange(true)) return;
  // The client hears of the success first; the log lines and records follow.
  sendProgress("Success", resultData(&m));
  const std::string endTime = MVUtility::getSessionLogTime(clock());
  sessionLine("\nEnd Time: " + endTime + "\n");
  MVBackupProgressLogger::progressLogger().logInteractiveTrace("Restored  successfully", true);
  sessionLine("Restored successfully");
  sessionLine(hyphens(50) + "\n");
  MVBackupProgressLogger::progressLogger().logSyncInteractiveSession("Restored successfully", true);
  const std::int64_t total = totalFileCount_.load();
  summaryLine("Files considered for restore: " + std::to_string(total));
  summaryLine(alreadyPresentLine(m.syncFileCount()));
  summaryLine("Files restored now: " + std::to_string(m.succesFileCount()));
  operationMessage("Restored successfully,\n" + hyphens(50) + "\nFiles considered for restore :" +
                   std::to_string(total) + "\nFiles already present in the restore location :" +
                   std::to_string(m.incSuccessFileCount()) + "\nFiles restored now :" +
                   std::to_string(m.succesFileCount()));
  onlineLogController()->setOperationStatus("Success");
  // The upload goes before the day record, because the logging object keeps the name of the
  // session file that the upload took and the day record uses it.
  uploadRecord(&m);
  dayRecord(m.incSuccessFileCount(), endTime);
  notice("RestoreOperationDidFinishSuccessfully", "Success");
  lastActivityNotice();
  // Comes last in every ending here, since the steps before it still use this controller and the
  // manager.
  deleteControllerObj();
}

void RestoreOperationController::operationDidFailWithError(const std::string& reason, InteractiveOperationManager& m) {
  if (ended_.exchange(true)) return;
  removeWifiStaging();
  Value data = resultData(&m);
  // The client gets the engine's own reason, while the logs get the reworded text chosen below.
  data.set("ErrorString", Value(reason));
  data.set("filesConsideredForBackup", Value(std::to_string(m.filesConsideredForBackup())));
  sendProgress("FailWithError", data);
  m.setRunningState(false);
  // A reason that contains "Unexpected error" anywhere is replaced by one fixed sentence, so the
  // details around those words do not reach the session log; other reasons are logged as they are.
  const std::string reported = reason.find("Unexpected error") != std::string::npos
                                   ? "\nUnable to continue the restore operation. Reason : Unexpected error."
                                   : reason;
  sessionLine(reported);
  uploadRecord(&m);
  summaryLine("Files considered for restore: " + std::to_string(totalFileCount_.load()));
  summaryLine(alreadyPresentLine(m.incSuccessFileCount()));
  summaryLine("Files restored now: " + std::to_string(m.succesFileCount()));
  // The line about failed files appears only when there are some.
  if (m.failureFileCount() != 0) summaryLine("Files failed to restore: " + std::to_string(m.failureFileCount()));
  summaryLine(reported);
  const std::string endTime = MVUtility::getSessionLogTime(clock());
  sessionLine("\nEnd Time: " + endTime + "\n");
  onlineLogController()->setOperationStatus("Failure");
  dayRecord(m.incSuccessFileCount(), endTime);
  notice("RestoreOperationDidFail", "Failed");
  lastActivityNotice();
  deleteControllerObj();
}

void RestoreOperationController::operationDidCancel(InteractiveOperationManager& m) {
  if (ended_.exchange(true)) return;
  removeWifiStaging();
  // A Stop that said the restore's drive was ejected: a failure, not the user's cancel.
  const bool ejected = host() && host()->diskEjectedDuringBackup();
  operationMessage("Restore operation cancelled");
  onlineLogController()->setOperationStatus(ejected ? "Failure" : "Cancelled");
  m.setRunningState(false);
  sessionLine("Restore operation cancelled by the user");
  sessionLine(hyphens(50) + "\n");
  if (ejected && isLocalDiskRestore_) {
    summaryLine("Restore failed since the selected disk for local restore was ejected. Kindly load the disk again to "
                "continue restore.\n");
    // Cleared once it has been reported; left set, the next cancelled drive restore under this
    // host would again be put down to an ejected disk.
    host()->setDiskEjectedDuringBackup(false);
  } else {
    summaryLine("Restore operation cancelled by the user");
  }
  summaryLine("Files considered for restore: " + std::to_string(totalFileCount_.load()));
  summaryLine(alreadyPresentLine(m.incSuccessFileCount()));
  summaryLine("Files restored now: " + std::to_string(m.succesFileCount()));
  const std::string endTime = MVUtility::getSessionLogTime(clock());
  sessionLine("\nEnd time: " + endTime);
  dayRecord(m.incSuccessFileCount(), endTime);
  notice("RestoreOperationDidCancel", "Cancelled");
  // A cancelled restore uploads no session log.
  end("Cancel", resultData(&m));
}

// This callback brings no manager, so the message carries no file counts and manager_ is tested
// before use; it is null in a version run.
void RestoreOperationController::operationDidFailWithOverQuota(const std::string& reason) {
  if (ended_.exchange(true)) return;
  sendProgress("FailWithOverQuota", Value::makeDictionary({{"ErrorString", Value(reason)},
                                                           {"Profile", Value(profile())},
                                                           {"isRemoteStart", Value(isRemoteStart_ ? "1" : "0")},
                                                           {"isDedupTrashRestore", Value(isDedupTrashRestore_.load())}}));
  if (manager_) manager_->setRunningState(false);
  summaryLine(reason);
  summaryLine("Files considered for restore: " + std::to_string(totalFileCount_.load()));
  const std::string endTime = MVUtility::getSessionLogTime(clock());
  sessionLine("End time: " + endTime);
  onlineLogController()->setOperationStatus("Failure");
  // Zero files already present, as there is no manager at hand to ask for its count. This ending
  // makes a day record but no session upload.
  dayRecord(0, endTime);
  notice("RestoreOperationDidFail", "Failed");
  deleteControllerObj();
}

}  // namespace tarsel
