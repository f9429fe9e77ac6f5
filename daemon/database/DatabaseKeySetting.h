#pragma once
// DatabaseKeySetting: the key of the keyed local databases. It is a setting,
// not a constant of the program: the member "DatabaseKey" of the property list
// named by the key-table entry "DatabaseSettingsFile" (root-only, 0600). When
// the file is absent, unreadable, not root's own or open to writes by others,
// the key is the long-standing default, so databases made before the setting
// existed stay readable.
//
// Thread-safe; reads the file on every call (keyed opens are rare).

#include <string>

namespace tarsel {

class DatabaseKeySetting {
 public:
  static constexpr const char* kDefaultKey = "9a2e6d04";
  static constexpr const char* kSettingsFileKey = "DatabaseSettingsFile";
  static constexpr const char* kKeyMember = "DatabaseKey";

  // The key in force: from the settings file at the key table's path.
  static std::string databaseKey();
  // The key from the settings file at `path` (the default when it gives none).
  static std::string readFrom(const std::string& path);
};

}  // namespace tarsel
