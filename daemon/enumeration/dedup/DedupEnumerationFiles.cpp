/*
 * Reads and writes the property lists and the work folder that belong to one account and profile.
 * Paths are built from named templates, filled with the home and account. Readers turn missing or
 * malformed files into empty results, and writers trace a failed write without telling the caller.
 * Changes to the newline lists run as read, modify and write under one process-wide lock, while
 * the entry counts use the lock shared with the size calculation.
 */
#include "daemon/enumeration/dedup/DedupEnumerationFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "daemon/core/accounts/AccountSettingsFiles.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"

namespace tarsel {

namespace {

// One lock for every rewrite of the per-entry results and the newline list of
// this process (the enumerations of several profiles share the account files).
std::mutex& filesMutex() {
  // Being local to the function, the mutex is built on first use, whatever the order of static
  // initialisation. It is not recursive: a method holding it must not call another that takes it.
  static std::mutex mu;
  return mu;
}

// Missing, unreadable and wrongly typed files all look like an empty dictionary. A caller that
// must tell them apart reads the file itself, as clearOnlineNewlineNames does.
Value readDictionaryAt(const std::string& path) {
  auto read = readUntrustedPlistFile(path);
  if (!read || !read.value().isDictionary()) return Value::makeDictionary();
  return read.value();
}

// Accepts null, so the result of a get() can be passed straight in. Entries that are not strings
// are dropped and the order is kept.
std::vector<std::string> stringsOf(const Value* array) {
  std::vector<std::string> out;
  if (!array || !array->isArray()) return out;
  for (const auto& v : array->array())
    if (v.isString()) out.push_back(v.string());
  return out;
}

Value arrayOf(const std::vector<std::string>& items) {
  Value::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return Value(std::move(a));
}


}  // namespace

DedupEnumerationFiles::DedupEnumerationFiles(std::string home, std::optional<FileOwner> owner, std::string account)
    : home_(std::move(home)), owner_(owner), account_(std::move(account)) {}

// Home comes first and account second; the templates depend on that order.
std::string DedupEnumerationFiles::homePath(const char* key) const {
  return fillPlaceholders(MVLocalizedString(key), {home_, account_});
}

std::string DedupEnumerationFiles::accountPath(const char* key) const {
  return fillPlaceholders(MVLocalizedString(key), {account_});
}

void DedupEnumerationFiles::writeHomePlist(const std::string& path, const Value& value) const {
  // Giving a file to another user needs root, so without it no owner is asked for.
  const auto owner = ::geteuid() == 0 ? owner_ : std::nullopt;
  if (auto done = BackupSetSizeFiles::writeUserPlist(path, value, owner); !done)
    dedupTrace("Could not write " + path + ": " + done.message(), false);
}

void DedupEnumerationFiles::writeRootPlist(const std::string& path, const Value& value) const {
  std::error_code ec;
  // The error code is not looked at here: if the folder cannot be made, the write below fails and
  // is traced.
  std::filesystem::create_directories(deletingLastPathComponent(path), ec);
  auto bytes = serializePlist(value, PlistFormat::Xml);
  if (!bytes) return;
  if (auto done = writeFileAtomically(path, bytes.value(), 0644); !done)
    dedupTrace("Could not write " + path + ": " + done.message(), false);
}

// Only readability counts. A file that is not a valid property list still exists here, while
// dedupBackupSetOrder gives an empty order for it.
bool DedupEnumerationFiles::dedupOrderFileExists() const {
  return static_cast<bool>(readUntrustedFile(homePath("DedupBackupsetOrder")));
}

std::vector<std::string> DedupEnumerationFiles::dedupBackupSetOrder() const {
  const Value order = readDictionaryAt(homePath("DedupBackupsetOrder"));
  std::vector<std::string> out;
  // Counting up keeps the numeric order, where sorting the keys as text would put "10" before "2".
  // The range comes from the size: {"0": A, "2": C} has size 2, so keys 0 and 1 are tried and only
  // A is returned.
  const std::size_t count = order.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Value* entry = order.get(std::to_string(i));
    if (entry && entry->isString() && !entry->string().empty()) out.push_back(entry->string());
  }
  return out;
}

