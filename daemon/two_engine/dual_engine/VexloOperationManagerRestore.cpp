// VexloOperationManagerRestore: the restore start and the restore searches' callbacks.
//
// The chosen single files go straight into the engines' lists; every chosen
// folder, and every file group of a local restore, is expanded by a search of
// its own (an engine search on the server, or the drive's restore database).
// Each search's records become list entries, its end writes what is pending
// and starts the search of the next folder or group; after the last one the
// set is whole, or the restore fails for lack of files.
//
// Threads: the start resets the run on the queue, then a thread of the
// manager's own (the walk's) writes the chosen files and starts the first
// searches. A search calls back on its own threads; the callbacks change the
// cursors, the counts and the pending entries on the queue (a local restore
// has a folder search and a file-group search reporting at once), write
// batches off the queue, and start the next search from the search's thread
// (never from the queue: a start may call back at once). A search is never
// freed by its own thread: all of them are kept until the manager's end.

#include "daemon/two_engine/dual_engine/VexloOperationManagerRestore.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "daemon/database/search/SearchController.h"
#include "daemon/database/search/SearchDatabasesService.h"
#include "daemon/two_engine/controllers/RestoreSearchEntries.h"
#include "daemon/two_engine/shared_flows/TwoEngineOutcome.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerEnd.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerLaunch.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerRestore.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerSetLists.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerWifi.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerState.h"
#include "foundation/files/ControlFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/process/TarselProcessLib.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;
namespace entries = restore_search_entries;

constexpr const char* kNoFilesToRestore =
    "[Failed to continue the Restore operation. Reason: There are no files to restore]";
constexpr const char* kDriveDatabaseUnreadable = "The restore database of the drive cannot be read.";
constexpr const char* kNoSearch = "The restore cannot search its folders in this daemon.";
constexpr const char* kNoUser = "The profile has no local user to restore for.";
constexpr std::int32_t kOnlineFolder = RestoreSearchSettings::kSearchByKey;
constexpr std::int32_t kLocalFolder = RestoreSearchSettings::kFolderRestore;
constexpr std::int32_t kFileGroup = RestoreSearchSettings::kFileRestore;

// The folder name of a file group ({folder: [names]}); empty when it is none.
std::string groupFolder(const Value& group) {
  if (!group.isDictionary() || group.size() != 1) return "";
  return group.dictionary().begin()->first;
}

// A file group whose folder is a safe entry and whose names are single names.
bool isSafeGroup(const Value& group) {
  const std::string folder = groupFolder(group);
  if (folder.empty() || !restore_search_entries::chosenEntry(folder)) return false;
  const Value& names = group.dictionary().begin()->second;
  if (!names.isArray()) return false;
  for (const Value& n : names.array())
    if (!n.isString() || !isSinglePathComponent(n.string())) return false;
  return true;
}

}  // namespace

struct VexloOperationManagerRestore::RestoreSearch {
  std::int32_t kind = kOnlineFolder;
  std::string root;
  std::unique_ptr<SearchController> search;
  bool ended = false;  // on the queue
};

class VexloOperationManagerRestore::SearchListener final : public SearchControllerDelegateProtocol {
 public:
  explicit SearchListener(VexloOperationManagerRestore& r) : r_(r), m_(r.m_) {}
  void searchDidStart(SearchControllerBase& search) override {
    m_.onQueue([&] { m_.trace("Restore search started: " + search.rootPath()); });
  }
  void searchDidReceiveData(const Value& records, SearchControllerBase& search) override {
    r_.restoreRecords(records, search);
  }
  void searchDidFinishSuccessfully(SearchControllerBase& search) override { r_.restoreSearchEnded(search, false, ""); }
  void searchDidFailWithError(const std::string& error, SearchControllerBase& search) override {
    r_.restoreSearchEnded(search, true, error);
  }
  void searchDidCancel(SearchControllerBase& search) override {
    m_.onQueue([&] {
      m_.trace("Restore search cancelled: " + search.rootPath());
      r_.finishRestoreSearchOnQueue(search);
    });
  }
  void setMIsDBConnectionFailed(bool failed) override {
    if (!failed) return;
    // The drive's database could not be read: that search answers nothing
    // more, so the restore ends here (it would wait for ever).
    m_.onQueue([&] {
      State& s = *m_.state_;
      if (s.cancelled || s.runEnded) return;
      m_.trace("Restore search: the drive's restore database cannot be read");
      s.searchRunning = false;
      m_.end_->fail(kDriveDatabaseUnreadable);
    });
  }
  std::string deviceId() const override {
    std::string v;
    m_.onQueue([&] { v = m_.controller_.OnlineDeviceId(); });
    return v;
  }
  bool isSnapShot() const override {
    bool v = false;
    m_.onQueue([&] { v = m_.controller_.isSnapShot(); });
    return v;
  }
  std::string snapShotEndDate() const override {
    std::string v;
    m_.onQueue([&] { v = m_.controller_.snapShotEndDate(); });
    return v;
  }
  bool isDedupTrashRestore() const override {
    bool v = false;
    m_.onQueue([&] { v = m_.controller_.isDedupTrashRestore(); });
    return v;
  }

