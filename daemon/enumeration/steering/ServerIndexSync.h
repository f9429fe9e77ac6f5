#pragma once
// ServerIndexSync: the daemon's watch over the server-side file index of its
// de-duplicating accounts, and the small account operations the client
// application asks of the daemon around it.
//
//  - performSyncCheck: once per account and profile, asks the engine for the
//    account's change index and keeps the time the server last rebuilt it in
//    "LastCreateTime.txt" (the profile's support folder). A file that exists
//    is never rewritten by it.
//  - getLastIndexAndUpdate: asks the engine for the account's last file index
//    ("--fileindex-last"); stores it (account types other than 1) or compares
//    the server's rebuild time with the account folder's "LastCreateTime.txt"
//    (type 1): a different instant is stored and starts exactly one download
//    of the account's server database.
//  - device information, the start-backup countdown record, the archive
//    cleanup dispatch, the reset of backup statuses and the de-duplication
//    status test.
//
// Files the engine writes for the sync check lie in the account's root-owned
// folder (mode 0700), never in a home; the recreate-time files in a home are
// read without following links and written atomically, given to the
// profile's user.
//
// Threads: every member may be called from any thread; each engine run blocks
// the calling thread until the engine exits. The device fields are shared
// daemon-wide and locked.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/AccountKindService.h"
#include "daemon/core/services/ServerDatabaseService.h"
#include "daemon/enumeration/services/ProfileObjectsService.h"
#include "daemon/enumeration/services/SteeringServices.h"
#include "daemon/enumeration/steering/ArchiveCleanupRunner.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class UserDS;

class ServerIndexSync {
 public:
  // What the sync is handed. A missing service: nothing known (no account
  // signed in, no database, no cleanup), nothing sent, no download started.
  struct Services {
    std::shared_ptr<const Accounts> accounts;
    std::shared_ptr<const ConsoleUser> consoleUser;
    Clock* clock = nullptr;      // required
    Spawner* spawner = nullptr;  // required: starts the engine
    UserDS* registry = nullptr;  // required (the constructor throws std::invalid_argument without it)
    // The account signed in at the daemon (daemonAccount).
    std::shared_ptr<const AccountKindService> accountKinds;
    // The rebuilt index's account database is downloaded again.
    std::shared_ptr<ServerDatabaseService> serverDatabases;
    // The profile's backup database and archive cleanup.
    std::shared_ptr<ProfileObjectsService> objects;
    // The client applications, and the controller countdown records name as theirs.
    std::shared_ptr<EnumerationClientService> client;
  };

  explicit ServerIndexSync(Services services);

  // The sync check for last-login details `login` at `profile`; true always.
  bool performSyncCheck(const Value& login, const std::string& profile);
  void parseIndexResponse(const std::string& outputPath, const std::string& user, const std::string& profile);
  // {"tarselUserName", "profileName"}: the sync check when that account is
  // the one signed in at the profile.
  void callForPerformSyncCheck(const Value& details);
  void getLastIndexAndUpdate(const std::string& user, const std::string& profile);
  void checkForLastCreateTimeWithDetails(const Value& attributes, const std::string& user,
                                         const std::string& profile);

  // Reads the account's device information into the shared fields; its
  // device identifier ("" when the account has none).
  std::string fetchDeviceIdAndServerRoot(const std::string& user);
  // "DeviceInfo" of the message "SaveRootDeviceInfo": merged into the root
  // device information file.
  void saveDeviceInfoWithDict(const Value& deviceInfo);

  // {"profileName", "userName", "isCDP"}.
  void initiateBackupTimer(const Value& request);
  bool validateBackupTimer(const std::string& profile);
  // {"Profile", "UserName", "state", "selectiveCleanup"?, "filePath"?}.
  void performArchiveCleanup(const Value& details);
  // {"UserName", "Profile"}.
  void resetBackupStatusForAllFilesForUserProfile(const Value& details);
  // False only when the current account's status file says "EnumerationStatus" "0".
  bool checkDedupStatusFromPlist() const;

  std::string userDeviceId() const;
  std::string userServerRoot() const;
  bool isVexloUser() const;

  // Where the files live (for the start-up pass and tests).
  std::optional<std::string> homeOf(const std::string& profile) const;
  std::string syncCheckRecreateTimePath(const std::string& home, const std::string& user) const;
  std::string accountRecreateTimePath(const std::string& home, const std::string& user) const;
  std::string fileIndexPath(const std::string& home, const std::string& user) const;
  static std::string syncCheckWorkFolder(const std::string& user);

 private:
  Clock& clock() const;
  Spawner& spawner() const;
  UserDS& registry() const;
  std::string proxyArgument() const;
  std::string enginePort(const std::string& profile);
  std::optional<std::pair<uid_t, gid_t>> ownerOf(const std::string& profile) const;
  bool writeRecreateTime(const std::string& path, const std::string& time, const std::string& profile);

  Services services_;
  mutable Mutex mu_;
  std::string userDeviceId_ TARSEL_GUARDED_BY(mu_);
  std::string userServerRoot_ TARSEL_GUARDED_BY(mu_);
  std::string portNumber_ TARSEL_GUARDED_BY(mu_);
  bool isVexloUser_ TARSEL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsel
