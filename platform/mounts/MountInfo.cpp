/*
 * Turns the text of the kernel's mount table into entries and answers two questions about a mount:
 * whether it is a network share and whether its device is removable. Parsing splits a line at
 * blanks first and undoes the octal escapes afterwards, so a blank inside a path cannot break a
 * field. The two classifiers keep no state and change no entry; the caller turns their answers
 * into a kind.
 */
#include "platform/mounts/MountInfo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

// Decodes in one pass, so a decoded backslash never starts a new escape: \134040 becomes the four
// characters \040. For \040 the digits give 0*64 + 4*8 + 0 = 32, a blank. A backslash without
// three octal digits after it is kept as it is.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(((oct[0] - '0') << 6) | ((oct[1] - '0') << 3) | (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The views point into the text of line, which must outlive them. Runs of blanks give no empty
// fields.
std::vector<std::string_view> splitBlanks(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool toInt(std::string_view s, int& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string readFirstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (line.empty()) continue;
    const auto f = splitBlanks(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    MountEntry e;
    // The size test comes first so that the indexing after it stays in range; three fields from
    // the dash on make dash[1] and dash[2] valid. In "36 25 8:1 / /mnt rw - ext4 /dev/sda1 rw" the
    // dash is at index 6, the lowest allowed, and optional fields push it further.
    const bool ok = f.size() >= 6 && dash != f.end() && dash - f.begin() >= 6 && f.end() - dash >= 3 &&
                    toInt(f[0], e.mountId) && toInt(f[1], e.parentId) &&
                    f[2].find(':') != std::string_view::npos && !f[4].empty() && f[4].front() == '/';
    if (!ok) {
      MVBackupProgressLogger::progressLogger().logDaemonTrace(
          "Skipping malformed mount table line " + std::to_string(lineNo) + ": " + std::string(line), false);
      continue;
    }
    e.device = std::string(f[2]);
    e.root = unescape(f[3]);
    e.mountPoint = unescape(f[4]);
    e.options = std::string(f[5]);
    e.fsType = unescape(dash[1]);
    e.source = unescape(dash[2]);
    out.push_back(std::move(e));
  }
  return out;
}

bool isNetworkFileSystem(std::string_view fsType, std::string_view source) {
  static constexpr std::array<std::string_view, 22> kNetwork = {
      "nfs",       "nfs4",       "cifs",          "smb3",        "smbfs",         "afpfs",
      "ncpfs",     "ncp",        "ceph",          "glusterfs",   "afs",           "9p",
      "lustre",    "davfs",      "fuse.sshfs",    "sshfs",       "fuse.davfs",    "fuse.rclone",
      "fuse.s3fs", "fuse.gvfsd-fuse", "fuse.glusterfs", "fuse.smbnetfs",
  };
  if (std::find(kNetwork.begin(), kNetwork.end(), fsType) != kNetwork.end()) return true;
  // A bare "//" names no host and does not count.
  return source.size() > 2 && source.substr(0, 2) == "//";
}

bool isRemovableBlockDevice(const std::string& sysRoot, const std::string& majorMinor) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path link = fs::path(sysRoot) / "dev" / "block" / majorMinor;
  // Resolving the link gives the device's real folder, whose path names the buses above it; a
  // number without a sysfs entry counts as not removable.
  fs::path dev = fs::canonical(link, ec);
  if (ec) return false;
  // A partition's flags live on its disk, the folder above it.
  if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
  if (readFirstLine(dev / "removable") == "1") return true;
  // External disks often report 0 but hang off a USB, FireWire or MMC bus.
  const std::string chain = dev.string();
  for (std::string_view bus : {"/usb", "/firewire", "/mmc"})
    if (chain.find(bus) != std::string::npos) return true;
  return false;
}

}  // namespace tarsel
