#include "daemon/local_database/LocalDatabaseLayer.h"

#include "daemon/core/LayerDefaults.h"
#include "daemon/database/DataBaseControllerRegistry.h"
#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/local_database/LocalTarselDBManager.h"
#include "daemon/local_database/TarselDBManager.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

using layer_defaults::controller;
using layer_defaults::fill;

std::function<std::shared_ptr<RegistryObject>(bool, bool)> makeDBManagerFactory(
    std::shared_ptr<LDBSharedState> state) {
  return [state](bool local, bool dedup) -> std::shared_ptr<RegistryObject> {
    if (local) return std::make_shared<LocalTarselDBManager>(state, dedup);
    return std::make_shared<TarselDBManager>(state, dedup);
  };
}

LocalDatabaseLayer makeLocalDatabaseLayer(LocalDatabaseSeams s) {
  fill<std::string()>(s.gTarselUserName, [] { auto* c = controller(); return c ? c->gTarselUserName() : ""; });
  fill<std::string()>(s.guserName, [] { auto* c = controller(); return c ? c->guserName() : ""; });
  fill<std::string()>(s.consoleUserName, [] { auto* c = controller(); return c ? c->mConsoleUserName() : ""; });
  fill<std::string()>(s.currentDaemonOperationProfile,
                      [] { auto* c = controller(); return c ? c->currentDaemonOperationProfile() : ""; });
  fill<bool()>(s.isCDPBackupRunning, [] { auto* c = controller(); return c && c->runState().continuousBackupRunning(); });
  fill<std::int32_t(const std::string&)>(s.typeOfUser,
                                         [](const std::string& u) { return UserDS::userDsObject().typeOfUser(u); });
  fill<void(const Value&)>(s.setUserData, [](const Value& login) {
    if (auto* c = controller()) c->setUserData(login);
  });
  fill<std::shared_ptr<LocalDatabaseQueueWrapper>(const std::string&, bool)>(
      s.restoreDatabase, [](const std::string& path, bool dedup) {
        return std::dynamic_pointer_cast<LocalDatabaseQueueWrapper>(
            UserDS::userDsObject().getLocalDatabaseQueueWrapperObject(path, dedup));
      });
  fill<void(const std::string&)>(s.releaseRestoreDatabase, [](const std::string& path) {
    UserDS::userDsObject().removeEntryForLocalDatabasePath(path);
  });
  fill<std::shared_ptr<DataBaseController>(const std::string&, const std::string&)>(
      s.dbController, layer_defaults::backupDatabaseOf);
  LocalDatabaseLayer layer;
  layer.service = std::make_shared<TarselLocalDatabaseService>(std::move(s));
  layer.dbManagerFactory = makeDBManagerFactory(layer.service->state());
  return layer;
}

}  // namespace tarsel
