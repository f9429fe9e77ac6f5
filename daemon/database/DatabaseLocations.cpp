#include "daemon/database/DatabaseLocations.h"
#include "foundation/paths/PathComponent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"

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

Status DatabaseLocations::ensureFolder(const std::string& folder, const std::string& profileName,
                                       UniqueFd* opened) const {
  const auto entry = accounts_.byName(profileName);
  const std::string home = entry ? standardize(entry->home) : std::string();
  const bool belowHome = !home.empty() && folder.size() > home.size() && folder.compare(0, home.size(), home) == 0 &&
                         folder[home.size()] == '/';
  if (!belowHome) return Status::error(folder + " is not below the home of the profile " + profileName);
  // Components below the home, top down.
  std::vector<std::string> parts;
  {
    const std::string rest = folder.substr(home.size() + 1);
    std::size_t at = 0;
    while (at <= rest.size()) {
      const auto slash = rest.find('/', at);
      std::string part = rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      if (part == "." || part == "..") return Status::error(folder + " is not a plain folder path");
      if (!part.empty()) parts.push_back(std::move(part));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
  }
  if (parts.empty()) return Status::error(folder + " is not a folder the daemon may make");
  // Everything below the home is reached one component at a time from the
  // home's descriptor, never through a link: a link the user planted at any
  // component (or a file in a folder's place) keeps the database closed
  // instead of making root write where it leads. The database folder and its
  // parent are root's, 0700: the user cannot put a link where SQLite, running
  // as root, makes its files (the journal beside the database). Folders made
  // on the way above them belong to the home's owner.
  UniqueFd current(openWithoutLinks(home, O_RDONLY | O_DIRECTORY));
  if (!current.valid()) return Status::fromErrno("cannot open the home folder " + home);
  const bool asRoot = ::geteuid() == 0;
  std::string path = home;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    path += "/" + parts[i];
    // The home itself is never changed, whatever the template.
    const bool ours = i + 2 >= parts.size();
    const bool made = ::mkdirat(current.get(), parts[i].c_str(), ours ? 0700 : 0755) == 0;
    if (!made && errno != EEXIST) return Status::fromErrno("cannot create " + path);
    UniqueFd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ELOOP || errno == ENOTDIR)
        return Status::error(path + " is a symbolic link or not a folder; the database stays closed");
      return Status::fromErrno("cannot open " + path);
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return Status::fromErrno("cannot read " + path);
    if (ours) {
      // A folder another user made in the daemon's place may hold his links.
      if (asRoot && st.st_uid != 0)
        return Status::error(path + " is not the daemon's own folder; the database stays closed");
      if (::fchmod(next.get(), 0700) != 0) return Status::fromErrno("cannot set the mode of " + path);
    } else if (made) {
      ::fchmod(next.get(), 0755);  // whatever the umask
      if (asRoot && ::fchown(next.get(), entry->uid, entry->gid) != 0)
        return Status::fromErrno("cannot give " + path + " to its home's owner");
    }
    current = std::move(next);
  }
  if (opened) *opened = std::move(current);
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
