#pragma once
// What the layers built on top of the daemon core (cleanup, local databases)
// share when they fill the seams their caller left empty with the program's
// own parts: the fill itself, the published daemon controller and the backup
// database of an account and profile from the user registry.

#include <functional>
#include <memory>
#include <string>

#include "daemon/core/TarselDaemonController.h"
#include "daemon/database/DataBaseController.h"

namespace tarsel::layer_defaults {

// Sets `slot` to `value` unless the caller already set it.
template <typename F>
void fill(std::function<F>& slot, std::function<F> value) {
  if (!slot) slot = std::move(value);
}

// The daemon controller once its start-up has published it; null before.
inline TarselDaemonController* controller() { return TarselDaemonController::sharedObj(); }

// The backup database of the pair from the user registry (made on first
// request); null when the registry holds none.
std::shared_ptr<DataBaseController> backupDatabaseOf(const std::string& user, const std::string& profile);

}  // namespace tarsel::layer_defaults
