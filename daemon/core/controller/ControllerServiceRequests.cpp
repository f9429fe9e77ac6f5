/*
 * Answers the controller's small requests by combining the services it was handed with a few files
 * on disk. Each request first settles whom it concerns (a profile, an account or the console user)
 * and returns early when that person, home or file cannot be found. Account and entry names that
 * become part of a path are first checked to be single path components. Handing over restored
 * files is the one step that uses process-wide state: it fills globals under gChownMutex, and the
 * nftw callback reads them during the walk.
 */
#include "daemon/core/controller/ControllerServiceRequests.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <mutex>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

Value message(const std::string& type, Value data) {
  return Value::makeDictionary({{"type", Value(type)}, {"data", std::move(data)}});
}

// The added slash makes the comparison work on whole path components: for the folder "/home/ann"
// the prefix compared is "/home/ann/", so "/home/ann/x" matches and "/home/anna" does not. An
// empty folder contains nothing.
bool isInside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const std::string f = folder.back() == '/' ? folder : folder + "/";
  return path.size() > f.size() - 1 && (path == folder || path.compare(0, f.size(), f) == 0);
}

// nftw hands no context to its callback: one walk at a time.
Mutex gChownMutex;
// Owner for the walks of the current request, set once before the first nftw call and read by
// chownEntry for each entry met.
uid_t gChownUid TARSEL_GUARDED_BY(gChownMutex) = 0;
gid_t gChownGid TARSEL_GUARDED_BY(gChownMutex) = 0;
int gChownFailures TARSEL_GUARDED_BY(gChownMutex) = 0;

// Called by nftw on the thread that holds gChownMutex.
int chownEntry(const char* path, const struct stat*, int, struct FTW*) TARSEL_REQUIRES(gChownMutex) {
  if (::fchownat(AT_FDCWD, path, gChownUid, gChownGid, AT_SYMLINK_NOFOLLOW) != 0) ++gChownFailures;
  // Zero tells nftw to go on, so one entry that cannot be changed does not stop the rest of the
  // tree from being handed over.
  return 0;
}

}  // namespace

ControllerServiceRequests::ControllerServiceRequests(Services services) : services_(std::move(services)) {}

std::string ControllerServiceRequests::consoleUserName() const {
  return services_.users ? services_.users->consoleUserName() : std::string();
}

std::optional<std::string> ControllerServiceRequests::homeOf(const std::string& macUser) const {
  return services_.users ? services_.users->homeOf(macUser) : std::nullopt;
}

std::string ControllerServiceRequests::fullDiskAccessAnswer() const {
  // The daemon may read what users keep in their home folders: the console
  // user's home can be listed.
  const auto home = homeOf(consoleUserName());
  // An unknown home gives the same "NO" as a folder that cannot be opened; the receiver cannot
  // tell the two apart.
  if (!home) return "NO";
  DIR* dir = ::opendir(home->c_str());
  if (!dir) return "NO";
  ::closedir(dir);
  return "YES";
}

void ControllerServiceRequests::CheckFullDiskAccessPermissionOfDaemon(const Value& details) {
  MVBackupProgressLogger::progressLogger().logAppInterfaceTrace("Recived FullDiskAccess message in Daemon", true);
  const std::string profile = details.stringFor("profileName");
  const std::string account = details.stringFor("tarselUserName");
  const Value answer = message("FullDiskAccessCheck",
                               Value::makeDictionary({{"IsDaemonFullDiskAccess", Value(fullDiskAccessAnswer())}}));
  MVBackupProgressLogger::progressLogger().logAppInterfaceTrace("Sent FullDiskAccess message Daemon to Drive", true);
  const auto& messages = services_.messages;
  if (!messages) return;
  messages->toClientOfProfile(answer, 100, profile, account);
  const std::string console = consoleUserName();
  // The console user's client gets a copy unless that profile has just been answered, which would
  // deliver the same message twice.
  if (!console.empty() && console != profile) messages->toClientOfProfile(answer, 100, console, account);
}