 private:
  VexloOperationManagerRestore& r_;
  VexloOperationManager& m_;
};

VexloOperationManagerRestore::VexloOperationManagerRestore(VexloOperationManager& manager) : m_(manager) {}
VexloOperationManagerRestore::~VexloOperationManagerRestore() = default;

bool VexloOperationManagerRestore::isRestoreSearchRunning() const {
  bool v = false;
  m_.onQueue([&] { v = m_.state_->searchRunning; });
  return v;
}

std::vector<std::string> VexloOperationManagerRestore::restoreSearchRoots() const {
  std::vector<std::string> roots;
  MutexLock g(searchesMu_);
  for (const auto& rs : searches_) roots.push_back(std::to_string(rs->kind) + " " + rs->root);
  return roots;
}

void VexloOperationManagerRestore::startRestore() {
  if (!searchListener_) searchListener_ = std::make_shared<SearchListener>(*this);
  bool started = false;
  m_.onQueue([&] {
    executeRestore();
    started = m_.state_->isRunning && !m_.state_->runEnded;
  });
  if (!started) return;
  if (m_.walkThread_.joinable()) m_.walkThread_.join();
  m_.walkThread_ = std::thread([this] { writeChosenFilesAndSearch(); });
}

// On the queue.
void VexloOperationManagerRestore::executeRestore() {
  State& s = *m_.state_;
  m_.trace("In ExecuteRestore");
  s.isRestore = true;
  m_.end_->resetRunState();
  m_.end_->startRunCounters();
  s.filesConsideredforOp = 0;
  s.shouldStartEngineTwo = true;
  if (s.isWifiDevice && s.isLocalRestore && !s.isTarselWifiDevice) {
    m_.trace("Will not start Engine Two for Local restore");
    s.shouldStartEngineTwo = false;
  }
  s.batchSize = s.configuredBatchSize > 0 ? s.configuredBatchSize
                : s.isLocalRestore      ? two_engine_state::kLocalBatchSize
                                        : two_engine_state::kOnlineBatchSize;
  m_.walkFacts_.restore = true;
  m_.walkFacts_.batchSize = static_cast<std::size_t>(s.batchSize);
  if (!s.workFolder.empty()) (void)writeControlFile(s.workFolder + "intCancel", "1", 0600);
  s.isRunning = true;
  m_.controller_.operationDidStart(m_);

  s.folderCursor = 0;
  s.groupCursor = 0;
  s.restorePending.clear();
  s.restoreSearchesRunning = 0;
  if (!s.isLocalRestore) s.folderSetForRelativeRestore.clear();

  // The staging folder lies in the account's root-owned folder, never in a
  // home: it is private to the daemon.
  std::string last = fs::path(s.destinationPath).filename().string();
  if (!isSinglePathComponent(last)) last = "Restore";
  if (!s.applicationSupportFolder.empty()) {
    const std::string staging = s.applicationSupportFolder + "/TempWifiRestoreLocation";
    std::error_code ec;
    fs::create_directories(staging + "/" + last, ec);
    ::chmod(staging.c_str(), 0700);
    ::chmod((staging + "/" + last).c_str(), 0700);
    s.tempDestinationPath = staging + "/" + last;
  }

  if (!s.isLocalRestore && s.restoreItems.isArray()) {
    for (const Value& item : s.restoreItems.array()) {
      if (s.cancelled) return;
      const std::string type = item.stringFor("FileType");
      if (type != "Folder" && type != "File") continue;
      const auto name = entries::chosenEntry(item.stringFor("FileName"));
      if (!name) {
        m_.trace("[Skipped] a chosen item whose name cannot be listed for an engine");
        continue;
      }
      if (type == "Folder") {
        s.folderSetForRelativeRestore.push_back(*name);
        continue;
      }
      if (s.restorePending.empty()) s.restorePending.emplace_back(VexloOperationManager::kRootMarker);
      s.restorePending.push_back(*name);
      ++s.filesConsideredforOp;
      const std::int64_t size = item.integerFor("fileSize", 0);
      if (size > 0) m_.totalBytes_ += static_cast<std::uint64_t>(size);
    }
  }
  // Folders of a local restore name their place on the drive: unsafe ones go.
  std::vector<std::string> folders;
  for (const auto& f : s.folderSetForRelativeRestore) {
    if (entries::chosenEntry(f)) folders.push_back(f);
    else m_.trace("[Skipped] a chosen folder whose name cannot be searched");
  }
  s.folderSetForRelativeRestore = std::move(folders);
  if (s.isLocalRestore && s.fileSetForRestore.isArray()) {
    Value kept = Value::makeArray();
    for (const Value& group : s.fileSetForRestore.array()) {
      if (isSafeGroup(group)) kept.push(group);
      else m_.trace("[Skipped] a chosen file group whose names cannot be searched");
    }
    s.fileSetForRestore = std::move(kept);
  }
  const bool groups = s.isLocalRestore && s.fileSetForRestore.isArray() && s.fileSetForRestore.size() > 0;
  // A search to come keeps the set open until its end.
  s.searchRunning = !s.folderSetForRelativeRestore.empty() || groups;
}

