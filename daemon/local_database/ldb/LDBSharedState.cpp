/*
 * Holds the flags and names of the running local-database work and gives access to the queue,
 * detail plists and control files around it. The fields sit behind mu_, while detail plists have
 * their own lock, gDetailsMu, shared by all instances. The per-account getters and setters pick an
 * account name, then go through detailForUser or setDetailForUser, which read the plist from disk
 * on each call. Failed writes are traced and not returned, so callers cannot tell that a change
 * was lost.
 */
#include "daemon/local_database/ldb/LDBSharedState.h"

#include <ftw.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "daemon/core/local_storage/LocalDatabaseUpdateQueue.h"
#include "daemon/core/accounts/ScopedUserRights.h"
#include "daemon/core/accounts/UserFiles.h"
#include "foundation/files/ControlFile.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// One lock for every read-change-write of a detail plist in the process.
Mutex gDetailsMu;

// An empty path, an unreadable file and a plist that is not a dictionary all give nullopt, so
// callers cannot tell them apart.
std::optional<Value> readDictionaryFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto v = readPlistFile(path);
  if (!v || !v->isDictionary()) return std::nullopt;
  return std::move(v.value());
}

// Call with gDetailsMu held. The folder error is ignored because the write that follows fails as
// well and reports it in the Status.
Status writeDetails(const std::string& path, const Value& dict) {
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(path), ec);
  return writePlistFile(path, dict, PlistFormat::Xml, 0600);
}

}  // namespace

// The services are kept by reference and must outlive this object.
LDBSharedState::LDBSharedState(const LocalDatabaseServices& services) : s_(services), files_(services) {}

void LDBSharedState::reset() {
  // One hold of mu_ covers the flag and the account, so beginLDBOperation on another thread cannot
  // succeed while the old account name is still set.
  MutexLock lock(mu_);
  isLDBOperationInProgress_ = false;
  ldbUserName_.clear();
  isCleanupRunning_ = false;
  isLDBListingInProgress_ = false;
  requestDidFinish_ = false;
}

bool LDBSharedState::isLDBOperationInProgress() const {
  MutexLock lock(mu_);
  return isLDBOperationInProgress_;
}
void LDBSharedState::setIsLDBOperationInProgress(bool value) {
  MutexLock lock(mu_);
  isLDBOperationInProgress_ = value;
}
// Test and set happen under one lock, so of two threads calling at once only one gets true. That
// caller must clear the flag with setIsLDBOperationInProgress(false) or reset(), or later calls
// keep returning false.
bool LDBSharedState::beginLDBOperation() {
  MutexLock lock(mu_);
  if (isLDBOperationInProgress_) return false;
  isLDBOperationInProgress_ = true;
  return true;
}
std::string LDBSharedState::ldbUserName() const {
  MutexLock lock(mu_);
  return ldbUserName_;
}
void LDBSharedState::setLdbUserName(std::string user) {
  MutexLock lock(mu_);
  ldbUserName_ = std::move(user);
}
bool LDBSharedState::isCleanupRunning() const {
  MutexLock lock(mu_);
  return isCleanupRunning_;
}
void LDBSharedState::setIsCleanupRunning(bool value) {
  MutexLock lock(mu_);
  isCleanupRunning_ = value;
}
bool LDBSharedState::isLDBListingInProgress() const {
  MutexLock lock(mu_);
  return isLDBListingInProgress_;
}
void LDBSharedState::setIsLDBListingInProgress(bool value) {
  MutexLock lock(mu_);
  isLDBListingInProgress_ = value;
}
bool LDBSharedState::requestDidFinish() const {
  MutexLock lock(mu_);
  return requestDidFinish_;
}
void LDBSharedState::setRequestDidFinish(bool value) {
  MutexLock lock(mu_);
  requestDidFinish_ = value;
}
std::string LDBSharedState::localBackupDestinationPath() const {
  MutexLock lock(mu_);
  return localBackupDestinationPath_;
}
void LDBSharedState::setLocalBackupDestinationPath(std::string path) {
  MutexLock lock(mu_);
  localBackupDestinationPath_ = std::move(path);
}

