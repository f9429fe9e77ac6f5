#include "monitor/core/preferences/NetworkViewController.h"

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/settings/SharedSettingsFile.h"

namespace tarsel::monitor {

namespace {

constexpr const char* kEnable = "EnableBandwidthThrottleKey";
constexpr const char* kOne = "BandwidthThrottleKey";
constexpr const char* kInUse = "BandwidthThrottleAutoPauseKey";
constexpr const char* kIdle = "BandwidthThrottleForIdleKey";

long member(const Value& settings, const char* key, long fallback) {
  const Value* v = settings.get(key);
  return v ? static_cast<long>(v->asInteger(fallback)) : fallback;
}

long fieldValue(const std::string& text) {
  try {
    return std::stol(text);
  } catch (...) {
    return 0;
  }
}

bool sameDate(const std::optional<struct timespec>& a, const std::optional<struct timespec>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec);
}

}  // namespace

NetworkViewController::NetworkViewController(PreferenceServices services) : services_(std::move(services)) {}

std::string NetworkViewController::settingsPath() { return standardizePath(MVLocalizedString("DaemonPreferenceFilePath")); }

std::optional<struct timespec> NetworkViewController::modificationDate() const {
  struct stat st {};
  if (::stat(settingsPath().c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

void NetworkViewController::changed() {
  if (onChanged) onChanged();
}

void NetworkViewController::loadPrefrences() {
  const std::string path = settingsPath();
  const auto read = SharedSettingsFile::read(path);
  const Value settings = read.value_or(Value::makeDictionary());
  mTarselDaemonLMD_ = modificationDate();
  const bool twoValues = settings.get(kEnable) ? settings.get(kEnable)->asBool(false) : false;
  const long one = member(settings, kOne, 100);
  const long inUse = member(settings, kInUse, 25);
  const long idle = member(settings, kIdle, 100);

  controls_.twoValues = twoValues;
  controls_.idleEnabled = twoValues;
  ResetUIOnAutoPuase(twoValues);
  if (twoValues) {
    controls_.idleSlider = idle;
    controls_.mainSlider = inUse;
  } else {
    controls_.idleSlider = controls_.mainSlider;  // the main slider's value before this load
    controls_.mainSlider = one;
  }
  controls_.mainField = std::to_string(controls_.mainSlider);
  controls_.idleField = std::to_string(controls_.idleSlider);
  changed();

  if (!read) {
    // No usable file: the defaults go on disk, so the daemon reads them too.
    Status s = SharedSettingsFile::update(
        path,
        [&](Value& p) {
          p.set(kOne, Value(one));
          p.set(kInUse, Value(inUse));
          p.set(kIdle, Value(idle));
          p.set(kEnable, Value(twoValues));
        },
        services_.clock);
    if (!s) preferencesTrace("Preferences: daemon preferences not written: " + s.message());
    mTarselDaemonLMD_ = modificationDate();
  }
}

void NetworkViewController::autoPase(bool on) {
  controls_.twoValues = on;
  controls_.idleEnabled = on;
  const Value settings = SharedSettingsFile::read(settingsPath()).value_or(Value::makeDictionary());
  mTarselDaemonLMD_ = modificationDate();
  if (on) {
    controls_.idleSlider = member(settings, kIdle, 100);
    controls_.idleField = std::to_string(controls_.idleSlider);
    controls_.mainSlider = member(settings, kInUse, 25);
  } else {
    controls_.mainSlider = member(settings, kOne, 100);
  }
  controls_.mainField = std::to_string(controls_.mainSlider);
  ResetUIOnAutoPuase(on);
  changed();
  savePreferences();
}

void NetworkViewController::bandwidthThrottleVaclueChange(long value) {
  controls_.mainSlider = value;
  controls_.mainField = std::to_string(value);
  if (!controls_.twoValues) {
    controls_.idleSlider = value;
    controls_.idleField = controls_.mainField;
  }
  changed();
  savePreferences();
}

void NetworkViewController::bandwidthThrottleIdleVaclueChange(long value) {
  controls_.idleSlider = value;
  controls_.idleField = std::to_string(value);
  changed();
  savePreferences();
}

void NetworkViewController::bandwidthThrottleCheckBox(bool on) {
  controls_.mainSliderEnabled = on;
  changed();
  savePreferences();
}

void NetworkViewController::ResetUIOnAutoPuase(bool flag) {
  controls_.mainLabel = flag ? "Mac is in use" : "Throttle value";
  controls_.idleShown = flag;
  controls_.idleEnabled = flag;
}

void NetworkViewController::savePreferences() {
  mTarselDaemonLMD_ = modificationDate();
  const Controls c = controls_;
  Status s = SharedSettingsFile::update(
      settingsPath(),
      [&](Value& p) {
        p.set(kEnable, Value(c.twoValues));
        if (c.twoValues) {
          p.set(kIdle, Value(c.idleSlider));
          p.set(kInUse, Value(fieldValue(c.mainField)));
        } else {
          p.set(kOne, Value(fieldValue(c.mainField)));
        }
      },
      services_.clock);
  if (!s) preferencesTrace("Preferences: daemon preferences not written: " + s.message());
}

void NetworkViewController::updateBandwidthTrottle() {
  if (!sameDate(modificationDate(), mTarselDaemonLMD_)) loadPrefrences();
}

std::string NetworkViewController::toolTip() const {
  return "This option helps you to set " + MVLocalizedString("ApplicationFullName") +
         " to work if your computer connect through a proxy.";
}

}  // namespace tarsel::monitor
