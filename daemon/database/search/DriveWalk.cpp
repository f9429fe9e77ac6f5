/*
 * Turns a restore search into folders to read on a backup drive, then lists the files found there.
 * plan() settles where to start and which substrings to keep; its result holds plain copies, so it
 * can be built on one thread and passed to walk() on another. walk() reads the trees and hands
 * entries over in batches, looking at the running flag only when a batch is full. A plan with no
 * starts is valid: the walk ends at once with true and delivers nothing.
 */
#include "daemon/database/search/DriveWalk.h"

#include <algorithm>
#include <filesystem>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/PathComponent.h"

namespace tarsel::drivewalk {

namespace fs = std::filesystem;

namespace {
// The folder of a backed-up computer inside a drive's structure.
constexpr const char* kComputerFolderMark = "6D8E774E749";
}  // namespace

Plan plan(const std::string& drive, const std::string& user, const std::string& searchKey, bool global) {
  Plan p;
  std::error_code ec;
  if (global) {
    if (searchKey != "%") {
      if (searchKey.find('%') == std::string::npos) {
        p.keys.push_back(searchKey);
      } else {
        // Cuts at every "%": "a%b" gives "a" and "b", and "%a" gives an empty part and "a". walk()
        // passes over empty parts, which would otherwise match every path.
        std::size_t at = 0;
        while (true) {
          const auto cut = searchKey.find('%', at);
          p.keys.push_back(searchKey.substr(at, cut == std::string::npos ? std::string::npos : cut - at));
          if (cut == std::string::npos) break;
          at = cut + 1;
        }
      }
    }
    const std::string base = fillPlaceholders("%@/%@Local/WIFI/%@", {drive, MVLocalizedString("ApplicationName"), user});
    for (const auto& e : fs::directory_iterator(base, ec)) {
      const std::string name = e.path().filename().string();
      if (name == "LDBNEW" || e.is_symlink(ec) || !e.is_directory(ec)) continue;
      const std::string root = base + "/" + name + "/" + kComputerFolderMark + "/";
      p.starts.push_back({name, root, root});
    }
    return p;
  }
  std::string key = searchKey;
  while (!key.empty() && key.front() == '/') key.erase(0, 1);
  const auto slash = key.find('/');
  const std::string computer = key.substr(0, slash);
  const std::string rest = slash == std::string::npos ? "" : key.substr(slash + 1);
  if (isSinglePathComponent(computer) && rest.find("..") == std::string::npos) {
    const std::string root = fillPlaceholders(MVLocalizedString("TempStructureFolder"), {drive, user, computer});
    p.starts.push_back({computer, root, root + rest});
  }
  return p;
}

bool walk(const Plan& plan, const std::atomic<bool>& running, const std::function<void(const Value&)>& deliver) {
  Value batch = Value::makeArray();
  for (const Start& s : plan.starts) {
    std::error_code ec;
    // The error_code forms keep a missing folder from throwing; such an error ends this start, and
    // the outer loop goes on with the next.
    for (auto it = fs::recursive_directory_iterator(s.folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;  // links are never followed
      const std::string path = it->path().string();
      if (!plan.keys.empty() && std::none_of(plan.keys.begin(), plan.keys.end(), [&](const std::string& k) {
            return !k.empty() && path.find(k) != std::string::npos;
          }))
        continue;
      // The computer's folder, then the path below its fixed folder.
      const std::string below = path.substr(std::min(path.size(), s.computerRoot.size()));
      // Both kinds of start begin with computerRoot, so cutting its length leaves the path below
      // it: root "/d/Mac1/R/" and path "/d/Mac1/R/a/f.txt" give "/Mac1/a/f.txt".
      batch.push(Value::makeDictionary({{"FileName", "/" + s.computer + "/" + below}}));
      if (batch.size() >= kBatch) {
        // With 45 matches the flag is read at 20 and 40; the last 5 go out without a check.
        if (!running.load()) return false;
        deliver(batch);
        batch = Value::makeArray();
      }
    }
  }
  if (batch.size() > 0) deliver(batch);
  return true;
}

}  // namespace tarsel::drivewalk
