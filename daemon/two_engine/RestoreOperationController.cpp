/*
 * Runs one interactive restore from the request to its final report. The destination is resolved
 * and checked first, then a VexloOperationManager is created, configured and started, and its
 * callbacks are turned into progress messages for the client. Every ending, whether before or
 * after the start, first exchanges ended_, so just the first one sends a final state and releases
 * the controller. The strings set by clients, the destination and the last progress record are
 * shared between threads and are read and written under stateMu_.
 */
#include "daemon/two_engine/RestoreOperationController.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

#include "daemon/operations/RequestPaths.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/users/ClientUser.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kCodeRestoreSetSizePathTS = 1;
constexpr std::int32_t kCodeUserFolder = 58;
constexpr std::int32_t kCodeRootUserFolder = 59;
constexpr std::int32_t kCodeRestoreSetSizePath = 84;
constexpr std::int32_t kCodeRestoresetSizePathSnapShot = 85;
constexpr std::int32_t kCodeLocalRestoreSetSizePath = 114;
constexpr std::size_t kMaxListBytes = 64u << 20;
constexpr const char* kRsyncAccount = "Restores of this kind of account are not available in this daemon";
constexpr const char* kNoVersionRestore = "Version restores are not available in this daemon";
constexpr const char* kLocationRefused = "The restore location cannot be used";

// A lone "/" is kept, so the root never turns into an empty path: "/a/b//" becomes "/a/b" and "/"
// stays "/".
std::string withoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

RestoreOperationController::RestoreOperationController(InteractiveControllerServices services)
    : InteractiveOperationControllerBase(std::move(services), kRestoreMember) {}

// The manager holds a reference to this controller as its callback target, so it is destroyed here
// in the body, while the members its callbacks use still exist.
RestoreOperationController::~RestoreOperationController() {
  shutDownRelease();
  manager_.reset();
}

void RestoreOperationController::setMpcName(const std::string& name) {
  MutexLock g(stateMu_);
  mpcName_ = name;
}
void RestoreOperationController::setSnapShotEndDate(const Value& date) {
  MutexLock g(stateMu_);
  snapShotEndDate_ = date.asString();
}
void RestoreOperationController::setDestDrive(const std::string& drive) {
  MutexLock g(stateMu_);
  restoreSource_ = drive;
}
void RestoreOperationController::setOnlineDeviceId(const std::string& deviceId) {
  MutexLock g(stateMu_);
  onlineDeviceId_ = deviceId;
}
void RestoreOperationController::setOnlineNickName(const std::string& nickName) {
  MutexLock g(stateMu_);
  onlineNickName_ = nickName;
}
std::string RestoreOperationController::OnlineDeviceId() const {
  MutexLock g(stateMu_);
  return onlineDeviceId_;
}
std::string RestoreOperationController::OnlineNickName() const {
  MutexLock g(stateMu_);
  return onlineNickName_;
}
std::string RestoreOperationController::restoreDestination() const {
  MutexLock g(stateMu_);
  return destination_;
}
// Returns the record that operationDidReceiveData stored last, so it is still unset until the
// first progress has arrived.
Value RestoreOperationController::getPauseStateInfo() const {
  MutexLock g(stateMu_);
  return pauseStateData_;
}

// False as well before initializeRestoreAtLocation has made a manager.
bool RestoreOperationController::searchRunning() const { return manager_ && manager_->isRestoreSearchRunning(); }

void RestoreOperationController::beforeFinish() {
  if (manager_) manager_->cancleAllperformSelector();
}

// ----- Start -----------------------------------------------------------------------------------

