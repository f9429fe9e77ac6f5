#pragma once
// The bandwidth throttle an operation's engines follow (the percentage they
// read from the work folder's throttle file), as both operation managers
// decide it: the account's own member of the shared daemon preferences, else
// their top level; with the automatic throttle on, the idle or the in-use
// value by the idle marker; else the plain value; 100 when missing. Every
// monitor may write the preferences: the value is brought into 1..100.
//
// Any thread.

#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

struct BandwidthThrottle {
  std::string value;  // the percentage as text ("100")
  std::string key;    // the preference it came from ("BandwidthThrottleKey")
  bool operator==(const BandwidthThrottle&) const = default;
};

// Pure: from the preferences dictionary already read and the idle state.
BandwidthThrottle bandwidthThrottleFor(const Value& preferences, const std::string& userName, bool idle);

// Reads the shared preference file ("DeamonPreferencePath", without following
// links) and the idle marker ("SystemIdleStateFilePath") now.
BandwidthThrottle currentBandwidthThrottle(const std::string& userName);

}  // namespace tarsel
