#include "daemon/cleanup/CleanupLayer.h"

#include "daemon/core/AccountRules.h"
#include "daemon/core/LayerDefaults.h"
#include "daemon/database/DataBaseControllerRegistry.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

using layer_defaults::controller;
using layer_defaults::fill;

CleanupLayer makeCleanupLayer(TarselLocalDatabaseService& localDatabases, CleanupSeams s, ArchiveCleanupSeams a) {
  if (!s.state) s.state = localDatabases.state();
  if (!s.forms) s.forms = &localDatabases.pathForms();
  fill<std::vector<std::string>()>(s.profiles, [] {
    std::vector<std::string> out;
    if (auto* c = controller())
      for (const auto& [home, user] : c->homeDirProfile()) out.push_back(user);
    return out;
  });
  fill<std::string(const std::string&)>(s.pvtKeySessionFileForUser, [](const std::string& user) {
    auto* c = controller();
    return c ? c->pvtKeySessionFileForUser(user) : std::string();
  });
  fill<void(const std::string&)>(s.removePvtKeySessionFile, [](const std::string& path) {
    if (auto* c = controller()) (void)c->deletePvtKeySessionFile(path);
  });
  fill<bool(const std::string&)>(s.isDefaultKeySetForUser,
                                 [](const std::string& user) { return AccountRules::isDefaultKeySetForUser(user); });
  fill<std::string(const std::string&)>(s.vexloServerPort, [](const std::string& profile) {
    return UserDS::userDsObject().getVexloSrvPort(profile);
  });

  const auto& ldb = localDatabases.seams();
  if (!a.accounts) a.accounts = ldb.accounts;
  if (!a.mounts) a.mounts = ldb.mounts;
  fill<std::int32_t(const std::string&)>(a.typeOfUser,
                                         [](const std::string& u) { return UserDS::userDsObject().typeOfUser(u); });
  fill<std::string(const std::string&)>(a.currentMPCName, [](const std::string& u) {
    return UserDS::userDsObject().currentMPCNameForUser(u);
  });
  fill<std::shared_ptr<DataBaseController>(const std::string&, const std::string&)>(
      a.dbController, layer_defaults::backupDatabaseOf);
  fill<void(const Value&, long, const std::string&, const std::string&)>(
      a.sendToClient, [](const Value& message, long tag, const std::string& profile, const std::string& user) {
        if (auto* c = controller()) c->monitorMessages().toClientOfProfile(message, tag, profile, user);
      });
  CleanupLayer layer;
  layer.autoSync = std::make_shared<AutoSync>(s);
  layer.unlimited = std::make_shared<UnlimitedCleanup>(s);
  ListingRebuildSeams listing;
  listing.state = s.state;
  listing.forms = s.forms;
  layer.listing = std::make_shared<ListingRebuild>(std::move(listing));
  layer.periodic = std::make_shared<PeriodicCleanup>(std::move(s));
  layer.archive = std::move(a);
  return layer;
}

}  // namespace tarsel