std::optional<std::string> RestoreOperationController::checkedLocation(const Value& location) {
  // The account supplies the home folder, the default location and the uid and gid for the path
  // check, so without one no location can be accepted.
  const auto account = services().accounts->byName(profile());
  if (!account) {
    trace("Restore: the profile " + profile() + " has no local user");
    return std::nullopt;
  }
  // A destination must resolve under one of these roots: the user's home or, when a mount table is
  // present, a mounted volume.
  std::vector<std::string> roots{account->home};
  if (services().manager.mounts)
    for (const auto& r : services().manager.mounts->mountRoots()) roots.push_back(r);
  std::string wanted;
  const std::string restorePathFile = FileManager().pathForApplicationFile(kCodeUserFolder) + "/RestorePath";
  bool fileExists = false;
  // The location is taken from the request if it is a non-empty string, else from the RestorePath
  // file (at most 4096 bytes), else from the default. A file holding only line ends counts as
  // existing but leaves the path empty, so the default is used without being written over it.
  if (location.isString() && !location.string().empty()) {
    wanted = location.string();
  } else if (auto text = readUntrustedFile(restorePathFile, 4096)) {
    fileExists = true;
    wanted = text.value();
    while (!wanted.empty() && (wanted.back() == '\n' || wanted.back() == '\r')) wanted.pop_back();
  }
  const bool useDefault = wanted.empty();
  if (useDefault) wanted = fillPlaceholders(MVLocalizedString("DefaultRestoreLocation"), {account->home});
  // An embedded zero byte would cut the path short in C calls, and a relative path such as
  // "Restores" has no defined base here, so both are refused.
  if (wanted.find('\0') != std::string::npos || wanted.empty() || wanted.front() != '/') {
    trace("Restore: the location is not an absolute path");
    return std::nullopt;
  }
  // Normalizing folds ".." as text before the path is checked against the roots: "/home/a/x/../y"
  // is resolved as "/home/a/y". The account's ids go along, not those of the daemon.
  auto resolved = resolveRequestPath(fs::path(wanted).lexically_normal().string(), roots, account->uid, account->gid,
                                     true);
  if (!resolved) {
    trace("Restore: the location " + wanted + " is refused: " + resolved.status().message());
    return std::nullopt;
  }
  // A location named in the request is not saved. If the write fails it is only traced and the
  // restore goes on.
  if (useDefault && !fileExists) {
    // The default is remembered for the next restore, as the user's own file.
    if (auto st = ProfileFiles(account->uid, account->gid, profile()).writeAtomically(restorePathFile, resolved.value());
        !st)
      trace("Restore: " + restorePathFile + ": " + st.message());
  }
  return withoutTrailingSlashes(resolved.value());
}

