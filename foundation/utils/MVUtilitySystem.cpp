// MVUtility: console user, volumes, the system's version, the machine's
// identity and names, and running processes.

#include <locale.h>
#include <paths.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <cwctype>
#include <mutex>

#include "foundation/files/AtomicFile.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MVUtilityInternal.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/TextCase.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

using namespace mvutility_detail;

// The login records API reads one process-wide file at a time.
std::mutex gLoginHistoryMu;

// rfind with position 0 is a prefix test. It takes "tty1", ":0" and "seat0", while a
// pseudo-terminal such as "pts/0" is refused, so remote logins don't count.
bool isConsoleLine(std::string_view line) {
  return line == "console" || line.rfind("tty", 0) == 0 || line.rfind(":", 0) == 0 || line.rfind("seat", 0) == 0;
}

// The size test stops at one character, so the root "/" survives.
std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The root already ends in a slash; joining it the usual way would give "//name".
std::string joinPath(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

// Letters and digits only (any script).
std::string lettersAndDigits(std::string_view text) {
  // Made once and kept for the life of the process. Naming the locale makes the test for other
  // scripts independent of the one the process runs in. If it can't be created, only ASCII letters
  // and digits are kept.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string kept;
  for (char32_t cp : codePointsOf(text)) {
    // ASCII goes through isalnum and the rest through the wide test, so "Joe's Mac-2" becomes
    // "JoesMac2".
    const bool keep = cp < 0x80 ? std::isalnum(static_cast<int>(cp)) != 0
                                : (loc && iswalnum_l(static_cast<wint_t>(cp), loc) != 0);
    if (keep) kept.push_back(cp);
  }
  return utf8FromCodePoints(kept);
}

// The leading "a.b.c" numbers of a kernel release ("6.1.0-18-amd64").
std::array<int, 3> versionNumbers(const std::string& release) {
  // sscanf leaves untouched what it can't read, so the zeros stand for absent parts: "6.1" gives
  // 6, 1, 0.
  std::array<int, 3> v{0, 0, 0};
  std::sscanf(release.c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]);
  return v;
}

}  // namespace

// ---- console user -------------------------------------------------------------

std::optional<std::string> MVUtility::currentConsoleUserName(const ConsoleUser& console) {
  return console.currentConsoleUser();
}

// The reported user counts only if Accounts knows a home for it; otherwise the login history
// decides. That second name is not checked against Accounts and may be empty, so callers test for
// both.
std::string MVUtility::getConsoleUserName(const ConsoleUser& console, const Accounts& accounts) {
  if (auto user = console.currentConsoleUser(); user && accounts.homeOf(*user)) return *user;
  return lastConsoleUserName();
}

std::string MVUtility::lastConsoleUserName() { return lastConsoleUserNameFromLoginHistory(underRoot("/var/log/wtmp")); }

// Reads the records from start to end and keeps overwriting `last`. Logins are appended to such a
// file, so the name left at the end belongs to the newest console login. A file without one gives
// an empty string.
std::string MVUtility::lastConsoleUserNameFromLoginHistory(const std::string& wtmpPath) {
  // utmpxname and the read position are shared by the whole process, so the lock has to cover
  // everything from choosing the file to restoring the default.
  std::lock_guard<std::mutex> g(gLoginHistoryMu);
  if (::utmpxname(wtmpPath.c_str()) != 0) return "";
  std::string last;
  ::setutxent();
  while (const utmpx* u = ::getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    // The record's fields are fixed arrays that carry no terminator when full, hence the bounded
    // length here and for the user name.
    const std::string line(u->ut_line, ::strnlen(u->ut_line, sizeof u->ut_line));
    if (!isConsoleLine(line)) continue;
    last.assign(u->ut_user, ::strnlen(u->ut_user, sizeof u->ut_user));
  }
  ::endutxent();
  ::utmpxname(_PATH_UTMPX);  // back to the default for other readers of the API
  return last;
}

// ---- volumes ---------------------------------------------------------------------

std::vector<std::string> MVUtility::listMountedVolumesPaths(const MountTable& mounts) {
  // The startup volume comes first, followed by the table's volumes in their own order.
  std::vector<std::string> out{mounts.startupVolumePath()};
  for (const auto& v : mounts.volumes()) out.push_back(v.mountPoint);
  return out;
}

