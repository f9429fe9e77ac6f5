/*
 * Reads the mount table afresh on each mounts() call, sets the kind of the entries and moves their
 * paths under the root prefix. The constructor settles the paths once, so the const methods only
 * read opt_ and cache nothing. spaceOf() adds no prefix to its path, which fits the already moved
 * paths that mounts() returns.
 */
#include "platform/mounts/RealMountTable.h"

#include <sys/statvfs.h>

#include <fstream>
#include <sstream>

#include "foundation/paths/SystemRoot.h"
#include "platform/mounts/MountInfo.h"

namespace tarsel {

RealMountTable::RealMountTable() : RealMountTable(Options{}) {}

RealMountTable::RealMountTable(Options options) : opt_(std::move(options)) {
  const std::string prefix = systemRootPrefix();
  if (opt_.mountInfoPath.empty()) opt_.mountInfoPath = prefix + "/proc/self/mountinfo";
  if (opt_.sysRoot.empty()) opt_.sysRoot = prefix + "/sys";
  // A prefix of "/" is not empty, so the default does not replace it; the loop below then strips
  // it to "", which means no move.
  if (opt_.rootPrefix.empty()) opt_.rootPrefix = prefix;
  while (!opt_.rootPrefix.empty() && opt_.rootPrefix.back() == '/') opt_.rootPrefix.pop_back();
}

std::vector<MountEntry> RealMountTable::mounts() const {
  std::ifstream in(opt_.mountInfoPath);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto entries = parseMountInfo(text.str());
  for (auto& e : entries) {
    // The network test comes first, so a share is never looked up in sysfs.
    if (isNetworkFileSystem(e.fsType, e.source)) {
      e.kind = MountEntry::Kind::Network;
    } else if (e.source.rfind("/dev/", 0) == 0 && isRemovableBlockDevice(opt_.sysRoot, e.device)) {
      e.kind = MountEntry::Kind::Removable;
    }
    if (!opt_.rootPrefix.empty()) e.mountPoint = e.mountPoint == "/" ? opt_.rootPrefix : opt_.rootPrefix + e.mountPoint;
  }
  return entries;
}

std::vector<std::string> RealMountTable::mountRoots() const {
  return {opt_.rootPrefix + "/media", opt_.rootPrefix + "/run/media", opt_.rootPrefix + "/mnt"};
}

std::optional<VolumeSpace> RealMountTable::spaceOf(const std::string& path) const {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  VolumeSpace s;
  // Block counts are in units of f_frsize; widening before the multiplication keeps large volumes
  // from overflowing.
  s.totalBytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  s.freeBytes = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
  s.availableBytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return s;
}

std::string RealMountTable::startupVolumePath() const { return opt_.rootPrefix.empty() ? "/" : opt_.rootPrefix; }

}  // namespace tarsel