std::vector<std::string> DedupEnumerationFiles::backupSetArray(bool local) const {
  auto read = readUntrustedPlistFile(homePath(local ? "LocalBackupsetPath" : "BackupsetPath"));
  if (!read) return {};
  return stringsOf(&read.value());
}

std::string DedupEnumerationFiles::sizeFilePath() const { return homePath("DedupBackupsetSize"); }
std::string DedupEnumerationFiles::entryCountFilePath() const { return homePath("BackupsetSizePath"); }
std::string DedupEnumerationFiles::permissionDeniedPath() const { return homePath("PermissionDeniedFolderFilePath"); }
std::string DedupEnumerationFiles::newlineFilePath() const { return accountPath("FilePathForNewineFilesList"); }

Value DedupEnumerationFiles::readSizeFile() const { return readDictionaryAt(sizeFilePath()); }

// Replaces the whole file and takes no lock, so a caller that reads, changes and writes it back
// must keep other writers out itself.
void DedupEnumerationFiles::writeSizeFile(const Value& sizes) const { writeHomePlist(sizeFilePath(), sizes); }

void DedupEnumerationFiles::writeEntryFileCount(const std::string& entry, std::uint64_t count) const {
  // Taken before the read: otherwise two writers could start from the same counts and the later
  // write would lose the other's entry.
  std::lock_guard lock(BackupSetSizeFiles::sizeListMutex());
  Value counts = readDictionaryAt(entryCountFilePath());
  counts.set(entry, Value(std::to_string(count)));
  writeHomePlist(entryCountFilePath(), counts);
}

void DedupEnumerationFiles::writePermissionDeniedFolders(const std::vector<std::string>& folders) const {
  const std::string path = permissionDeniedPath();
  // Removing a name in the user's folder: unlink never follows a link.
  ::unlink(path.c_str());
  // With nothing to report the file stays absent, so an old list does not outlive the walk that
  // made it.
  if (folders.empty()) return;
  writeHomePlist(path, arrayOf(folders));
}

bool DedupEnumerationFiles::dedupStatusAllowsEnumeration() const {
  return BackupSetSizeFiles::dedupStatusAllowsNetworkDrive(home_, account_);
}

std::optional<std::string> DedupEnumerationFiles::serverRoot() const {
  const Value info = readDictionaryAt(accountPath("DeviceInfoPath"));
  const Value* root = info.get("server_root");
  // An empty string is still returned as a value; nullopt means that the key is missing or is not
  // text.
  if (!root || !root->isString()) return std::nullopt;
  return root->string();
}

bool DedupEnumerationFiles::protectionOn(const Accounts& accounts) const {
  const auto state = AccountSettingsFiles::readDictionary(accounts, "CDPFilePath", account_);
  // The account name must match as well, so a state stored for another account does not count as
  // on.
  return state && state->stringFor("Enabled") == "1" && state->stringFor("Username") == account_;
}

Value DedupEnumerationFiles::readNewlineFile() const { return readDictionaryAt(newlineFilePath()); }

void DedupEnumerationFiles::appendOnlineNewlineNames(const std::vector<std::string>& names) const {
  std::lock_guard lock(filesMutex());
  Value file = readNewlineFile();
  const Value* existing = file.get("OnlineNewlineFilesList");
  if (names.empty() && !existing) return;
  // stringsOf copies the names out before set() changes the dictionary that `existing` points
  // into. Repeated names are kept here, unlike in addProtectionNewlineNames.
  std::vector<std::string> list = stringsOf(existing);
  list.insert(list.end(), names.begin(), names.end());
  file.set("OnlineNewlineFilesList", arrayOf(list));
  writeRootPlist(newlineFilePath(), file);
}

