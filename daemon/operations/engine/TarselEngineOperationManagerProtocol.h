#pragma once
// What an engine operation reports to the manager of its operation (or, for
// the small-file lists of a Wi-Fi disk backup, to the Wi-Fi transfer manager).
// Every call comes on the engine's own thread; one engine's calls arrive in
// order, the calls of different engines interleave, so an implementation
// serialises them under its own lock. Each operation has a default that does
// nothing: a manager implements what it needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/operations/progress/TarselCoreOperationParserDelegate.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselCoreOperationProgressModel;
class TarselCoreOperationStatsModel;
class TarselOperationErrorDataModel;

// What an engine sends with its progress, error and end reports. Valid only
// during the call: the statistics are the engine's own, still changing.
struct TarselEngineDetails {
  const TarselCoreOperationStatsModel& engineDetails;
  std::int64_t engineNumber = 0;
  // Progress reports: the record said whether the file was already in sync.
  std::optional<bool> syncFile;
  // End reports of an engine that kept updates which failed verification: their
  // file names, and the sum of the sizes it transferred for them.
  std::optional<std::vector<std::string>> engineUpdateRetainFailureList;
  std::optional<std::uint64_t> backedupSize;
  // End reports: the signal that ended the engine when the daemon did not
  // send it (a crash or a kill from outside): its list is unfinished.
  int unexpectedEndSignal = 0;
};

class TarselEngineOperationManagerProtocol {
 public:
  virtual ~TarselEngineOperationManagerProtocol() = default;

  // One file's progress; `progress` is the engine's one record, copy what you keep.
  virtual void engineDidRecieveProgressForFileData(const TarselCoreOperationProgressModel& progress,
                                                   const TarselEngineDetails& details) {
    (void)progress;
    (void)details;
  }
  virtual void engineDidReceiveErrorForFileData(const TarselOperationErrorDataModel& error,
                                                const TarselEngineDetails& details) {
    (void)error;
    (void)details;
  }
  virtual void engineDidCompleteProcessingwithEngineDetails(const TarselEngineDetails& details) { (void)details; }
  // Corrections found when an engine ends: files counted twice.
  virtual void reAdjustConsideredFilesCount(std::int64_t consideredFileCount, std::int64_t failureFileCount) {
    (void)consideredFileCount;
    (void)failureFileCount;
  }
  // A batch of files whose link failed (array of dictionaries), to back up again.
  virtual void shouldSendToCollectLinkFailedDetails(const Value& failedLinkFiles) { (void)failedLinkFiles; }

  // What the engines' parsers ask of the operation. Input-list creation state,
  // for the pacing of a database-driven backup (only its manager answers).
  virtual std::optional<TarselEngineFileCreationProgress> engineFileCreationProgress() const { return std::nullopt; }
  // The entries of the backup-set file named by `key` for this operation's
  // profile; empty when there is none.
  virtual std::vector<std::string> backupSetForKey(std::string_view key) const {
    (void)key;
    return {};
  }
};

}  // namespace tarsel
