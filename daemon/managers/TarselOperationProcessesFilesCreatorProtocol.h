#pragma once
// TarselOperationProcessesFilesCreatorProtocol: what an input-list creator
// tells the manager of its operation. Every backup and restore manager of
// this folder adopts it; the creator holds it without owning it.
//
// Threads: the calls come from the thread that runs the creator (the
// manager's own thread for the enumeration creator, the search threads for
// the restore creator). The manager decides under its own lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/operations/errors/TarselOperationErrorDataModel.h"

namespace tarsel {

class TarselOperationDataModel;

// The running totals a creator reports with each list.
struct CreatorStatistics {
  std::uint64_t totalFilesConsidered = 0;
  std::uint64_t totalFileSizeConsidered = 0;
};

// The end of list creation: the totals, or an error that ends the operation.
struct ListCreationEnd {
  std::optional<CreatorStatistics> statistics;
  std::optional<TarselOperationErrorDataModel> error;
};

class TarselOperationProcessesFilesCreatorProtocol {
 public:
  virtual ~TarselOperationProcessesFilesCreatorProtocol() = default;
  // The operation's record (never null while the creator runs).
  virtual std::shared_ptr<TarselOperationDataModel> operationData() const = 0;
  // List `index` of family `fileName` ("File", "Wifi_File") is written.
  virtual void didCreateFileWithIndex(std::int64_t index, const std::optional<CreatorStatistics>& statistics,
                                      const std::string& fileName) = 0;
  // No further list will come.
  virtual void didCompleteFileListCreationWithDetails(const ListCreationEnd& end) = 0;
  // A list could not be written: no engine may run on it; the operation fails.
  virtual void didFailToWriteFileList(const std::string& path, const std::string& reason) = 0;
  // Raises a flag of the operation record's extra data.
  virtual void updateOperationExtraDataWithKey(const std::string& key) = 0;

  // --- only some creators ---
  // Restore creator: a per-item error (failure type 4) goes on; any other ends the operation.
  virtual void didEncounterFileErrorFileListCreationWithDetails(const TarselOperationErrorDataModel& error) {
    (void)error;
  }
  // Restore creator: a search that feeds lists began.
  virtual void didStartEngineFileCreation() {}
  // Enumeration creator: the first small file for the Wi-Fi storage device.
  virtual void encounteredLessThan3MBForTarselWifiDevice() {}
};

}  // namespace tarsel