// ===== Update queue ===========================================================

void LDBSharedState::notifyDaemonWithOpCode(const std::string& opCode, const Value& backupSet) {
  const std::string user = s_.daemonAccount();
  // Without a valid account name nothing is queued.
  if (!LDBFiles::isName(user)) return;
  if (auto st = LocalDatabaseUpdateQueue::add(files_.queueFile(), opCode, backupSet, user, ""); !st)
    daemonTrace("notifyDaemonWithOpCode: " + st.message());
}

void LDBSharedState::removeUser(const std::string& user) {
  if (auto st = LocalDatabaseUpdateQueue::removeUser(files_.queueFile(), user); !st)
    daemonTrace("removeUser: " + st.message());
}

std::vector<std::string> LDBSharedState::queuedUsers() const {
  return LocalDatabaseUpdateQueue::users(files_.queueFile());
}

bool LDBSharedState::shouldContinueAutoSyncForUser(const std::string& user) const {
  auto entry = LocalDatabaseUpdateQueue::entryFor(files_.queueFile(), user);
  if (!entry) return false;
  const std::string code = entry->stringFor("OpCode");
  if (code != "bckp" && code != "dscn") return false;
  // Members that are not strings are skipped, and a missing backup set is passed on as an empty
  // list.
  std::vector<std::string> set;
  if (const Value* b = entry->get("backupset"); b && b->isArray())
    for (const auto& p : b->array())
      if (p.isString()) set.push_back(p.string());
  return s_.mounts && MVUtility::isTimeMachineFolderPresentLocallyAndInBackupSet(set, *s_.mounts);
}

// ===== Detail plist ===========================================================

std::optional<Value> LDBSharedState::detailsOf(const std::string& user) const {
  // Takes gDetailsMu itself, so code already holding that lock must use readDictionaryFile
  // instead, as the two writers below do.
  MutexLock lock(gDetailsMu);
  return readDictionaryFile(files_.detailPlist(user));
}

// Looks only for a regular file, not at its content: a damaged plist gives true here but nullopt
// from detailsOf.
bool LDBSharedState::hasDetailPlist(const std::string& user) const {
  const std::string path = files_.detailPlist(user);
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

std::optional<Value> LDBSharedState::detailForUser(const std::string& user, const std::string& key) const {
  auto dict = detailsOf(user);
  if (!dict) return std::nullopt;
  if (const Value* v = dict->get(key)) return *v;
  return std::nullopt;
}

void LDBSharedState::setDetailForUser(const std::string& user, const std::optional<Value>& value,
                                      const std::string& key) {
  const std::string path = files_.detailPlist(user);
  if (path.empty()) return;
  // Held from the read to the write. Otherwise two threads setting different keys could both start
  // from the same old dictionary, and the later write would drop the earlier change.
  MutexLock lock(gDetailsMu);
  auto dict = readDictionaryFile(path);
  if (!dict) return;
  // A nullopt value removes the key.
  if (value) dict->set(key, *value);
  else dict->erase(key);
  if (auto st = writeDetails(path, *dict); !st) daemonTrace("LDB details not written: " + st.message());
}

// Keys not in members keep their values: {a:1, b:2} merged with {b:3} becomes {a:1, b:3}.
void LDBSharedState::mergeDetails(const std::string& user, const Value& members) {
  const std::string path = files_.detailPlist(user);
  if (path.empty() || !members.isDictionary()) return;
  MutexLock lock(gDetailsMu);
  Value dict = readDictionaryFile(path).value_or(Value(Value::Dictionary{}));
  for (const auto& [k, v] : members.dictionary()) dict.set(k, v);
  if (auto st = writeDetails(path, dict); !st) daemonTrace("LDB details not written: " + st.message());
}

std::optional<Value> LDBSharedState::ldbDetailForKey(const std::string& key) const {
  // ldbUserName() returns a copy and releases mu_ before gDetailsMu is taken, so the two locks are
  // never nested here.
  return detailForUser(ldbUserName(), key);
}
void LDBSharedState::setLDBDetail(const std::optional<Value>& value, const std::string& key) {
  setDetailForUser(ldbUserName(), value, key);
}
std::optional<Value> LDBSharedState::backupUserDetailForKey(const std::string& key) const {
  return detailForUser(s_.daemonAccount(), key);
}
void LDBSharedState::setBackupUserDetail(const std::optional<Value>& value, const std::string& key) {
  setDetailForUser(s_.daemonAccount(), value, key);
}

// ===== Other files ============================================================

bool LDBSharedState::isAutosyncEnabledForUser(const std::string& user) const {
  // The settings file is the console user's; the account asked about is a key inside it.
  const std::string path = files_.applicationUserDefault(s_.consoleUserName());
  if (path.empty()) return false;
  auto settings = UserFiles::readDictionary(path);
  if (!settings) return false;
  const Value* entry = settings->get(user);
  return entry && entry->isDictionary() && entry->boolFor("AutomaticSync");
}

void LDBSharedState::startRSyncOperation() {
  const std::string path = files_.cancelFile();
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(path), ec);
  // Replaces a "3" left by an earlier stop, which would otherwise cancel the new run.
  if (auto st = writeControlFile(path, "", 0644); !st) daemonTrace("cancel-check file: " + st.message());
}

