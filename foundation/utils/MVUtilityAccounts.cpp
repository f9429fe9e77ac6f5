// MVUtility: small account and settings files: the server port, the
// de-duplication file index, the stored private key, the retention switches,
// the login-details flags, the removed-computers list and the local database
// markers.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <atomic>
#include <utility>

#include "foundation/files/AtomicFile.h"
#include "foundation/logging/RetainLogs.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MVUtilityInternal.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/TextCase.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

using namespace mvutility_detail;

// Holds 2 for a de-duplication server and 0 otherwise. Being atomic, it can be set on one thread
// while another reads it through isDedupServer.
std::atomic<int> gAccountType{0};

// Rewrites a plist atomically and gives it back to whoever owned it before
// (files in a user's home stay the user's).
bool rewritePlist(const std::string& path, const Value& value) {
  // Owner and mode are read before the write, because afterwards the path may name a new file with
  // different ones. If the path can't be examined, the file is written with 0644 and its ownership
  // is left alone.
  struct stat st;
  const bool known = ::stat(path.c_str(), &st) == 0;
  // The mask can only take permissions away: 0600 stays 0600, while 0664 and 0755 both become
  // 0644.
  if (!writePlistFile(path, value, PlistFormat::Xml, known ? (st.st_mode & 0644) : 0644)) return false;
  if (known) {
    AccountEntry owner;
    owner.uid = st.st_uid;
    owner.gid = st.st_gid;
    giveTo(path, owner);
  }
  return true;
}

// Both names must be single path components before use, since the user becomes part of the path
// and the profile selects the home. The callers read nullopt differently:
// shouldFollowPollingFlowForUser turns it into true, isRealDedupUser into false.
std::optional<std::string> loginDetailsPath(std::string_view user, std::string_view profile,
                                            const Accounts& accounts) {
  if (!isSinglePathComponent(user) || !isSinglePathComponent(profile)) return std::nullopt;
  const auto home = accounts.homeOf(profile);
  if (!home) return std::nullopt;
  return keyPath("LoginDetailsFilePath", {*home, user});
}

// The database counts as downloaded when its file is present and the marker file is absent, so a
// marker left in place keeps the answer false. For user "ann" and suffix "_repo.mv" the file is
// "ann_repo.mv" in the LDB_NEW_DEDUP folder.
bool databaseDownloaded(std::string_view user, const char* fileTemplateSuffix, const char* markerKey) {
  if (!isSinglePathComponent(user)) return false;
  const auto folder = keyPath("LDB_NEW_DEDUP", {user});
  const auto marker = keyPath(markerKey, {user});
  if (!folder || !marker) return false;
  const std::string file = *folder + "/" + std::string(user) + fileTemplateSuffix;
  return MVUtility::isFileExists(file) && !MVUtility::isFileExists(*marker);
}

}  // namespace

std::string MVUtility::modifyMervoUserName(std::string_view name) { return lowercaseText(name); }

// An empty result means a bad profile name, an unknown home or no configured path.
// getVexloSrvPortAtPath accepts that empty string and answers with its default.
std::string MVUtility::pathForApplicationFile(std::string_view profile, const Accounts& accounts) {
  if (!isSinglePathComponent(profile)) return "";
  const auto home = accounts.homeOf(profile);
  if (!home) return "";
  const auto path = keyPath("LastUserLoginDetailsFilePath", {*home});
  return path ? MervoExtension::standardizedPath(*path) : "";
}

std::string MVUtility::getVexloSrvPort(std::string_view profile, const Accounts& accounts) {
  return getVexloSrvPortAtPath(pathForApplicationFile(profile, accounts));
}

// Looks up the account by the real user id, not the effective one, so a process with a changed
// effective id still gets the settings of the user who started it.
std::string MVUtility::getVexloSrvPort(const Accounts& accounts) {
  const auto me = accounts.byUid(::getuid());
  if (!me || me->home.empty()) return "443";
  const auto path = keyPath("LastUserLoginDetailsFilePath", {me->home});
  return getVexloSrvPortAtPath(path ? MervoExtension::standardizedPath(*path) : "");
}

