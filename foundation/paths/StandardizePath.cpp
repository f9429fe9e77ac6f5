/*
 * Rewrites paths purely as text. standardizePath() first expands a leading tilde, then splits the
 * result at the separators, resolves the parts on a stack, and joins what is left. The two
 * component helpers work on the path as given, without that step.
 */
#include "foundation/paths/StandardizePath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarsel {

namespace {

std::string homeOfUser(const std::string& name) {
  if (name.empty()) {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
  }
  long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  std::vector<char> buf(bufSize > 0 ? static_cast<std::size_t>(bufSize) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = name.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)
                        : getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found || !found->pw_dir) return "";
  return found->pw_dir;
}

std::string expandTilde(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  std::size_t slash = path.find('/');
  // "~user/x" has its slash at 5, so four characters give "user"; "~/x" gives an empty name, which
  // means the calling user.
  std::string user(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  std::string home = homeOfUser(user);
  if (home.empty()) return std::string(path);
  if (slash == std::string_view::npos) return home;
  return home + std::string(path.substr(slash));
}

}  // namespace

std::string standardizePath(std::string_view input) {
  if (input.empty()) return "";
  const std::string expanded = expandTilde(input);
  const bool absolute = expanded.front() == '/';
  // The parts are views into expanded, which must stay unchanged until they are joined.
  std::vector<std::string_view> parts;
  std::string_view rest(expanded);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A relative path keeps the ".." it cannot resolve: "../../a/../b" becomes "../../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // "a/.." leaves no parts and reads as the current folder, ".".
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Only trailing separators are stripped first: "/a/" gives "/", while "a//b" gives "a/".
std::string deletingLastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace tarsel
