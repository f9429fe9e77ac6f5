/*
 * Matches a requested database path against paths built from the volumes and the account. The
 * first volume that fits decides, and the answer is put together from derived parts. A plain
 * account needs an exact match; a de-duplicating one leaves just the computer folder open.
 */
#include "daemon/core/local_storage/LocalDatabasePaths.h"

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/local/LocalFolders.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

std::optional<std::string> LocalDatabasePaths::derivedDatabasePath(const std::string& dbPath, const std::string& user,
                                                                   bool dedup, const std::vector<std::string>& volumes) {
  if (dbPath.empty() || dbPath[0] != '/' || !UserFiles::isNameComponent(user)) return std::nullopt;
  for (char c : dbPath)
    if (c == '\0' || c == '\n' || c == '\r') return std::nullopt;
  const std::string named = standardizePath(dbPath);
  const std::string file = user + ".mvenc";
  for (const auto& volume : volumes) {
    const std::string folder = ldbfolders::driveDatabaseFolder(volume, user);  // ".../LDB/"
    if (folder.empty()) continue;
    if (!dedup) {
      if (named == folder + file) return folder + file;
      continue;
    }
    // <...>/LDBNEW/<computer>/<account>.mvenc: the computer's name is the
    // one part taken from the request, and only as one path component.
    const std::string beside = ldbfolders::dedupFolderBeside(folder, "x");
    // The placeholder computer "x" is cut off again with its slash: ".../LDBNEW/x/" becomes
    // ".../LDBNEW/".
    const std::string prefix = beside.substr(0, beside.size() - 2);  // ".../LDBNEW/"
    // The length test leaves room for a slash and a computer name of at least one character.
    if (named.size() <= prefix.size() + file.size() + 1 || named.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = named.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    // After the first slash only the file name may follow, so "pc/sub/joe.mvenc" is refused for
    // user joe.
    if (slash == std::string::npos || rest.substr(slash + 1) != file) continue;
    const std::string computer = rest.substr(0, slash);
    if (!UserFiles::isNameComponent(computer)) continue;
    const std::string derived = ldbfolders::dedupFolderBeside(folder, computer);
    if (!derived.empty()) return derived + file;
  }
  return std::nullopt;
}

}  // namespace tarsel
