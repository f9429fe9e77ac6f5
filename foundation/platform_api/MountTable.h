#pragma once
// MountTable: the file systems mounted on this machine, where the volumes that
// users plug in or connect appear, and how full a file system is.
// The real implementation (platform/) reads /proc/self/mountinfo and sysfs and
// calls statvfs; under a sandbox root it reads $TARSEL_ROOT/proc/self/mountinfo
// and $TARSEL_ROOT/sys and reports every mount point moved under the root.
// Every implementation is safe to call from any thread; each call reads afresh.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

struct MountEntry {
  enum class Kind {
    Local,      // a fixed local disk or a virtual file system
    Network,    // NFS, SMB/CIFS, SSHFS, WebDAV and the like
    Removable,  // a removable medium or an external disk (USB, FireWire, SD card)
  };
  int mountId = 0;
  int parentId = 0;
  std::string device;      // "major:minor"
  std::string root;        // the folder of the file system that is mounted
  std::string mountPoint;  // absolute, under the system root
  std::string options;     // per-mount options ("rw,nosuid,relatime")
  std::string fsType;      // "ext4", "vfat", "nfs4", "fuse.sshfs"
  std::string source;      // "/dev/sdb1", "//nas/share", "nas:/export"
  Kind kind = Kind::Local;
};

struct VolumeSpace {
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;       // free for the superuser
  std::uint64_t availableBytes = 0;  // free for ordinary users
};

class MountTable {
 public:
  virtual ~MountTable() = default;
  // Every mount in the table's order (later entries hide earlier ones on the
  // same mount point); empty when the table cannot be read.
  virtual std::vector<MountEntry> mounts() const = 0;
  // The folders below which volumes appear: /media, /run/media, /mnt (under
  // the system root). A volume is a mount point strictly inside one of them.
  virtual std::vector<std::string> mountRoots() const = 0;
  // Size of the file system holding the path; nullopt when it cannot be read.
  virtual std::optional<VolumeSpace> spaceOf(const std::string& path) const = 0;
  // The path of the startup volume: "/" or, under a sandbox root, the root.
  virtual std::string startupVolumePath() const = 0;

  // The visible mount that holds the path (longest mount point); nullopt when
  // none does. The path is compared as given (callers standardize it).
  std::optional<MountEntry> mountContaining(std::string_view path) const;
  // The visible mounts whose mount point lies inside a mount root, in table
  // order, one per mount point.
  std::vector<MountEntry> volumes() const;
};

}  // namespace tarsel
