/*
 * Decides whether a log path may be acted on by comparing real folders rather than the text of
 * paths, resolving the parent and the scope folders at each call so that a folder created or
 * relinked later is judged as it stands then.
 */
#include "monitor/core/logs/SessionLogScope.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"

namespace tarsel::monitor {

namespace {

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

}  // namespace

SessionLogScope SessionLogScope::forHome(const std::string& homeFolder) {
  std::vector<std::string> folders;
  for (const char* key : {"SessionLogsNewFolderPath", "SessionLogsFolderPath"})
    folders.push_back(fillPlaceholders(MVLocalizedString(key), {homeFolder}));
  return SessionLogScope(std::move(folders));
}

bool SessionLogScope::allows(const std::string& path) const {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  const auto slash = path.find_last_of('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  // Resolving the parent alone lets a missing file pass, while links and ".." in the folder part
  // are still followed.
  const std::string folder = resolved(slash == 0 ? "/" : path.substr(0, slash));
  if (folder.empty()) return false;
  for (const std::string& scope : folders_) {
    const std::string root = resolved(scope);
    if (root.empty()) continue;
    // The slash after the root matters: "/a/logs/x" lies inside "/a/logs", but "/a/logs2" does
    // not.
    if (folder == root || (folder.size() > root.size() && folder.compare(0, root.size(), root) == 0 &&
                           folder[root.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace tarsel::monitor
