#pragma once
// TarselCoreOperationProgressManager: turns the latest per-file record of the
// engines and the operation's counters into what the user sees of a running
// operation: bytes done, percentage, transfer rate, elapsed and estimated time,
// completed and remaining file counts, and the progress dictionary that the
// operation's controller sends as the progress message's "progressData".
//
// The rate shown is the operation's own: bytes counted as done over the
// elapsed time of the operation's clock. The estimate follows from that rate
// and is never capped or made up.
//
// One per operation, owned by the operation manager. Not thread-safe: every
// call comes from the operation manager under its lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/operations/AccountTypeService.h"
#include "daemon/operations/progress/TarselCoreOperationProgressModel.h"
#include "daemon/operations/progress/TarselCoreOperationStatsModel.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselCoreOperationProgressManager {
 public:
  // `clock` gives the start and elapsed time; `accountTypes` tells the
  // account's type: 1 and 2 count the files taken as in sync from the backup
  // database as completed (none: type 0, those files are not counted).
  explicit TarselCoreOperationProgressManager(Clock& clock,
                                              std::shared_ptr<const AccountTypeService> accountTypes = nullptr);

  // Takes the record and the statistics as current, then updates the engine's
  // bytes, the percentage, the rate, the times and the file counts.
  // `engineNumber` is the engine's number as decimal text ("0" for files found
  // in sync without an engine).
  void showProgressDetailsForBackedUpData(const TarselCoreOperationProgressModel& progressModelData,
                                          const TarselCoreOperationStatsModel& statsModelData,
                                          const std::string& engineNumber);
  // A fresh dictionary from the current values; nothing when the current record
  // has no file name.
  std::optional<Value> progressDetailsForOperation();
  // Fills the current record for a file found in sync without an engine.
  void setProgressDetailsForfileName(const std::string& path, std::uint64_t size);
  // The engine run has ended: its bytes are no longer counted separately (the
  // manager has moved them into cumulativePreviousSessionTransferredSize).
  void removeBytesTransferredDetailsforEngine(const std::string& engineNumber);
  void setUserNameForDedup(const std::string& userName) { userName_ = userName; }

  // --- fields ---
  const TarselCoreOperationProgressModel& progressModel() const { return progressModel_; }
  const TarselCoreOperationStatsModel& statsModel() const { return statsModel_; }
  Clock::WallTime operationStartTime() const { return operationStartTime_; }
  void setOperationStartTime(Clock::WallTime t) { operationStartTime_ = t; }
  // Sets the start to the clock's now.
  void resetOperationStartTime() { operationStartTime_ = clock_->now(); }
  double timeElapsedSeconds() const { return timeElapsedSeconds_; }
  void setTimeElapsedSeconds(double s) { timeElapsedSeconds_ = s; }
  const std::string& elapsedtime() const { return elapsedtime_; }
  const std::string& estimatedTimeString() const { return estimatedTimeString_; }
  const std::string& completedFileCount() const { return completedFileCount_; }
  const std::string& remainingFileCount() const { return remainingFileCount_; }
  const std::string& transferRate() const { return transferRate_; }
  double cumulativeTransferredSize() const { return cumulativeTransferredSize_; }
  double cumulativePreviousSessionTransferredSize() const { return cumulativePreviousSessionTransferredSize_; }
  void setCumulativePreviousSessionTransferredSize(double v) { cumulativePreviousSessionTransferredSize_ = v; }
  double cumulativePercentage() const { return cumulativePercentage_; }
  std::uint64_t totalSize() const { return totalSize_; }
  const std::map<std::string, double>& totalBytesTransferredDict() const { return totalBytesTransferredDict_; }
  const std::string& userName() const { return userName_; }

  // "%02d:%02d:%02d" of whole seconds; the hours are not limited.
  static std::string formatDuration(std::uint64_t seconds);
  // The rate text in the engine's own form ("12.34kB/s", 1 kB = 1000 bytes).
  static std::string formatRate(double bytesPerSecond);

 private:
  void updateBytesTransferredDetailsforEngine(const std::string& engineNumber);
  void calculatePercentageCompeltion();
  void calculateAndUpdateTransferSpeedWithTotalSize();
  void calculatedEstimatedAndElapsedTimeForBackup();
  void calculateCompletedRemainingFileCounts();
  double elapsedSeconds() const;

  Clock* clock_;
  std::shared_ptr<const AccountTypeService> accountTypes_;
  TarselCoreOperationProgressModel progressModel_;
  TarselCoreOperationStatsModel statsModel_;
  Clock::WallTime operationStartTime_;
  double timeElapsedSeconds_ = 0;
  std::string elapsedtime_;
  std::string estimatedTimeString_;
  std::string completedFileCount_;
  std::string remainingFileCount_;
  std::string transferRate_;  // the rate shown, in place of an engine's "0.00kB/s"
  double cumulativeTransferredSize_ = 0;
  double cumulativePreviousSessionTransferredSize_ = 0;
  double cumulativePercentage_ = 0;
  std::uint64_t totalSize_ = 0;
  std::map<std::string, double> totalBytesTransferredDict_;
  std::string userName_;
};

}  // namespace tarsel