// The manager's own thread: the chosen files, then the first searches.
void VexloOperationManagerRestore::writeChosenFilesAndSearch() {
  std::vector<std::string> chosen;
  bool local = false;
  bool folders = false;
  bool groups = false;
  m_.onQueue([&] {
    State& s = *m_.state_;
    chosen.swap(s.restorePending);
    local = s.isLocalRestore;
    folders = !s.folderSetForRelativeRestore.empty();
    groups = local && s.fileSetForRestore.isArray() && s.fileSetForRestore.size() > 0;
    if (folders) {
      ++s.restoreSearchesRunning;
      if (!local) s.folderForRelativeRestoreWrite = s.folderSetForRelativeRestore.front();
    }
    if (groups) ++s.restoreSearchesRunning;
  });
  if (!local) m_.writeRestoreSetToOperationFiles(std::move(chosen), false);
  if (folders) startRestoreSearch(local ? kLocalFolder : kOnlineFolder, 0);
  if (!folders && !groups) {
    m_.onQueue([&] { m_.controller_.operationDidFinishFileListGeneration(std::nullopt); });
    if (local) m_.setLists_->markSetWhole();
  }
  if (groups) startRestoreSearch(kFileGroup, 0);
}

// Not on the queue. The caller has counted the search as running.
void VexloOperationManagerRestore::startRestoreSearch(std::int32_t kind, std::size_t index) {
  auto rs = std::make_shared<RestoreSearch>();
  rs->kind = kind;
  Value group;
  std::shared_ptr<const ClientUser> user;
  std::shared_ptr<TSSupportFileManager> catalog;
  std::string executor;
  bool folderVersion = false;
  std::int64_t version = 0;
  std::optional<ChildCredentials> runAs;
  bool refused = false;
  m_.onQueue([&] {
    State& s = *m_.state_;
    if (s.cancelled || s.runEnded) {
      refused = true;
      --s.restoreSearchesRunning;
      return;
    }
    if (!m_.services_.searchDatabases) {
      m_.trace("Restore: no search service in this daemon");
      refused = true;
      m_.end_->fail(kNoSearch);
      return;
    }
    if (kind == kFileGroup) {
      group = s.fileSetForRestore.at(index);
      rs->root = groupFolder(group);
    } else {
      const std::string& folder = s.folderSetForRelativeRestore.at(index);
      // A drive's folder is searched from "/": a name that already begins
      // with it is not doubled ("//a" names no folder of the drive's database).
      rs->root = kind == kLocalFolder && !folder.starts_with('/') ? "/" + folder : folder;
      if (kind == kOnlineFolder) s.folderForRelativeRestoreWrite = folder;
    }
    // The search's engine runs as the profile's user, as the restore's engines do.
    const std::optional<EngineRights> rights = m_.launch_->engineRights();
    if (!rights) {
      refused = true;
      --s.restoreSearchesRunning;
      s.searchRunning = s.restoreSearchesRunning > 0;
      m_.end_->fail(kNoUser);
      return;
    }
    runAs = rights->runAs;
    user = m_.controller_.UserObject();
    catalog = std::make_shared<TSSupportFileManager>(m_.controller_.FileManager());
    executor = s.executorPath;
    folderVersion = s.folderVersionRestore && kind != kFileGroup;
    version = s.folderVersion;
  });
  if (refused) return;
  SearchControllerServices services;
  services.clock = m_.services_.clock;
  services.spawner = m_.services_.spawner;
  services.environment = m_.services_.engineEnvironment;
  services.engineSettings = m_.services_.engineSettings;
  services.databases = m_.services_.searchDatabases;
  services.runAs = std::move(runAs);
  rs->search = std::make_unique<SearchController>(user ? *user : ClientUser(), std::move(services));
  SearchController& search = *rs->search;
  search.setDelegate(searchListener_.get());
  search.setExecutorPath(executor);
  search.setMTSSupportFileManger(catalog);
  search.setOpType(kind);
  search.setMIsLocalSearch(kind != kOnlineFolder);
  if (folderVersion) {
    search.setIsFolderVersionRestore(true);
    search.setFolderVersion(version);
  }
  search.setPathRoot(rs->root);
  search.setSearchKey(kind == kFileGroup ? "" : "/");
  {
    MutexLock g(searchesMu_);
    searches_.push_back(rs);
  }
  if (kind == kOnlineFolder) search.startSearch();
  else if (kind == kLocalFolder) search.startLocalSearch();
  else search.startSearchForFiles(group);
}

