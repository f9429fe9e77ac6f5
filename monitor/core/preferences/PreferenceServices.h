#pragma once
// PreferenceServices: what the preference panes' controllers reach of the
// machine and of the monitor, handed in by their host, and the small file
// steps they share.
//
// The panes save every change at once (the proxy settings wait for their OK
// button or the closing of the window). Files of the user's own (the user
// defaults, the proxy selection record, the Time Machine and sync records)
// are written whole and atomically in the home; the machine-wide files (the
// daemon preferences, the proxy settings) go through SharedSettingsFile.
//
// Main thread only.

#include <functional>
#include <optional>
#include <string>

#include "foundation/platform_api/DistributedNotifications.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel::monitor {

struct PreferenceServices {
  std::string home;  // the monitor user's home folder (under the system root)
  DistributedNotifications* notifications = nullptr;  // nullptr: nothing posted or observed
  const MountTable* mounts = nullptr;                 // nullptr: no volumes
  Clock* clock = nullptr;                             // lock waits; nullptr: no time limit
  RunLoop* loop = nullptr;  // where observers and timers run (required)
};

// A key-table path of the user's: "~" stands for `home`, "%@" is filled
// with `fill` when given; "" when the key has no value or `fill` is not one
// path component.
std::string preferencePath(const std::string& home, const std::string& key,
                           const std::optional<std::string>& fill = std::nullopt);
// The user's own plist written whole, atomically (0644; the folder made
// when missing). A failure is one trace line and the returned status.
Status writeOwnPlist(const std::string& path, const Value& value);
// The user defaults file of the monitor (the file the daemon reads the
// exclusions and the automatic cleanup from).
std::string userDefaultsPath(const std::string& home);
// One trace line of the preferences (never carries a secret).
void preferencesTrace(const std::string& line);

}  // namespace tarsel::monitor
