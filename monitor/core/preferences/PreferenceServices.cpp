#include "monitor/core/preferences/PreferenceServices.h"

#include <filesystem>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Plist.h"

namespace tarsel::monitor {

std::string preferencePath(const std::string& home, const std::string& key, const std::optional<std::string>& fill) {
  std::string value = MVLocalizedString(key);
  if (value.empty() || value == key) return "";
  if (value[0] == '~') {
    if (home.empty()) return "";
    value = home + value.substr(1);
  }
  if (fill) {
    if (fill->empty() || !isSinglePathComponent(*fill)) return "";
    value = fillPlaceholders(value, {*fill});
  }
  return standardizePath(value);
}

Status writeOwnPlist(const std::string& path, const Value& value) {
  if (path.empty()) return Status::error("no path", EINVAL);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  Status s = writePlistFile(path, value, PlistFormat::Xml, 0644);
  if (!s) preferencesTrace("Preferences: " + path + " not written: " + s.message());
  return s;
}

std::string userDefaultsPath(const std::string& home) { return preferencePath(home, "AppDefaultSettings"); }

void preferencesTrace(const std::string& line) { MVLogger::logMonitorTrace(line); }

}  // namespace tarsel::monitor
