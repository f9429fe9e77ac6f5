#include "daemon/database/DatabaseLocations.h"
#include "foundation/paths/PathComponent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tarsel {

DatabaseLocations::DatabaseLocations(const Accounts& accounts, KeyLookup keyLookup)
    : accounts_(accounts), keyLookup_(std::move(keyLookup)) {}

std::string DatabaseLocations::fillPlaceholders(std::string_view format,
                                                std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
      if (next != values.end()) out.append(*next++);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string DatabaseLocations::standardize(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      if (out.empty() || out.back() != '/') out += '/';
      ++i;
      // "/./" -> "/"
      while (i + 1 < path.size() && path[i] == '.' && path[i + 1] == '/') i += 2;
      if (i + 1 == path.size() && path[i] == '.') ++i;
      continue;
    }
    out += path[i++];
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool DatabaseLocations::isPlainComponent(std::string_view name) { return isSinglePathComponent(name); }

Result<std::string> DatabaseLocations::folder(bool newStyle, const std::string& profileName,
                                              const std::string& userName) const {
  if (!isPlainComponent(userName)) return Status::error("the cloud user name is not one path component");
  if (!isPlainComponent(profileName)) return Status::error("the profile name is not one path component");
  const auto home = accounts_.homeOf(profileName);
  if (!home) return Status::error("the profile " + profileName + " has no home folder");
  const char* key = newStyle ? "LDB_NEW_Folder" : "LDB_PROD_Folder";
  const std::string format = keyLookup_(key);
  if (format.rfind("%@", 0) != 0) return Status::error(std::string("the key table has no folder template for ") + key);
  std::string path = standardize(fillPlaceholders(format, {*home, userName}));
  if (path.empty() || path[0] != '/') return Status::error("the database folder is not an absolute path");
  return path;
}

Status DatabaseLocations::ensureFolder(const std::string& folder, const std::string& profileName) const {
  const auto entry = accounts_.byName(profileName);
  std::string home = entry ? standardize(entry->home) : std::string();
  // Components from the top down; those below the home that are made here,
  // except the database folder and its parent, belong to the home's owner.
  std::vector<std::string> chain;
  for (std::string p = folder; p.size() > 1; p = p.substr(0, p.rfind('/') ? p.rfind('/') : 1)) chain.push_back(p);
  const std::string parent = chain.size() > 1 ? chain[1] : folder;
  // Only folders strictly below the home are the daemon's to restrict: a
  // template that puts the databases right into the home never changes it.
  auto belowHome = [&](const std::string& dir) {
    return !home.empty() && dir.size() > home.size() && dir.compare(0, home.size(), home) == 0 &&
           dir[home.size()] == '/';
  };
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::string& dir = *it;
    const bool ours = (dir == folder || dir == parent) && (belowHome(dir) || home.empty());
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode) && ours) return Status::error(dir + " is a symbolic link; the database stays closed");
      if (ours && ::chmod(dir.c_str(), 0700) != 0) return Status::fromErrno("cannot set the mode of " + dir);
      continue;
    }
    if (::mkdir(dir.c_str(), ours ? 0700 : 0755) != 0 && errno != EEXIST)
      return Status::fromErrno("cannot create " + dir);
    ::chmod(dir.c_str(), ours ? 0700 : 0755);  // whatever the umask
    if (!ours && entry && belowHome(dir)) {
      if (::chown(dir.c_str(), entry->uid, entry->gid) != 0) {
        // Not running as root (tests): the folder stays ours, which is fine.
      }
    }
  }
  return Status::ok();
}

std::string DatabaseLocations::mainPath(const std::string& folder, const std::string& user) {
  return standardize(folder + "/" + user + ".mv");
}

std::string DatabaseLocations::cleanupPath(const std::string& folder, const std::string& user) {
  return standardize(folder + "/" + user + "_ac.mv");
}

std::string DatabaseLocations::cachePath(const std::string& folder, const std::string& user) {
  return standardize(folder + "/" + user + "_previous.mv");
}

std::string DatabaseLocations::journalPath(const std::string& folder, const std::string& user) {
  return standardize(folder + "/cdptemp_" + user + ".mv");
}

}  // namespace tarsel