void DedupEnumerationFiles::clearOnlineNewlineNames() const {
  std::lock_guard lock(filesMutex());
  // Read directly so that a missing file can be told from an empty one and is not created. The
  // file's other lists are written back unchanged.
  auto read = readUntrustedPlistFile(newlineFilePath());
  if (!read || !read.value().isDictionary()) return;
  dedupTrace("====== ClearData : Removing all newline files from plist in Online backup ===== ", false);
  Value file = read.value();
  file.set("OnlineNewlineFilesList", Value::makeArray());
  writeRootPlist(newlineFilePath(), file);
}

void DedupEnumerationFiles::removeNewlineName(const std::string& path) const {
  std::lock_guard lock(filesMutex());
  Value file = readNewlineFile();
  if (!file.isDictionary() || file.size() == 0) return;
  bool changed = false;
  for (auto& [key, list] : file.dictionary()) {
    if (!list.isArray()) continue;
    std::vector<std::string> kept;
    for (const auto& name : stringsOf(&list))
      if (name != path) kept.push_back(name);
    // The sizes differ when the name was found, however often it occurred: three entries with one
    // match keep two. Entries that are not strings are dropped by stringsOf and also count as a
    // change.
    if (kept.size() != list.size()) {
      list = arrayOf(kept);
      changed = true;
    }
  }
  // Skipping the write when no list held the name spares a rewrite for files that were never
  // listed.
  if (changed) writeRootPlist(newlineFilePath(), file);
}

void DedupEnumerationFiles::addProtectionNewlineNames(const std::vector<std::string>& names) const {
  std::lock_guard lock(filesMutex());
  Value file = readNewlineFile();
  const Value* protection = file.get("CDPBackupeNewlineFilesList");
  // With no new names, the file is rewritten only if the protection list already holds something.
  if (names.empty() && (!protection || protection->size() == 0)) return;
  std::vector<std::string> online = stringsOf(file.get("OnlineNewlineFilesList"));
  std::set<std::string> seen(online.begin(), online.end());
  // insert() reports false for a name already seen, in the file or earlier in `names`. Online [A,
  // B] with names [B, C, C] becomes [A, B, C], while an empty protection list becomes [B, C, C].
  for (const auto& n : names)
    if (seen.insert(n).second) online.push_back(n);
  std::vector<std::string> cdp = stringsOf(protection);
  cdp.insert(cdp.end(), names.begin(), names.end());
  if (!names.empty()) file.set("OnlineNewlineFilesList", arrayOf(online));
  file.set("CDPBackupeNewlineFilesList", arrayOf(cdp));
  writeRootPlist(newlineFilePath(), file);
}

// The final slash lets file names be appended directly, as ChecksumRunFiles::of expects of its
// folder.
std::string DedupEnumerationFiles::checksumFolder() const { return accountPath("DedupCheckSumFolder") + "/"; }

bool DedupEnumerationFiles::recreateChecksumFolder() const {
  removeChecksumFolder();
  std::string folder = checksumFolder();
  folder.pop_back();
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(folder), ec);
  // mkdir narrows its mode by the process umask, so the chmod that follows sets 0700 exactly.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    dedupTrace("Could not make the checksum folder " + folder, false);
    return false;
  }
  ::chmod(folder.c_str(), 0700);
  return true;
}

void DedupEnumerationFiles::removeChecksumFolder() const {
  std::string folder = checksumFolder();
  // Without the slash the path names the entry itself; with it, a link of that name would be
  // resolved to its target.
  folder.pop_back();
  // The error-code form does not throw. A folder that is already gone is no error, and other
  // failures are not reported to the caller.
  std::error_code ec;
  // remove_all removes links themselves, never what they point at.
  std::filesystem::remove_all(folder, ec);
}

}  // namespace tarsel
