#include "daemon/core/LayerDefaults.h"

#include "daemon/database/DataBaseControllerRegistry.h"
#include "foundation/users/UserDS.h"

namespace tarsel::layer_defaults {

std::shared_ptr<DataBaseController> backupDatabaseOf(const std::string& user, const std::string& profile) {
  return RegisteredDataBaseController::fromRegistry(UserDS::userDsObject().dbControllerForUser(user, profile));
}

}  // namespace tarsel::layer_defaults