void VexloOperationManagerRestore::restoreRecords(const Value& records, SearchControllerBase& search) {
  std::vector<std::string> taken;
  m_.onQueue([&] {
    State& s = *m_.state_;
    if (!findRestoreSearch(search)) return;
    if (s.cancelled || s.runEnded) return;
    if (s.errors && (s.errors->state().spaceError || s.errors->state().accountBlocked)) return;
    if (!records.isArray()) return;
    entries::Context c;
    c.localRestore = s.isLocalRestore;
    c.folderVersionRestore = s.folderVersionRestore;
    c.folderVersion = s.folderVersion;
    std::size_t skipped = 0;
    for (const Value& record : records.array()) {
      if (entries::isFolderRecord(record)) continue;
      const auto entry = entries::entryFor(record, c);
      if (!entry) {
        ++skipped;
        continue;
      }
      s.restorePending.push_back(*entry);
      ++s.filesConsideredforOp;
      const std::int64_t size = record.integerFor("FileSize", 0);
      if (size > 0) m_.totalBytes_ += static_cast<std::uint64_t>(size);
    }
    if (skipped > 0)
      m_.trace(fillPlaceholders("[Skipped] %@ search records whose names cannot be listed for an engine",
                             {std::to_string(skipped)}));
    if (s.restorePending.size() >= 2 * static_cast<std::size_t>(s.batchSize)) taken.swap(s.restorePending);
  });
  if (!taken.empty()) m_.writeRestoreSetToOperationFiles(std::move(taken), false);
}

