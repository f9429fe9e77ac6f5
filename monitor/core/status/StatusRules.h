#pragma once
// StatusRules: the status surface's decisions as plain functions, apart from
// the files and the tray they are applied to.
//
// Stateless; any thread.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel::monitor {

// Storage counts as exceeded when 10 units (of 1,048,576 bytes) or less
// remain: the remaining space is taken to the nearest whole number (halves
// away from zero) first, so 990 of 1000 used is exceeded and 989.4 is not.
// A figure that is not a number counts as not exceeded.
bool isQuotaExceeded(double totalUnits, double usedUnits);

// used x 100 / total to the nearest whole number (halves away from zero),
// computed in double precision and taken to single precision first. A total
// of zero or less, or a figure that is not a number, gives 0.
long quotaPercentage(double usedUnits, double totalUnits);

// A stored quota figure: a number as it is (rounded to six decimal places), a
// text unscrambled and read as a number; anything else 0.
double quotaFigure(const Value* stored);

// True when the local hour and minute of `cutOff` equal those of `now`; the
// date part does not count. Both are read in the machine's time zone, as the
// daemon's scheduler reads the cut-off time, so a time saved under another
// offset still fires at the wall-clock time the user chose.
bool isCutOffMinute(const Value& cutOff, std::time_t now);

// The monochrome variant of an image: the "_alt" drawing (light, for a dark
// bar) when the tray's background is dark.
std::string monochromeVariant(const std::string& name, bool darkBar);
// The image name without its "_alt" suffix.
std::string withoutAltSuffix(const std::string& name);

// The picture of the tray-help arrow for the first preferred language.
std::string trayHelpImageForLanguage(const std::string& language);

// Schedule time text: "%m/%d/%Y %I:%M %p" in local time.
std::string scheduleTimeString(double secondsSince1970);

// The repeated-failure alert at start: the message of the status window, or
// nothing. `days` are whole days since the last success; `scheduled`: the
// account has a scheduled online backup of this profile; `threshold`: the
// user's day count; `cancelled`: the cancelled-account marker exists.
struct BackupFailureInputs {
  long days = 0;
  bool scheduled = false;
  long threshold = 0;
  bool cancelled = false;
  std::string account;
};
std::optional<std::string> backupFailureMessage(const BackupFailureInputs& in);

}  // namespace tarsel::monitor
