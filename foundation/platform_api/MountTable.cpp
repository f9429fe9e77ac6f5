/*
 * Answers which mount holds a path and which mounts are volumes, working on the list that mounts()
 * returns. Both queries first drop hidden mounts through visible(), then compare paths as text
 * with isInside().
 */
#include "foundation/platform_api/MountTable.h"

#include <algorithm>

namespace tarsel {

namespace {

// Compares whole components: "/media/usb" is inside "/media", while "/media2" is not, since the
// character after the prefix must be "/".
bool isInside(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path.size() >= folder.size() && path.substr(0, folder.size()) == folder &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// The last entry for each mount point: it hides the ones mounted there before.
std::vector<MountEntry> visible(std::vector<MountEntry> all) {
  // A replaced entry moves to the end: mounts A, B, A give B, A.
  std::vector<MountEntry> out;
  for (auto& e : all) {
    auto same = std::find_if(out.begin(), out.end(), [&](const MountEntry& o) { return o.mountPoint == e.mountPoint; });
    if (same != out.end()) out.erase(same);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::optional<MountEntry> MountTable::mountContaining(std::string_view path) const {
  std::optional<MountEntry> best;
  for (auto& e : visible(mounts())) {
    if (!isInside(path, e.mountPoint)) continue;
    if (!best || e.mountPoint.size() >= best->mountPoint.size()) best = e;
  }
  return best;
}

std::vector<MountEntry> MountTable::volumes() const {
  const auto roots = mountRoots();
  std::vector<MountEntry> out;
  for (auto& e : visible(mounts())) {
    const bool under = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
      // The size test excludes the root itself, even written with a trailing slash.
      return e.mountPoint.size() > r.size() + 1 && isInside(e.mountPoint, r);
    });
    if (under) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tarsel
