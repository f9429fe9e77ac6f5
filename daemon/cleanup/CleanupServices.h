#pragma once
// CleanupServices: what the cleanups of files deleted on the computer are
// handed. The local-database layer's shared state brings the key table, the
// clock, the accounts, the mount table, the account types, the backup
// databases and the computer's name; the services below are the daemon
// controller's and the user registry's, filled by the program (tests hand in
// fakes). A missing service answers "", false or nothing; the server port
// then is "443"; without a device id see `devices`.
//
// cleanupRunMutex() serialises every cleanup run of the process (periodic,
// automatic sync): they would otherwise delete on the server from the same
// account's records at once.

#include <memory>
#include <string>
#include <vector>

#include "daemon/cleanup/CleanupWeb.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class LDBSharedState;
class LDBPathForms;
class OnlineLogController;
class Spawner;
class SyncSearchService;

// The account's private key for one engine run.
class EngineKeyService {
 public:
  virtual ~EngineKeyService() = default;
  // A private key of the account in a 0600 file for one engine run ("": none).
  virtual std::string pvtKeySessionFileForUser(const std::string& user) = 0;
  virtual void removePvtKeySessionFile(const std::string& path) = 0;
  virtual bool isDefaultKeySetForUser(const std::string& user) const = 0;
};

// The daemon's profiles and their storage-server ports.
class CleanupAccountService {
 public:
  virtual ~CleanupAccountService() = default;
  // The daemon's profiles (Mac user names).
  virtual std::vector<std::string> profiles() const = 0;
  // The storage-server port of a profile.
  virtual std::string vexloServerPort(const std::string& profile) const = 0;
};

// The device id of an account, as the de-duplicating deletion names the
// account's items on the server ("/<device id>/<path>").
class DeviceIdService {
 public:
  virtual ~DeviceIdService() = default;
  // "" when the account has no device id recorded.
  virtual std::string deviceIdForUser(const std::string& user) const = 0;
};

struct CleanupServices {
  std::shared_ptr<LDBSharedState> state;
  LDBPathForms* forms = nullptr;
  std::shared_ptr<EngineKeyService> keys;
  std::shared_ptr<CleanupAccountService> accounts;
  // None, or no id for an account: a de-duplicating account's deletion is
  // not run (an engine run without the id would name other items, and the
  // records would not match what it reports deleted).
  std::shared_ptr<DeviceIdService> devices;
  // The delete requests (none: through the daemon's proxy settings).
  std::shared_ptr<CleanupWebService> web;
  // The program's session-log controller (required: the cleanups' run logs
  // set the start time its end-of-run report reads).
  OnlineLogController* sessionLogs = nullptr;
  // Starts the engine; required by the cleanups that run it.
  Spawner* spawner = nullptr;
  // The listing of a storage-service account's root for the rebuild of its
  // database (none: those accounts' databases are never rebuilt).
  std::shared_ptr<SyncSearchService> syncSearch;

  std::vector<std::string> profiles() const { return accounts ? accounts->profiles() : std::vector<std::string>{}; }
  std::string pvtKeySessionFileForUser(const std::string& user) const {
    return keys ? keys->pvtKeySessionFileForUser(user) : std::string();
  }
  void removePvtKeySessionFile(const std::string& path) const {
    if (keys) keys->removePvtKeySessionFile(path);
  }
  bool isDefaultKeySetForUser(const std::string& user) const { return keys && keys->isDefaultKeySetForUser(user); }
  std::string deviceIdForUser(const std::string& user) const {
    return devices ? devices->deviceIdForUser(user) : std::string();
  }
  std::string vexloServerPort(const std::string& profile) const {
    return accounts ? accounts->vexloServerPort(profile) : std::string("443");
  }
};

Mutex& cleanupRunMutex();

}  // namespace tarsel