void VexloOperationManagerRestore::restoreSearchEnded(SearchControllerBase& search, bool failed, const std::string& error) {
  std::vector<std::string> taken;
  std::optional<std::pair<std::int32_t, std::size_t>> next;
  bool complete = false;
  bool failedRun = false;
  m_.onQueue([&] {
    State& s = *m_.state_;
    RestoreSearch* rs = findRestoreSearch(search);
    if (!rs || rs->ended) return;
    rs->ended = true;
    --s.restoreSearchesRunning;
    if (s.cancelled || s.runEnded) {
      s.searchRunning = s.restoreSearchesRunning > 0;
      return;
    }
    if (failed) {
      m_.trace("Restore search failed: " + error);
      if (const auto message = entries::failureMessage(error); message && s.isRunning) {
        s.restorePending.clear();
        failedRun = true;
        s.searchRunning = false;
        m_.end_->fail(*message);
        return;
      }
    } else if (search.FileCount() == 0 && !s.folderVersionRestore) {
      m_.controller_.operationDidReceiveErrors(
          fillPlaceholders("Empty Folder encountered: [%@] %@",
                           {MVUtility::getSessionLogTime(*m_.services_.clock), search.rootPath()}),
          std::nullopt, m_);
    }
    // What is pending is written before anything moves on (also after a
    // failure no test knew: the restore goes on with the next folder).
    taken.swap(s.restorePending);
    if (!s.shouldRestoreMirrorPath) {
      if (rs->kind == kFileGroup) {
        ++s.groupCursor;
        if (s.groupCursor < s.fileSetForRestore.size()) next.emplace(kFileGroup, s.groupCursor);
      } else {
        ++s.folderCursor;
        if (static_cast<std::size_t>(s.folderCursor) < s.folderSetForRelativeRestore.size())
          next.emplace(rs->kind, static_cast<std::size_t>(s.folderCursor));
      }
      if (next) {
        ++s.restoreSearchesRunning;
        return;
      }
      if (s.restoreSearchesRunning > 0) {
        m_.trace("-------return from search did finish--");
        return;
      }
    }
    complete = true;
  });
  if (failedRun) return;
  if (!taken.empty()) m_.writeRestoreSetToOperationFiles(std::move(taken), false);
  if (next) {
    startRestoreSearch(next->first, next->second);
    return;
  }
  if (!complete) return;
  bool nothing = false;
  m_.onQueue([&] {
    State& s = *m_.state_;
    if (s.cancelled || s.runEnded) return;
    s.searchRunning = false;
    m_.controller_.operationDidFinishFileListGeneration(m_.totalBytes_.load());
    if (s.filesConsideredforOp == 0) {
      nothing = true;
      m_.trace("Restore: the searches found no file");
      m_.end_->fail(kNoFilesToRestore);
    }
  });
  if (!nothing) m_.setLists_->markSetWhole();
}

void VexloOperationManagerRestore::finishRestoreSearchOnQueue(SearchControllerBase& search) {
  State& s = *m_.state_;
  RestoreSearch* rs = findRestoreSearch(search);
  if (!rs || rs->ended) return;
  rs->ended = true;
  --s.restoreSearchesRunning;
  s.searchRunning = s.restoreSearchesRunning > 0;
}

VexloOperationManagerRestore::RestoreSearch* VexloOperationManagerRestore::findRestoreSearch(const SearchControllerBase& search) {
  MutexLock g(searchesMu_);
  for (const auto& rs : searches_)
    if (rs->search && static_cast<const SearchControllerBase*>(rs->search.get()) == &search) return rs.get();
  return nullptr;
}

void VexloOperationManagerRestore::cancelRestoreSearches() {
  std::vector<std::shared_ptr<RestoreSearch>> all;
  {
    MutexLock g(searchesMu_);
    all = searches_;
  }
  for (const auto& rs : all)
    if (rs->search && !rs->ended) rs->search->cancelSearch();
  m_.state_->searchRunning = false;
}

void VexloOperationManagerRestore::freeRestoreSearches() {
  std::vector<std::shared_ptr<RestoreSearch>> all;
  {
    MutexLock g(searchesMu_);
    all.swap(searches_);
  }
  // Each search stops its engine and waits for its threads; a thread that
  // waits for the queue meanwhile is served (or let go once the manager is),
  // and finds its search no longer the manager's.
  for (const auto& rs : all) rs->search.reset();
}

}  // namespace tarsel
