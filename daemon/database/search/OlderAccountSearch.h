#pragma once
// The two small search controllers of the older flows, both run by the
// command executer (CommandSearchRun) and reporting through
// SearchControllerDelegateProtocol:
//  - RSyncSearchController lists what lies under a server folder of an older
//    rsync-protocol account: flat entries {"FileName", "FileSize",
//    "FileModificationDate"}, names as the engine gives them;
//  - VexloSearchController searches a storage-service account by name,
//    optionally in the trash: item entries (folders left out), every batch
//    delivered even when empty.
// A cancel stops the engine silently: no end call follows, except that a
// flat parse under way reports searchDidCancel.
//
// The engine's chunk folder is the account's own (CommandSearchRun); the
// rsync-protocol password reaches the engine only through its own
// environment, the storage-service password and key only through its
// private argument file.
//
// Threads: setters and starts from the owner's thread; the delegate hears
// on the executer's thread. The delegate must outlive the searches.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "daemon/database/search/CommandSearchRun.h"
#include "daemon/database/search/SearchControllerDelegateProtocol.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/User.h"
#include "foundation/values/Value.h"

namespace tarsel {

namespace daemon {
class ProxyController;
}

class RSyncSearchController final : public SearchControllerBase {
 public:
  RSyncSearchController(ClientUser user, CommandSearchServices services);
  ~RSyncSearchController() override;

  void setDelegate(SearchControllerDelegateProtocol* delegate) { delegate_ = delegate; }
  void setExecutorPath(std::string path) { executorPath_ = std::move(path); }
  void setPathRoot(std::string root) { rootPath_ = std::move(root); }
  std::string rootPath() const override { return rootPath_; }
  void setSearchKey(std::string key) { searchKey_ = std::move(key); }
  const std::string& searchKey() const { return searchKey_; }
  // The ids the engine runs with; nullopt (the default) keeps the daemon's.
  void setRunAs(std::optional<ChildCredentials> runAs) { runAs_ = std::move(runAs); }
  // Where the search reaches the module: by default the user's server on the
  // module's port; a restore through the tunnel names the tunnel's local end.
  struct Route {
    std::string host;  // empty: the user's server
    int port = 65368;
  };
  void setRoute(Route route) { route_ = std::move(route); }
  void setParentFolderPath(std::string parent) { parentFolder_ = std::move(parent); }
  const std::string& parentFolder() const { return parentFolder_; }
  void setSnapshotVersion(std::string version) { snapshotVersion_ = std::move(version); }
  const std::string& snapshotVersion() const { return snapshotVersion_; }
  const std::string& searchFolderPath() const { return searchFolderPath_; }
  void setRunningState(bool running) { running_ = running; }
  bool isRunning() const { return running_.load(); }
  bool searchWasCancelled() const { return cancelled_.load(); }
  Value fileList() const;

  // The engine's options for the folder (no engine).
  std::vector<std::string> searchArguments() const;
  void startSearch();
  void cancelSearch();

  // Every file under `folder` of the user's module (flat entries, "FileName"
  // relative to the folder), listed by `executable` run with `runAs`; waits
  // for the engine's end on the caller's thread. Nullopt when the search
  // could not start or failed.
  static std::optional<Value> listFolder(const ClientUser& user, CommandSearchServices services,
                                         const std::string& folder, std::string executable,
                                         std::optional<ChildCredentials> runAs, Route route);
  // The same through the user's server on the module's port.
  static std::optional<Value> listFolder(const ClientUser& user, CommandSearchServices services,
                                         const std::string& folder, std::string executable,
                                         std::optional<ChildCredentials> runAs);

 private:
  void searchFileInOutput(const std::vector<std::string>& lines);
  void finished(const std::string& output, const std::string& errors);

  ClientUser user_;
  CommandSearchServices services_;
  std::atomic<SearchControllerDelegateProtocol*> delegate_{nullptr};
  std::string executorPath_;
  std::string rootPath_ = "/";
  std::string searchKey_;
  std::string parentFolder_;
  std::string snapshotVersion_;
  std::string searchFolderPath_;
  std::optional<ChildCredentials> runAs_;
  Route route_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};
  mutable Mutex mu_;
  Value fileList_ TARSEL_GUARDED_BY(mu_) = Value::makeArray();
  std::unique_ptr<CommandSearchRun> command_;
};

class VexloSearchController final : public SearchControllerBase {
 public:
  explicit VexloSearchController(CommandSearchServices services);
  ~VexloSearchController() override;

  // The account (a fresh, empty record until set).
  void setUser(std::shared_ptr<User> user) { user_ = std::move(user); }
  const std::shared_ptr<User>& userInfo() const { return user_; }
  void setDelegate(SearchControllerDelegateProtocol* delegate) { delegate_ = delegate; }
  void setExecutorPath(std::string path) { executorPath_ = std::move(path); }
  void setProxyDetails(std::shared_ptr<daemon::ProxyController> proxy) { proxy_ = std::move(proxy); }
  void setProxyObjectWithSettingsFile(const std::string& path);
  void setPathRoot(std::string root) { rootPath_ = std::move(root); }
  std::string rootPath() const override { return rootPath_; }
  void setSearchKey(std::string key) { searchKey_ = std::move(key); }
  void setMSearchInTrash(bool trash) { searchInTrash_ = trash; }
  const std::string& searchFolderPath() const { return searchFolderPath_; }
  void setRunningState(bool running) { running_ = running; }
  bool isRunning() const { return running_.load(); }
  bool searchWasCancelled() const { return cancelled_.load(); }
  Value fileList() const;

  // Kept for paging by the owner; the search itself does not read them.
  std::string mTempSearchFolder;
  std::int64_t mCurrentPageIndex = 0;
  std::int64_t mMaxPageIndex = 0;
  bool mSearchShouldContinue = false;

  std::vector<std::string> searchArguments() const;
  void startSearch();
  void cancelSearch();
  // The item parse: the batch goes to the delegate (even empty), then into the file list.
  void parseSearchOutput(const std::vector<std::string>& lines);

 private:
  void finished(const std::string& output, const std::string& errors);

  CommandSearchServices services_;
  std::shared_ptr<User> user_ = std::make_shared<User>();
  std::shared_ptr<daemon::ProxyController> proxy_;
  std::atomic<SearchControllerDelegateProtocol*> delegate_{nullptr};
  std::string executorPath_;
  std::string rootPath_ = "/";
  std::string searchKey_;
  std::string searchFolderPath_;
  bool searchInTrash_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};
  mutable Mutex mu_;
  Value fileList_ TARSEL_GUARDED_BY(mu_) = Value::makeArray();
  std::unique_ptr<CommandSearchRun> command_;
};

}  // namespace tarsel
