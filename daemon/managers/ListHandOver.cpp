/*
 * Passes a finished list on in a fixed order: totals, list count, checksum file, then the engine
 * start. Without statistics the totals stay as they are.
 */
#include "daemon/managers/ListHandOver.h"

#include <algorithm>

#include "daemon/operations/TarselCoreOperationManager.h"

namespace tarsel {

void handOverList(TarselCoreOperationManager& manager, std::int64_t index,
                  const std::optional<CreatorStatistics>& statistics, const std::string& fileName) {
  if (statistics) {
    // The creator reports running totals; the base adds what is new.
    manager.raiseConsideredFilesToTotals(statistics->totalFilesConsidered, statistics->totalFileSizeConsidered);
  }
  auto& engines = manager.enginesController();
  // The exact name "File" selects the main family; any other name counts as a list of files under
  // 3 MB.
  if (fileName == "File") engines.setTotalEnginefileIndex(engines.totalEnginefileIndex() + 1);
  else engines.setTotalEnginefileLessThan3mbIndex(engines.totalEnginefileLessThan3mbIndex() + 1);
  manager.createTempFileForOfflineLogin();
  engines.startEngineForInputFileIndex(index);
}

}  // namespace tarsel
