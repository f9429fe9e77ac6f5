#pragma once
// handOverList: what every manager of this folder does when its creator has
// written a list: the operation's considered totals follow the creator's
// running totals, the engines controller counts the list in its family, the
// offline-login checksum file is made (local operations), and an engine is
// started when one is free.
//
// Threads: the creator's thread.

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/managers/TarselOperationProcessesFilesCreatorProtocol.h"

namespace tarsel {

class TarselCoreOperationManager;

void handOverList(TarselCoreOperationManager& manager, std::int64_t index,
                  const std::optional<CreatorStatistics>& statistics, const std::string& fileName);

}  // namespace tarsel
