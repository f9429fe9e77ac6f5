#pragma once
// ViewerDefaults: the monitor's own user defaults that the log viewer keeps
// ("logsFrom", the chosen date range; "onlyonce", the older logs were
// migrated), in the plist of key "MonitorUserDefaultsFile" of the user's
// home. Read whole and written back whole and atomically (0644), keeping the
// members it does not know; a missing or unreadable file reads as empty.
//
// Stateless apart from the path; main thread.

#include <cstdint>
#include <string>

namespace tarsel::monitor {

class ViewerDefaults {
 public:
  explicit ViewerDefaults(std::string path) : path_(std::move(path)) {}
  static ViewerDefaults forHome(const std::string& homeFolder);

  std::int64_t integerFor(const std::string& key) const;
  // Saved at once; false (traced) when the file could not be written.
  bool setInteger(const std::string& key, std::int64_t value) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarsel::monitor
