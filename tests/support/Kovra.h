#pragma once
// The kovra stand-in engine as tests use it: where the build put it, and a
// server tree, a source tree, an invocation log and a fault list in a
// temporary folder.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/process/Environment.h"

namespace tarsel::test {

// The two names of the stand-in in the build tree.
std::string kovraPath();
std::string kovraDedupPath();
// Links both names where the key table expects the engine under a system
// root ("<root>/opt/tarsel/bin/kovra", ".../kovra-dedup").
void installKovra(const std::string& rootPath);

class KovraWorld {
 public:
  // `folder`: an existing empty folder that holds everything.
  explicit KovraWorld(std::string folder);

  const std::string& folder() const { return folder_; }
  std::string serverRoot() const { return folder_ + "/server"; }
  std::string sourceRoot() const { return folder_ + "/source"; }
  std::string logPath() const { return folder_ + "/kovra-log.jsonl"; }

  // Writes a file under the source tree; returns its path relative to the source root ("/a/b.txt").
  std::string addSourceFile(const std::string& relative, const std::string& content) const;
  // Writes a file into the server tree of `user` (module "home").
  void addServerFile(const std::string& user, const std::string& relative, const std::string& content) const;
  std::string serverFile(const std::string& user, const std::string& relative) const;
  // Writes a list file (one entry per line) and returns its path.
  std::string writeList(const std::string& name, const std::vector<std::string>& entries) const;

  // For engines that run with a user's rights, as a daemon running as root
  // starts them for that user's profile: the world's folders become passable
  // (0755), the server folder is the user's (as the user's storage on a
  // server) and anyone may add to the invocation log.
  void openTo(uid_t uid, gid_t gid) const;

  // Our environment plus the stand-in's variables.
  Environment environment(const std::string& faults = "") const;
  // Sets the stand-in's variables in this process (for runners that pass the
  // daemon's own environment). Call before starting any thread.
  void exportToProcess(const std::string& faults = "") const;

  // One JSON object per invocation, oldest first (the caller includes
  // <nlohmann/json.hpp>: most tests only count, and the full header is heavy).
  std::vector<nlohmann::json> invocations() const;
  std::size_t invocationCount() const;

 private:
  std::string folder_;
};

// The options of one invocation, and their "--files-from=" value ("" without one).
std::vector<std::string> optionsOf(const nlohmann::json& run);
std::string listOf(const nlohmann::json& run);

}  // namespace tarsel::test
