#pragma once
// FakeMountTable: a MountTable whose mounts, roots and sizes a test sets.
// Not thread-safe while a test changes it; reads may come from any thread.

#include <map>
#include <string>
#include <vector>

#include "foundation/platform_api/MountTable.h"

namespace tarsel {

class FakeMountTable final : public MountTable {
 public:
  std::vector<MountEntry> entries;
  std::vector<std::string> roots = {"/media", "/run/media", "/mnt"};
  std::map<std::string, VolumeSpace> space;  // by exact path
  std::string startup = "/";

  // Adds a mount and returns it for further changes.
  MountEntry& add(std::string mountPoint, std::string fsType, std::string source,
                  MountEntry::Kind kind = MountEntry::Kind::Local) {
    MountEntry e;
    e.mountId = static_cast<int>(entries.size()) + 1;
    e.mountPoint = std::move(mountPoint);
    e.fsType = std::move(fsType);
    e.source = std::move(source);
    e.kind = kind;
    entries.push_back(std::move(e));
    return entries.back();
  }

  std::vector<MountEntry> mounts() const override { return entries; }
  std::vector<std::string> mountRoots() const override { return roots; }
  std::optional<VolumeSpace> spaceOf(const std::string& path) const override {
    auto it = space.find(path);
    if (it == space.end()) return std::nullopt;
    return it->second;
  }
  std::string startupVolumePath() const override { return startup; }
};

}  // namespace tarsel
