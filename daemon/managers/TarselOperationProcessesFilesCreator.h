#pragma once
// TarselOperationProcessesFilesCreator: the base of the input-list creators.
// It holds the operation's identity, the totals the progress shows, the
// backup-set entries found missing before the run and the account's
// exclusion rules, and it writes one numbered list ("%@/%@_%llu": folder,
// family, index) and reports it to the manager.
//
// A list is one entry per line, joined by "\n", none after the last, written
// atomically, 0600 (the lists name the user's files and lie in the daemon's
// own work folder). An entry holding a line feed or a carriage return would
// become two engine entries: such entries never reach a list (the creators
// divert them first; the writer drops any left, with a trace line). A list
// that cannot be written is reported as a failure (didFailToWriteFileList):
// no engine runs on a list that is not there.
//
// Threads: set up on the manager's thread before the start; the counters are
// atomic; stopProcessFileCreation may come from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/managers/TarselOperationProcessesFilesCreatorProtocol.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class TarselOperationProcessesFilesCreator : public TarselOperationProcessesFilesCreating {
 public:
  struct Services {
    const Accounts* accounts = nullptr;   // homes of profiles; required
    const MountTable* mounts = nullptr;   // mount roots; none: no volume folders
  };

  explicit TarselOperationProcessesFilesCreator(Services services);
  ~TarselOperationProcessesFilesCreator() override = default;

  // --- set by the manager before the start ---
  void setDelegate(TarselOperationProcessesFilesCreatorProtocol* delegate) { delegate_ = delegate; }
  TarselOperationProcessesFilesCreatorProtocol* delegate() const { return delegate_; }
  void setUserName(std::string name) { userName_ = std::move(name); }
  void setProfileName(std::string name) { profileName_ = std::move(name); }
  void setPathForOperationFolder(std::string folder) { pathForOperationFolder_ = std::move(folder); }
  void setOperationSet(std::vector<std::string> set) { operationSet_ = std::move(set); }
  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }
  const std::string& pathForOperationFolder() const { return pathForOperationFolder_; }
  const std::vector<std::string>& operationSet() const { return operationSet_; }

  // Loads the account's exclusion rules for the profile.
  void initializeExcludeController();
  const TarselOperationFileExcludeController& excludeController() const { return excludeController_; }

  virtual void startProcessFileCreation() {}
  void stopProcessFileCreation() override { shouldStopProcessFilesCreation_ = true; }
  bool shouldStopProcessFilesCreation() const { return shouldStopProcessFilesCreation_.load(); }

  // Fills the missing-entry lists (local, network-drive and online backups:
  // the operation set's entries that do not exist; excluded ones only raise
  // "EDExcludeDuringEnumeration"). A missing folder raises "EDMissingBackupsetContent".
  void checkForMissingBackupsetContent();
  std::vector<std::string> missingFileBackupsetContent() const override;
  std::vector<std::string> missingFolderBackupsetContent() const override;
  // Removes `path` from the missing files (it turned up during the walk); true when it was there.
  bool removeMissingFile(const std::string& path);

  // Writes list `index` of family `name` and reports it. False (reported as
  // a failure) when it could not be written.
  bool writeFileForEngineWithFileList(const std::vector<std::string>& entries, std::uint64_t index,
                                      const std::string& name);

  void writeTraceWithString(const std::string& text, bool shouldWriteImmediately) const;

  // --- totals ---
  std::uint64_t totalFilesConsidered() const { return totalFilesConsidered_.load(); }
  std::uint64_t totalFileSizeConsidered() const { return totalFileSizeConsidered_.load(); }
  std::uint64_t totalFilesWriteIntoInputFile() const { return totalFilesWriteIntoInputFile_.load(); }
  std::uint64_t processFilesCreatedCount() const { return processFilesCreatedCount_.load(); }
  CreatorStatistics statistics() const { return {totalFilesConsidered(), totalFileSizeConsidered()}; }

 protected:
  void addConsidered(std::uint64_t files, std::uint64_t bytes) {
    totalFilesConsidered_ += files;
    totalFileSizeConsidered_ += bytes;
  }
  void resetConsidered() {
    totalFilesConsidered_ = 0;
    totalFileSizeConsidered_ = 0;
  }
  std::uint64_t nextProcessFilesCreatedCount() { return processFilesCreatedCount_++; }
  std::shared_ptr<TarselOperationDataModel> operationData() const;
  const Services& services() const { return services_; }

 private:
  Services services_;
  TarselOperationProcessesFilesCreatorProtocol* delegate_ = nullptr;
  std::string userName_;
  std::string profileName_;
  std::string pathForOperationFolder_;
  std::vector<std::string> operationSet_;
  TarselOperationFileExcludeController excludeController_;
  std::atomic<bool> shouldStopProcessFilesCreation_{false};
  std::atomic<std::uint64_t> totalFilesConsidered_{0};
  std::atomic<std::uint64_t> totalFileSizeConsidered_{0};
  std::atomic<std::uint64_t> totalFilesWriteIntoInputFile_{0};
  std::atomic<std::uint64_t> processFilesCreatedCount_{0};

  mutable Mutex mu_;
  std::vector<std::string> missingFileBackupsetContent_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> missingFolderBackupsetContent_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
