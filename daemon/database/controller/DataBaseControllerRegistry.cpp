/*
 * A request finds or makes the pair's entry under the lock, then builds and starts its controller
 * through the entry's once flag, where concurrent requests for the same pair wait.
 */
#include "daemon/database/controller/DataBaseControllerRegistry.h"

namespace tarsel {

DataBaseControllerRegistry::DataBaseControllerRegistry(DataBaseControllerServices services)
    : services_(std::move(services)) {}

std::shared_ptr<DataBaseController> DataBaseControllerRegistry::dbControllerForUser(const std::string& userName,
                                                                                    const std::string& profileName) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto& slot = entries_[{profileName, userName}];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  // Started outside the registry's lock: other pairs are not held up.
  std::call_once(entry->started, [&] {
    auto controller = std::make_shared<DataBaseController>(userName, profileName, services_);
    const int type = services_.accountInfo.typeOfUser(userName);
    controller->initializeMainDataBase(type == 1 || type == 2);
    // Set last: if creation or start throws, the once flag stays unset and the next request for
    // the pair tries again.
    entry->controller = std::move(controller);
  });
  return entry->controller;
}

}  // namespace tarsel
