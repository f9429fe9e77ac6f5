#include "tests/support/Kovra.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/TempRoot.h"

namespace fs = std::filesystem;

namespace tarsel::test {

std::string kovraPath() { return buildDir() + "/tools/kovra/kovra"; }
std::string kovraDedupPath() { return buildDir() + "/tools/kovra/kovra-dedup"; }

void installKovra(const std::string& rootPath) {
  const fs::path bin = fs::path(rootPath) / "opt/tarsel/bin";
  fs::create_directories(bin);
  std::error_code ec;
  for (const char* name : {"kovra", "kovra-dedup"}) {
    // create_symlink fails on a name that exists, so a former link goes first; a missing one is no
    // error here. Both names lead to the same program.
    fs::remove(bin / name, ec);
    fs::create_symlink(kovraPath(), bin / name);
  }
}

KovraWorld::KovraWorld(std::string folder) : folder_(std::move(folder)) {
  fs::create_directories(serverRoot());
  fs::create_directories(sourceRoot());
}

void KovraWorld::openTo(uid_t uid, gid_t gid) const {
  for (const auto& folder : {folder_, sourceRoot()}) ::chmod(folder.c_str(), 0755);
  // The chown reaches this folder alone: what addServerFile() put below it earlier keeps its
  // owner.
  fs::create_directories(serverRoot());
  (void)::chown(serverRoot().c_str(), uid, gid);
  // Append mode creates a missing log and keeps the lines of an existing one. The file must be
  // there before the chmod, since the 0755 folder lets no other user create it.
  std::ofstream(logPath(), std::ios::app).flush();
  ::chmod(logPath().c_str(), 0666);
}

namespace {
void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}
}  // namespace

std::string KovraWorld::addSourceFile(const std::string& relative, const std::string& content) const {
  std::string rel = relative[0] == '/' ? relative : "/" + relative;
  writeFile(sourceRoot() + rel, content);
  return rel;
}

void KovraWorld::addServerFile(const std::string& user, const std::string& relative, const std::string& content) const {
  writeFile(serverFile(user, relative), content);
}

// User "u" with either "a.txt" or "/a.txt" gives server/u/home/a.txt under the world's folder.
std::string KovraWorld::serverFile(const std::string& user, const std::string& relative) const {
  return serverRoot() + "/" + user + "/home" + (relative[0] == '/' ? relative : "/" + relative);
}

std::string KovraWorld::writeList(const std::string& name, const std::vector<std::string>& entries) const {
  std::string text;
  for (const auto& e : entries) text += e + "\n";
  std::string path = folder_ + "/" + name;
  writeFile(path, text);
  return path;
}

Environment KovraWorld::environment(const std::string& faults) const {
  Environment env = Environment::current();
  env.set("KOVRA_SERVER_ROOT", serverRoot());
  env.set("KOVRA_LOG", logPath());
  // An empty fault list removes the variable, so that one inherited from our own environment does
  // not reach the engine.
  if (faults.empty())
    env.unset("KOVRA_FAULTS");
  else
    env.set("KOVRA_FAULTS", faults);
  return env;
}

void KovraWorld::exportToProcess(const std::string& faults) const {
  setenv("KOVRA_SERVER_ROOT", serverRoot().c_str(), 1);
  setenv("KOVRA_LOG", logPath().c_str(), 1);
  if (faults.empty())
    unsetenv("KOVRA_FAULTS");
  else
    setenv("KOVRA_FAULTS", faults.c_str(), 1);
}

std::vector<nlohmann::json> KovraWorld::invocations() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(logPath());
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Skips empty lines as invocations() does but parses nothing, so a line that is not JSON counts
// here and throws there.
std::size_t KovraWorld::invocationCount() const {
  std::size_t count = 0;
  std::ifstream in(logPath());
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) ++count;
  return count;
}

std::vector<std::string> optionsOf(const nlohmann::json& run) {
  std::vector<std::string> out;
  for (const auto& o : run["options"]) out.push_back(o.get<std::string>());
  return out;
}

std::string listOf(const nlohmann::json& run) {
  // 13 is the length of "--files-from=": "--files-from=/tmp/l" gives "/tmp/l". The first such
  // option wins.
  for (const auto& o : optionsOf(run))
    if (o.rfind("--files-from=", 0) == 0) return o.substr(13);
  return {};
}

}  // namespace tarsel::test
