#pragma once
// DirectRunnerFlowHost: the direct runner's answers to the database-fed flows
// (DatabaseFedFlowHost) of a scheduled job, over the runner's own state,
// lists, engines and end. The runner owns it and the flows it feeds.
//
// Threads: the flows call it from the runner's list queue (and the checksum
// flow's link queue); every read or change of the runner's state is made
// under the runner's lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/two_engine/shared_flows/DatabaseFedFlows.h"

namespace tarsel {

class DirectRunner;

class DirectRunnerFlowHost final : public DatabaseFedFlowHost {
 public:
  explicit DirectRunnerFlowHost(DirectRunner& runner) : r_(runner) {}
  DirectRunnerFlowHost(const DirectRunnerFlowHost&) = delete;
  DirectRunnerFlowHost& operator=(const DirectRunnerFlowHost&) = delete;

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
  DirectRunner& r_;
};

}  // namespace tarsel
