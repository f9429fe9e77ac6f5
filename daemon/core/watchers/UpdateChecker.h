#pragma once
// UpdateChecker: the installation check of every heartbeat. A user's monitor
// downloads an update into that user's own state folder (see
// foundation/keys/UserStateFolder.h) and leaves "checkfile.plist" beside it;
// the check decides whether the installation may go ahead now (a silent one
// waits until the main desktop application is closed and no backup or
// restore runs), asks the update service for the setup package's name and
// digest and starts the installation program.
//
// Safety: the installation and clean-up programs are started from the
// product's install folder, which must be root's and writable by nobody else;
// they are never copied to or run from a folder users may write. The user's
// folder is reached without following any link the user made and must be a
// real folder of that user; the request, the package's folder and the package
// are opened relative to it with O_NOFOLLOW. The package ("setupname" of the
// update service's reply, in <user's folder>/<setupname without its
// extension>/) is copied into the daemon's own root folder, at the same
// relative place, and its SHA-256 is taken from the bytes copied: only a copy
// whose digest equals the "sha256" of that reply (fetched over verified TLS)
// is kept and installed, so the user cannot change the package after the
// check. Otherwise nothing is started.
//
// Threads: the check runs on the heartbeat thread and blocks it during the
// request. The programs are not waited for; the checker keeps them until they
// end so they are reaped.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/MachineUsersService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/ProxyServices.h"
#include "daemon/core/services/WatcherServices.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ProcessTable.h"
#include "foundation/process/ChildProcess.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

// Where the installation check finds its files.
class UpdateFoldersService {
 public:
  virtual ~UpdateFoldersService() = default;
  // The daemon's root folder (catalog code 2), root's: the checked copy of
  // the package, the installation program's first argument.
  virtual std::string rootFolder() const = 0;
  // The local users whose state folders may hold an install request (name
  // and uid; each folder is still checked to be that uid's own).
  virtual std::vector<AccountEntry> requestingUsers() const = 0;
  // The product's install folder, holding "installApp" and "launchApp".
  virtual std::string installFolder() const = 0;
};

// The machine's profiles and their running backups and restores: a silent
// installation waits while one runs.
class ProfileActivityService {
 public:
  virtual ~ProfileActivityService() = default;
  // Home folder -> Mac user of every profile the daemon knows.
  virtual std::map<std::string, std::string> homeDirProfile() const = 0;
  // Whether a backup or restore of (account, Mac user) runs.
  virtual bool backupRestoreRunning(const std::string& account, const std::string& macUser) const = 0;
};

class UpdateChecker final : public UpdateCheckService {
 public:
  struct Services {
    std::shared_ptr<const UpdateFoldersService> folders;  // none: no check, nothing started
    Spawner* spawner = nullptr;                           // required: starts the installer
    std::shared_ptr<const ProcessTable> processes;        // none: the application is not running
    // None: no backup or restore holds a silent installation back.
    std::shared_ptr<const ProfileActivityService> profiles;
    // The console user, whose monitor hears of a silent installation; none:
    // no console user, nobody is told.
    std::shared_ptr<const MachineUsersService> users;
    std::shared_ptr<MonitorMessageService> messages;    // none: nothing is sent
    std::shared_ptr<const ProxySettingsService> proxy;  // none: no proxy
    // The proxy check of the maker's pinned endpoint; none: passes.
    std::shared_ptr<const ProxyCheckService> proxyCheck;
  };

  explicit UpdateChecker(Services services);
  ~UpdateChecker() override;

  // One installation check (heartbeat step 1).
  void checkForUpdate() override;
  bool canProceedSilentInstalation();
  bool isTarselApplictionRunning();
  void initateDownloadContentCleaner();
  void sendUpdateProgress();

  // The update service's reply, or none (failure traced).
  std::optional<Value> fetchSetupDetails(const std::string& appName);
  // Copies `package` from <userFolder>/<package without its extension>/
  // (userFolder: a descriptor of the user's own folder) to the same place in
  // `rootFolder`, opening nothing through a link, and keeps the copy only
  // when the SHA-256 of the bytes copied equals `sha256`. True when the
  // matching copy is in place.
  static bool stagePackage(int userFolder, const std::string& package, const std::string& sha256,
                           const std::string& rootFolder);
  // Whether a program may be started by root: a regular file, root's, with
  // neither it nor its folder writable by group or others.
  static bool isTrustedProgram(const std::string& path);

 private:
  bool startProgram(const std::string& name, std::vector<std::string> arguments);
  // The install request of one user, when there is one: handled (true) or
  // left for a later heartbeat or not there (false).
  bool checkRequestOf(const AccountEntry& user, const std::string& root);

  const Services services_;
  Spawner* spawner_;
  Mutex mu_;
  std::vector<std::unique_ptr<ChildProcess>> children_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
