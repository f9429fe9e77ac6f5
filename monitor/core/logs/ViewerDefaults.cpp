/*
 * Keeps the monitor's settings in one plist by reading the whole file for each access, with both
 * setters passing through set, which changes one key and writes everything back.
 */
#include "monitor/core/logs/ViewerDefaults.h"

#include <filesystem>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"

namespace tarsel::monitor {

ViewerDefaults ViewerDefaults::forHome(const std::string& homeFolder) {
  return ViewerDefaults(fillPlaceholders(MVLocalizedString("MonitorUserDefaultsFile"), {homeFolder}));
}

std::int64_t ViewerDefaults::integerFor(const std::string& key) const {
  auto all = readDictionaryAt(path_);
  return all ? all->integerFor(key) : 0;
}

bool ViewerDefaults::setInteger(const std::string& key, std::int64_t value) const { return set(key, Value(value)); }

bool ViewerDefaults::setStrings(const std::string& key, const std::vector<std::string>& values) const {
  Value list = Value::makeArray();
  for (const std::string& v : values) list.push(Value(v));
  return set(key, std::move(list));
}

bool ViewerDefaults::set(const std::string& key, Value value) const {
  std::error_code ec;
  // The error code is not tested, since the write below fails and reports it when the folder is
  // missing.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  // Starting from the stored dictionary keeps the other keys; without a readable file the new one
  // holds just this key.
  Value all = readDictionaryAt(path_).value_or(Value::makeDictionary());
  all.set(key, std::move(value));
  Status s = writePlistFile(path_, all);
  if (!s.isOk()) MVLogger::logMonitorTrace("Monitor defaults not saved: " + s.message());
  return s.isOk();
}

}  // namespace tarsel::monitor
