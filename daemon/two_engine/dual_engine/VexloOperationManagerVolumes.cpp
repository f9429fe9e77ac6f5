// The volumes of a backup set that went away while the backup ran: the
// controller reports them with the result. "Volumes" are the mount points
// inside the mount roots.

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerEnd.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerLaunch.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerRestore.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerSetLists.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerWifi.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerState.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/platform_api/MountTable.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

std::string withoutClosingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool startsWithFolder(const std::string& path, const std::string& folder) {
  const std::string f = withoutClosingSlash(folder);
  return path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/';
}

}  // namespace

void VexloOperationManager::backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) {
  const std::string item = fs::path(path).lexically_normal().string();
  std::optional<std::string> volume;
  for (const std::string& root : services_.mounts->mountRoots()) {
    if (!startsWithFolder(item, root)) continue;
    // The volume's folder: a mounted volume holding the item, else the first
    // folder below the mount root.
    for (const MountEntry& v : services_.mounts->volumes())
      if (startsWithFolder(item, v.mountPoint) && (!volume || v.mountPoint.size() > volume->size()))
        volume = withoutClosingSlash(v.mountPoint);
    if (volume) {
      // Mounted: only one that cannot be read and written counts as gone.
      if (::access(volume->c_str(), R_OK | W_OK) == 0) return;
      break;
    }
    const std::string rest = item.substr(withoutClosingSlash(root).size() + 1);
    volume = withoutClosingSlash(root) + "/" + rest.substr(0, rest.find('/'));
    break;
  }
  if (!volume) return;  // not on a volume
  MutexLock g(dedupMu_);
  if (std::find(ejectedVolumes_.begin(), ejectedVolumes_.end(), *volume) == ejectedVolumes_.end())
    ejectedVolumes_.push_back(*volume);
}

void VexloOperationManager::volumeUnmountedDuringBackup(const std::string& volumePath) {
  const std::string volume = withoutClosingSlash(volumePath);
  bool holds = false;
  onQueue([&] {
    for (const auto& item : state_->fileFolderSet)
      if (item == volume || startsWithFolder(item, volume)) holds = true;
    if (holds) trace(fillPlaceholders("Volume UnMounted observed during interactive backup: %@", {volume}));
  });
  if (!holds) return;
  MutexLock g(dedupMu_);
  if (std::find(ejectedVolumes_.begin(), ejectedVolumes_.end(), volume) == ejectedVolumes_.end())
    ejectedVolumes_.push_back(volume);
}

void VexloOperationManager::addEjectedVolumes(const std::vector<std::string>& volumes) {
  MutexLock g(dedupMu_);
  for (const std::string& v : volumes) {
    const std::string volume = withoutClosingSlash(v);
    if (volume.empty()) continue;
    if (std::find(ejectedVolumes_.begin(), ejectedVolumes_.end(), volume) == ejectedVolumes_.end())
      ejectedVolumes_.push_back(volume);
  }
}

std::vector<std::string> VexloOperationManager::ejectedVolumeSetForInteractiveBackup() const {
  MutexLock g(dedupMu_);
  return ejectedVolumes_;
}

}  // namespace tarsel
