// DedupFileEnumeration: what it tells the client application, the volume
// reactions, the permission-denied list and the small state queries.
#include <algorithm>

#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// `path` is the volume or lies on it.
bool isOnVolume(const std::string& path, const std::string& volume) {
  // An empty volume would turn into the prefix "/" and match every absolute path. The added slash
  // keeps "/Volumes/Data2" from counting as part of "/Volumes/Data".
  if (volume.empty()) return false;
  const std::string prefix = volume.back() == '/' ? volume : volume + "/";
  return path == volume || path.rfind(prefix, 0) == 0;
}

}  // namespace

// Sends nothing once the enumeration is stopped or while a CDP enumeration runs, so callers need
// not check for either.
void DedupFileEnumeration::updateUI(std::int64_t fileCount, std::int64_t fileSize) {
  if (stopEnum_ || isCDPEnumerationRunning_) return;
  const Identity id = identity();
  Value data = Value::makeDictionary();
  if (!id.profile.empty()) data.set("profile", Value(id.profile));
  data.set("fileCount", Value(fileCount));
  // Clamped before the cast, because -1 as an unsigned 64-bit number would show as about 18
  // exabytes.
  data.set("fileSize", Value(MVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(std::max<std::int64_t>(fileSize, 0)))));
  data.set("backuptype", Value(id.backupType));
  data.set("UserName", Value(id.user));
  sendClient(Value::makeDictionary({{"type", Value("UpdateFileCount")}, {"data", std::move(data)}}));
}

void DedupFileEnumeration::sendEnumFileDetailsForFile(const std::string& path) {
  if (stopEnum_) return;
  const Identity id = identity();
  // For plain accounts fileCountUpdation_ grows only when insertPlainRecords takes a batch, so the
  // files still waiting are added: 1200 waiting and 8000 recorded give 9200.
  const std::int64_t count = isDedupAccount() ? fileCountUpdationForDedup_.load()
                                              : static_cast<std::int64_t>(pendingFileCount()) + fileCountUpdation_.load();
  Value first = Value::makeDictionary(
      {{"profile", Value(id.profile)}, {"UserName", Value(id.user)}, {"fileName", Value(path)}});
  Value second = Value::makeDictionary(
      {{"fileCount", Value(count)},
       {"fileSize", Value(MVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(mTotalBytes_.load())))},
       {"backuptype", Value(id.backupType)},
       {"profile", Value(id.profile)},
       {"UserName", Value(id.user)}});
  // The data is an array whose order matters to the reader: the current file first, the totals
  // second.
  sendClient(Value::makeDictionary(
      {{"type", Value("enumDisplayFile")}, {"data", Value::makeArray({std::move(first), std::move(second)})}}));
}

void DedupFileEnumeration::sendCurrentFileCountAndSizeToClient() {
  const bool dedup = isDedupAccount();
  // Plain accounts report only what insertPlainRecords has counted, without the waiting files that
  // sendEnumFileDetailsForFile adds.
  const std::int64_t count = dedup ? fileCountUpdationForDedup_.load() : fileCountUpdation_.load();
  const std::int64_t size = dedup ? mTotalBytes_.load() : fileSizeUpdation_.load();
  if (count >= 0) updateUI(count, size);
}

bool DedupFileEnumeration::isScheduleJobForTimeInterval() {
  const Identity id = identity();
  if (!services_.schedules) {
    trace("No schedule lookup: no scheduled backup of " + id.profile + " counts as due");
    return false;
  }
  return services_.schedules->isScheduleJobForTimeInterval(id.profile, id.user);
}

// Works on a thread of its own, so the caller does not wait for the disk checks; the path is
// captured by value because the caller's string may be gone by then.
void DedupFileEnumeration::volumeMounted(const std::string& volumePath) {
  startThread([this, volumePath] {
    if (accountType() == kUserTypeStorageService) return;
    if (services_.mounts) MVUtility::updateListOfNetworkDevices(*services_.mounts);
    const Identity id = identity();
    for (const auto& entry : backupSetForEnumeration()) {
      if (!isOnVolume(entry, volumePath)) continue;
      // lstat looks at a symbolic link itself, not at its target. When it fails, the exclusion
      // rules decide from the path alone.
      struct stat facts {};
      const bool known = ::lstat(entry.c_str(), &facts) == 0;
      if (known ? rules_->isPathExcluded(entry, &facts) : rules_->isPathExcluded(entry)) continue;
      if (MVUtility::IsNetworkDrive(entry)) continue;
      trace("Volume Mounted " + volumePath + " ,restarting enum for backupset : " + entry);
      if (!stopEnum_) {
        // The mount is passed on as a folder move whose new path is the backup set entry, so
        // updateCDP gets one change for each entry that passed the checks.
        const Value change = Value::makeDictionary(
            {{"Type", Value("FolderMove")},
             {"backUpType", Value("Online")},
             {"data", Value::makeDictionary({{"newPath", Value(entry)}})}});
        updateCDP(change);
      }
      // The lock is taken only after updateCDP has returned. Several entries on one volume repeat
      // the erase, which then finds nothing and changes nothing.
      MutexLock lock(mu_);
      ejectedVolumesSet_.erase(volumePath);
    }
  });
}

// A volume that holds no entry of the backup set is ignored, and so is every volume when the set
// is empty.
void DedupFileEnumeration::volumeUnmounted(const std::string& volumePath) {
  const auto entries = backupSetForEnumeration();
  if (std::none_of(entries.begin(), entries.end(), [&](const std::string& e) { return isOnVolume(e, volumePath); }))
    return;
  trace("Volume UnMounted observed by enumerator : " + volumePath);
  MutexLock lock(mu_);
  ejectedVolumesSet_.insert(volumePath);
}

void DedupFileEnumeration::updateMissingPermissionFoldersInPlist() {
  // walkerMade_ guards the use of fileListFetcher_ below.
  if (isCDPEnumerationRunning_ || !walkerMade_) return;
  const auto f = files();
  if (!f) return;
  const auto refused = fileListFetcher_->permissionDeniedFolders();
  // An empty list is handed over as well; only the log line is left out then.
  f->writePermissionDeniedFolders(refused);
  if (!refused.empty()) {
    std::string list;
    for (const auto& folder : refused) list += (list.empty() ? "" : ", ") + folder;
    trace("Permission denied folder(s)(" + list + ")");
  }
}

// Neither argument is used: whatever the event, the host, if there is one, is asked to update the
// size details for this user and profile.
void DedupFileEnumeration::updateFileFolderMissingInFile(const std::string& /*path*/, std::int32_t /*event*/) {
  const Identity id = identity();
  if (auto h = host()) h->updateBackupSetSizeDetails(1, id.user, id.profile, Value(), true);
}

bool DedupFileEnumeration::checkCDPEnumerationInProgress() const { return opQueueCDPDedup_->operationCount() > 0; }

}  // namespace tarsel