// An empty path, an unreadable plist, a missing key and an empty value all give "443", so callers
// have no failure to handle.
std::string MVUtility::getVexloSrvPortAtPath(const std::string& lastLoginDetails) {
  if (lastLoginDetails.empty()) return "443";
  auto details = readPlist(lastLoginDetails);
  if (!details) return "443";
  const Value* port = details->get("vexlosrvrport");
  const std::string text = port ? port->asString() : "";
  return text.empty() ? "443" : text;
}

// The index file lives in the console user's home, and the user argument only selects the file
// there; the two names may differ. Asking can also write, because fileIndexAtPath creates a file
// that doesn't exist yet.
std::string MVUtility::getFileIndexForDedupUser(std::string_view user, const ConsoleUser& console,
                                                const Accounts& accounts) {
  const auto consoleUser = currentConsoleUserName(console);
  if (!consoleUser || !isSinglePathComponent(user)) return "0";
  const auto owner = accounts.byName(*consoleUser);
  if (!owner || owner->home.empty()) return "0";
  const auto path = keyPath("FileIndexPathForDedupUser", {owner->home, user});
  return path ? fileIndexAtPath(*path, owner) : "0";
}

// Builds the same path as getFileIndexForDedupUser, and the two must stay in step or a stored
// index won't be found again. With no console user, no home or a bad user name it returns false
// before touching the disk.
bool MVUtility::setFileIndexForDedupUser(std::string_view user, std::string_view index, const ConsoleUser& console,
                                         const Accounts& accounts) {
  const auto consoleUser = currentConsoleUserName(console);
  if (!consoleUser || !isSinglePathComponent(user)) return false;
  const auto owner = accounts.byName(*consoleUser);
  if (!owner || owner->home.empty()) return false;
  const auto path = keyPath("FileIndexPathForDedupUser", {owner->home, user});
  return path && setFileIndexAtPath(*path, index, owner);
}

// A first read stores "0", so the file exists from then on. A failed store is ignored because the
// answer is "0" either way. A file that exists but is unreadable or lacks the key also gives "0",
// and is not rewritten.
std::string MVUtility::fileIndexAtPath(const std::string& plistPath, const std::optional<AccountEntry>& owner) {
  if (!isFileExists(plistPath)) {
    (void)setFileIndexAtPath(plistPath, "0", owner);
    return "0";
  }
  auto plist = readPlist(plistPath);
  const Value* index = plist ? plist->get("FILE_INDEX_FOR_DEDUP_USER") : nullptr;
  const std::string text = index ? index->asString() : "";
  return text.empty() ? "0" : text;
}

bool MVUtility::setFileIndexAtPath(const std::string& plistPath, std::string_view index,
                                   const std::optional<AccountEntry>& owner) {
  // Starting from the stored dictionary keeps its other keys. An unreadable file, or one whose
  // root is not a dictionary, is replaced by a dictionary holding just the index.
  Value plist = readPlist(plistPath).value_or(Value::makeDictionary());
  if (!plist.isDictionary()) plist = Value::makeDictionary();
  plist.set("FILE_INDEX_FOR_DEDUP_USER", std::string(index));
  if (!writePlistFile(plistPath, plist)) return false;
  // Ownership is handed over after the write, since the write may have produced a new file.
  giveTo(plistPath, owner);
  return true;
}

// The key file sits in the user's folder under the application root. If a file named by the
// EncKeyPath path with "ENCL" appended exists, the key file's name gets the same suffix, so that
// marker decides which of two files is read.
std::string MVUtility::privateKeyEncodedStringForUser(std::string_view user) {
  if (!isSinglePathComponent(user)) return "";
  const auto folder = keyPath("ApplicationRootFolderPath");
  if (!folder) return "";
  std::string name(kPrivateKeyFileName);
  if (const auto marker = keyPath("EncKeyPath", {user});
      marker && isFileExists(MervoExtension::standardizedPath(*marker) + "ENCL"))
    name += "ENCL";
  return privateKeyAtPath(*folder + "/" + std::string(user) + "/" + name);
}

