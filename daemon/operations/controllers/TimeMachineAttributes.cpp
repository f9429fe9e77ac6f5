/*
 * Resolves backup-set entries to Time Machine folders and passes each hit to the attribute
 * uploader, in the order of the set. File system errors do not end the walk, so the returned
 * records tell what was handed over, not what was written or uploaded.
 */
#include "daemon/operations/controllers/TimeMachineAttributes.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel::time_machine_attributes {

namespace fs = std::filesystem;

std::optional<std::string> timeMachineFolderOf(const std::string& entry, const std::vector<std::string>& mountRoots) {
  bool onVolume = false;
  // The added slash makes the match end at a folder name: with root "/Volumes", "/Volumes/Disk"
  // matches but "/VolumesOld/Disk" does not.
  for (const auto& root : mountRoots)
    if (!root.empty() && entry.rfind(root + "/", 0) == 0) onVolume = true;
  const std::string whole = fillPlaceholders("%@/%@", {entry, kTimeMachineFolder});
  if (onVolume && MVUtility::isDirectory(whole)) return whole;
  if (entry.find(kTimeMachineFolder) == std::string::npos) return std::nullopt;
  fs::path p(entry);
  // "/Volumes/D/Backups.backupdb/Mac/x" loses "x", then "Mac", and is returned as
  // "/Volumes/D/Backups.backupdb". "/a/MyBackups.backupdb" passes the text search above but
  // reaches the root and gives none.
  while (!p.empty()) {
    if (p.filename() == kTimeMachineFolder) return p.string();
    if (p == p.root_path() || p == p.parent_path()) break;
    p = p.parent_path();
  }
  return std::nullopt;
}

std::vector<Handed> backupXattributes(const Walk& walk) {
  std::vector<Handed> handed;
  if (walk.listRoot.empty()) return handed;
  // With an error code these calls report failure instead of throwing, and the walk goes on.
  std::error_code ec;
  fs::remove_all(walk.listRoot, ec);
  fs::create_directories(walk.listRoot, ec);
  ::chmod(walk.listRoot.c_str(), 0700);
  if (walk.manager && walk.connection) walk.manager->setConnection(*walk.connection);
  std::string folder = walk.listRoot;
  int number = 0;
  for (const auto& entry : walk.backupSet) {
    const auto timeMachine = timeMachineFolderOf(entry, walk.mountRoots);
    if (!timeMachine) continue;
    // Counts resolved entries only. Two entries inside the same Time Machine folder are not
    // merged: each gets its own number and list folder.
    ++number;
    folder += std::to_string(number);
    // A folder that cannot be made is traced; the uploader is still asked and
    // what it cannot write is missing from the upload.
    if (::mkdir(folder.c_str(), 0700) != 0)
      MVBackupProgressLogger::progressLogger().logDaemonTrace(fillPlaceholders("Unable to write the file:(%@)", {folder}),
                                                              false);
    Handed h{*timeMachine, folder, walk.destination ? walk.destination(*timeMachine) : std::string()};
    if (walk.manager) {
      // The lists must be stored before backupFile is given the folder that holds them.
      walk.manager->storeXattributesForTimeMachine(h.timeMachineFolder, h.listFolder);
      walk.manager->backupFile(h.listFolder, h.destination);
    }
    handed.push_back(std::move(h));
  }
  return handed;
}

}  // namespace tarsel::time_machine_attributes
