#pragma once
// TarselRestoreProcessesFilesCreator: turns one restore request into the
// numbered restore lists. Chosen files are written directly (a "root list",
// whose first line is the root marker); chosen folders are listed through the
// restore search, and every result becomes a line of a list whose first line
// is the folder's parent. The engines controller later takes the first line
// (and, for rsync-protocol accounts, the last: the snapshot text) as the
// engine's source.
//
// Kinds: a single file version (one line with its version suffix), a
// snapshot (entries with their version suffix, then as online), an online
// restore (files directly, folders through the server search) and a local
// restore (groups of files and folders through the local listing search).
//
// Names that climb out of their folder (a ".." component) are refused as a
// per-item error; names with a line break never reach a list.
//
// Threads: the start on the manager's thread; search reports on the search's
// threads (the next search starts from there); stop from any thread. The
// buffered lines are guarded by a lock; lists are split from a copy.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/managers/TarselOperationProcessesFilesCreator.h"
#include "daemon/managers/restore/TarselRestoreSearching.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselRestoreProcessesFilesCreator final : public TarselOperationProcessesFilesCreator,
                                                 public TarselRestoreSearchDelegate {
 public:
  static constexpr std::size_t kLinesPerList = 1000;   // a list is written past 999 lines
  static constexpr std::size_t kFlushLines = 2000;

  struct Account {
    std::int32_t serverType = 0;
    std::string serverRoot;
  };

  // `clock` dates the error texts; it must outlive the creator.
  TarselRestoreProcessesFilesCreator(Services services, Account account, TarselRestoreSearchMaker searches,
                                     const Clock& clock);
  ~TarselRestoreProcessesFilesCreator() override;

  // The restore set (array of {"FileName", "FileType", "fileSize", "fileVersion"});
  // null: read from the restore-set size file of the operation's kind.
  void setRestorSetWithFetchedDetailsOrFiles(const Value& restoreSet);
  void setVersionForRestore(std::int64_t version) { versionForRestore_ = version; }
  void setCluPath(std::string path) { cluPath_ = std::move(path); }

  void startProcessFileCreation() override;
  void stopProcessFileCreation() override;

  // --- the pure parts ---
  // "_MVVER00v" (v < 10), "_MVVER0v" (v < 100), "_MVVERv".
  static std::string versionSuffix(std::int64_t version);
  // Consecutive paths (sorted) with one parent form a group: {parent: [names]}.
  static std::vector<Value> parentGroups(std::vector<std::string> paths);

  // --- TarselRestoreSearchDelegate ---
  void searchDidReceiveData(const Value& results) override;
  void searchDidFinishSuccessfully() override;
  void searchDidCancel() override;
  void searchDidFailWithError(const std::string& error) override;

 private:
  bool isLocalRestore() const;
  bool isVersionKind() const;
  bool isFileVersionRestore() const;
  std::string firstLineFor(bool rootList) const;
  void splitIntoLists(std::vector<std::string> lines);
  void flushBufferedLines(std::size_t atLeast);
  void startOnlineRestore();
  bool startNextOnlineFolder();
  bool startNextLocalSearch();
  void fileVersionRestore();
  void complete(bool afterSearch);
  void reportItemError(const std::string& description);
  bool acceptName(const std::string& name);
  std::string currentPathForSearch() const;

  Account account_;
  TarselRestoreSearchMaker searches_;
  const Clock& clock_;
  std::unique_ptr<TarselRestoreSearching> searchController_;
  std::int64_t versionForRestore_ = 0;
  std::string cluPath_;
  std::vector<std::string> fileRestoreSet_;   // online: file paths
  std::vector<Value> fileGroups_;             // local: parent groups
  std::vector<std::string> folderRestoreSet_;
  std::atomic<std::int64_t> currentFileRestoreSetIndex_{-1};
  std::atomic<std::int64_t> currentFolderRestoreSetIndex_{-1};
  std::atomic<bool> completed_{false};

  mutable Mutex mu_;
  std::vector<std::string> searchedFilePath_ TARSEL_GUARDED_BY(mu_);
  std::string currentPathForSearch_ TARSEL_GUARDED_BY(mu_);
  Mutex splitMu_;  // one split at a time: list indexes stay in order
};

}  // namespace tarsel
