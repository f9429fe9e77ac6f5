#pragma once
// DataBaseControllerRegistry: hands out the one DataBaseController of each
// cloud user and profile, creating and starting it on first request. The user
// registry's dbControllerForUser:profileName: delegates here, through a small
// interface of its own (foundation cannot name daemon types).
//
// Thread-safe: concurrent first requests for one pair create one controller;
// every caller gets it only after its databases are started. Controllers live
// as long as the registry.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/database/controller/DataBaseController.h"
#include "foundation/users/RegistryObject.h"

namespace tarsel {

// How the user registry (UserDS) holds a backup database: its stored
// objects are RegistryObjects, so the controller rides in this holder.
// `fromRegistry` reads one back (null for anything else).
class RegisteredDataBaseController final : public RegistryObject {
 public:
  explicit RegisteredDataBaseController(std::shared_ptr<DataBaseController> controller)
      : controller_(std::move(controller)) {}
  const std::shared_ptr<DataBaseController>& controller() const { return controller_; }
  static std::shared_ptr<DataBaseController> fromRegistry(const std::shared_ptr<RegistryObject>& object) {
    auto holder = std::dynamic_pointer_cast<RegisteredDataBaseController>(object);
    return holder ? holder->controller_ : nullptr;
  }

 private:
  std::shared_ptr<DataBaseController> controller_;
};

class DataBaseControllerRegistry {
 public:
  explicit DataBaseControllerRegistry(DataBaseControllerServices services);

  // The controller of the pair. A new one is started with
  // initializeMainDataBase(true) for account types 1 and 2, (false) otherwise.
  std::shared_ptr<DataBaseController> dbControllerForUser(const std::string& userName, const std::string& profileName);

 private:
  struct Entry {
    std::once_flag started;
    std::shared_ptr<DataBaseController> controller;
  };
  DataBaseControllerServices services_;
  mutable std::mutex mu_;
  // Keyed by (profile, user) as a pair, so no two pairs can share a key.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Entry>> entries_;
};

}  // namespace tarsel
