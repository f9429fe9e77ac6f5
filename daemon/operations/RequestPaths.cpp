/*
 * Turns a folder path from a request into its canonical form, or refuses it. The path is first
 * split into an existing part and missing names. The existing part is then checked against the
 * allowed roots with links resolved, and only after that does the thread take on the user's
 * file-system identity to make the missing folders and test write access. AsUser puts the old
 * identity back on every return from there on.
 */
#include "daemon/operations/RequestPaths.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tarsel {

namespace {

std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return "";
  return buffer;
}

bool inside(const std::string& path, const std::string& root) {
  // A root that realpath cannot resolve arrives here empty and admits nothing.
  if (root.empty()) return false;
  if (root == "/") return true;
  // The character after the root must be a slash, so /home/anna is not inside /home/ann.
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Runs `work` with the thread's file-system identity set to the user.
class AsUser {
 public:
  AsUser(uid_t uid, gid_t gid) {
    // Both calls return the previous id, kept here for the destructor.
    oldGid_ = static_cast<gid_t>(::setfsgid(gid));
    oldUid_ = static_cast<uid_t>(::setfsuid(uid));
  }
  ~AsUser() {
    ::setfsuid(oldUid_);
    ::setfsgid(oldGid_);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  uid_t oldUid_;
  gid_t oldGid_;
};

}  // namespace

Result<std::string> resolveRequestPath(const std::string& path, const std::vector<std::string>& roots, uid_t uid,
                                       gid_t gid, bool create) {
  if (path.empty() || path[0] != '/') return Status::error("request path not absolute: " + path);
  if (path.find('\0') != std::string::npos || path.find('\n') != std::string::npos)
    return Status::error("request path holds a control character");
  // Split into the deepest existing folder and the missing rest.
  std::string existing = path;
  std::vector<std::string> missing;
  while (existing.size() > 1) {
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    struct stat st{};
    // lstat counts a dangling link as existing, so the walk stops at it and canonical() then
    // fails.
    if (::lstat(existing.c_str(), &st) == 0) break;
    const auto slash = existing.rfind('/');
    std::string part = existing.substr(slash + 1);
    if (part == "." || part == "..") return Status::error("request path climbs: " + path);
    // Names are found from the end, so each goes to the front: for /home/u/a/b with only /home/u
    // present, missing ends as a, b.
    if (!part.empty()) missing.insert(missing.begin(), part);
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  const std::string base = canonical(existing);
  if (base.empty()) return Status::fromErrno("request path: " + existing);
  bool allowed = false;
  for (const auto& root : roots) {
    const std::string r = canonical(root);
    if (inside(base, r)) allowed = true;
  }
  if (!allowed) return Status::error("request path outside the profile's home and the volumes: " + path);
  if (!missing.empty() && !create) return Status::error("request path does not exist: " + path);
  AsUser as(uid, gid);
  std::string current = base;
  for (const auto& part : missing) {
    current += (current == "/" ? "" : "/") + part;
    if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return Status::fromErrno("mkdir " + current);
  }
  // The user must be able to write into the folder; checked with its identity.
  if (::faccessat(AT_FDCWD, current.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return Status::fromErrno("request path not writable by its user: " + current);
  const std::string result = canonical(current);
  if (result.empty()) return Status::fromErrno("request path: " + current);
  return result;
}

}  // namespace tarsel
