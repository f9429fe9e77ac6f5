#pragma once
// The cleanup layer of the daemon program: the periodic cleanup that the
// local-database service's daily timer runs, the automatic sync that its
// update worker runs after a scheduled backup, the rebuild of an account's
// database from the server's listing that the worker runs when due, and the
// services of the archive cleanup controllers that the user registry makes for
// the profiles.

#include <memory>

#include "daemon/cleanup/ArchiveCleanupController.h"
#include "daemon/cleanup/AutoSync.h"
#include "daemon/cleanup/CleanupServices.h"
#include "daemon/cleanup/ListingRebuild.h"
#include "daemon/cleanup/periodic/PeriodicCleanup.h"
#include "daemon/cleanup/periodic/UnlimitedCleanup.h"
#include "daemon/core/controller/DaemonControllerSlot.h"

namespace tarsel {

class TarselLocalDatabaseService;
class UserDS;

struct CleanupLayer {
  std::shared_ptr<PeriodicCleanup> periodic;
  std::shared_ptr<AutoSync> autoSync;
  std::shared_ptr<ListingRebuild> listing;
  // The automatic delete operation of unlimited-plan accounts (mervoCleanup()).
  std::shared_ptr<UnlimitedCleanup> unlimited;
  ArchiveCleanupController::Services archive;
};

// Fills the services left missing from the daemon controller (in
// `controller`, once it binds itself; before that there are no profiles, no
// private keys and nothing is sent), the user registry and the local-database
// layer.
CleanupLayer makeCleanupLayer(TarselLocalDatabaseService& localDatabases, CleanupServices services,
                              ArchiveCleanupController::Services archive, UserDS& registry,
                              std::shared_ptr<const DaemonControllerSlot> controller);

}  // namespace tarsel
