#pragma once
// TarselRestoreSearching: lists a folder of the user's backup for a restore,
// on the server through the engine or in the local listing database. The
// restore list creator asks it for the files of each chosen folder (and, for
// local restores, of each group of chosen files). The daemon's searches are
// made by engineRestoreSearchFactory (EngineRestoreSearch.h) over the restore
// search of the server file lists; without a factory no search exists and a
// chosen folder cannot be restored (the restore reports it).
//
// Threads: a search reports on a thread of its own; the delegate may start
// the next search from inside a report.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselRestoreSearchDelegate {
 public:
  virtual ~TarselRestoreSearchDelegate() = default;
  // One batch of results: dictionaries with "FileName", "FileSize",
  // "VersionInfo" (and for local results "folderID", "encFilename", "mpcName");
  // folders end in "/".
  virtual void searchDidReceiveData(const Value& results) = 0;
  virtual void searchDidFinishSuccessfully() = 0;
  virtual void searchDidCancel() = 0;
  // `error` may be empty.
  virtual void searchDidFailWithError(const std::string& error) = 0;
};

class TarselRestoreSearching {
 public:
  struct Setup {
    bool isVexlo = true;                 // NO for rsync-protocol accounts
    std::string executorPath;            // the engine
    bool isFolderVersionRestore = false;
    std::int64_t folderVersion = 0;
    bool localSearch = false;
    std::int32_t opType = 0;             // local: 1 folder listing, 2 file groups
  };
  virtual ~TarselRestoreSearching() = default;
  virtual void setUp(const Setup& setup, TarselRestoreSearchDelegate* delegate) = 0;
  virtual void setOpType(std::int32_t opType) = 0;
  virtual void setSearchKey(const std::string& key) = 0;
  virtual void setPathRoot(const std::string& root) = 0;
  virtual void setParentFolderPath(const std::string& parent) = 0;
  virtual void startSearchWithProcessLib() = 0;
  // `group`: one-entry dictionary, parent folder -> array of file names.
  virtual void startSearchForFiles(const Value& group) = 0;
  virtual void startLocalSearch() = 0;
  virtual std::uint64_t FileCount() const = 0;
  virtual std::string rootPath() const = 0;
  virtual void cancelSearch() = 0;
  virtual void closeFileSearchDBQuery() = 0;
};

// What a search of one restore needs of its operation: the account record as
// the restore uses it, the operation (its kind, trash kind, snapshot date),
// the account's file catalog (work folders, destination drive) and the proxy
// option of the engine.
struct RestoreSearchContext {
  TarselUserData user;
  std::shared_ptr<TarselOperationDataModel> operation;
  std::shared_ptr<TSSupportFileManager> catalog;
  std::string proxyArgument = engineOption(EngineOption::EmptyProxy);
  // The profile user whose rights the search's engine runs with; none: the
  // daemon's (a root profile, or a daemon that is not root).
  std::optional<ChildCredentials> runAs;
  Clock* clock = nullptr;  // the restore's clock; must outlive the search
};

// The restore manager's: one search per restore, for that restore's context.
using TarselRestoreSearchFactory =
    std::function<std::unique_ptr<TarselRestoreSearching>(const RestoreSearchContext& context)>;
// The list creator's: the same, bound to its restore.
using TarselRestoreSearchMaker = std::function<std::unique_ptr<TarselRestoreSearching>()>;

}  // namespace tarsel
