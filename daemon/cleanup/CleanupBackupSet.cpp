/*
 * Builds the list of paths a cleanup may work on from the profile's stored backup set. Folder
 * entries get a trailing slash, and entries below a mount root are kept only if a listed local
 * disk holds them. The disk list is rewritten before it is read, so the test reflects the current
 * mounts. An unreadable set gives an empty result.
 */
#include "daemon/cleanup/CleanupBackupSet.h"

#include <algorithm>

#include "daemon/core/accounts/UserFiles.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel::cleanup {

// Matches whole path components: "/a/b" is below "/a", "/ab" is not. Trailing slashes of `outer`
// are dropped first, and an empty `outer` holds nothing.
bool isAtOrBelow(std::string_view inner, std::string_view outer) {
  while (outer.size() > 1 && outer.back() == '/') outer.remove_suffix(1);
  if (outer.empty()) return false;
  if (outer == "/") return !inner.empty() && inner[0] == '/';
  if (inner.substr(0, outer.size()) != outer) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

namespace {

std::string joined(const std::vector<std::string>& paths) {
  std::string out = "(";
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + paths[i];
  return out + ")";
}

}  // namespace

std::vector<std::string> backupSetForCleanup(const BackupSetSource& source,
                                             const std::optional<std::vector<std::string>>& chosen) {
  auto& log = MVBackupProgressLogger::progressLogger();
  // The list of mounted local disks is refreshed first.
  if (source.mounts) MVUtility::writeAppleFileSystemPartionDetails(*source.mounts);
  const std::string setPath =
      fillPlaceholders(MVLocalizedString("DedupBackupsetSize"), {source.home, source.user});
  Value set = UserFiles::readDictionary(setPath).value_or(Value(Value::Dictionary{}));
  std::vector<std::string> keys;
  for (const auto& [path, record] : set.dictionary()) keys.push_back(path);
  if (!chosen)
    log.logDedupTrace(std::string("Modifying backupset for ") + source.traceLabel +
                          ".Backupset before modification " + joined(keys),
                      false);
  std::vector<std::string> collected;
  for (const auto& [path, record] : set.dictionary()) {
    // Compared with the stored key before a slash is added, so the spelling must match exactly. An
    // empty choice selects nothing, unlike an absent one, which selects all.
    if (chosen && std::find(chosen->begin(), chosen->end(), path) == chosen->end()) continue;
    std::string p = path;
    if (record.stringFor("IsFile") == "0" && p != "/" && (p.empty() || p.back() != '/')) p += "/";
    collected.push_back(p);
  }
  // The mounted local disks, "/" left out.
  std::vector<std::string> disks;
  if (auto list = UserFiles::readPlist(MVLocalizedString("systemDiskPartitionDetails")); list && list->isArray())
    for (const Value& v : list->array())
      if (v.isString() && !v.string().empty() && v.string() != "/") disks.push_back(standardizePath(v.string()));
  std::vector<std::string> roots;
  if (source.mounts) roots = source.mounts->mountRoots();
  std::vector<std::string> out;
  for (const std::string& p : collected) {
    bool onVolume = false;
    for (const auto& root : roots)
      if (isAtOrBelow(p, root) && standardizePath(p) != standardizePath(root)) onVolume = true;
    if (onVolume) {
      bool mounted = false;
      for (const auto& d : disks)
        if (isAtOrBelow(p, d)) mounted = true;
      // For instance, "/Volumes/N/x" is dropped when "/Volumes/N" is a mount root but not among
      // the disks.
      if (!mounted) continue;
    }
    out.push_back(p);
  }
  if (!chosen) log.logDedupTrace("Backupset after Modification : " + joined(out), true);
  return out;
}

}  // namespace tarsel::cleanup
