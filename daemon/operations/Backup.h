#pragma once
// Backup: one auxiliary upload of a list of local files through the transfer
// engine, outside the engine pool of an operation: the carrier of the side
// uploads (thumbnail folders, extended-attribute lists, log uploads). Each
// caller makes a fresh Backup per attempt, calls BackupData on its own thread
// (which blocks until the engine has ended) and looks at the result; the
// retry policy is the caller's.
//
// Three command lines (backupEngineCommand, a pure function):
//  - a storage-service account uploading to its server;
//  - a storage-service account whose upload belongs to a backup to a local
//    drive (the engine's portable mode), whose reported files are recorded in
//    the account's local backup database;
//  - an rsync-protocol account, whose password reaches the engine only through
//    RSYNC_PASSWORD in the engine's own environment (never the daemon's).
//
// Secrets: the password and private key travel as options that the runner
// moves into a private argument file (mode 0600, folder 0700, removed after
// the run); nothing here writes them to a trace. When the caller has no key
// to hand, the stored key of the account is written to a temporary key file
// made by this object alone (O_EXCL, 0600, in a root-owned 0700 folder) and
// unlinked when the run ends, whatever its outcome; a key path the caller
// gave is never removed.
//
// Threads: one object serves one caller thread; several objects may run at
// once on different threads.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/LentUploadFolder.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class Clock;
class EngineSettingsService;
class LocalBackupDatabaseService;
class Spawner;
class TarselDBManaging;
class TSCommandExcecuter;

// What a caller hears of a run: success, and the engine's error text.
class StateUpdater {
 public:
  virtual ~StateUpdater() = default;
  virtual void OperationState(bool succeeded) { (void)succeeded; }
  virtual void errorOccuredDuringOperation(const std::string& errorText) { (void)errorText; }
};

// Everything the command line depends on.
struct BackupCommandFacts {
  bool isVexloUser = true;    // storage-service account (else rsync-protocol)
  bool isLocalBackup = false;
  bool isDefaultKey = false;
  bool uploadLog = true;      // keep "--backup-log"
  bool thumbnail = false;     // keep "--thumbnail"
  bool enclKeyFileExists = false;  // the account's stored key file in its "ENCL" form
  std::string userName;
  std::string serverIP;       // the storage server's host
  std::string serverPath;     // the object's server path
  std::string callServerPath; // the server path handed to BackupData
  std::string password;
  std::string privateKeyPath;
  std::string errorFile;
  std::string listPath;
  std::string tempFolder;     // the engine's "--temp="; empty: the list's folder
  std::string backupSetPath;
  std::string port;           // the complete port option ("--port=...")
  std::string proxyArgument;  // "--proxy=" when no proxy is set
  std::string nickName;
  std::string deviceID;
  std::string nonSSLPort;     // rsync-protocol accounts: the key table's "NonSSLPort"
};

struct BackupCommand {
  // False: the run must not start (refusal says why).
  bool runnable = true;
  std::string refusal;
  std::vector<std::string> arguments;
  // Variables for the engine's environment alone.
  std::map<std::string, std::string> engineEnvironment;
  // Local-backup runs: the text of the server path between the first and the
  // second occurrence of the user name (the origin the records are filed under).
  std::string originPath;
};

// The engine's options for one run, in the order the engine expects them.
BackupCommand backupEngineCommand(const BackupCommandFacts& facts);

// Local backups: the portable destination cut from `serverPath` after the
// component that follows the component equal to `userName`; nullopt when no
// component is the user name.
std::optional<std::string> portableDestinationFor(const std::string& serverPath, const std::string& userName);
// The text of `serverPath` after the first occurrence of `userName`, up to its
// next occurrence or the end ("" when it does not occur).
std::string originPathFor(const std::string& serverPath, const std::string& userName);

