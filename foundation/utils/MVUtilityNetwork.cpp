// MVUtility: this computer on the network and in the account: its folder name,
// address, identity texts, hardware summary and the set of network and
// removable volumes.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include "foundation/files/AtomicFile.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MVUtilityInternal.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

using namespace mvutility_detail;

// Network and removable volumes; replaced whole by each rebuild.
struct VolumeSet {
  // Held by the rebuild while it installs a new set and by the lookup while it walks the set.
  std::mutex mu;
  std::set<std::string> paths;  // guarded by mu
};

// The static is built on the first call, and the language makes that first call thread-safe, so no
// start-up order matters.
VolumeSet& volumeSet() {
  static VolumeSet set;
  return set;
}

}  // namespace

// A key that gives no path becomes "", which mpcNameAtPath takes to mean that there is no state
// file to consult.
std::string MVUtility::mpcName(std::string_view accountUserName, const MachineIdentity& machine) {
  return mpcNameAtPath(keyPath("MultiplePCStateFilePath").value_or(""), accountUserName, machine);
}

// Looks for a folder name under the account's entry in the state file. A gap at any step (no file,
// no entry, a name that is not a string) falls through to machineName, so the two sources share
// one exit shape: a leading "/" and then the name.
std::string MVUtility::mpcNameAtPath(const std::string& stateFile, std::string_view accountUserName,
                                     const MachineIdentity& machine) {
  if (!stateFile.empty()) {
    if (auto state = readPlist(stateFile)) {
      if (const Value* entry = state->get(accountUserName)) {
        if (const Value* name = entry->get("MultipleMacFolderName"); name && name->isString())
          return "/" + name->string();
      }
    }
  }
  return "/" + machineName(machine);
}

// Walks all interface addresses and keeps the last IPv4 one that can be written as text, so the
// order of the system's list decides between several. The text "error" is returned when the list
// can't be read or holds no IPv4 address.
std::string MVUtility::getIPAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "error";
  // The nodes belong to one allocation chain freed by freeifaddrs, so `a` is valid only while
  // owner lives.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
  std::string last = "error";
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) last = text;
  }
  return last;
}

// Prefers the hardware serial, then the installation's identifier. With neither, callers get the
// word "null" and not an empty string.
std::string MVUtility::machineIDForNullCheck(const MachineIdentity& machine) {
  if (auto serial = machine.platformSerialNumber()) return *serial;
  if (auto id = machine.machineId()) return *id;
  return "null";
}

std::string MVUtility::randomStringOfLength(std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    // A failed call still adds one character before the next try, so the loop ends even if the
    // generator fails each time.
    if (RAND_bytes(buf, sizeof buf) != 1) {
      // No entropy source: fall back to the standard library's.
      out.push_back(kAlphabet[static_cast<std::size_t>(randomNumberBetween(0, 35))]);
      continue;
    }
    // Bytes 252 to 255 are thrown away: 256 is not a multiple of 36, and keeping them would favour
    // the first four letters. Byte 251 gives 251 % 36 = 35, the final "9". Leftover bytes of the
    // last block are dropped.
    for (unsigned char b : buf) {
      if (out.size() == length) break;
      if (b < 252) out.push_back(kAlphabet[b % 36]);  // 252 = 7 x 36: no bias
    }
  }
  return out;
}

// Gives the one 64-bit ARM name "arm64" whichever spelling the machine reports; other names pass
// unchanged.
std::string MVUtility::systemArchitecture(const MachineIdentity& machine) {
  const std::string arch = machine.machineArchitecture();
  return arch == "aarch64" ? "arm64" : arch;
}

bool MVUtility::optimizeCpuDefaultValue(const MachineIdentity& machine) {
  return systemArchitecture(machine) == "x86_64";
}

std::string MVUtility::machineDetails(const MachineIdentity& machine) {
  return machineDetailsAtPath(keyPath("MachineDetails").value_or(""), machine);
}

