/*
 * Collects the extended attributes of a Time Machine store into one list file per machine folder
 * and uploads those files with the backup engine. The two stages meet only in the folder on disk:
 * storing writes the lists there, and backupFile later picks them up by suffix, names them in
 * source.txt and starts a background thread. Each upload works on its own copy of the connection
 * settings, so later setter calls do not affect it. mu_ guards the settings and threadsMu_ the
 * thread list, and the destructor waits for the threads.
 */
#include "daemon/operations/controllers/ClientTSXattrBackupManager.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "daemon/core/accounts/ScopedUserRights.h"
#include "daemon/operations/controllers/TSXattrWrapper.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// Has to match the ending of the names built in storeXattributesForTimeMachine; if the two differ,
// backupFile finds no lists.
constexpr std::string_view kListSuffix = ".idxlist";


// The bare names of a folder's entries, sorted; empty when it cannot be listed.
std::vector<std::string> entryNames(const std::string& folder) {
  // Errors are taken through the error code, not thrown. If listing fails partway, the names read
  // so far are still returned. Sorting makes the result independent of the order in which the file
  // system lists entries.
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

ClientTSXattrBackupManager::ClientTSXattrBackupManager(Services services) : services_(std::move(services)) {}

// Upload threads use this object through the captured this pointer, so they have to end before its
// members are destroyed.
ClientTSXattrBackupManager::~ClientTSXattrBackupManager() { waitForUploads(); }

namespace {

// Carries out an upload run through the Backup engine class. It keeps only the constant services
// and builds a new Backup for each call, so runs on different threads share no engine state.
class EngineXattrListUpload final : public XattrListUploadService {
 public:
  explicit EngineXattrListUpload(Backup::Services services) : services_(std::move(services)) {}
  std::int32_t upload(const ClientTSXattrBackupManager::UploadRun& run) override;

 private:
  const Backup::Services services_;
};

std::int32_t EngineXattrListUpload::upload(const ClientTSXattrBackupManager::UploadRun& run) {
  const ClientTSXattrBackupManager::Connection& c = run.connection;
  Backup::Settings s;
  s.executablePath = c.executorPath;
  s.userName = c.userName;
  s.password = c.password;
  s.port = c.port;
  s.serverIP = c.serverIP;
  s.errorFile = run.errorFile;
  // The folder with a trailing "/". The source file holds bare names, so they only make sense
  // relative to this path.
  s.backupSetPath = run.basePath;
  s.serverPath = run.destinationPath;
  s.isSSL = false;
  s.isVexloUser = c.isVexloUser;
  s.isDefaultKey = c.isDefaultKey;
  s.privateKey = c.privateKeyPath;
  s.isLocalBackup = c.isLocalBackup;
  Backup backup(s, services_);
  backup.setUploadLogFlag(false);
  backup.setThumbnailUploadFlag(false);
  backup.setNickName(run.nickName);
  backup.setDeviceID(c.deviceID);
  backup.setNewServerIP(c.newServerIP);
  // The engine writes into the account's server folder, or onto the local
  // drive the user can write, as the profile's user.
  if (c.reader && c.reader->uid != 0)
    backup.setRunAs(ChildCredentials::forUser(c.reader->uid, c.reader->gid, c.reader->name));
  // The engine's result is passed on unchanged; runUploads takes 0 as success and any other value
  // as a reason to try again.
  return backup.BackupData(run.sourceFile, run.destinationPath);
}

}  // namespace

std::shared_ptr<XattrListUploadService> ClientTSXattrBackupManager::engineUpload(Backup::Services services) {
  // The spawner is checked when the uploader is made, before services is moved from, and not first
  // when an upload runs.
  requireService(services.spawner, "EngineXattrListUpload", "a spawner");
  return std::make_shared<EngineXattrListUpload>(std::move(services));
}

// ===== Settings ===============================================================

void ClientTSXattrBackupManager::SetUserName(const std::string& value) {
  // The setters each lock for a single field, so an upload started between two calls would copy a
  // mix of old and new values. Use setConnection to change several together.
  MutexLock g(mu_);
  settings_.userName = value;
}
void ClientTSXattrBackupManager::SetPassword(const std::string& value) {
  MutexLock g(mu_);
  settings_.password = value;
}
void ClientTSXattrBackupManager::SetServerIP(const std::string& value) {
  MutexLock g(mu_);
  settings_.serverIP = value;
}
void ClientTSXattrBackupManager::setNewServerIP(const std::string& value) {
  MutexLock g(mu_);
  settings_.newServerIP = value;
}
void ClientTSXattrBackupManager::SetPortStr(const std::string& value) {
  MutexLock g(mu_);
  settings_.port = value;
}
void ClientTSXattrBackupManager::SetExecutorPath(const std::string& value) {
  MutexLock g(mu_);
  settings_.executorPath = value;
}
void ClientTSXattrBackupManager::SetVexloUser(bool value) {
  MutexLock g(mu_);
  settings_.isVexloUser = value;
}
void ClientTSXattrBackupManager::SetDefaultKeyFlag(bool value) {
  MutexLock g(mu_);
  settings_.isDefaultKey = value;
}
void ClientTSXattrBackupManager::SetPrivateKeyPath(const std::string& value) {
  MutexLock g(mu_);
  settings_.privateKeyPath = value;
}
void ClientTSXattrBackupManager::setMIsLocalBackup(bool value) {
  MutexLock g(mu_);
  settings_.isLocalBackup = value;
}
void ClientTSXattrBackupManager::setDeviceID(const std::string& value) {
  MutexLock g(mu_);
  settings_.deviceID = value;
}
void ClientTSXattrBackupManager::setConnection(const Connection& connection) {
  MutexLock g(mu_);
  // Replaces all settings under one lock, reader included, so a concurrent connection() sees
  // either the old set or the new one.
  settings_ = connection;
}
TarselXattrBackupManaging::Connection ClientTSXattrBackupManager::connection() const {
  MutexLock g(mu_);
  // Returns a copy made while the lock is held, so callers can work with it at length without
  // blocking the setters.
  return settings_;
}

// ===== Saving =================================================================

void ClientTSXattrBackupManager::storeXattributesForTimeMachine(const std::string& timeMachineFolder,
                                                                const std::string& folder) {
  const Connection settings = connection();
  // The store lies in the user's tree: it is read with the user's rights,
  // one component at a time, never through a link (a link named like the
  // store, or a folder swapped for one, leads nowhere). The lists are written
  // afterwards, with the daemon's rights, into its own folder.
  std::vector<std::pair<std::string, Value>> lists;
  {
    // Declared before the store's descriptor and confined to this block, so the descriptor closes
    // first and the rights are given back before any list is written. Without a reader the store
    // is read with the rights the daemon already has.
    std::optional<ScopedUserRights> rights;
    if (settings.reader) rights.emplace(settings.reader->uid, settings.reader->gid, settings.reader->name);
    // If the user's rights cannot be taken, the method stops here rather than read with the
    // daemon's own; no list is written.
    if (rights && !rights->active()) {
      daemonTrace(fillPlaceholders("Unable to take the user's rights to read (%@)", {timeMachineFolder}), false);
      return;
    }
    UniqueFd store(openWithoutLinks(timeMachineFolder, O_RDONLY | O_DIRECTORY));
    if (!store.valid()) {
      daemonTrace(fillPlaceholders("Unable to open (%@) without following links: %@",
                             {timeMachineFolder, std::strerror(errno)}), false);
      return;
    }
    for (const auto& machine : TSXattrWrapper::entryNamesAt(store.get())) {
      // A name becomes a line of the upload list: it may not break one.
      if (machine.find_first_of("\n\r") != std::string::npos) continue;
      // One dictionary per machine folder, holding the attributes of the folder itself and of its
      // direct children. A folder "Mac1" with a child "Disk" gives the keys "Mac1" and "Disk", and
      // deeper levels are not visited.
      Value list = Value::makeDictionary();
      list.set(machine, TSXattrWrapper::allXattributesAt(store.get(), machine));
      // Opened relative to the store's descriptor, so a change to the path above does not matter.
      // A plain file or a link fails to open here, and its list keeps just the entry for itself.
      UniqueFd machineFolder(::openat(store.get(), machine.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (machineFolder.valid()) {
        for (const auto& child : TSXattrWrapper::entryNamesAt(machineFolder.get()))
          list.set(child, TSXattrWrapper::allXattributesAt(machineFolder.get(), child));
      }
      // Held in memory because writing has to wait until the user's rights are given back.
      lists.emplace_back(machine, std::move(list));
    }
  }
  for (const auto& [machine, list] : lists) {
    const std::string listPath = fillPlaceholders("%@/.__%@.idxlist", {folder, machine});
    // A list that cannot be written is logged and the remaining machines still get theirs.
    if (auto st = writePlistFile(listPath, list); !st.isOk()) {
      daemonTrace(fillPlaceholders("Unable to write the file:(%@)", {listPath}), false);
    }
  }
}

// ===== Upload =================================================================

void ClientTSXattrBackupManager::backupFile(const std::string& folder, const std::string& destination) {
  std::string text;
  for (const auto& name : entryNames(folder)) {
    // The suffix keeps source.txt and error.rtf, which lie in the same folder, out of the upload.
    // Lists are taken whichever run wrote them.
    if (!name.ends_with(kListSuffix)) continue;
    // Separators go between names only, so two lists give ".__A.idxlist", a newline and
    // ".__B.idxlist", with no empty last line.
    if (!text.empty()) text += "\n";
    text += name;
  }
  const std::string sourceFile = fillPlaceholders("%@/source.txt", {folder});
  if (auto st = writeFileAtomically(sourceFile, text); !st.isOk()) {
    daemonTrace(fillPlaceholders("Unable to write the file:(%@)", {sourceFile}), false);
  }
  Value request = Value::makeDictionary(
      {{kSourceFileKey, sourceFile}, {kDestinationKey, destination}, {kRelativePathKey, folder}});

  // Clears out threads that have ended, so the list does not keep growing over many backups.
  joinFinishedUploads();
  // Shared by the thread and its record in threads_, so the flag stays valid while records are
  // moved about.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The settings are copied here on the calling thread, before the new one starts, so the upload
  // uses the account that was set at the time of this call.
  std::thread thread([this, request = std::move(request), settings = connection(), finished] {
    runUploads(request, settings);
    // Must stay the last step: joinFinishedUploads joins under the assumption that a thread with
    // this flag set is about to end.
    finished->store(true);
  });
  MutexLock g(threadsMu_);
  threads_.push_back(UploadThread{std::move(thread), std::move(finished)});
}

// The blocking variant: it runs all attempts on the caller's thread and returns after success or
// the last failure.
void ClientTSXattrBackupManager::backupXattributeList(const Value& request) { runUploads(request, connection()); }

void ClientTSXattrBackupManager::runUploads(const Value& request, const Connection& settings) const {
  UploadRun run;
  run.sourceFile = request.stringFor(kSourceFileKey);
  run.destinationPath = request.stringFor(kDestinationKey);
  run.relativePath = request.stringFor(kRelativePathKey);
  run.basePath = fillPlaceholders("%@/", {run.relativePath});
  run.errorFile = fillPlaceholders("%@/error.rtf", {run.relativePath});
  run.nickName = nickNameFor(run.destinationPath, settings);
  run.connection = settings;
  if (!services_.upload) {
    daemonTrace(fillPlaceholders("No uploader for the extended attribute lists of (%@)", {run.relativePath}), false);
    return;
  }
  std::int32_t result = -1;
  // Attempts count from 1 and follow each other without a pause. The number travels in run, so the
  // uploader can tell which attempt it is serving.
  for (run.attempt = 1; run.attempt <= kUploadAttempts; ++run.attempt) {
    // Each attempt starts with an empty error file, so what the engine writes
    // there belongs to this attempt alone.
    if (auto st = writeFileAtomically(run.errorFile, ""); !st.isOk()) {
      daemonTrace(fillPlaceholders("Unable to write the file:(%@)", {run.errorFile}), false);
    }
    // An exception counts as a failed attempt. On a background thread, one that escaped would end
    // the whole process through std::terminate.
    try {
      result = services_.upload->upload(run);
    } catch (const std::exception& e) {
      daemonTrace(fillPlaceholders("Extended attribute upload failed: %@", {e.what()}), false);
      result = -1;
    } catch (...) {
      result = -1;
    }
    if (result == 0) return;
  }
  daemonTrace(fillPlaceholders("Extended attribute lists of (%@) were not uploaded to (%@): last result %@",
                         {run.relativePath, run.destinationPath, std::to_string(result)}), false);
}

std::string ClientTSXattrBackupManager::nickNameFor(const std::string& destination, const Connection& settings) const {
  // Without the account service the type falls back to 0. Only the two de-duplicating account
  // types get a nickname; others get an empty one.
  const std::int32_t type = services_.accountTypes ? services_.accountTypes->typeOfUser(settings.userName) : 0;
  if (type != kUserTypeDedupBySettings && type != kUserTypeDedupByLogin) return "";
  // The second piece of the destination split at "/": the first folder after the leading "/".
  const auto first = destination.find('/');
  if (first == std::string::npos) return "";
  const auto second = destination.find('/', first + 1);
  // For "/Mac1/Users" the slashes stand at 0 and 5, so this takes 4 characters from position 1:
  // "Mac1". Without a second slash, as in "/Mac1", the rest of the text is taken.
  return destination.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// ===== Threads ================================================================

void ClientTSXattrBackupManager::joinFinishedUploads() {
  std::vector<UploadThread> done;
  {
    MutexLock g(threadsMu_);
    // Running threads move to the front in their old order and finished ones to the back, where
    // they are moved out and erased in one piece.
    auto split = std::stable_partition(threads_.begin(), threads_.end(),
                                       [](const UploadThread& t) { return !t.finished->load(); });
    std::move(split, threads_.end(), std::back_inserter(done));
    threads_.erase(split, threads_.end());
  }
  // Joined after the lock is released, so other callers can reach the list meanwhile.
  for (auto& t : done) t.thread.join();
}

void ClientTSXattrBackupManager::waitForUploads() {
  std::vector<UploadThread> running;
  {
    MutexLock g(threadsMu_);
    // Taking the whole list under the lock means two callers cannot join the same thread. Uploads
    // started after the swap are not waited for by this call.
    running.swap(threads_);
  }
  for (auto& t : running) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace tarsel
