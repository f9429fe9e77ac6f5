/*
 * Reads and writes small files for the monitor, folding read failures into an empty result, so a
 * caller cannot tell a missing file from an unreadable one.
 */
#include "monitor/core/MonitorFiles.h"

#include <sys/stat.h>

#include "foundation/files/AtomicFile.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/values/Plist.h"

namespace tarsel::monitor {

std::optional<Value> readPlistAt(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto bytes = readWholeFile(path, 4u << 20);
  if (!bytes) return std::nullopt;
  auto value = parsePlist(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<Value> readDictionaryAt(const std::string& path) {
  auto value = readPlistAt(path);
  // A valid plist of another kind, such as an array, also reads as nothing.
  if (!value || !value->isDictionary()) return std::nullopt;
  return value;
}

void writeOwnStateFile(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  const std::size_t slash = path.rfind('/');
  // Makes one level only: for /a/b/state it creates /a/b, and /a must exist. The result is ignored
  // because the folder usually exists already.
  if (slash != std::string::npos && slash > 0) (void)::mkdir(path.substr(0, slash).c_str(), 0700);
  if (Status s = writeFileAtomically(path, text, 0600); !s) MVLogger::logMonitorTrace("Monitor: " + s.message());
}

std::string readTextAt(const std::string& path) {
  if (path.empty()) return "";
  auto text = readWholeFile(path, 64 * 1024);
  return text ? *text : "";
}

std::string lowerCased(std::string text) {
  // Works without the locale, so the bytes of non-ASCII UTF-8 letters pass unchanged.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace tarsel::monitor
