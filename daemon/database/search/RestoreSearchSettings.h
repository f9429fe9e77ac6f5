#pragma once
// RestoreSearchSettings: what the owner of a restore search sets before a
// start, the same for the restore search and its two-engine twin: the kind of
// account, the engine, the account's file catalog (work folders, destination
// drive), the folder and key searched, and the kind of query.
//
// Threads: set from the owner's thread between searches.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/keys/TSSupportFileManager.h"

namespace tarsel {

class RestoreSearchSettings {
 public:
  // Kinds of query (setOpType).
  enum : std::int32_t { kSearchByKey = 0, kFolderRestore = 1, kFileRestore = 2 };

  // NO for an rsync-protocol account (flat lines), YES otherwise (engine items).
  void setIsVexlo(bool vexlo) { isVexlo_ = vexlo; }
  void setExecutorPath(std::string path) { executorPath_ = std::move(path); }
  void setMTSSupportFileManger(std::shared_ptr<TSSupportFileManager> catalog) { catalog_ = std::move(catalog); }
  void setSearchKey(std::string key) { searchKey_ = std::move(key); }
  void setPathRoot(std::string root) { rootPath_ = std::move(root); }
  void setParentFolderPath(std::string parent) { parentFolder_ = std::move(parent); }
  void setIsFolderVersionRestore(bool on) { folderVersionRestore_ = on; }
  void setFolderVersion(std::int64_t version) { folderVersion_ = version; }
  void setOpType(std::int32_t type) { opType_ = type; }
  void setMIsLocalSearch(bool on) { localSearch_ = on; }
  void setMIsGlobalSearch(bool on) { globalSearch_ = on; }
  void setSnapshotVersion(std::string v) { snapshotVersion_ = std::move(v); }

 protected:
  std::shared_ptr<TSSupportFileManager> catalog_;
  std::string executorPath_;
  std::string rootPath_ = "/";
  std::string searchKey_;
  std::string parentFolder_;
  std::string snapshotVersion_;
  bool isVexlo_ = true;
  bool folderVersionRestore_ = false;
  std::int64_t folderVersion_ = 0;
  std::int32_t opType_ = kSearchByKey;
  bool localSearch_ = false;
  bool globalSearch_ = false;
};

}  // namespace tarsel