// The file holds encrypted text and the caller receives it decrypted. An unreadable file gives "".
std::string MVUtility::privateKeyAtPath(const std::string& keyFile) {
  auto text = readWholeFile(keyFile, 1 << 20);
  return text ? MervoExtension::decryptedString(*text) : "";
}

std::optional<std::string> MVUtility::getServername1(std::string_view hostName) {
  // The account's older web hosts and the hosts that serve them today.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kHosts = {{
      {"evs.caldreth.com", "web.caldreth.com"},
      {"evs1.caldreth.com", "web1.caldreth.com"},
      {"evs2.caldreth.com", "web2.caldreth.com"},
      {"evs3.caldreth.com", "web3.caldreth.com"},
      {"evsweb.caldreth.com", "www.caldreth.com"},
  }};
  // The comparison is exact and case-sensitive. Nullopt means the host has no replacement, not
  // that the lookup failed.
  for (const auto& [legacy, current] : kHosts)
    if (legacy == hostName) return std::string(current);
  return std::nullopt;
}

// The leading :: and namespace select the free function. An unqualified call would find this
// member first and recurse without end.
bool MVUtility::shouldRetainLogs() { return ::tarsel::shouldRetainLogs(); }

bool MVUtility::shouldRetainCoreOperationFiles() {
  const auto path = keyPath("RetainDetailsFile");
  return path && retainSwitchAtPath(*path, "ShouldRetainCoreOperationFiles");
}

// Only the string "1" switches the option on. A number 1, a boolean true, a missing key and an
// unreadable file all count as off.
bool MVUtility::retainSwitchAtPath(const std::string& plistPath, std::string_view member) {
  auto plist = readPlist(plistPath);
  const Value* v = plist ? plist->get(member) : nullptr;
  return v && v->isString() && v->string() == "1";
}

bool MVUtility::shouldFollowPollingFlowForUser(std::string_view user, std::string_view profile,
                                               const Accounts& accounts) {
  const auto path = loginDetailsPath(user, profile, accounts);
  return !path || shouldFollowPollingFlowAtPath(*path);
}

bool MVUtility::isRealDedupUser(std::string_view user, std::string_view profile, const Accounts& accounts) {
  const auto path = loginDetailsPath(user, profile, accounts);
  return path && isRealDedupUserAtPath(*path);
}

// Polling is the default: it is given up only when the value is the exact string "yes", so "YES"
// or an unreadable file still means polling.
bool MVUtility::shouldFollowPollingFlowAtPath(const std::string& loginDetails) {
  auto details = readPlist(loginDetails);
  const Value* v = details ? details->get("remote_manage_websock_server") : nullptr;
  return !(v && v->isString() && v->string() == "yes");
}

// Here the default is the other way round from the polling check: an unreadable file or a missing
// key means false.
bool MVUtility::isRealDedupUserAtPath(const std::string& loginDetails) {
  auto details = readPlist(loginDetails);
  const Value* v = details ? details->get("dedup_enabled") : nullptr;
  return v && v->asBool(false);
}

// The home is only a test that the profile belongs to a known account; it plays no part in the
// path. The answer is also false when this machine has no id.
bool MVUtility::isMachineDeletedForUser(std::string_view user, std::string_view profile, const Accounts& accounts,
                                        const MachineIdentity& machine) {
  if (!isSinglePathComponent(profile)) return false;
  const auto home = accounts.homeOf(profile);
  const auto id = machineIDForRemoteMange(machine);
  if (!home || !id) return false;
  // The record is root's, outside the home, kept per profile.
  const auto path = keyPath("RemoteManageInfoPath", {profile});
  return path && isMachineDeletedAtPath(*path, user, profile, *id);
}

