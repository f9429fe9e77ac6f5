#pragma once
// VexloManagerFlowHost: the two-engine manager's answers to the database-fed
// flows (DatabaseFedFlowHost) of an interactive backup, over the manager's
// own state, batches, engines and end. The manager owns it and the flows it
// feeds.
//
// Threads: the flows call it from the manager's flow thread and the checksum
// flow's link queue; each call runs on the manager's queue where it reads or
// changes the run's state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/two_engine/shared_flows/DatabaseFedFlows.h"

namespace tarsel {

class VexloOperationManager;

class VexloManagerFlowHost final : public DatabaseFedFlowHost {
 public:
  explicit VexloManagerFlowHost(VexloOperationManager& manager) : m_(manager) {}
  VexloManagerFlowHost(const VexloManagerFlowHost&) = delete;
  VexloManagerFlowHost& operator=(const VexloManagerFlowHost&) = delete;

  Start flowStart() override;
  Clock& flowClock() override;
  Spawner& flowSpawner() override;
  BackupEnumerationRegistryService* flowEnumerations() override;
  BackupEnumerationRunService* flowEnumerationRuns() override;
  void flowTrace(const std::string& line) override;
  bool flowHalted() override;
  bool flowStopped(bool retryLimit) override;
  bool flowCancelled() override;
  bool flowPaused() override;
  bool indexSyncCheck() override;
  std::string dedupWorkFolder() override;
  void flowFailed(const std::string& reason) override;
  void flowCleanUp() override;
  void whollyInSync(std::uint64_t total, std::uint64_t inSync) override;
  void checksumTotals(std::uint64_t files, std::uint64_t bytes) override;
  std::size_t listBatchSize() override;
  void writeRecords(const std::vector<MasterRecord>& records, bool setWhole) override;
  bool enginesIdle() override;
  void checksumListingOver() override;
  void endChecksumFlow() override;
  void fileFoundOnServer(const std::string& path, std::uint64_t size) override;
  void countHandedOutAsFailed(const std::string& run, std::size_t count) override;
  void listingStarts() override;
  void addListedTotals(std::size_t files, std::uint64_t bytes) override;
  void setListingTotals(std::uint64_t files, std::optional<std::uint64_t> bytes) override;
  void enumerationDone() override;
  void listingStopped(bool ordinaryAccount) override;
  void listingLoopOver() override;
  void setExcludedFromBackupSet() override;
  void addEjectedVolumes(const std::vector<std::string>& volumes) override;
  void listingOver() override;

 private:
  // On the queue: progress for a file found on the server.
  void updateProgressForSynchedFiles(const std::string& path, std::uint64_t size);

  VexloOperationManager& m_;
};

}  // namespace tarsel
