/*
 * Maps operation type numbers to names held as string literals, so the returned views stay valid
 * for good.
 */
#include "daemon/operations/progress/TarselCoreOperationParserDelegate.h"

namespace tarsel {

std::string_view engineOperationTypeName(int operationType) {
  switch (operationType) {
    case 0: return "OnlineBackup";
    case 1: return "LocalBackup";
    case 2: return "OnlineRestore";
    case 3: return "LocalRestore";
    default: return "Unknown";
  }
}

}  // namespace tarsel
