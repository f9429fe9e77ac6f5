#pragma once
// TarselEnumerateBackupManager: runs a backup whose engine lists come from a
// walk of the file system: local drives (and Wi-Fi disks), network drives,
// continuous backups of storage accounts and online backups that must
// enumerate. It prepares the local destination (for de-duplicating accounts
// the drive's database-path file), has the enumeration creator write lists,
// starts an engine as each list arrives, runs the Wi-Fi disk transfer beside
// the engines and completes the operation once.
//
// The local drive is the one the operation's controller accepted (checked
// with the user's rights), never read again from the user's files.
//
// Completion can be reached from the engines' end, from the end of the walk,
// from the Wi-Fi transfer and from a stop: the first caller completes, the
// others do nothing. startOperationExecutionWithDetails returns after the
// completion report.
//
// Threads: the start (and the whole walk) on the operation's thread; engine
// reports on the engines controller's threads; cancel and ejection from the
// controller's thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/enumeration/EnumerationSettings.h"
#include "daemon/managers/TarselEnumerationBackupProcessesFilesCreator.h"
#include "daemon/managers/TarselOperationProcessesFilesCreatorProtocol.h"
#include "daemon/managers/thumbnails_wifi/TarselWifiWebDavTransferring.h"
#include "daemon/operations/TarselCoreOperationManager.h"

namespace tarsel {

struct EnumerationManagerOptions {
  // The walk's pacing; none: the machine's settings file.
  std::optional<EnumerationSettings> enumerationSettings;
  // The transfer of the product's own Wi-Fi device; none: its small files go
  // through the ordinary lists.
  std::function<std::shared_ptr<TarselWifiWebDavTransferring>(const WifiTransferContext&)> makeWebdavTransfer;
};

class TarselEnumerateBackupManager : public TarselCoreOperationManager,
                                     public TarselOperationProcessesFilesCreatorProtocol {
 public:
  TarselEnumerateBackupManager(TarselCoreOperationManagerServices services, EnumerationManagerOptions options);
  ~TarselEnumerateBackupManager() override;

  void startOperationExecutionWithDetails(const OperationStartRequest& request) override;
  void cancelOperation() override;
  void localBackupDestinationEjected() override;

  // --- TarselOperationProcessesFilesCreatorProtocol ---
  std::shared_ptr<TarselOperationDataModel> operationData() const override {
    return TarselCoreOperationManager::operationData();
  }
  void didCreateFileWithIndex(std::int64_t index, const std::optional<CreatorStatistics>& statistics,
                              const std::string& fileName) override;
  void didCompleteFileListCreationWithDetails(const ListCreationEnd& end) override;
  void didFailToWriteFileList(const std::string& path, const std::string& reason) override;
  void updateOperationExtraDataWithKey(const std::string& key) override {
    TarselCoreOperationManager::updateOperationExtraDataWithKey(key);
  }
  void encounteredLessThan3MBForTarselWifiDevice() override { shouldStartLessThan3MBBackup_ = true; }

  // --- engines controller ---
  void enginesControllerDidCompleteAllEnginesProcessing() override;
  TarselEngineOperationManagerProtocol* webdavTransferManager() override;
  std::string webdavTransferTemporaryFolder() override;
  void webDavTransferCompleted();

  // The creator of the running operation (null before the lists begin).
  std::shared_ptr<TarselEnumerationBackupProcessesFilesCreator> creator() const;

 protected:
  // Prepares the base, the destination and the engines; false when the operation already ended.
  virtual bool initializeBackupOperation();
  // Called once, before the completion report (rsync: the tunnel ends).
  virtual void cleanExecutables() {}
  void hookUpEngines();
  void completeOperation();
  const EnumerationManagerOptions& options() const { return options_; }

 private:
  bool initializeLocalBackup();
  bool initializeLocalBackupForDedupUser(const std::string& drive);
  void startEngineFilesCreationWithDeatil(const OperationStartRequest& request);
  void waitForCompletion();
  bool stoppedOrFailed() const;

  EnumerationManagerOptions options_;
  std::shared_ptr<TarselWifiWebDavTransferring> webdavTransfer_;
  std::atomic<bool> shouldStartLessThan3MBBackup_{false};
  std::atomic<bool> completed_{false};
  mutable std::mutex creatorMu_;
  std::shared_ptr<TarselEnumerationBackupProcessesFilesCreator> creator_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

}  // namespace tarsel
