/*
 * Turns Mac paths into the stored server forms and back for backup, autosync and the clean-ups. A
 * typical member settles which computer folder goes in front and whether the account has the mark,
 * then leaves the text work to a pathforms function. Depending on the member, the folder comes
 * from the field behind mu_, from a plist or from an argument. mu_ guards just the two settable
 * fields and is not held during file access.
 */
#include "daemon/local_database/ldb/LDBPathForms.h"

#include <filesystem>

#include "daemon/database/local/ServerPathForms.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace pf = pathforms;

bool LDBPathForms::isMultiplePCEnabled() const {
  MutexLock lock(mu_);
  return isMultiplePCEnabled_;
}
void LDBPathForms::setIsMultiplePCEnabled(bool enabled) {
  MutexLock lock(mu_);
  isMultiplePCEnabled_ = enabled;
}
std::string LDBPathForms::multiplePCFolderName() const {
  MutexLock lock(mu_);
  return multiplePCFolderName_;
}
void LDBPathForms::setMultiplePCFolderName(std::string name) {
  MutexLock lock(mu_);
  multiplePCFolderName_ = std::move(name);
}

// An account without a mark path counts as unmarked. The error_code overload makes a failed lookup
// read as unmarked too, instead of throwing.
bool LDBPathForms::hasVexloMark(const std::string& user) const {
  const std::string path = state_.files().vexloMark(user);
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

std::optional<Value> LDBPathForms::stateEntry(const std::string& user) const {
  auto plist = readPlistFile(state_.files().multiplePCState());
  if (!plist || !plist->isDictionary()) return std::nullopt;
  const Value* entry = plist->get(user);
  if (!entry || !entry->isDictionary()) return std::nullopt;
  // Copied out, because entry points into plist, which is destroyed on return.
  return *entry;
}

// The folder needs three things: forBackup, a non-empty name in memory, and "1" as the account's
// EnableMultipleMacBackupKey on disk. If one is missing, the path is stored without a computer
// folder.
std::string LDBPathForms::ldbWindowsPathWithString(const std::string& path, bool forBackup) const {
  const auto& s = state_.services();
  const std::string current = s.daemonAccount();
  std::string p = path;
  const std::string folder = multiplePCFolderName();
  if (forBackup && !folder.empty()) {
    auto entry = stateEntry(current);
    if (entry && entry->stringFor("EnableMultipleMacBackupKey") == "1") p = pf::folderJoin(folder, p);
  }
  // With no daemon account set, the mark is looked up for the account of the running update.
  const std::string markUser = current.empty() ? state_.ldbUserName() : current;
  return pf::storedForm(p, hasVexloMark(markUser), true);
}

// Unlike ldbWindowsPathWithString, this takes the folder name from the detail plist of
// ldbUserName, while the mark is still that of the daemon account. A missing or non-string name
// leaves the path as it is.
std::string LDBPathForms::ldbAutosyncPathWithString(const std::string& path, bool forBackup) const {
  const auto& s = state_.services();
  std::string p = path;
  if (forBackup) {
    auto details = state_.detailsOf(state_.ldbUserName());
    if (details && details->boolFor("ISMultiplePCEnabled")) {
      if (const Value* name = details->get("MultiplePCName"); name && name->isString())
        p = pf::folderJoin(name->string(), p);
    }
  }
  return pf::storedForm(p, hasVexloMark(s.daemonAccount()), false);
}

std::string LDBPathForms::ldbMVCleanupPathWithString(const std::string& path, bool, const std::string& user,
                                                     const std::optional<std::string>& mpc) const {
  // Only nullopt skips the join; an empty string still goes through folderJoin.
  const std::string p = mpc ? pf::folderJoin(*mpc, path) : path;
  return pf::storedForm(p, hasVexloMark(user), false);
}

std::string LDBPathForms::ldbWindowsPathWithStringForPeriodicCleanup(const std::string& path, bool,
                                                                     const std::string& mpcName) const {
  // The mark is passed as true without a file lookup, since this member gets no account to look
  // up.
  return pf::storedForm(pf::folderJoin(mpcName, path), true, true);
}

std::string LDBPathForms::ldbPeriodicCleanupPathWithString(const std::string& path, bool,
                                                           const std::optional<std::string>& mpcName,
                                                           const std::string& periodicCleanupUser) const {
  const std::string p = mpcName ? pf::folderJoin(*mpcName, path) : path;
  return pf::storedForm(p, hasVexloMark(periodicCleanupUser), false);
}

std::string LDBPathForms::ldbMacPathForString(const std::string& stored) const {
  const auto& s = state_.services();
  // The mark has to match the one the path was stored with, because it decides how a "\" in a name
  // was kept.
  return pf::macPath(stored, hasVexloMark(s.daemonAccount()));
}

std::string LDBPathForms::ldbMacPathForStringForMVCleanup(const std::string& stored, const std::string& user) const {
  return pf::macPath(stored, hasVexloMark(user));
}

std::string LDBPathForms::ldbMacPathForStringForPeriodicCleanup(const std::string& stored) const {
  return pf::macPath(stored, true);
}

// Adding and removing each read ISMultiplePCEnabled anew, so the removal undoes the addition only
// while that setting stays the same.
std::string LDBPathForms::LDBPathByAddingMultiplePCName(const std::string& path) const {
  auto details = state_.detailsOf(state_.ldbUserName());
  if (!details || !details->boolFor("ISMultiplePCEnabled")) return path;
  return pf::folderConcat(details->stringFor("MultiplePCName"), path);
}

std::string LDBPathForms::LDBPathByRemovingMultiplePCName(const std::string& path) const {
  auto details = state_.detailsOf(state_.ldbUserName());
  if (!details || !details->boolFor("ISMultiplePCEnabled")) return path;
  return pf::removeLevel(path);
}

std::string LDBPathForms::LDBPathByAddingMultiplePCNameforMVCleaning(const std::string& path,
                                                                    const std::string& user) const {
  std::string name;
  // The name stays empty when the account has no entry or its key is not "1"; folderJoin is called
  // either way.
  if (auto entry = stateEntry(user); entry && entry->stringFor("EnableMultipleMacBackupKey") == "1")
    name = entry->stringFor("MultipleMacFolderName");
  return pf::folderJoin(name, path);
}

// Takes a level off without asking any plist, so the caller must pass only paths that carry the
// computer folder.
std::string LDBPathForms::LDBPathByRemovingMultiplePCNameforMVCleaning(const std::string& path,
                                                                      const std::string&) const {
  return pf::removeLevel(path);
}

std::string LDBPathForms::pathByAddingMultiplePCName(const std::string& path, const std::string& mpcName) const {
  return pf::folderConcat(mpcName, path);
}

std::string LDBPathForms::pathByRemovingMultiplePCNameForPeriodicCleanup(const std::string& path) const {
  return pf::removeLevel(path);
}

std::string LDBPathForms::ldbWindowPathWithString(const std::optional<std::string>& path, bool forLocalBackup,
                                                  const std::string& mpcName, bool isDedupServer) const {
  const auto& s = state_.services();
  return pf::driveForm(path, forLocalBackup, mpcName, isDedupServer, s.serverRoot());
}

std::string LDBPathForms::ldbWindowPathWithStringForWifvOrodov(const std::optional<std::string>& path, bool,
                                                               const std::string& mpcName) const {
  return pf::wifiDriveForm(path, mpcName);
}

double LDBPathForms::getRemoteFolderSizeFromLDB(const std::string& folder, std::int64_t* count,
                                                const std::string& user) const {
  const std::string ldb = state_.files().ldbFolder(user);
  // This early return leaves *count as the caller set it.
  if (ldb.empty()) return 0;
  TSDatabaseWrapper db(state_.services().clock());
  // The factor is 1/1024, which a double holds exactly: 3072 bytes give 3.0 KB.
  return db.getFolderSize(ldb, folder, count, user, false) * 0.0009765625;
}

}  // namespace tarsel