class Backup {
 public:
  // The initial settings, in the order the callers hand them over.
  struct Settings {
    std::string executablePath;
    std::string userName;
    std::string password;      // storage: the password-file value; rsync: the account password
    std::string port;          // the complete port option
    std::string serverIP;
    std::string errorFile;
    std::string backupSetPath; // the base folder of the listed files
    std::string serverPath;
    bool isSSL = false;        // kept; every caller passes false
    bool isVexloUser = true;
    bool isDefaultKey = false;
    std::string privateKey;    // a key value; empty: the stored key through a temporary file
    bool isLocalBackup = false;
  };

  // What the object reaches outside itself; the clock and the spawner are
  // required, every other member has a default.
  struct Services {
    Clock* clock = nullptr;      // required
    Spawner* spawner = nullptr;  // required: starts the engine
    // The account's local backup database manager; none: an auxiliary
    // upload records nothing in a local database (traced).
    std::shared_ptr<const LocalBackupDatabaseService> localDatabases;
    // The engine's proxy option (the proxy settings file when not given).
    std::shared_ptr<const EngineSettingsService> engineSettings;
  };

  Backup(Settings settings, Services services);
  // Removes the temporary key file when one is still there.
  ~Backup();
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  void setNewServerIP(const std::string& address);
  void SetDelegate(StateUpdater* delegate);  // not owned; must outlive the run
  void setUploadLogFlag(bool on);
  void setThumbnailUploadFlag(bool on);
  void setNickName(const std::string& name);
  void setDeviceID(const std::string& id);
  // The ids the engine runs with for the account's user; nullopt keeps the
  // daemon's. With a user the listed files are copied into a folder lent to
  // him for the run (LentUploadFolder.h), the engine reads them, its key and
  // writes its error file there, and its list reaches it as a descriptor.
  void setRunAs(std::optional<ChildCredentials> credentials);
  // A non-empty key is kept as given; an empty one is replaced by a temporary
  // key file of the stored key (storage-service accounts).
  void SetPrivateKeyPath(const std::string& key);

  // Runs the engine over the list (one path per line, relative to the base
  // folder) and waits for its end: 0 when it ran and wrote nothing to its
  // error stream, -1 otherwise (also when a run of this object still goes, or
  // when the run is refused before it starts).
  std::int32_t BackupData(const std::string& listPath, const std::string& serverPath);

  // Files a local-backup run's output in the local backup database; always true.
  bool parseServerOutputAndUpdateDB(const std::string& output);

  // The key the engine is handed ("--pvt-key="), for tests and traces of the caller.
  std::string privateKeyPath() const;
  // The temporary key file this object made, "" when none is there.
  std::string temporaryKeyFile() const;
  // The options of the last run (secrets as they went to the runner).
  std::vector<std::string> lastArguments() const;

  // The stored private-key file of an account: the "ENCL" form when present.
  static std::string storedKeyFileForUser(const std::string& user);
  static bool enclKeyFileExistsForUser(const std::string& user);
  // The root-owned private folder the temporary key files of an account go in.
  static std::string sessionKeyFolderForUser(const std::string& user);
  // The root-owned folder (0711) the folders lent to users for their uploads go in.
  static std::string lentFoldersParent();

 private:
  std::string makeTemporaryKeyFile();
  void removeTemporaryKeyFile();
  BackupCommandFacts factsFor(const std::string& listPath, const std::string& serverPath) const;
  // Copies the listed files into a folder lent to runAs_ and points the facts at it.
  Result<LentUploadFolder> lendToUser(BackupCommandFacts& facts) const;

  Settings settings_;
  Services services_;
  std::string newServerIP_;
  StateUpdater* delegate_ = nullptr;
  bool uploadFlag_ = true;
  bool thumbnailFlag_ = false;
  std::string nickName_;
  std::string deviceID_;
  std::optional<ChildCredentials> runAs_;
  std::string privateKeyPath_;
  std::string temporaryKeyFile_;
  std::string originPath_;
  mutable Mutex mu_;
  std::shared_ptr<TSCommandExcecuter> command_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> lastArguments_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
