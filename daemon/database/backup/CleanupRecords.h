#pragma once
// Records of the periodic cleanup's work on the cleanup database.

#include <optional>
#include <string>

namespace tarsel {

// One row selected by the periodic cleanup ("FILEPATH", "SYNC_DATE", "BKSET_LMD").
struct PeriodicCleanupRecord {
  std::string filePath;
  std::optional<std::string> syncDate;  // absent when the row's SYNC_DATE is NULL
  std::optional<std::string> bksetLmd;  // absent with it
};

// One missing-since change ("fileName", "syncStatus").
struct SyncDateUpdate {
  std::string fileName;
  std::string syncStatus;
};

}  // namespace tarsel
