/*
 * Builds the factory that turns one operation's inputs into a ready backup or restore manager. The
 * outer function fills the gaps in the options once; the returned callable then runs per
 * operation, completes the services, picks the manager by kind and hands over the operation's
 * data. The options are captured by value, but the registry and the spawner by reference, so both
 * must outlive the callable.
 */
#include "daemon/managers/CoreOperationManagerFactory.h"

#include "daemon/database/search/SearchDatabasesService.h"
#include "daemon/managers/db_fetch/DBFetchRegistryOptions.h"
#include "daemon/managers/db_fetch/TarselDBFetchBackupManager.h"
#include "daemon/managers/restore/EngineRestoreSearch.h"
#include "daemon/managers/restore/TarselRestoreManager.h"
#include "daemon/managers/thumbnails_wifi/TarselWifiWebDavTransferManager.h"
#include "daemon/operations/controllers/ClientTSXattrBackupManager.h"
#include "daemon/operations/LocalBackupDatabaseService.h"
#include "daemon/managers/TarselRsyncBackupManager.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

TarselCoreOperations::ManagerFactory coreOperationManagerFactory(UserDS& registry, Clock& clock,
                                                                 CoreOperationManagerFactoryOptions options) {
  Spawner& spawner = requireService(options.spawner, "coreOperationManagerFactory", "a spawner");
  // The default search maker is stored into the options before the lambda below copies them, so
  // every restore manager of this factory uses the same one.
  if (!options.restoreSearches) {
    EngineRestoreSearchServices searches;
    searches.spawner = options.spawner;
    searches.databases = registrySearchDatabases(registry, clock, options.storage);
    options.restoreSearches = engineRestoreSearchFactory(std::move(searches));
  }
  // The product's own Wi-Fi device gets its small files by WebDAV.
  if (!options.enumeration.makeWebdavTransfer)
    options.enumeration.makeWebdavTransfer = [](const WifiTransferContext& context) {
      return std::make_shared<TarselWifiWebDavTransferManager>(context, TarselWifiWebDavTransferManager::Options{});
    };
  // The attribute lists a local-drive backup uploads are filed in the
  // account's local backup database.
  Backup::Services attributeUploads;
  attributeUploads.localDatabases = registryLocalBackupDatabases(registry);
  attributeUploads.spawner = &spawner;
  return [options, &registry, attributeUploads, &spawner](const CoreOperationManagerInputs& in,
                   const TarselCoreOperationManagerServices& given) -> std::shared_ptr<CoreOperationManager> {
    // A working copy, because the caller's services are const and the uploader and spawner are
    // filled in here.
    TarselCoreOperationManagerServices services = given;
    // One attribute uploader per operation: its uploads run on threads of its own.
    if (!services.attributeBackupManager) {
      // Copied again per operation: the clock differs by operation, and the move below would empty
      // a shared value after the first call.
      Backup::Services uploads = attributeUploads;
      uploads.clock = services.clock;
      services.attributeBackupManager = std::make_shared<ClientTSXattrBackupManager>(ClientTSXattrBackupManager::Services{
          ClientTSXattrBackupManager::engineUpload(std::move(uploads)), services.accountTypes});
    }
    // Replaces any spawner the caller passed, so manager and engines start processes through the
    // one checked above.
    services.spawner = &spawner;  // the engines of every manager
    std::shared_ptr<TarselCoreOperationManager> manager;
    switch (in.kind) {
      case CoreOperationManager::Kind::EnumerateBackup:
        manager = std::make_shared<TarselEnumerateBackupManager>(services, options.enumeration);
        break;
      case CoreOperationManager::Kind::RsyncBackup:
        manager = std::make_shared<TarselRsyncBackupManager>(services, options.enumeration, spawner);
        break;
      case CoreOperationManager::Kind::Restore:
        manager = std::make_shared<TarselRestoreManager>(services, options.restoreSearches, spawner);
        break;
      case CoreOperationManager::Kind::DBFetchBackup:
      {
        DBFetchManagerOptions dbFetch = options.dbFetch ? *options.dbFetch : registryDBFetchOptions(options.dedupEnumerations, registry);
        // Options given by the program keep their own spawner; only a missing one is filled in.
        if (!dbFetch.spawner) dbFetch.spawner = &spawner;
        manager = std::make_shared<TarselDBFetchBackupManager>(services, std::move(dbFetch));
      }
        break;
    }
    // Set after construction, so the managers' constructors can't rely on these four values.
    manager->setUserObject(in.userObject);
    manager->setProfile(in.profile);
    manager->setOperationData(in.operationData);
    manager->setNotifySpecialFailureState(in.notifySpecialFailureState);
    return manager;
  };
}

}  // namespace tarsel
