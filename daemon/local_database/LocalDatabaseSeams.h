#pragma once
// LocalDatabaseSeams: what the local-database services need of the daemon
// controller and of the layers beside them. The program fills them from the
// controller (makeLocalDatabaseLayer); tests fill the members they need. A
// function left empty answers "", false or nothing; the hooks of layers not
// built yet (machine-details report, automatic sync, rebuild from the server)
// are traced as skipped when empty.
//
// Every function must be safe from any thread. The pointers must outlive the
// services.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/database/local/LocalDatabaseEnvironment.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/values/Value.h"

namespace tarsel {

class DataBaseController;
class DataBaseWrapper;
class LocalDatabaseQueueWrapper;
class DistributedNotifications;
class RunLoop;

struct LocalDatabaseSeams {
  LocalDatabaseEnvironment env;                  // clock, account kinds, key table
  std::shared_ptr<const Accounts> accounts;      // homes and ids of Mac users
  std::shared_ptr<const MountTable> mounts;      // mounted volumes
  DistributedNotifications* notifications = nullptr;  // "updateRestoreView" (none: not posted)
  RunLoop* mainLoop = nullptr;                   // the poll's loop; RunLoop::main() when null

  // The controller's facts.
  std::function<std::string()> gTarselUserName;   // the account the daemon works for
  std::function<std::string()> guserName;         // the older product's user name
  std::function<std::string()> consoleUserName;   // the Mac user at the console
  std::function<bool()> isLocalBackup;            // a local backup is the current operation
  std::function<std::string()> userServerRoot;    // server root of the current account
  std::function<std::string()> machineName;       // the computer's name
  std::function<std::string()> currentDaemonOperationProfile;
  std::function<bool()> isCDPBackupRunning;
  std::function<std::int32_t(const std::string& user)> typeOfUser;
  // Loads the account of the console user's last-login details into the controller.
  std::function<void(const Value& loginDetails)> setUserData;
  // The backup database of an account and profile (none: not written).
  std::function<std::shared_ptr<DataBaseController>(const std::string& user, const std::string& profile)>
      dbController;

  // The restore database of a drive (the user registry's queue wrapper of the
  // file), and its release when a batch is done; none: not written.
  std::function<std::shared_ptr<LocalDatabaseQueueWrapper>(const std::string& dbPath, bool isDedupUser)>
      restoreDatabase;
  std::function<void(const std::string& dbPath)> releaseRestoreDatabase;

  // Layers above or beside (the cleanup layer fills the automatic sync and
  // the periodic cleanup): empty ones are traced as skipped.
  std::function<void(const std::string& user)> systemInfoUpdate;
  std::function<void(const std::string& user)> performAutosync;
  std::function<void(const std::string& user)> performListingUsingCGIScript;
  // The daily clean-up of files deleted on the computer (daemon/cleanup).
  std::function<void()> periodicCleanup;

  Clock& clock() const { return *env.clock; }
  std::string key(std::string_view k) const { return env.key(k); }
  std::string str(const std::function<std::string()>& f) const { return f ? f() : std::string(); }
};

}  // namespace tarsel
