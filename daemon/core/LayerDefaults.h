#pragma once
// What the layers built on top of the daemon core (cleanup, local databases)
// share when they fill the services their caller left missing with the
// program's own parts: the fill itself and the services both layers take from
// the user registry and the daemon controller (through the program's slot).

#include <memory>
#include <string>

#include "daemon/core/controller/DaemonControllerSlot.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/services/AccountKindService.h"
#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/ProfileAccountService.h"
#include "daemon/core/services/ProxyServices.h"
#include "daemon/database/controller/DataBaseController.h"

namespace tarsel::layer_defaults {

// Sets `slot` to `value` unless the caller already set it.
template <typename T, typename U>
void fill(std::shared_ptr<T>& slot, std::shared_ptr<U> value) {
  if (!slot) slot = std::move(value);
}

// The daemon controller in `slot` (null before it binds itself, and without a slot).
inline TarselDaemonController* controllerIn(const std::shared_ptr<const DaemonControllerSlot>& slot) {
  return slot ? slot->controller() : nullptr;
}

// The user registry's account types (answered before the controller is
// bound too) and the bound controller's account ("" before). `registry`
// outlives what these return.
std::shared_ptr<const AccountKindService> registryAccountKinds(UserDS& registry,
                                                               std::shared_ptr<const DaemonControllerSlot> controller);

// The backup database of the pair from the user registry (made on first
// request); null when the registry holds none.
std::shared_ptr<const BackupDatabaseLookupService> registryBackupDatabases(UserDS& registry);

// The bound controller's send operations (nothing is sent before).
std::shared_ptr<MonitorMessageService> controllerMessages(std::shared_ptr<const DaemonControllerSlot> controller);

// The bound controller's record of accounts and profiles (nothing bound before).
std::shared_ptr<const ProfileAccountService> controllerProfileAccounts(
    std::shared_ptr<const DaemonControllerSlot> controller);
// The program's proxy settings (the proxy file, read again at every request)
// and its proxy check (the maker's pinned endpoint, asked through the proxy).
std::shared_ptr<const ProxySettingsService> fileProxySettings();
std::shared_ptr<const ProxyCheckService> pinnedEndpointProxyCheck();

}  // namespace tarsel::layer_defaults
