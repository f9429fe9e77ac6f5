#pragma once
// VexloBackupRestoreHandlerProtocol: the operation controller as the
// operation managers see it (the two-engine manager and its rsync-module
// twin: both hand themselves as InteractiveOperationManager). One object is both the manager's delegate (it
// hears the run's start, progress and end) and its main controller (it gives
// the profile, the account record and the path catalog, counts the engines in
// flight and answers the restore's questions).
//
// Threads: the manager calls every member on its own serial queue, one call
// at a time. The controller outlives the manager it created.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class ClientUser;
class TSSupportFileManager;
class InteractiveOperationManager;
class VexloOperationManager;

class VexloBackupRestoreHandlerProtocol {
 public:
  virtual ~VexloBackupRestoreHandlerProtocol() = default;

  // ----- Main controller -----
  // The computer account (profile) the operation belongs to.
  virtual std::string profile() const = 0;
  // The storage-service account record.
  virtual std::shared_ptr<const ClientUser> UserObject() const = 0;
  // The account's path catalog.
  virtual const TSSupportFileManager& FileManager() const = 0;
  // YES: one more engine in flight; NO: one less. The controller frees itself
  // only when none is left.
  virtual void setEnginesStopped(bool started) = 0;
  // Backups: the walk or listing of the backup set has ended.
  virtual void setMEnumerationDone(bool done) { (void)done; }
  // Online backups: the backup's total file count.
  virtual void setMTotalFileCount(std::int64_t count) { (void)count; }
  // The account's switch to leave hidden items out of backups.
  virtual bool EnableExcludeHiddenFiles() const { return true; }
  // Restores.
  virtual bool isSearchRestore() const { return false; }
  virtual bool isDedupTrashRestore() const { return false; }
  virtual bool isSnapShot() const { return false; }
  // The end date of a snapshot restore's snapshot, as the request gave it
  // (the search's "--snapshot-edate="); empty: none.
  virtual std::string snapShotEndDate() const { return {}; }
  virtual std::string OnlineDeviceId() const { return {}; }
  virtual std::string OnlineNickName() const { return {}; }
  // The session logs of the operation; empty: none (the manager's
  // descriptions of engine errors then go to its trace only).
  virtual std::string mBackupSessionFilePath() const { return {}; }
  virtual std::string mRestoreSessionFilePath() const { return {}; }
  // Restores of the rsync-module accounts: one entry of the final restore
  // set, as the restore's listing takes it.
  virtual void addToRestoreSet(const std::string& entry) { (void)entry; }

  // ----- Delegate -----
  virtual void operationDidStart(InteractiveOperationManager& manager) = 0;
  virtual void bandwidthThrottleValueDidChanged(const std::string& value, const std::string& key) = 0;
  // One progress record of an engine.
  virtual void operationDidReceiveData(const Value& progress, InteractiveOperationManager& manager) = 0;
  // An error line of an engine (file: the file it names, when it names one).
  virtual void operationDidReceiveErrors(const std::string& message, const std::optional<std::string>& file,
                                         InteractiveOperationManager& manager) {
    (void)message, (void)file, (void)manager;
  }
  // An engine is relaunched for a retry (the operation shows as retrying).
  virtual void operationStartedRetrying(InteractiveOperationManager& manager) { (void)manager; }
  // Local backups to the Wi-Fi device: the small-file pass has begun.
  virtual void smallFilePassDidStart(VexloOperationManager& manager) { (void)manager; }
  // Local backups to the Wi-Fi device, small files (on the manager's queue):
  // the progress record of a file that reached the device; the record of a
  // file put into a zip batch; a failed batch's files leave the file count;
  // zip batch `index` is on the device (its database change files complete).
  virtual void operationDidReceiveDataForWifvOrodov(const Value& progress, VexloOperationManager& manager) {
    (void)progress, (void)manager;
  }
  virtual void updateDBEntriesWithWifvOrodovDetails(const Value& details, VexloOperationManager& manager) {
    (void)details, (void)manager;
  }
  virtual void reduceSuccessCountWithCount(std::int64_t count) { (void)count; }
  virtual void renameMvtFileWithIndex(const std::string& index) { (void)index; }
  // Backups: the walk has ended; the file list's total bytes.
  virtual void backupsetSizeCalculationDidFinishSuccessfully() {}
  virtual void operationDidFinishFileListGeneration(std::optional<std::uint64_t> totalBytes) { (void)totalBytes; }
  // The four ends of an operation; exactly one of them ends a run.
  virtual void operationDidFinishSuccessfully(InteractiveOperationManager& manager) = 0;
  virtual void operationDidFailWithError(const std::string& reason, InteractiveOperationManager& manager) = 0;
  virtual void operationDidCancel(InteractiveOperationManager& manager) = 0;
  virtual void operationDidFailWithOverQuota(const std::string& reason) = 0;
};

}  // namespace tarsel