void LDBSharedState::stopRSyncOperation() {
  const std::string path = files_.cancelFile();
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(path), ec);
  if (auto st = writeControlFile(path, "3", 0644); !st) daemonTrace("cancel-check file: " + st.message());
}

namespace {
int removeProgress(const char* path, const struct stat*, int type, struct FTW* ftw) {
  const char* name = path + ftw->base;
  const std::size_t n = std::strlen(name);
  static const char kExt[] = ".progress";
  // sizeof counts the closing zero, so the suffix length is 10 - 1 = 9. "a.progress" has 10
  // characters and is compared from index 1; a bare ".progress" has 9 and is kept.
  if (n > sizeof kExt - 1 && std::strcmp(name + n - (sizeof kExt - 1), kExt) == 0) {
    // FTW_DP is a folder whose contents were already visited. rmdir fails on one that still holds
    // other files, so it stays.
    if (type == FTW_DP) (void)::rmdir(path);
    else (void)::unlink(path);
  }
  // A non-zero value would end the walk, so failed removals are passed over.
  return 0;
}
}  // namespace

void LDBSharedState::deleteProgressFiles() {
  const std::string root = files_.rootFolder();
  // Keeps the walk from covering the whole disk.
  if (root.empty() || root == "/") return;
  // Depth first, never through a link: a link named "*.progress" is removed
  // itself, its target is not touched.
  (void)::nftw(root.c_str(), removeProgress, 16, FTW_PHYS | FTW_DEPTH);
}

bool LDBSharedState::isUsableDriveVolume(const std::string& dest) const {
  if (dest.empty() || dest[0] != '/' || !s_.mounts || !MVUtility::isVolume(dest, *s_.mounts)) return false;
  const std::string console = s_.consoleUserName();
  if (!s_.accounts || !LDBFiles::isName(console)) return false;
  auto entry = s_.accounts->byName(console);
  if (!entry) return false;
  bool allowed = false;
  // The rights are switched on a short-lived thread, so the caller's thread is left alone. join()
  // comes before allowed is read and keeps the captured references valid.
  std::thread([&] {
    ScopedUserRights rights(entry->uid, entry->gid, entry->name);
    // If the switch failed, access() is not asked, since its answer would not be about the console
    // user. X_OK on a folder is the right to enter it.
    allowed = rights.active() && ::access(dest.c_str(), R_OK | W_OK | X_OK) == 0;
  }).join();
  return allowed;
}

}  // namespace tarsel
