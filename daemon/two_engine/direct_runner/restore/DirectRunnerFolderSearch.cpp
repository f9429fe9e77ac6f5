/*
 * Turns a set of daemon services into a starter function that launches the server search for one
 * restore folder. Each call checks the services, settles whose rights the engine runs with, and
 * then branches on the kind of account. A storage-service account gets a SearchController wrapped
 * together with its private-key file, and an rsync-module account gets a bare
 * RSyncSearchController. Either controller is fully configured before it is started. The caller
 * owns the search through the returned pointer, and a null answer means that nothing was started.
 */
#include "daemon/two_engine/direct_runner/restore/DirectRunnerFolderSearch.h"

#include <unistd.h>

#include <utility>

#include "daemon/database/search/OlderAccountSearch.h"
#include "daemon/database/search/SearchController.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

namespace {

// The search as the runner holds it: the controller, and the key file made
// for it, removed once the controller (and its engine) is gone.
class KeyedFolderSearch final : public SearchControllerBase {
 public:
  // Takes ownership of the key file's lifetime as well as the search; an empty path or an empty
  // remover makes the destructor skip the removal.
  KeyedFolderSearch(std::shared_ptr<SearchControllerBase> search, std::string keyFile,
                    std::function<void(const std::string&)> removeKeyFile)
      : search_(std::move(search)), keyFile_(std::move(keyFile)), removeKeyFile_(std::move(removeKeyFile)) {}
  // The search is reset by hand because members are destroyed only after this body, which would
  // remove the key file while the controller still held its reference.
  ~KeyedFolderSearch() override {
    search_.reset();
    if (!keyFile_.empty() && removeKeyFile_) removeKeyFile_(keyFile_);
  }
  std::uint64_t FileCount() const override { return search_->FileCount(); }
  std::string rootPath() const override { return search_->rootPath(); }

 private:
  std::shared_ptr<SearchControllerBase> search_;
  std::string keyFile_;
  std::function<void(const std::string&)> removeKeyFile_;
};

}  // namespace

// The services are moved into the returned function, so the shared ones live as long as it does,
// while the clock and the spawner are plain pointers that must outlive it.
DirectRunnerFolderSearchStarter makeDirectRunnerFolderSearch(DirectRunnerFolderSearchServices services) {
  return [services = std::move(services)](const RestoreFolderSearch& request,
                                          SearchControllerDelegateProtocol& delegate)
             -> std::shared_ptr<SearchControllerBase> {
    if (!services.clock || !services.spawner || !services.job || !services.accountUser) {
      daemonTrace("Restore folder search: the daemon gave it no engine or account");
      return nullptr;
    }
    // The engine runs with the profile user's rights (a daemon that is not
    // root has only its own).
    std::optional<ChildCredentials> runAs;
    if (::geteuid() == 0) {
      const std::string profile = services.job->scheduleProfile();
      const auto user = services.accounts ? services.accounts->byName(profile) : std::nullopt;
      if (!user) {
        daemonTrace("Restore folder search: no local user for the profile " + profile);
        return nullptr;
      }
      // A profile whose user is root leaves runAs empty, so no change of user is asked for.
      if (user->uid != 0) runAs = ChildCredentials::forUser(user->uid, user->gid, user->name);
    }
    const std::string account = services.job->tarselUserName();
    ClientUser user = services.accountUser(account);
    std::shared_ptr<SearchControllerBase> search;
    std::string keyFile;
    if (request.vexloAccount) {
      if (!services.databases) {
        daemonTrace("Restore folder search: no search databases in this daemon");
        return nullptr;
      }
      keyFile = services.privateKeyFile ? services.privateKeyFile(account) : std::string();
      // The path goes into this call's own copy of the account record, and has to be there before
      // the controller is built from that record.
      if (!keyFile.empty()) user.setEncodedPvtKey(keyFile);
      SearchControllerServices s;
      s.clock = services.clock;
      s.spawner = services.spawner;
      s.environment = services.environment;
      s.engineSettings = services.engineSettings;
      s.databases = services.databases;
      s.runAs = runAs;
      auto controller = std::make_shared<SearchController>(user, std::move(s));
      // The de-duplicating engine for an account of type 1 or 2.
      const std::int32_t type = services.job->typeOfUser(account);
      controller->setIsVexlo(true);
      controller->setExecutorPath(
          standardizePath(MVLocalizedString(type == 1 || type == 2 ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo")));
      controller->setPathRoot(request.rootPath);
      controller->setSearchKey(request.searchKey);
      controller->setDelegate(&delegate);
      // The wrapper exists before the search starts, so the key file is already owned if
      // startSearch throws.
      search = std::make_shared<KeyedFolderSearch>(controller, keyFile, services.removePrivateKeyFile);
      controller->startSearch();
    } else {
      auto controller = std::make_shared<RSyncSearchController>(
          user, CommandSearchServices{services.clock, services.spawner, services.environment});
      controller->setExecutorPath(standardizePath(MVLocalizedString("ExecuterPath")));
      // This controller takes the credentials through a setter, whereas the other branch passes
      // them in its services.
      controller->setRunAs(runAs);
      controller->setPathRoot(request.rootPath);
      controller->setSnapshotVersion(request.snapshotVersion);
      controller->setParentFolderPath(request.parentFolder);
      controller->setSearchKey(request.searchKey);
      controller->setDelegate(&delegate);
      search = controller;
      controller->startSearch();
    }
    return search;
  };
}

}  // namespace tarsel
