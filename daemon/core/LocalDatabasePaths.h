#pragma once
// LocalDatabasePaths: which files may be named as an account's local database
// in a request ("LocalReIndexing" "DBPath"). The daemon opens such a file as
// root, so the path is made canonical (links and ".." resolved) and must then
// lie inside one of the account's local-database folders:
//   - machine-wide: "LDBFolder", "LDB_NEW_DEDUP", "LDBTempFolderPath",
//     "LDBTempLocalFolderPath" (each filled with the account);
//   - in the given home folders: "LDB_NEW_Folder", "LDB_PROD_Folder" (home,
//     account);
//   - on the given volumes: "LDBLocalFolder", "WifiLDBLocalFolder" (volume,
//     account), and the de-duplicating computer folders beside the first
//     (<volume>/TarselLocal/<account>/LDBNEW).
//
// Stateless; any thread.

#include <optional>
#include <string>
#include <vector>

namespace tarsel {

class LocalDatabasePaths {
 public:
  // The folders of the account (not canonical, may not exist).
  static std::vector<std::string> accountFolders(const std::string& user, const std::vector<std::string>& homes,
                                                 const std::vector<std::string>& volumes);
  // The canonical form of `dbPath` when it lies inside one of those folders;
  // nullopt otherwise (also for a relative path, an account that is not one
  // path component, or a path whose folder does not exist).
  static std::optional<std::string> checkedDatabasePath(const std::string& dbPath, const std::string& user,
                                                         const std::vector<std::string>& homes,
                                                         const std::vector<std::string>& volumes);
};

}  // namespace tarsel
