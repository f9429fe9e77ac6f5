#pragma once
// DataBaseControllerCache: the cache copy ("<user>_previous.mv") of one
// profile's main database, kept for de-duplicating accounts, and the status
// of the file rows in it. Part of DataBaseController, which owns it and
// forwards these members; it works on the controller's paths and database
// queues through the reference it holds.
//
// Threads: as DataBaseController.

#include <cstdint>
#include <string>
#include <vector>

namespace tarsel {

class DataBaseController;
class DatabaseHandle;

class DataBaseControllerCache {
 public:
  explicit DataBaseControllerCache(DataBaseController& owner) : c_(owner) {}
  DataBaseControllerCache(const DataBaseControllerCache&) = delete;
  DataBaseControllerCache& operator=(const DataBaseControllerCache&) = delete;

  void copyMainDBToCacheDB();
  void removeCacheDB();
  bool isCacheDBExists() const;
  bool updateStatusinCacheDBForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                         const std::string&, bool status);
  bool resetBackupStatusForAllFilesInCacheDBMvfileForProfile(const std::string& profile, const std::string&);
  bool updateBackupStatusInCacheDBMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                       const std::string& profile, const std::string& backupType);
  bool setBackupStatusForFilePathsForCacheDB(const std::vector<std::int64_t>& dirIds, const std::string& profile,
                                             const std::string&);

 private:
  DataBaseController& c_;
};

}  // namespace tarsel
