#pragma once
// RootSettings: the root-only settings file. Keys, passphrases and other values
// that must not be built into the programs are read from it; every reader
// names the value that applies when the file or the member is missing, which
// is the value the system has always used, so files written before stay
// readable.
//
// The file is a plist dictionary at the key-table path "RootSettingsFilePath".
// It is trusted only when it is a regular file (not a link), owned by the
// process's effective user (root, for the daemon) and neither readable nor
// writable by group or others (0600 or stricter); otherwise it is ignored with
// a trace line, and the defaults apply. Values are never traced.
//
// Thread safety: every member may be called from any thread; the file is read
// at each call (it is small and read rarely).

#include <optional>
#include <string>
#include <string_view>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

class RootSettings {
 public:
  static std::string path();
  // The whole dictionary; fails when the file is missing, unsafe or malformed.
  static Result<Value> load();
  // The string member `key`, or `fallback` when there is none.
  static std::string stringFor(std::string_view key, std::string_view fallback);
};

}  // namespace tarsel