// True only for a mount point itself, not for a folder inside one. The path is standardized and
// loses its trailing slash because the comparison is exact.
bool MVUtility::isVolume(std::string_view path, const MountTable& mounts) {
  const std::string p = withoutTrailingSlash(MervoExtension::standardizedPath(path));
  const auto all = mounts.mounts();
  return std::any_of(all.begin(), all.end(), [&](const MountEntry& e) { return e.mountPoint == p; });
}

// Judges by the mount that holds the path, so any file or folder will do. The type must match a
// listed name in full: "exfat" is not one of them.
bool MVUtility::isFATFileSystem(std::string_view path, const MountTable& mounts) {
  const auto m = mounts.mountContaining(MervoExtension::standardizedPath(path));
  if (!m) return false;
  const std::string type = lowercaseText(m->fsType);
  return type == "vfat" || type == "msdos" || type == "fat";
}

bool MVUtility::isWifiDiskForUser(std::string_view user, const ConsoleUser& console, const Accounts& accounts) {
  // The name is placed into a path below, so it must be one component and can't lead to another
  // folder.
  if (!isSinglePathComponent(user)) return false;
  const auto consoleUser = currentConsoleUserName(console);
  if (!consoleUser) return false;
  // The home is that of the console user, even when `user` is someone else; `user` only fills the
  // second placeholder of the destination path.
  const auto home = accounts.homeOf(*consoleUser);
  if (!home) return false;
  const auto plist = keyPath("WifzUrarePath", {*home});
  const auto destination = keyPath("DestinationDrivePath", {*home, user});
  if (!plist || !destination) return false;
  return isWifiDiskAtPaths(*plist, *destination);
}

// Compares the last component of the saved destination with the names kept in the plist. This
// query can also write: a plist that holds a single string is rewritten in the list form on the
// way.
bool MVUtility::isWifiDiskAtPaths(const std::string& wifiPlistPath, const std::string& destinationFilePath) {
  auto plist = readPlist(wifiPlistPath);
  if (!plist) return false;
  std::string destinationName;
  if (auto text = readWholeFile(destinationFilePath, 1 << 16)) {
    // Trimming goes first, since a final newline would hide the trailing slash: "/media/u/Disk/"
    // and a newline becomes "/media/u/Disk" and then "Disk". Text without a slash is used whole,
    // and a bare "/" stays as it is.
    std::string dest = withoutTrailingSlash(trimmed(*text));
    const auto slash = dest.rfind('/');
    destinationName = slash == std::string::npos || dest == "/" ? dest : dest.substr(slash + 1);
  }
  const Value* member = plist->get("WifzUrare");
  if (!member) return false;
  if (member->isString()) {
    // Older files hold one name; the list form lets several devices be known.
    const std::string name = member->string();
    // Edits a copy of the whole plist, so its other members are written back along with the new
    // list.
    Value migrated = *plist;
    migrated.set("WifzUrare", Value::makeArray({Value(name)}));
    struct stat st;
    // Mode and owner are read before the write so that they can be given to the written file. The
    // mask only takes bits away: 0600 stays 0600 and 0664 becomes 0644.
    const bool known = ::stat(wifiPlistPath.c_str(), &st) == 0;
    if (writePlistFile(wifiPlistPath, migrated, PlistFormat::Xml, known ? (st.st_mode & 0644) : 0644) && known) {
      AccountEntry owner;
      owner.uid = st.st_uid;
      owner.gid = st.st_gid;
      // Has an effect only for the superuser, whose write could otherwise leave the user's file
      // with another owner.
      giveTo(wifiPlistPath, owner);
    }
    // The answer does not depend on whether the rewrite worked. An empty destination matches
    // nothing, not even an empty stored name.
    return !destinationName.empty() && name == destinationName;
  }
  if (member->isArray()) {
    for (const auto& v : member->array())
      if (v.isString() && !destinationName.empty() && v.string() == destinationName) return true;
  }
  return false;
}

// Checks the top level of each mounted volume, the startup volume first, and keeps only real hits
// that are folders.
std::vector<std::string> MVUtility::timeMachineFolders(const MountTable& mounts) {
  std::vector<std::string> out;
  for (const auto& volume : listMountedVolumesPaths(mounts)) {
    const std::string folder = joinPath(volume, "Backups.backupdb");
    if (isDirectory(folder)) out.push_back(folder);
  }
  return out;
}

bool MVUtility::isTimeMachineFolderPresent(const MountTable& mounts) { return !timeMachineFolders(mounts).empty(); }

