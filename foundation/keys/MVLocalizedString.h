#pragma once
// The key table: file locations, executable and notification names and texts are
// named by keys; MVLocalizedString turns a key into its value.
//
// The table is the XML property list "Localizable.plist" (a dictionary of string
// keys to string values). It is looked for, in this order:
//   1. the file named by the environment variable TARSEL_KEY_TABLE, when set
//      (then no other place is tried);
//   2. <folder of the running program>/resources/Localizable.plist;
//   3. $TARSEL_ROOT/opt/tarsel/resources/Localizable.plist;
//   4. <TARSEL_RESOURCE_DIR>/Localizable.plist (the source tree, for builds).
// It is loaded at the first lookup, once, and then kept for the life of the
// process; while it cannot be loaded every lookup returns its key and the next
// lookup tries again.
//
// Values that are absolute paths come back resolved under the system root
// (TARSEL_ROOT, see foundation/paths/SystemRoot.h), templates included
// ("/var/lib/tarsel/users/%@" -> "$TARSEL_ROOT/var/lib/tarsel/users/%@"). Two
// kinds of values are left as they are: values that do not begin with "/"
// (names, texts, templates that begin with a home-folder "%@"), and values that
// begin with "/." — those name a folder inside a home folder and are appended to
// one ("ApplicationSupportFolderPath" is "/.local/share/tarsel").
//
// Thread-safe: any thread may look up keys at any time.

#include <string>
#include <string_view>

namespace tarsel {

// The value stored under the key; the key itself when the table has no value
// for it or cannot be loaded.
std::string MVLocalizedString(std::string_view key);
// The same; a null key yields the empty string without touching the table.
std::string MVLocalizedString(const char* key);

// The path of another resource file shipped beside the key table (such as
// "MonitorMessages.plist"): the first that exists of the folder of
// TARSEL_KEY_TABLE (when set), then the folders listed above; empty when none.
std::string bundleResourcePath(std::string_view fileName);

// True once a table has been loaded.
bool isKeyTableLoaded();

// Forgets the loaded table so that the next lookup loads again (tests that
// switch TARSEL_KEY_TABLE). Lookups running on other threads stay valid.
void resetKeyTableForTesting();

}  // namespace tarsel
