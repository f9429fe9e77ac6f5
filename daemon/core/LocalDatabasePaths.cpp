/*
 * Turns a requested database path into its canonical form and accepts it only when it lies below
 * one of the account's database folders. The candidate folders are built from key texts filled
 * with the account, home folders and volumes; both they and the requested path then go through
 * realpath, so links and ".." cannot change the outcome of the comparison. Nothing is created or
 * opened here.
 */
#include "daemon/core/LocalDatabasePaths.h"

#include <climits>
#include <cstdlib>

#include "daemon/core/UserFiles.h"
#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/LocalNames.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

namespace {

std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// The character after the prefix must be a slash: with folder /a/LDB, /a/LDB/x.db is inside, but
// /a/LDBNEW/x.db and /a/LDB itself are not. An empty folder or "/" holds nothing, since either
// would otherwise admit far too much.
bool isInside(const std::string& path, const std::string& folder) {
  if (folder.empty() || folder == "/") return false;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

std::vector<std::string> LocalDatabasePaths::accountFolders(const std::string& user,
                                                            const std::vector<std::string>& homes,
                                                            const std::vector<std::string>& volumes) {
  std::vector<std::string> folders;
  for (const char* key : {"LDBFolder", "LDB_NEW_DEDUP", "LDBTempFolderPath", "LDBTempLocalFolderPath"})
    folders.push_back(fillPlaceholders(MVLocalizedString(key), {user}));
  for (const auto& home : homes)
    for (const char* key : {"LDB_NEW_Folder", "LDB_PROD_Folder"})
      folders.push_back(fillPlaceholders(MVLocalizedString(key), {home, user}));
  for (const auto& volume : volumes) {
    for (const char* key : {"LDBLocalFolder", "WifiLDBLocalFolder"})
      folders.push_back(fillPlaceholders(MVLocalizedString(key), {volume, user}));
    // The computer folders of a de-duplicating account beside the drive's
    // database folder (LDBNEW/<id>/).
    if (const std::string drive = ldbfolders::driveDatabaseFolder(volume, user); !drive.empty())
      folders.push_back(ldb::parentPath(ldb::withoutTrailingSlash(drive)) + "/LDBNEW");
  }
  return folders;
}

std::optional<std::string> LocalDatabasePaths::checkedDatabasePath(const std::string& dbPath,
                                                                   const std::string& user,
                                                                   const std::vector<std::string>& homes,
                                                                   const std::vector<std::string>& volumes) {
  if (dbPath.empty() || dbPath[0] != '/' || !UserFiles::isNameComponent(user)) return std::nullopt;
  // realpath reads a C string and would stop at an embedded null, so the path checked would differ
  // from the one given.
  for (char c : dbPath)
    if (c == '\0' || c == '\n' || c == '\r') return std::nullopt;
  // The file itself may be gone (the request recreates its wrapper): then its
  // folder is made canonical and its name must be a plain component.
  std::optional<std::string> canonical = realPath(dbPath);
  if (!canonical) {
    const std::string name = lastPathComponent(dbPath);
    auto folder = realPath(deletingLastPathComponent(dbPath));
    if (!folder || !UserFiles::isNameComponent(name) || dbPath.back() == '/') return std::nullopt;
    // A root folder is turned into "" first, so the result is "/name" and not "//name".
    canonical = (*folder == "/" ? "" : *folder) + "/" + name;
  }
  for (const auto& folder : accountFolders(user, homes, volumes)) {
    // A text with a placeholder left unfilled, or one that is not absolute, names no real folder
    // and is passed over.
    if (folder.find("%@") != std::string::npos || folder.empty() || folder[0] != '/') continue;
    // The folder needs the same canonical form as the path, or a link in its own path would make
    // every comparison fail. A folder that does not exist is skipped.
    auto realFolder = realPath(folder);
    if (realFolder && isInside(*canonical, *realFolder)) return canonical;
  }
  return std::nullopt;
}

}  // namespace tarsel
