#pragma once
// TarselRestoreManager: runs one online or local restore through the engine.
// It builds the restore option table, has the restore list creator write the
// lists (folders through the restore search), hands each list to the engines
// controller, keeps the tunnel of rsync-protocol accounts running, gives the
// restored files to the profile's user and completes the operation once,
// whichever comes last: the end of list creation or the end of the engines.
//
// Threads: the start on the operation's thread; list reports on the creator's
// and the search's threads; engine reports on the engines controller's
// queue; cancel and ejection from the controller's thread.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "daemon/managers/SecureTunnel.h"
#include "daemon/managers/TarselOperationProcessesFilesCreatorProtocol.h"
#include "daemon/managers/restore/TarselRestoreProcessesFilesCreator.h"
#include "daemon/managers/restore/TarselRestoreSearching.h"
#include "daemon/operations/TarselCoreOperationManager.h"

namespace tarsel {

class TarselRestoreManager final : public TarselCoreOperationManager,
                                   public TarselOperationProcessesFilesCreatorProtocol {
 public:
  TarselRestoreManager(TarselCoreOperationManagerServices services, TarselRestoreSearchFactory searches,
                       Spawner& spawner);
  ~TarselRestoreManager() override;

  // The restore option table of an operation (engine program paths given).
  static EngineOptions restoreArguments(const TarselUserData& user, const TarselOperationDataModel& operation,
                                           const std::string& operationFolder, const std::string& proxyArgument,
                                           const std::string& executablePath, const std::string& dedupExecutablePath);

  void startOperationExecutionWithDetails(const OperationStartRequest& request) override;
  void cancelOperation() override;
  void localBackupDestinationEjected() override;

  // --- creator protocol ---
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
  void didEncounterFileErrorFileListCreationWithDetails(const TarselOperationErrorDataModel& error) override;
  void didStartEngineFileCreation() override;

  // --- engines controller ---
  void enginesControllerDidCompleteAllEnginesProcessing() override;
  std::string getUserAtServerArgument() override;
  void disableSSLAndKillSSLExe() override;

 private:
  bool initializeRestoreOperation();
  void setRestoreArguments();
  std::string proxyArgument();
  void checkForSSL();
  void cleanExecutables();
  void startEngineFilesCreationWithDeatil(const OperationStartRequest& request);
  void completeOperation();

  TarselRestoreSearchFactory searches_;
  std::mutex tunnelMu_;
  SecureTunnel tunnel_;
  EngineOptions disableSSLArguments_;
  std::atomic<bool> waitingForSearchToComplete_{false};
  std::atomic<bool> completed_{false};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

}  // namespace tarsel
