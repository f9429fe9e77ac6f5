/*
 * Answers questions about the machine from small text files below root_ and from system calls. The
 * file-based answers go through readTrimmed() or envFileValue(), which turn a missing or blank
 * value into no value; the callers then pass that on, try a second file or return an empty string.
 * Nothing is cached, so each call reads again.
 */
#include "platform/machine/RealMachineIdentity.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

#include "foundation/paths/SystemRoot.h"

namespace tarsel {

namespace {

std::string trim(std::string s) {
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  // base() of the reverse iterator points just past the last non-space character, so "ab \n" keeps
  // "ab". A text of spaces only is already empty here.
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

std::optional<std::string> readTrimmed(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  std::string v = trim(s.str());
  if (v.empty()) return std::nullopt;
  return v;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A value of an environment-style file (KEY=value, optionally quoted).
std::optional<std::string> envFileValue(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The "=" right after the key keeps a longer key with the same beginning from matching.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string v = trim(line.substr(key.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char q = v.front();
      std::string out;
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash in double quotes yields the character after it: "a\"b" becomes a"b. The
        // bound keeps the closing quote from being taken as that character.
        if (q == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
        out.push_back(v[i]);
      }
      v = out;
    }
    // The first line with the key decides: if its value is empty, later lines are not tried.
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace

RealMachineIdentity::RealMachineIdentity() : RealMachineIdentity(systemRootPrefix()) {}

// Trailing slashes go because the paths appended to root_ start with one. "/" becomes "", which
// localHostName() takes as the running system.
RealMachineIdentity::RealMachineIdentity(std::string rootPrefix) : root_(std::move(rootPrefix)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

bool RealMachineIdentity::isPlaceholderSerial(std::string_view serial) {
  const std::string s = lower(trim(std::string(serial)));
  static constexpr std::array<std::string_view, 14> kPlaceholders = {
      "",           "0",          "none",          "not specified",        "not applicable", "n/a",
      "not available", "default string", "to be filled by o.e.m.", "system serial number",
      "chassis serial number", "0123456789", "oem", "serial",
  };
  if (std::find(kPlaceholders.begin(), kPlaceholders.end(), s) != kPlaceholders.end()) return true;
  // Catches zero fillers of any length, such as "0000-0000" or "0x00"; the text is already in
  // lower case, so "X" counts too.
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0' || c == ' ' || c == 'x' || c == '-'; });
}

std::optional<std::string> RealMachineIdentity::platformSerialNumber() const {
  // The kernel normally lets only root read this file; for other users the result is no value.
  auto v = readTrimmed(root_ + "/sys/class/dmi/id/product_serial");
  if (!v || isPlaceholderSerial(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> RealMachineIdentity::machineId() const {
  if (auto v = readTrimmed(root_ + "/etc/machine-id")) return v;
  return readTrimmed(root_ + "/var/lib/dbus/machine-id");
}

std::optional<std::string> RealMachineIdentity::computerName() const {
  return envFileValue(root_ + "/etc/machine-info", "PRETTY_HOSTNAME");
}

std::string RealMachineIdentity::localHostName() const {
  // With a root prefix its own hostname file comes first; without one the kernel's current name is
  // used, which can differ from the file.
  if (!root_.empty()) {
    if (auto v = readTrimmed(root_ + "/etc/hostname")) return *v;
  }
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string RealMachineIdentity::hardwareModel() const {
  return readTrimmed(root_ + "/sys/class/dmi/id/product_name").value_or("");
}

std::string RealMachineIdentity::hardwareModelIdentifier() const {
  if (auto v = readTrimmed(root_ + "/sys/class/dmi/id/product_version"); v && !isPlaceholderSerial(*v)) return *v;
  return readTrimmed(root_ + "/sys/class/dmi/id/board_name").value_or("");
}

std::string RealMachineIdentity::processorName() const {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // x86 names the model "model name"; some ARM kernels say "Model" or "Hardware".
    for (std::string_view key : {"model name", "Model", "Hardware"}) {
      if (line.compare(0, key.size(), key) == 0) {
        const auto colon = line.find(':');
        // Only blanks may stand between key and colon, so a longer field name that begins with the
        // key is passed over. The first matching line wins, whichever key it has.
        if (colon != std::string::npos && trim(line.substr(key.size(), colon - key.size())).empty())
          return trim(line.substr(colon + 1));
      }
    }
  }
  return "";
}

std::uint64_t RealMachineIdentity::physicalMemoryBytes() const {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, which becomes 0 here. Widening before the multiplication matters
  // where long has 32 bits: 1048576 pages of 4096 bytes make 4294967296.
  return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

unsigned RealMachineIdentity::activeProcessorCount() const {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // The result is at least 1, even when the count cannot be read.
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::string RealMachineIdentity::machineArchitecture() const {
  struct utsname u;
  return ::uname(&u) == 0 ? u.machine : "";
}

std::string RealMachineIdentity::kernelRelease() const {
  struct utsname u;
  return ::uname(&u) == 0 ? u.release : "";
}

}  // namespace tarsel
