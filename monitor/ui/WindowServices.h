#pragma once
// The services the monitor's windows take from the program's wiring: the
// preferences window (drawn by the periphery's windows), the tray icon's
// place on the screen and what the preference panes reach.
//
// Qt's main thread only.

#include <QRect>
#include <string>

#include "monitor/core/preferences/PreferenceServices.h"

namespace tarsel::monitor {

// Opens the preferences window: `reason` "ViewExclude" (the exclusions) or
// "" (the network pane, centred).
class PreferencesWindowService {
 public:
  virtual ~PreferencesWindowService() = default;
  virtual void showPreferences(const std::string& reason) = 0;
};

// Where the tray icon is on the screen (empty when unknown).
class StatusItemPlaceService {
 public:
  virtual ~StatusItemPlaceService() = default;
  virtual QRect statusItemGeometry() const = 0;
};

// What the preference panes reach (home, bus, mounts, loop) and the
// signed-in account they show.
class PreferenceHostService {
 public:
  virtual ~PreferenceHostService() = default;
  virtual PreferenceServices preferenceServices() = 0;
  virtual std::string preferenceAccount() = 0;
};

}  // namespace tarsel::monitor
