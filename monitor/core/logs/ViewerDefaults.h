#pragma once
// ViewerDefaults: the monitor's own user defaults ("logsFrom", the log
// viewer's chosen date range; "onlyonce", the older logs were migrated;
// "AppleLanguages", the interface languages in order), in the plist of key "MonitorUserDefaultsFile" of the user's
// home. Read whole and written back whole and atomically (0644), keeping the
// members it does not know; a missing or unreadable file reads as empty.
//
// Stateless apart from the path; main thread.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel::monitor {

class ViewerDefaults {
 public:
  explicit ViewerDefaults(std::string path) : path_(std::move(path)) {}
  static ViewerDefaults forHome(const std::string& homeFolder);

  std::int64_t integerFor(const std::string& key) const;
  // Saved at once; false (traced) when the file could not be written.
  bool setInteger(const std::string& key, std::int64_t value) const;
  bool setStrings(const std::string& key, const std::vector<std::string>& values) const;
  const std::string& path() const { return path_; }

 private:
  bool set(const std::string& key, Value value) const;
  std::string path_;
};

}  // namespace tarsel::monitor
