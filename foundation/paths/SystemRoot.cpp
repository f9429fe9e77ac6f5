/*
 * Reads the root prefix from the environment on first use, caches it under gMu, and puts it before
 * absolute paths.
 */
#include "foundation/paths/SystemRoot.h"

#include <cstdlib>
#include <mutex>

namespace tarsel {

namespace {
std::mutex gMu;
bool gLoaded = false;
std::string gPrefix;

std::string& prefixLocked() {
  if (!gLoaded) {
    const char* env = std::getenv("TARSEL_ROOT");
    std::string p = env ? env : "";
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") p.clear();
    gPrefix = p;
    gLoaded = true;
  }
  return gPrefix;
}
}  // namespace

// Returns a copy, so the caller's text survives a later reload.
std::string systemRootPrefix() {
  std::lock_guard<std::mutex> g(gMu);
  return prefixLocked();
}

bool isSandboxRoot() { return !systemRootPrefix().empty(); }

std::string underRoot(std::string_view path) {
  const std::string prefix = systemRootPrefix();
  if (prefix.empty() || path.empty() || path.front() != '/') return std::string(path);
  // The prefix must end at a separator: under "/tmp/r", "/tmp/r/x" stays, but "/tmp/rx" becomes
  // "/tmp/r/tmp/rx".
  if (path.substr(0, prefix.size()) == prefix &&
      (path.size() == prefix.size() || path[prefix.size()] == '/'))
    return std::string(path);
  return prefix + std::string(path);
}

void reloadSystemRoot() {
  std::lock_guard<std::mutex> g(gMu);
  // Only drops the cache; the next lookup reads the variable.
  gLoaded = false;
}

}  // namespace tarsel
