/*
 * Brings a drive's database folder up to date after Wi-Fi and local backups. When a batch ends,
 * completeWifiBatch renames its finished change files and returns the unfinished ones, which
 * saveWifiInProgress records in wifiMvt. A later pass reads that list in finishWifiBatches,
 * completes what has finished since and keeps the rest, then hands the folder to the common
 * database wrapper to be merged. Each pass takes the account of the last login before the one the
 * daemon works for.
 */
#include "daemon/local_database/DriveDatabaseRefresh.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "daemon/core/accounts/ScopedUserRights.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/local/DataBaseWrapper.h"
#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/LocalNames.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

bool isWifiName(const fs::path& p) { return p.filename().string().find("wifi_") != std::string::npos; }

// A plain prefix test: the closing slash keeps "/a/bc/x" out of "/a/b/", and the folder itself
// does not count. The path must be normalised first, or ".." could step out.
bool isInside(const std::string& path, const std::string& folderWithSlash) {
  return path.size() > folderWithSlash.size() && path.compare(0, folderWithSlash.size(), folderWithSlash) == 0;
}

// The Wi-Fi items of the folder at any depth (links not followed into).
std::vector<fs::path> wifiItems(const std::string& folder) {
  // Gathered completely before a caller renames or removes anything, as changes made during the
  // iteration may or may not be seen. An error ends the walk with what was found so far.
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (isWifiName(it->path())) out.push_back(it->path());
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> DriveDatabaseRefresh::destination(const std::string& key, const std::string& user) const {
  const auto& s = state_.services();
  const std::string file = state_.files().destinationFile(key, s.consoleUserName(), user);
  if (file.empty()) return std::nullopt;
  auto text = UserFiles::read(file, 64 * 1024);
  if (!text) return std::nullopt;
  return trimmed(*text);
}

bool DriveDatabaseRefresh::isUsableVolume(const std::string& dest) const {
  return state_.isUsableDriveVolume(dest);
}

// Merges only where the user's .mvenc file already exists, and skips accounts that dedupFor
// reports.
void DriveDatabaseRefresh::mergeDrive(const std::string& dest, const std::string& user) {
  if (!common_ || !isUsableVolume(dest)) return;
  const std::string folder = ldbfolders::driveDatabaseFolder(dest, user);
  if (folder.empty() || !dbfiles::exists(folder + user + ".mvenc")) return;
  if (state_.services().fileDatabases.dedupFor(user)) return;
  (void)common_->updateMasterDataBase(folder, user);
}

// Stops at the first missing piece: without a login record, a valid last user or a destination for
// that user, the current account is not reached either.
void DriveDatabaseRefresh::pass(const std::string& key) {
  const auto& s = state_.services();
  // The drive a running local backup writes to, and the field naming it, are
  // left to that backup.
  const bool localBackupRuns = s.isLocalBackupRunning();
  if (localBackupRuns && key == "DestinationDrivePath") return;
  auto remember = [&](const std::string& destination) {
    if (!localBackupRuns) state_.setLocalBackupDestinationPath(destination);
  };
  auto login = UserFiles::readDictionary(state_.files().lastLoginDetails(s.consoleUserName()));
  if (!login) return;
  const std::string lastUser = login->stringFor("TarselUsername");
  if (!LDBFiles::isName(lastUser)) return;
  const bool wifi = s.fileDatabases.wifi(lastUser);
  auto dest = destination(key, lastUser);
  // The renames come before mergeDrive, so the folder it hands on already holds the completed
  // names.
  if (wifi && dest && isUsableVolume(*dest)) finishWifiBatches(ldbfolders::driveDatabaseFolder(*dest, lastUser));
  if (!dest) return;
  remember(*dest);
  mergeDrive(*dest, lastUser);

  const std::string current = s.daemonAccount();
  if (!LDBFiles::isName(current)) return;
  auto currentDest = destination(key, current);
  if (!currentDest) return;
  remember(*currentDest);
  if (!s.fileDatabases.wifi(current)) mergeDrive(*currentDest, current);
}

void DriveDatabaseRefresh::updateLocalDBinBackgroundForLocalRestore() { pass("LocalRestoreDestinationDrivePath"); }

void DriveDatabaseRefresh::updateLocalDBinBackground() {
  updateLocalDBinBackgroundForLocalRestore();
  pass("DestinationDrivePath");
}

void DriveDatabaseRefresh::finishWifiBatches(const std::string& folderIn) {
  if (folderIn.empty()) return;
  const std::string folder = ldbfolders::withSlash(folderIn);
  std::error_code ec;
  // The slash has to go, since a link path ending in one is resolved to its target and would not
  // test as a link.
  if (fs::is_symlink(ldb::withoutTrailingSlash(folder), ec)) return;
  const std::string listPath = folder + "wifiMvt";
  auto list = UserFiles::readPlist(listPath);
  if (!list) return;
  std::set<std::string> finished;
  for (const auto& p : wifiItems(folder)) {
    if (fs::is_symlink(fs::symlink_status(p, ec)) || !fs::is_regular_file(fs::symlink_status(p, ec))) continue;
    if (p.filename().string().find("progress") == std::string::npos)
      finished.insert(p.lexically_normal().string());
  }
  Value kept = Value(Value::Array{});
  if (list->isArray()) {
    for (const auto& item : list->array()) {
      if (!item.isString()) continue;
      const std::string entry = fs::path(item.string()).lexically_normal().string();
      if (!isInside(entry, folder)) {
        daemonTrace("wifiMvt entry outside the drive's database folder dropped: " + item.string());
        continue;
      }
      // Dropping the last extension turns a listed 5.mvt.wifi_3.progress into 5.mvt.wifi_3; if
      // that is among the finished files, it is renamed to 5.mvt and the entry dropped.
      const fs::path batch = fs::path(entry).replace_extension();
      if (finished.count(batch.string())) {
        fs::rename(batch, fs::path(batch).replace_extension(), ec);
        if (ec) kept.push(item);  // tried again at the next refresh
        continue;
      }
      // With no finished counterpart and the listed file itself gone, there is nothing left to
      // wait for and the entry is dropped.
      if (!fs::exists(fs::symlink_status(entry, ec))) continue;
      kept.push(item);
    }
  }
  // As long as one entry is left the Wi-Fi files stay: the removal below takes unlisted ones too
  // and would destroy a batch still in progress.
  if (!kept.array().empty()) {
    if (auto st = writePlistFile(listPath, kept, PlistFormat::Xml, 0644); !st)
      daemonTrace("wifiMvt not written: " + st.message());
    return;
  }
  for (const auto& p : wifiItems(folder)) fs::remove(p, ec);
  // The list's own name lacks the underscore that wifiItems looks for, so it has to be removed
  // separately.
  fs::remove(listPath, ec);
}

namespace {

// "wifi_<index>" stands in the name and, for a given index, is followed by a
// non-digit or the end; an empty index matches "wifi_" and a digit.
bool namesBatch(const std::string& name, const std::string& index) {
  const std::string pattern = "wifi_" + index;
  // Later occurrences are tried too: for index 1, wifi_10 fails because a digit follows, yet a
  // wifi_1 further on in the same name still matches.
  for (auto at = name.find(pattern); at != std::string::npos; at = name.find(pattern, at + 1)) {
    const std::size_t after = at + pattern.size();
    const bool digitAfter = after < name.size() && std::isdigit(static_cast<unsigned char>(name[after]));
    if (index.empty() ? digitAfter : !digitAfter) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> DriveDatabaseRefresh::completeWifiBatch(const std::string& folderIn, const std::string& index) {
  std::vector<std::string> inProgress;
  if (folderIn.empty()) return inProgress;
  // An empty index passes this loop and selects each numbered batch; anything but digits selects
  // nothing.
  for (char c : index)
    if (!std::isdigit(static_cast<unsigned char>(c))) return inProgress;
  const std::string folder = ldbfolders::withSlash(folderIn);
  std::error_code ec;
  if (fs::is_symlink(ldb::withoutTrailingSlash(folder), ec)) return inProgress;
  std::vector<fs::path> finished;
  for (const auto& p : wifiItems(folder)) {
    const std::string name = p.filename().string();
    if (!namesBatch(name, index)) continue;
    if (fs::is_symlink(fs::symlink_status(p, ec)) || !fs::is_regular_file(fs::symlink_status(p, ec))) continue;
    if (name.find("progress") != std::string::npos) inProgress.push_back(p.lexically_normal().string());
    else finished.push_back(p);
  }
  for (const auto& p : finished) {
    // Inside its own folder, opened without following a link, never replacing.
    const int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) continue;
    const std::string from = p.filename().string();
    // 5.mvt.wifi_3 becomes 5.mvt; if that name is taken, RENAME_NOREPLACE makes the call fail and
    // the file keeps its batch name.
    const std::string to = fs::path(from).replace_extension().string();
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) != 0)
      daemonTrace("Wi-Fi change file not completed: " + p.string());
    ::close(dir);
  }
  return inProgress;
}

void DriveDatabaseRefresh::saveWifiInProgress(const std::string& folderIn, const std::vector<std::string>& inProgress,
                                              bool batchesBegun) {
  if (folderIn.empty() || (inProgress.empty() && !batchesBegun)) return;
  const std::string folder = ldbfolders::withSlash(folderIn);
  std::error_code ec;
  if (fs::is_symlink(ldb::withoutTrailingSlash(folder), ec)) return;
  Value list = Value(Value::Array{});
  for (const auto& p : inProgress) list.push(Value(p));
  // finishWifiBatches returns early without a readable wifiMvt, so the file is written even when
  // no change file is in progress; otherwise its final removal would not run.
  if (inProgress.empty()) list.push(Value(""));
  if (auto st = writePlistFile(folder + "wifiMvt", list, PlistFormat::Xml, 0644); !st)
    daemonTrace("wifiMvt not written: " + st.message());
}

}  // namespace tarsel