// Runs the same probe as the check above, but the second copy goes to the monitors instead of the
// console user's client.
void ControllerServiceRequests::senndFDAMessageToMonitor(const Value& details) {
  MVBackupProgressLogger::progressLogger().logAppInterfaceTrace("Recived FullDiskAccess message in Daemon", true);
  const Value answer =
      message("FDAMessage", Value::makeDictionary({{"IsDaemonFullDiskAccess", Value(fullDiskAccessAnswer())}}));
  MVBackupProgressLogger::progressLogger().logAppInterfaceTrace("Sent FullDiskAccess message Daemon to Drive", true);
  if (const auto& messages = services_.messages) {
    messages->toClientOfProfile(answer, 100, details.stringFor("profileName"), details.stringFor("tarselUserName"));
    messages->toMonitors(answer, 48, std::nullopt);
  }
}

void ControllerServiceRequests::stopSyncForUser(const std::string& user, const std::string& profile) {
  if (!services_.profiles) return;
  for (const std::string& other : services_.profiles->profilesOfAccount(user)) {
    // The profile named in the request gets no message: with profiles a, b and c on the account
    // and b passed in, a and c are told to stop.
    if (other == profile) continue;
    if (services_.messages)
      services_.messages->toClientOfProfile(message("StopSyncOnLogout",
                                  Value::makeDictionary({{"UserName", Value(user)}, {"Profile", Value(other)}})),
                          100, other, user);
    daemonTrace("StopSync message sent to App on machine Delete from User : " + user + " profile: " + other);
  }
}

void ControllerServiceRequests::stopAllOperationOnMachineAdoptforUser(const std::string& account,
                                                                     const std::string& deviceId) {
  if (!isSinglePathComponent(account)) return;
  // Stays empty when the file is missing, unreadable or not a dictionary, so a request that
  // carries a device ID then ends at the comparison below, before anything is stopped.
  std::string stored;
  if (auto info = readPlistFile(standardizePath(fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {account})));
      info && info.value().isDictionary())
    stored = info.value().stringFor("device_id");
  if (stored != deviceId) {
    daemonTrace("Device id doesn't match.Hence, not stopping channels");
    return;
  }
  daemonTrace("Removing all channels since the device ID:" + deviceId + " adopted for user : " + account + " ");
  const auto& adoption = services_.adoption;
  if (adoption) adoption->stopChannelsOfAccount(account);
  const std::string statusPath = standardizePath(fillPlaceholders(MVLocalizedString("MachineAdoptStatus"), {account}));
  std::error_code ec;
  // Written only when absent, so a repeated request leaves an existing file as it is. When the
  // look-up itself fails, exists() returns false and the write is attempted.
  if (!fs::exists(statusPath, ec)) {
    fs::create_directories(deletingLastPathComponent(statusPath), ec);
    if (writePlistFile(statusPath, Value::makeDictionary({{"IsMachineAdopted", Value("YES")}})))
      daemonTrace("MachineAdoptStatus file created for user : " + account + " ");
  }
  if (adoption) {
    adoption->updateTrustInfo(account, 0);
    adoption->cancelServerDownloads(account);
  }
  if (services_.messages)
    services_.messages->toClientsOfAccount(message("logoutOnAdopt", Value::makeDictionary({{"UserName", Value(account)}})),
                                           100, account);
  daemonTrace("logoutOnAdopt message sent to App  for user : " + account + " ");
}

// Compares the backup set stored in the user's home with the one continuous protection is
// watching. The cache check is skipped only when the two have nothing in common.
void ControllerServiceRequests::updateCacheDBSkip(const std::string& user, const std::string& profile) {
  const auto& cache = services_.cache;
  const auto cdp = cache ? cache->cdpState() : std::nullopt;
  // Without a non-empty watched set for exactly this account and profile there is nothing to
  // compare, and the skip flag keeps its earlier value.
  if (!cdp || !cdp->backupSet.isArray() || cdp->backupSet.size() == 0 || cdp->account != user ||
      cdp->profile != profile)
    return;
  const auto home = homeOf(profile);
  if (!home || !isSinglePathComponent(user)) return;
  // A missing or unreadable file, or one that holds no array, counts as an empty stored set; it
  // shares no entry with the watched one, so the check is skipped.
  Value stored = Value::makeArray();
  if (auto read = readUntrustedPlistFile(fillPlaceholders(MVLocalizedString("BackupsetPath"), {*home, user}));
      read && read.value().isArray())
    stored = read.value();
  bool skip = true;
  if (stored == cdp->backupSet) {
    skip = false;
  } else {
    // One shared entry is enough: stored {A, B} against watched {B, C} gives skip = false, while
    // {A} against {C} leaves it true.
    for (const Value& entry : stored.array())
      for (const Value& watched : cdp->backupSet.array())
        if (entry == watched) skip = false;
  }
  if (services_.profiles) services_.profiles->setShouldSkipCacheDBCheck(skip);
  // cache cannot be null here, because cdp was obtained through it and an absent cdp has already
  // returned.
  if (!skip && cache->checksumCreationStatus(profile) == 2) cache->copyMainDBToCacheDB(user, profile);
}