// An array in sizes wins even when it is empty. Otherwise the list is read from the property list
// file that belongs to the kind of restore, and a missing, oversized, unparsable or non-array file
// gives an empty array instead of an error.
Value RestoreOperationController::chosenItems(const Value& files, const Value& sizes) const {
  (void)files;
  if (sizes.isArray()) return sizes;
  std::int32_t code = kCodeRestoreSetSizePath;
  // The order matters when several flags are set: local disk comes before search, search before
  // trash, trash before snapshot. A search within a snapshot therefore reads the file of code 84,
  // not 85.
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

// Each check that fails reports through failBeforeStart and returns, so startRestore is reached
// only with a checked destination and a fully configured manager. New settings belong before that
// last call.
void RestoreOperationController::initializeRestoreAtLocation(const Value& location, const Value& files,
                                                             const Value& sizes) {
  isRetry_ = false;
  if (!isVexloUser()) {
    failBeforeStart(kRsyncAccount);
    return;
  }
  const auto destination = checkedLocation(location);
  if (!destination) {
    failBeforeStart(kLocationRefused);
    return;
  }
  {
    // Stored before the manager is made, so that a failure to make it already reports this
    // location in resultData.
    MutexLock g(stateMu_);
    destination_ = *destination;
  }
  try {
    manager_ = std::make_unique<VexloOperationManager>(services().manager, *this);
  } catch (const std::exception& e) {
    trace(std::string("Interactive restore not started: ") + e.what());
    failBeforeStart("Unable to start the restore");
    return;
  }
  VexloOperationManager& m = *manager_;
  m.setUserType(userType());
  m.setRelativeOperation(true);
  // The work files lie in the account's root-owned folder, never in the home.
  m.setApplicationSupportFolder(FileManager().pathForApplicationFile(kCodeRootUserFolder));
  m.setRestore(true);
  m.setDestinationPath("/");
  // For a restore the checked location goes in as the backup source folder, while the destination
  // path stays "/" unless the local branch below replaces it.
  m.setBackupSourceFolder(*destination);
  m.deleteTempFilePaths();
  m.createTempFilePaths();
  m.setForOB(true);
  m.setCancel(false);
  setUserAndProxyToObject(m);
  Value items = chosenItems(files, sizes);
  if (isLocalDiskRestore_) {
    std::string drive;
    {
      MutexLock g(stateMu_);
      drive = restoreSource_;
    }
    m.setMIsLocalRestore(true);
    m.setMIsWifiDevice(false);
    // Folders are passed on by full path and everything else is treated as a single file. Items
    // without a FileName are skipped.
    std::vector<std::string> folders;
    std::vector<std::string> singles;
    if (items.isArray())
      for (const Value& item : items.array()) {
        const std::string name = item.stringFor("FileName");
        if (name.empty()) continue;
        (item.stringFor("FileType") == "Folder" ? folders : singles).push_back(name);
      }
    std::sort(singles.begin(), singles.end());
    Value groups = Value::makeArray();
    std::map<std::string, Value> byParent;
    // Keeps the parents in the order they are first met, which the map would lose: the sorted
    // files "/a/b/c" and "/a/d" give the groups "/a/b", then "/a", whereas the map would put "/a"
    // first.
    std::vector<std::string> order;
    for (const auto& path : singles) {
      const std::string parent = fs::path(path).parent_path().string();
      if (!byParent.count(parent)) order.push_back(parent);
      byParent[parent].push(Value(fs::path(path).filename().string()));
    }
    for (const auto& parent : order) {
      // Each group is a dictionary with one key, the parent folder, holding the bare names: "/a/x"
      // and "/a/y" become {"/a": ["x", "y"]}.
      Value group = Value::makeDictionary();
      group.set(parent, byParent[parent]);
      groups.push(std::move(group));
    }
    m.setFolderSetForRelativeRestore(std::move(folders));
    m.setFileSetForRestore(std::move(groups));
    // Drive "/Volumes/D", application name "App" and user "anna" give "/Volumes/D/AppLocal/anna".
    m.setDestinationPath(fillPlaceholders("%@/%@Local/%@", {drive, MVLocalizedString("ApplicationName"), userName()}));
  } else {
    m.setMIsLocalRestore(false);
    m.setMIsWifiDevice(false);
    if (isSnapShot_ && items.isArray()) {
      // The version is carried in the file name: "/a/b.txt" with fileVersion 3 becomes
      // "/a/b.txt_MVVER003". Items without a version keep their name.
      Value rebuilt = Value::makeArray();
      for (const Value& item : items.array()) {
        Value copy = item;
        if (const Value* v = item.get("fileVersion"))
          copy.set("FileName", Value(item.stringFor("FileName") + "_MVVER00" + v->asString()));
        rebuilt.push(std::move(copy));
      }
      items = std::move(rebuilt);
    }
    m.setRestoreItems(items);
  }
  m.setIsFolderVersionRestore(isFolderVersionRestore_);
  if (isFolderVersionRestore_) m.setFolderVersion(folderVersion_);
  m.startRestore();
}

// Whatever is passed in, the request ends as a failed restore, so the client still gets a final
// state.
void RestoreOperationController::performVersionRestore(const Value&) { failBeforeStart(kNoVersionRestore); }

void RestoreOperationController::stopProcess() {
  // Only asks the manager to cancel; the "Cancel" state is sent when operationDidCancel arrives.
  if (manager_) manager_->CancelRestoreProcess();
}

// Reports a failure for which no manager has run, so the result carries no file counts. The reason
// is traced even if another ending was reported first.
void RestoreOperationController::failBeforeStart(const std::string& why) {
  trace("Interactive restore of " + userName() + " in " + profile() + " ended before it started: " + why);
  if (ended_.exchange(true)) return;
  Value data = resultData(nullptr);
  data.set("ErrorString", Value(why));
  sendProgress("FailWithError", data);
  // No enumeration will follow to set this flag, so it is set here before the controller is
  // released.
  enumerationDone_ = true;
  deleteControllerObj();
}

// ----- Callbacks ---------------------------------------------------------------------------------

Value RestoreOperationController::resultData(VexloOperationManager* m) const {
  // The counts are added only when a manager is given. Numbers and the remote flag travel as text,
  // for example "12" and "1".
  Value data = Value::makeDictionary({{"Profile", Value(profile())},
                                      {"isRemoteStart", Value(isRemoteStart_ ? "1" : "0")},
                                      {"RestoreLocation", Value(restoreDestination())}});
  if (m) {
    data.set("filesConsideredForRestore", Value(std::to_string(m->filesConsideredforOp())));
    data.set("succesFileCount", Value(std::to_string(m->succesFileCount())));
    data.set("failureFileCount", Value(std::to_string(m->failureFileCount())));
  }
  return data;
}

void RestoreOperationController::operationDidStart(VexloOperationManager&) {
  showPercentage_ = false;
  sendProgress("Start", Value(""));
}

void RestoreOperationController::operationDidFinishFileListGeneration(std::optional<std::uint64_t> totalBytes) {
  // Percentages are shown only when the total is known. A total of 0 bytes is still a known total;
  // an absent one turns them off.
  showPercentage_ = totalBytes.has_value();
  sendProgress("SizeCalculated", Value(""));
}

void RestoreOperationController::operationDidReceiveData(const Value& progress, VexloOperationManager&) {
  // Arriving data means that a retry has succeeded in resuming. Progress that comes in after the
  // end is dropped, so nothing follows the final state.
  isRetry_ = false;
  if (ended_) return;
  Value record = progress.isDictionary() ? progress : Value::makeDictionary();
  if (showPercentage_) record.set("showPercentage", Value("Yes"));
  {
    MutexLock g(stateMu_);
    // Kept for getPauseStateInfo, with the showPercentage mark already in it.
    pauseStateData_ = record;
  }
  sendProgress("InProgress", record);
}

void RestoreOperationController::operationStartedRetrying(VexloOperationManager&) {
  isRetry_ = true;
  sendProgress("Retry", Value(""));
}

// Does not test ended_ itself: the caller must have won the exchange. Releasing the controller is
// the last step, so callers read the manager's counts beforehand and do nothing afterwards.
void RestoreOperationController::end(const std::string& state, const Value& data) {
  sendProgress(state, data);
  deleteControllerObj();
}

void RestoreOperationController::operationDidFinishSuccessfully(VexloOperationManager& m) {
  if (ended_.exchange(true)) return;
  end("Success", resultData(&m));
}

void RestoreOperationController::operationDidFailWithError(const std::string& reason, VexloOperationManager& m) {
  if (ended_.exchange(true)) return;
  Value data = resultData(&m);
  data.set("ErrorString", Value(reason));
  end("FailWithError", data);
}

void RestoreOperationController::operationDidCancel(VexloOperationManager& m) {
  if (ended_.exchange(true)) return;
  end("Cancel", resultData(&m));
}

// This callback brings no manager, so the counts come from the owned one. The client sees the same
// "FailWithError" state as for other failures and can tell the quota case only by its reason.
void RestoreOperationController::operationDidFailWithOverQuota(const std::string& reason) {
  if (ended_.exchange(true)) return;
  Value data = resultData(manager_.get());
  data.set("ErrorString", Value(reason));
  end("FailWithError", data);
}

}  // namespace tarsel
