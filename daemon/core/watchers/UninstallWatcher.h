#pragma once
// UninstallWatcher: the daemon's part in its own removal.
//
// - moveTarselAppUninstaller: stages a copy of the uninstaller (mode 0755, in
//   a root-owned 0755 folder) so that it survives the removal of the install
//   folder.
// - The trash watch: the parent of the install folder and every user's trash
//   ("~/.local/share/Trash/files") are watched for moves; when the install
//   folder is moved into a trash, the marker file is written and the staged
//   uninstaller is started (posix_spawn, not waited for) with the support
//   folder and the application's full name as arguments. Once per process.
// - checkKillForUninstall (the heartbeat): when the uninstall plist asks for
//   "KILLDAEMON", the scheduled-job runners are stopped, the logs trimmed, the
//   plist removed and the daemon ends (status 0). Only a plist owned by root
//   (or the owner given for tests), not a link and not writable by others,
//   is obeyed: a user could otherwise stop the daemon at will.
//
// Ownership: made before the controller, handed the controller by its
// constructor; the controller outlives it. Threads: the move handler runs on
// the watch's thread and hands a start to the main queue.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/services/DaemonCoreWatchers.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/FolderMoveWatch.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class UninstallWatcher final : public UninstallWatchService {
 public:
  struct Services {
    std::shared_ptr<const Accounts> accounts;
    std::shared_ptr<const ConsoleUser> consoleUser;
    std::shared_ptr<FolderMoveWatch> moves;
    Spawner* spawner = nullptr;  // required: starts the uninstaller
    uid_t flagOwner = 0;         // the only owner whose kill flag counts
  };

  explicit UninstallWatcher(Services services);
  ~UninstallWatcher() override;
  UninstallWatcher(const UninstallWatcher&) = delete;
  UninstallWatcher& operator=(const UninstallWatcher&) = delete;

  void setDaemonController(TarselDaemonController* controller) override;
  void launchWather() override;
  void moveTarselAppUninstaller() override;
  void checkKillForUninstall() override;

  // The folders to watch: the install folder's parent and each user's trash.
  std::vector<std::string> watchList() const;
  // A batch of moves (watch thread).
  void handleFsData(const std::vector<FolderMove>& moves);
  // The console user changed ("desktopAppStarted"): the watch follows.
  void CheckLogedInUserChanged();
  // Writes the marker and starts the staged uninstaller (main queue).
  void prepareForExecuteUninstallerScript();
  bool isUninstalCalled() const { return uninstallCalled_.load(); }

 private:
  bool isFlagTrusted(const std::string& path) const;

  const Services services_;
  TarselDaemonController* controller_ = nullptr;
  std::atomic<bool> uninstallCalled_{false};
  std::atomic<bool> staged_{false};
  Mutex mu_;
  std::string mConsoleUser_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<ChildProcess> uninstaller_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// Whether a move takes the install folder into a trash.
bool isInstallFolderMovedToTrash(const FolderMove& move, const std::string& installFolder);

}  // namespace tarsel