// A non-empty cache file is returned as it stands, without asking the machine, so changed hardware
// shows up only once that file is emptied or removed. Otherwise the summary is built line by line
// and stored for the next call.
std::string MVUtility::machineDetailsAtPath(const std::string& cacheFile, const MachineIdentity& machine) {
  if (!cacheFile.empty()) {
    if (auto cached = readWholeFile(cacheFile, 1 << 16); cached && !cached->empty()) return *cached;
  }
  std::string summary;
  // Values that are empty leave no line, and the newline goes in front of later lines, so the
  // summary never ends with one.
  auto line = [&](const char* label, const std::string& value) {
    if (value.empty()) return;
    if (!summary.empty()) summary += "\n";
    summary += std::string(label) + ": " + value;
  };
  line("Model Name", machine.hardwareModel());
  line("Model Identifier", machine.hardwareModelIdentifier());
  line("Processor Name", machine.processorName());
  if (const auto bytes = machine.physicalMemoryBytes(); bytes > 0) {
    // Rounds to the nearest GiB, since the reported memory can be a little below the installed
    // amount: 16,700,000,000 bytes is 15.55 and reads "16 GB". Less than half a GiB would round to
    // 0 and is shown as 1.
    const auto gb = std::llround(static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    line("Memory", std::to_string(gb < 1 ? 1 : gb) + " GB");
  }
  if (!summary.empty()) {
    if (!cacheFile.empty()) (void)writeFileAtomically(cacheFile, summary, 0644);  // a cache: best effort
    return summary;
  }
  // Reached only when no line above had a value. This text is not cached, so a later call can
  // still produce the full summary.
  std::string fallback;
  if (const auto model = machine.hardwareModel(); !model.empty()) fallback += "Hardware model: " + model + "\n";
  fallback += "Active cpus:    " + std::to_string(machine.activeProcessorCount()) + "\n";
  return fallback;
}

// Builds the new set without the lock, so reading the mount table does not hold up IsNetworkDrive,
// and a reader sees either the old set or the new one, not a half-filled mixture.
void MVUtility::updateListOfNetworkDevices(const MountTable& mounts) {
  std::set<std::string> fresh;
  // Network shares wherever they are mounted; the trailing "/" keeps a share
  // from matching a sibling folder whose name starts the same.
  for (const auto& m : mounts.mounts())
    if (m.kind == MountEntry::Kind::Network && m.mountPoint != "/") fresh.insert(m.mountPoint + "/");
  for (const auto& v : mounts.volumes())
    if (v.kind == MountEntry::Kind::Removable) fresh.insert(v.mountPoint);
  auto& set = volumeSet();
  std::lock_guard<std::mutex> g(set.mu);
  set.paths = std::move(fresh);
}

// Answers from the set left by the last updateListOfNetworkDevices; until that has run once the
// set is empty and the answer is false.
bool MVUtility::IsNetworkDrive(std::string_view path) {
  auto& set = volumeSet();
  std::lock_guard<std::mutex> g(set.mu);
  for (const auto& entry : set.paths) {
    if (entry.empty() || path.size() < entry.size() || path.substr(0, entry.size()) != entry) continue;
    // A volume holds the path only at a folder boundary (/media/u/USB is not
    // the volume of /media/u/USB2).
    if (path.size() == entry.size() || entry.back() == '/' || path[entry.size()] == '/') return true;
  }
  return false;
}

void MVUtility::writeAppleFileSystemPartionDetails(const MountTable& mounts) {
  if (auto path = keyPath("systemDiskPartitionDetails")) (void)writePartitionDetailsAtPath(*path, mounts);
}

// Lists the mount points of local disks, known by a source that starts with "/dev/", leaving out
// the startup volume. `seen` drops a mount point that comes up twice while the list keeps the
// table's order. An empty list is still written.
bool MVUtility::writePartitionDetailsAtPath(const std::string& plistPath, const MountTable& mounts) {
  const std::string startup = mounts.startupVolumePath();
  Value list = Value::makeArray();
  std::set<std::string> seen;
  for (const auto& m : mounts.mounts()) {
    if (m.kind == MountEntry::Kind::Network || m.source.rfind("/dev/", 0) != 0) continue;
    if (m.mountPoint == startup || !seen.insert(m.mountPoint).second) continue;
    list.push(m.mountPoint);
  }
  return writePlistFile(plistPath, list).isOk();
}

bool MVUtility::isTarselWifiDiskForProfile(std::string_view profile, const Accounts& accounts) {
  // Checked first because the profile goes on to name an account, whose home then becomes part of
  // a path.
  if (!isSinglePathComponent(profile)) return false;
  const auto home = accounts.homeOf(profile);
  if (!home) return false;
  const auto file = keyPath("WifiDeviceAddress", {*home});
  return file && isTarselWifiDiskAtPath(*file);
}

bool MVUtility::isTarselWifiDiskAtPath(const std::string& addressFile) {
  auto text = readWholeFile(addressFile, 4096);
  // Trimming lets a file that ends in a newline match; an unreadable file answers false.
  return text && trimmed(*text) == kWifiDiskAddress;
}

}  // namespace tarsel
