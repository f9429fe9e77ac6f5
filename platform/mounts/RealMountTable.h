#pragma once
// RealMountTable: the MountTable of this machine, from the kernel's mountinfo,
// sysfs and statvfs. Under a sandbox root (TARSEL_ROOT) the defaults point at
// the root: $ROOT/proc/self/mountinfo, $ROOT/sys, and every mount point is
// reported moved under the root ("/" becomes the root itself).

#include <string>

#include "foundation/platform_api/MountTable.h"

namespace tarsel {

class RealMountTable final : public MountTable {
 public:
  struct Options {
    std::string mountInfoPath;  // "" = /proc/self/mountinfo (under the root)
    std::string sysRoot;        // "" = /sys (under the root)
    std::string rootPrefix;     // mount points are moved under it; "" = the system root, "/" = none
  };
  // The defaults for the current system root.
  RealMountTable();
  explicit RealMountTable(Options options);

  std::vector<MountEntry> mounts() const override;
  std::vector<std::string> mountRoots() const override;
  std::optional<VolumeSpace> spaceOf(const std::string& path) const override;
  std::string startupVolumePath() const override;

 private:
  Options opt_;
};

}  // namespace tarsel
