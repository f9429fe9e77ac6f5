/*
 * Finds, loads and queries the key table. The first lookup walks the candidate files under a mutex
 * and publishes the first one that parses through an atomic pointer; later lookups read that
 * pointer without locking. A failed load is not remembered, so the search repeats at the next
 * lookup. Path values are put under the system root at lookup time, and the table itself keeps
 * them as they were read.
 */
#include "foundation/keys/MVLocalizedString.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/files/AtomicFile.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/values/Plist.h"

#ifndef TARSEL_RESOURCE_DIR
#define TARSEL_RESOURCE_DIR ""
#endif

namespace tarsel {

namespace {

using Table = std::unordered_map<std::string, std::string>;

// The loaded table is published once and never freed: lookups on other threads
// may still hold it while a test resets the table, so replaced tables are kept.
std::atomic<const Table*> gTable{nullptr};
std::mutex gLoadMu;
std::vector<std::unique_ptr<Table>> gAllTables;  // guarded by gLoadMu

constexpr std::size_t kMaxTableBytes = 8u << 20;

std::string executableFolder() {
  std::string buf(4096, '\0');
  // readlink adds no terminating zero, so the returned count sets the string's length; an error or
  // an empty result means no folder.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  buf.resize(static_cast<std::size_t>(n));
  auto slash = buf.rfind('/');
  return slash == std::string::npos ? "" : buf.substr(0, slash);
}

std::vector<std::string> candidatePaths() {
  if (const char* env = std::getenv("TARSEL_KEY_TABLE"); env && *env) return {env};
  std::vector<std::string> paths;
  if (std::string exe = executableFolder(); !exe.empty()) paths.push_back(exe + "/resources/Localizable.plist");
  paths.push_back(systemRootPrefix() + "/opt/tarsel/resources/Localizable.plist");
  if (std::string_view(TARSEL_RESOURCE_DIR).size() > 0)
    paths.push_back(std::string(TARSEL_RESOURCE_DIR) + "/Localizable.plist");
  return paths;
}

}  // namespace

std::string bundleResourcePath(std::string_view fileName) {
  std::vector<std::string> folders;
  // Unlike in candidatePaths, the variable only adds a first folder here and the others are still
  // tried. "/etc/t/a.plist" contributes "/etc/t", and a bare "a.plist" contributes ".".
  if (const char* env = std::getenv("TARSEL_KEY_TABLE"); env && *env) {
    std::string table(env);
    auto slash = table.rfind('/');
    folders.push_back(slash == std::string::npos ? "." : table.substr(0, slash));
  }
  if (std::string exe = executableFolder(); !exe.empty()) folders.push_back(exe + "/resources");
  folders.push_back(systemRootPrefix() + "/opt/tarsel/resources");
  if (std::string_view(TARSEL_RESOURCE_DIR).size() > 0) folders.push_back(TARSEL_RESOURCE_DIR);
  for (const std::string& folder : folders) {
    std::string path = folder + "/" + std::string(fileName);
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  return "";
}

namespace {

std::unique_ptr<Table> readTable(const std::string& path) {
  auto bytes = readWholeFile(path, kMaxTableBytes);
  if (!bytes) return nullptr;
  auto root = parsePlist(*bytes);
  if (!root || !root->isDictionary()) return nullptr;
  auto table = std::make_unique<Table>();
  for (const auto& [key, value] : root->dictionary())
    if (value.isString()) table->emplace(key, value.string());
  return table;
}

const Table* loadedTable() {
  if (const Table* t = gTable.load(std::memory_order_acquire)) return t;
  std::lock_guard<std::mutex> g(gLoadMu);
  // Another thread may have published a table while this one waited for the lock; without this
  // second check it would be loaded twice.
  if (const Table* t = gTable.load(std::memory_order_acquire)) return t;
  for (const std::string& path : candidatePaths()) {
    if (auto table = readTable(path)) {
      const Table* published = table.get();
      gAllTables.push_back(std::move(table));
      // Ownership is stored first, then the release store makes the filled table visible to the
      // acquire loads.
      gTable.store(published, std::memory_order_release);
      return published;
    }
  }
  return nullptr;
}

bool resolvesUnderRoot(const std::string& value) {
  // "/var/lib" and "/" pass; "/.local", "%@/x" and the empty string do not.
  return value.size() >= 1 && value[0] == '/' && !(value.size() >= 2 && value[1] == '.');
}

}  // namespace

std::string MVLocalizedString(std::string_view key) {
  const Table* table = loadedTable();
  if (!table) return std::string(key);
  auto it = table->find(std::string(key));
  if (it == table->end()) return std::string(key);
  if (resolvesUnderRoot(it->second)) return underRoot(it->second);
  return it->second;
}

std::string MVLocalizedString(const char* key) {
  if (key == nullptr) return "";
  return MVLocalizedString(std::string_view(key));
}

bool isKeyTableLoaded() { return gTable.load(std::memory_order_acquire) != nullptr; }

void resetKeyTableForTesting() {
  std::lock_guard<std::mutex> g(gLoadMu);
  // Only the pointer is cleared; gAllTables still owns the old table.
  gTable.store(nullptr, std::memory_order_release);
}

}  // namespace tarsel
