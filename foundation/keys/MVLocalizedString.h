#pragma once
// The key table: file locations, executable and notification names and texts are
// named by keys; MVLocalizedString turns a key into its value. The table is the
// resource "Localizable.plist" shipped beside the programs. Values that are
// absolute paths come back resolved under the system root (TARSEL_ROOT).

#include <string>
#include <string_view>

namespace tarsel {

// The value stored under the key; the key itself when the table has no value
// for it or cannot be loaded. Thread-safe.
std::string MVLocalizedString(std::string_view key);

}  // namespace tarsel
