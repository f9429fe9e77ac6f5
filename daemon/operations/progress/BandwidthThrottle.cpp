/*
 * Turns the daemon preferences and the idle marker into a percentage text and the key it was
 * looked up by. currentBandwidthThrottle() reads both inputs afresh and passes them to
 * bandwidthThrottleFor(), which decides without touching a file.
 */
#include "daemon/operations/progress/BandwidthThrottle.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/settings/SharedSettingsFile.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/ClampedInteger.h"

namespace tarsel {

namespace {

// Strings match in exact case, so "yes" counts as off, as do a missing value and a real number.
bool truthy(const Value* v) {
  if (!v) return false;
  if (v->isBool()) return v->boolean();
  if (v->isInteger()) return v->integer() != 0;
  if (v->isString()) return v->string() == "1" || v->string() == "YES" || v->string() == "true";
  return false;
}

}  // namespace

BandwidthThrottle bandwidthThrottleFor(const Value& preferences, const std::string& userName, bool idle) {
  const Value* settings = &preferences;
  // The account's dictionary replaces the top level entirely: a key missing there gives 100, not
  // the top-level value.
  if (const Value* user = preferences.get(userName); !userName.empty() && user && user->isDictionary())
    settings = user;
  std::string key = "BandwidthThrottleKey";
  if (truthy(settings->get("EnableBandwidthThrottleKey")))
    key = idle ? "BandwidthThrottleForIdleKey" : "BandwidthThrottleAutoPauseKey";
  std::int64_t value = 100;
  if (const Value* v = settings->get(key)) {
    // Text without a leading number reads as 0 and ends as "1"; 250 ends as "100".
    if (v->isInteger()) value = v->integer();
    else if (v->isReal()) value = clampedInteger<std::int64_t>(v->real());
    else if (v->isString()) value = std::atoll(v->string().c_str());
  }
  return {std::to_string(std::clamp<std::int64_t>(value, 1, 100)), key};
}

BandwidthThrottle currentBandwidthThrottle(const std::string& userName) {
  const Value preferences =
      SharedSettingsFile::read(MVLocalizedString("DeamonPreferencePath")).value_or(Value::makeDictionary());
  const bool idle = MVUtility::isFileExists(MVLocalizedString("SystemIdleStateFilePath"));
  return bandwidthThrottleFor(preferences, userName, idle);
}

}  // namespace tarsel