// Needs both halves: a backup folder on some mounted volume, and a path in the set that names one.
// The path may contain "Backups.backupdb" anywhere and need not lie on the same volume.
bool MVUtility::isTimeMachineFolderPresentLocallyAndInBackupSet(const std::vector<std::string>& backupSet,
                                                               const MountTable& mounts) {
  for (const auto& folder : timeMachineFolders(mounts)) {
    for (const auto& p : backupSet)
      if (p.find("Backups.backupdb") != std::string::npos || p == folder) return true;
  }
  return false;
}

// ---- system and machine ---------------------------------------------------------

std::string MVUtility::MacOSVersion(const MachineIdentity& machine) {
  // The version is read from the kernel release, so "6.1.0-18-amd64" gives "6.1".
  const auto v = versionNumbers(machine.kernelRelease());
  return std::to_string(v[0]) + "." + std::to_string(v[1]);
}

std::string MVUtility::MacOSVersionWithBugfix(const MachineIdentity& machine) {
  const auto v = versionNumbers(machine.kernelRelease());
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// An equal version passes too: release 6.1 against (6, 1) is true, 6.0 is not. The minor number
// matters only when the major ones are equal.
bool MVUtility::isOSVersionGreaterThan(int major, int minor, const MachineIdentity& machine) {
  const auto v = versionNumbers(machine.kernelRelease());
  return v[0] > major || (v[0] == major && v[1] >= minor);
}

std::string MVUtility::getHardwareType(const MachineIdentity& machine) { return machine.machineArchitecture(); }

std::optional<std::string> MVUtility::machineID(const MachineIdentity& machine) {
  return machineIDAtPath(keyPath("RootMachineInfoPath").value_or(""), machine, false);
}

// Differs from machineID only in the flag that takes slashes out of a hardware or installation
// identifier.
std::optional<std::string> MVUtility::machineIDForRemoteMange(const MachineIdentity& machine) {
  return machineIDAtPath(keyPath("RootMachineInfoPath").value_or(""), machine, true);
}

// An identifier stored in the plist wins and is returned exactly as stored, even for remote
// management; only the machine's own identifiers reach the step that removes slashes. nullopt
// means that no source had one.
std::optional<std::string> MVUtility::machineIDAtPath(const std::string& machineInfoPlist,
                                                      const MachineIdentity& machine, bool forRemoteManage) {
  if (!machineInfoPlist.empty()) {
    if (auto info = readPlist(machineInfoPlist)) {
      if (const Value* id = info->get("machineId"); id && id->isString()) return id->string();
    }
  }
  // The hardware serial; machines without a usable one have the identifier of
  // their installation, which every process can read.
  auto serial = machine.platformSerialNumber();
  if (!serial) serial = machine.machineId();
  if (!serial) return std::nullopt;
  if (forRemoteManage) std::erase(*serial, '/');
  return serial;
}

// Reduces the computer name to letters and digits, and turns to the host name when nothing is
// left. The host name is reduced as well, so the result can still be empty. mpcNameAtPath builds
// its folder name from this.
std::string MVUtility::machineName(const MachineIdentity& machine) {
  const std::string name = lettersAndDigits(machine.computerName().value_or(""));
  if (!name.empty()) return name;
  const std::string host = machine.localHostName();
  const std::string reduced = lettersAndDigits(host);
  MVBackupProgressLogger::progressLogger().logRemoteTrace(
      "Computer name is empty hence using local Hostname:" + host + " nName:" + reduced, true);
  return reduced;
}

std::string MVUtility::currentMachineName(const MachineIdentity& machine) {
  const std::string name = machine.computerName().value_or("");
  // The reduced form serves only as a test. "Joe's Mac" is returned with its punctuation, while a
  // name such as "---" gives way to the host name.
  if (!lettersAndDigits(name).empty()) return name;
  const std::string host = machine.localHostName();
  MVBackupProgressLogger::progressLogger().logRemoteTrace(
      "Computer name is empty hence using local host name: " + host, true);
  return host;
}

// Unnamed processes are left out; several processes of one name appear once each, in the table's
// order.
std::vector<std::string> MVUtility::getBSDProcessList(const ProcessTable& processes) {
  std::vector<std::string> out;
  for (const auto& p : processes.processes())
    if (!p.name.empty()) out.push_back(p.name);
  return out;
}

std::optional<ProcessInfo> MVUtility::infoForPID(pid_t pid, const ProcessTable& processes) {
  return processes.info(pid);
}

}  // namespace tarsel