void MVUtility::removeMachineDeleteEntryForUser(std::string_view user, std::string_view profile,
                                                const Accounts& accounts, const MachineIdentity& machine) {
  if (!isSinglePathComponent(profile)) return;
  const auto home = accounts.homeOf(profile);
  const auto id = machineIDForRemoteMange(machine);
  if (!home || !id) return;
  if (const auto path = keyPath("RemoteManageInfoPath", {profile}))
    (void)removeMachineDeleteEntryAtPath(*path, user, profile, *id);
}

// The entry names its own destination: its "pname" becomes part of the path, so it must be a
// single path component. isMachineDeletedForUser later looks under that same profile.
bool MVUtility::saveRemoteManageInfoInRoot(const Value& entry) {
  if (!entry.isDictionary()) return false;
  const std::string profile = entry.stringFor("pname");
  if (!isSinglePathComponent(profile)) return false;
  const auto path = keyPath("RemoteManageInfoPath", {profile});
  return path && saveRemoteManageInfoAtPath(*path, entry);
}

// Adds to the stored array, or starts a new one if the file is missing or holds something else. An
// entry equal in full to a stored one counts as success without a write.
bool MVUtility::saveRemoteManageInfoAtPath(const std::string& listFile, const Value& entry) {
  Value list = Value::makeArray();
  if (auto stored = readPlist(listFile); stored && stored->isArray()) list = *stored;
  for (const auto& e : list.array())
    if (e == entry) return true;  // recorded once
  list.array().push_back(entry);
  // Root's alone: the folder 0700, the record 0600.
  const std::string folder = listFile.substr(0, listFile.rfind('/'));
  // create_directories returns false when the folder already exists, so the error code is what
  // tells failure. The chmod also runs on an existing folder and narrows its mode before the
  // record is written.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || ::chmod(folder.c_str(), 0700) != 0) return false;
  return writePlistFile(listFile, list, PlistFormat::Xml, 0600).isOk();
}

namespace {
// The identity is user, profile and machine id together; other fields in the entry don't matter
// here, unlike the full comparison made when saving.
bool isEntryFor(const Value& e, std::string_view user, std::string_view profile, std::string_view machineId) {
  return e.isDictionary() && e.stringFor("cname") == user && e.stringFor("pname") == profile &&
         e.stringFor("mid") == machineId;
}
}  // namespace

bool MVUtility::isMachineDeletedAtPath(const std::string& listFile, std::string_view user, std::string_view profile,
                                       std::string_view machineId) {
  auto list = readPlist(listFile);
  if (!list || !list->isArray()) return false;
  for (const auto& e : list->array())
    if (isEntryFor(e, user, profile, machineId)) return true;
  return false;
}

// Removes the first matching entry and returns true once the shortened list is written. With no
// match the file is left untouched and the result is false.
bool MVUtility::removeMachineDeleteEntryAtPath(const std::string& listFile, std::string_view user,
                                               std::string_view profile, std::string_view machineId) {
  auto list = readPlist(listFile);
  if (!list || !list->isArray()) return false;
  auto& items = list->array();
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (!isEntryFor(*it, user, profile, machineId)) continue;
    items.erase(it);
    // Returning straight after the erase matters, because erase invalidates the iterator the loop
    // would go on to use. A record stored as 0600 keeps that mode through rewritePlist.
    return rewritePlist(listFile, *list);
  }
  return false;
}

bool MVUtility::isAccountDBDownloadedForUser(std::string_view user) {
  return databaseDownloaded(user, "_account.mv", "AccountDBTempTextFile");
}

bool MVUtility::isRepoDBDownloadedForUser(std::string_view user) {
  return databaseDownloaded(user, "_repo.mv", "RepoDBTempTextFile");
}

// Until this is called the stored type is 0, so isDedupServer answers false.
void MVUtility::setUserTypeWithDedupServerState(bool isDedupServer) { gAccountType = isDedupServer ? 2 : 0; }

bool MVUtility::isDedupServer() { return gAccountType.load() == 2; }

}  // namespace tarsel
