#pragma once
// What an operation manager uses of the layers above and beside it: the
// database managers that record backed-up files, the thumbnail manager, the
// server-database updater, the input-list creator, the attribute uploader and
// the coordinator's running-operation check. The backup and restore managers
// of the higher layer implement these; tests use fakes.
//
// Threads: every call comes from the manager's own thread or, for the
// per-file calls (addBackedUpFile, addToCraeteThumbnail), from an engine thread
// under the manager's lock. Implementations may not call back into the
// manager from those calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/operations/AccountTypeService.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ClientUser;
class DataBaseController;
class MountTable;
class Accounts;
class Clock;
class Spawner;
class TarselCoreOperationManager;
class TarselCoreOperations;

// The database manager of an online (TarselDBManager) or local
// (LocalTarselDBManager) operation. Operations that only one of the two has
// default to nothing.
class TarselDBManaging {
 public:
  // What the online set-up takes from the operation's account record; the
  // core operation manager and the interactive controllers both form it.
  struct DBAccount {
    std::string userName;        // the account
    std::string profile;         // the Mac user of the operation
    std::string mpcName;         // computer folder (rsync accounts: with its leading "/")
    std::int32_t serverType = 0; // 3: rsync-protocol account
    bool isVexloUser = false;    // storage-service account
    // For the detail plist.
    std::string loginUserName, loginPassword, engineUserName, enginePassword;
    std::string serverAddress, webServer;
    bool isDefaultKey = false;
    // Local backups: the volume the backup writes to.
    std::string destination;
  };

  virtual ~TarselDBManaging() = default;
  // Local.
  virtual void setCoreOperationUserObject(TarselCoreOperationManager* manager) { (void)manager; }
  // Online: the account's set-up (the local-database folder, the detail plist).
  virtual void setUp(const DBAccount& account) { (void)account; }
  // Online.
  virtual void setMDBOperationDone(bool done) { (void)done; }
  virtual void setIsCDP(bool cdp) { (void)cdp; }
  virtual void setIsOperationFinished(bool finished) { (void)finished; }
  virtual void addBackedUpFile(const std::string& path) { (void)path; }
  virtual void updateDBinBackground() {}
  virtual void updateDataIntoMainDB() {}
  // Local.
  virtual void setMIsLocalBackupRunning(bool running) { (void)running; }
  virtual void setMIsWifiDevice(bool wifi) { (void)wifi; }
  virtual void addBackedUpFileDetails(const Value& progress) { (void)progress; }
  virtual void addFilesToDB() {}
  virtual void stopDBOperation() {}
  virtual void backupOperationFinished() {}
};

class TarselThumbnailManaging {
 public:
  virtual ~TarselThumbnailManaging() = default;
  virtual void setMDestinationPath(const std::string& path) = 0;
  virtual void addToCraeteThumbnail(const std::string& imagePath) = 0;
  virtual void creatAndUploadResidualThumbnail() = 0;
};

class TarselServerDatabaseUpdating {
 public:
  virtual ~TarselServerDatabaseUpdating() = default;
  virtual void startServerDBWatcher() = 0;
  // Writes every waiting backup record into the account's server database.
  virtual void completePedingBackupRecordsUpdates() = 0;
};

// The input-list creator of the running operation.
class TarselOperationProcessesFilesCreating {
 public:
  virtual ~TarselOperationProcessesFilesCreating() = default;
  virtual void stopProcessFileCreation() = 0;
  // Backup-set files and folders that did not exist when the lists were made.
  virtual std::vector<std::string> missingFileBackupsetContent() const = 0;
  virtual std::vector<std::string> missingFolderBackupsetContent() const = 0;
  // De-duplicating backups: {"FILE_PATH", "BACKUP_STATUS"} of the missing files
  // found in the backup database; an empty array otherwise.
  virtual Value missingSyncFileBackupsetContentDetails() const { return Value::makeArray(); }
};

// The attribute uploader (ClientTSXattrBackupManager).
class TarselXattrBackupManaging {
 public:
  struct Connection {
    std::string userName;
    std::string password;  // the account's encoded password; never traced
    std::string serverIP;
    std::string newServerIP;
    std::string port;
    bool isVexloUser = true;
    bool isDefaultKey = false;
    bool isLocalBackup = false;
    std::string privateKeyPath;
    std::string executorPath;
    std::string deviceID;
    // Whose rights the reads of the user's tree and the upload of the lists
    // use (the profile's user); nullopt: the daemon's own (root's profile).
    std::optional<AccountEntry> reader;
  };
  virtual ~TarselXattrBackupManaging() = default;
  virtual void setConnection(const Connection& connection) = 0;
  // Writes one attribute-list file per entry of `timeMachineFolder` into `folder`.
  virtual void storeXattributesForTimeMachine(const std::string& timeMachineFolder, const std::string& folder) = 0;
  // Uploads the attribute lists of `folder` to `destination`, in the background.
  virtual void backupFile(const std::string& folder, const std::string& destination) = 0;
};

// The per-account objects of the layers above that the user registry holds
// and an operation uses. Each may answer null (that part is then skipped).
class OperationObjectsService {
 public:
  virtual ~OperationObjectsService() = default;
  // The façades of the pair's backup database (completion counts; all null
  // when there is none).
  virtual BackupDatabaseAreas dbController(const std::string& user, const std::string& profile) = 0;
  virtual std::shared_ptr<TarselDBManaging> dbManager(const std::string& user, bool local) = 0;
  virtual std::shared_ptr<TarselThumbnailManaging> thumbnailManager(const ClientUser& user) = 0;
  virtual std::shared_ptr<TarselServerDatabaseUpdating> serverDatabaseUpdater(const std::string& user,
                                                                              const std::string& profile) = 0;
};

struct TarselCoreOperationManagerServices {
  const Accounts* accounts = nullptr;  // required: homes of profiles
  const MountTable* mounts = nullptr;  // required: local destinations
  Clock* clock = nullptr;              // required
  Spawner* spawner = nullptr;          // required: starts the engines
  // Account types of the cloud users (the user registry's); required.
  std::shared_ptr<const AccountTypeService> accountTypes;
  // None: no database counts, database manager, thumbnails or server-database updater.
  std::shared_ptr<OperationObjectsService> objects;
  // The pipeline whose coordinator says whether an operation of a type runs
  // for an account; none: no operation taken as running.
  TarselCoreOperations* pipeline = nullptr;
  std::shared_ptr<TarselXattrBackupManaging> attributeBackupManager;
};

}  // namespace tarsel
