#pragma once
// NetworkViewController: the bandwidth pane's decisions over the daemon
// preferences ("DaemonPreferenceFilePath", the file the daemon reads as
// "DeamonPreferencePath"): one throttle value, or two (while the computer is
// in use and while it is not). The pane owns four members and never touches
// the others:
//
//   "EnableBandwidthThrottleKey"     bool  NO   two values
//   "BandwidthThrottleKey"           int   100  the one value
//   "BandwidthThrottleAutoPauseKey"  int   25   in use
//   "BandwidthThrottleForIdleKey"    int   100  not in use
//
// The controls are plain members here; the window shows them and calls the
// actions. The file lives in the shared folder: every write is one
// read-modify-write under its lock, 0660 (SharedSettingsFile).
//
// Main thread only.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "monitor/core/preferences/PreferenceServices.h"

namespace tarsel::monitor {

class NetworkViewController {
 public:
  struct Controls {
    bool twoValues = false;        // mEnableAutopauseCheckbox
    bool mainSliderEnabled = true;  // enableBandwidthThrottingPreferenceButton
    long mainSlider = 100;          // bandwidthThrottingSlider
    std::string mainField = "100";  // bandwidthThrottingValue
    long idleSlider = 100;          // mBandwidthThrottlingIdleSlider
    std::string idleField = "100";  // mBandwidthThrottlingIdleValueField
    bool idleEnabled = false;
    bool idleShown = false;  // idle slider, its field, its label and the percent sign
    std::string mainLabel = "Throttle value";  // mMacIsInUseText
  };

  explicit NetworkViewController(PreferenceServices services);

  static std::string settingsPath();
  void initialize() {}
  void loadPrefrences();
  void savePreferences();
  void autoPase(bool on);
  void bandwidthThrottleVaclueChange(long value);
  void bandwidthThrottleIdleVaclueChange(long value);
  void bandwidthThrottleCheckBox(bool on);
  void ResetUIOnAutoPuase(bool flag);
  // Reloads when the file changed since the last load, toggle or save.
  void updateBandwidthTrottle();
  std::string toolTip() const;

  const Controls& controls() const { return controls_; }
  std::function<void()> onChanged;

 private:
  std::optional<struct timespec> modificationDate() const;
  void changed();

  PreferenceServices services_;
  Controls controls_;
  std::optional<struct timespec> mTarselDaemonLMD_;
};

}  // namespace tarsel::monitor