int ControllerServiceRequests::changeRestoreLocationPermissionForFiles(const std::vector<std::string>& names,
                                                                       const std::string& macUser,
                                                                       const std::string& account) {
  const auto home = homeOf(macUser);
  const auto ids = services_.users ? services_.users->idsOf(macUser) : std::nullopt;
  if (!home || !ids || !isSinglePathComponent(account)) return 0;
  // The folder's path is itself untrusted input: it is read with a 64 KiB bound, and nothing is
  // changed until the resolved folder has been tested against the home and the volumes.
  auto text = readUntrustedFile(fillPlaceholders(MVLocalizedString("UserFolder"), {*home, account}) + "/RestorePath",
                            1 << 16);
  if (!text) return 0;
  std::string folder = text.value();
  while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
  std::error_code ec;
  // Resolves links and ".." before the containment test, and fails when the folder does not exist.
  // A restore path "/home/ann/out" that links to "/srv/x" is therefore judged as "/srv/x".
  const std::string canonical = fs::canonical(folder, ec).string();
  if (ec) return 0;
  // If the home cannot be resolved its string is empty and isInside answers false, so only a
  // volume can still allow the folder.
  bool allowed = isInside(canonical, fs::canonical(*home, ec).string());
  if (!allowed && services_.users)
    for (const std::string& volume : services_.users->volumeRoots()) {
      // weakly_canonical also accepts a root whose last parts do not exist. A root that gives an
      // error is passed over and the next one is tried.
      const std::string real = fs::weakly_canonical(volume, ec).string();
      if (!ec && isInside(canonical, real)) allowed = true;
    }
  if (!allowed) {
    daemonTrace("Restore folder " + canonical + " lies outside the user's home and the volumes; ownership not changed");
    return 0;
  }
  int handed = 0;
  // Held until the function returns: a second request for another user would otherwise replace the
  // owner in the globals while this walk is still running.
  MutexLock lock(gChownMutex);
  gChownUid = ids->first;
  gChownGid = ids->second;
  for (const std::string& name : names) {
    // A name with a slash, or "..", would lead out of the folder just tested. It is left out
    // without failing the other names.
    if (!isSinglePathComponent(name)) continue;
    const std::string path = canonical + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    gChownFailures = 0;
    ::nftw(path.c_str(), chownEntry, 32, FTW_PHYS);
    // Counts the names given, not what lies beneath them: two folders with a hundred files each
    // make 2.
    ++handed;
  }
  daemonTrace("permissions of all restored files has changed ");
  return handed;
}

bool ControllerServiceRequests::isMagicFileExists() const {
  std::error_code ec;
  return fs::exists(standardizePath(MVLocalizedString("MagicFile")), ec);
}

bool ControllerServiceRequests::isW2Account(const std::string& key) const {
  const auto home = homeOf(consoleUserName());
  if (!home) return false;
  auto details = readUntrustedPlistFile(fillPlaceholders(MVLocalizedString("LastUserLoginDetailsFilePath"), {*home}));
  if (!details || !details.value().isDictionary()) return false;
  return details.value().stringFor(key).rfind("www.", 0) == 0;
}

// Formats in the machine's local time zone. A quarter past two in the afternoon ends in "14:15"
// with the 24-hour setting and in "02:15 PM" without it; the 12-hour form is also used when there
// is no users service. localtime_r fills the caller's own struct, so threads do not share a
// result.
std::string ControllerServiceRequests::scheduleTimeString(Clock::WallTime when) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  const bool h24 = services_.users && services_.users->is24HourFormat();
  std::strftime(buffer, sizeof buffer, h24 ? "%m/%d/%Y %H:%M" : "%m/%d/%Y %I:%M %p", &local);
  return buffer;
}

}  // namespace tarsel
