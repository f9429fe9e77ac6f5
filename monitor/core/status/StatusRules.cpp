/*
 * Pure decisions and texts for the status display, computed from the arguments, the local time
 * zone and the helpers they call. Unusable input gives a neutral result such as false, 0 or an
 * empty text.
 */
#include "monitor/core/status/StatusRules.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/ClampedInteger.h"

namespace tarsel::monitor {

bool isQuotaExceeded(double totalUnits, double usedUnits) {
  if (!std::isfinite(totalUnits) || !std::isfinite(usedUnits)) return false;
  const double remaining = std::round(totalUnits - usedUnits);
  // Use beyond the total gives a negative remainder and counts as exceeded, and so does 0 of 0.
  return remaining - 10.0 <= 0.0;
}

long quotaPercentage(double usedUnits, double totalUnits) {
  if (!std::isfinite(usedUnits) || !std::isfinite(totalUnits) || totalUnits <= 0) return 0;
  const float share = static_cast<float>(usedUnits * 100.0 / totalUnits);
  // Finite figures can still overflow, such as 1e300 of 1, and lround has no usable result for
  // infinity.
  if (!std::isfinite(share)) return 0;
  return std::lround(share);
}

double quotaFigure(const Value* stored) {
  if (!stored) return 0.0;
  if (stored->isInteger() || stored->isReal()) {
    char text[64];
    std::snprintf(text, sizeof text, "%lf", stored->asReal());
    return std::strtod(text, nullptr);
  }
  if (stored->isString()) {
    const std::string plain = MervoExtension::decryptedString(stored->string());
    char* end = nullptr;
    const double value = std::strtod(plain.c_str(), &end);
    // strtod also accepts words such as "inf" and "nan", which are turned into 0 here.
    return std::isfinite(value) ? value : 0.0;
  }
  return 0.0;
}

bool isCutOffMinute(const Value& cutOff, std::time_t now) {
  if (!cutOff.isDate()) return false;
  // Flooring takes a fraction before 1970 to the earlier second, so -0.5 becomes -1.
  const std::time_t at = clampedInteger<std::time_t>(std::floor(cutOff.date().secondsSince1970));
  std::tm a{}, b{};
  if (!::localtime_r(&at, &a) || !::localtime_r(&now, &b)) return false;
  // True throughout the matching minute, so a caller that checks more often sees it repeatedly.
  return a.tm_hour == b.tm_hour && a.tm_min == b.tm_min;
}

std::string monochromeVariant(const std::string& name, bool darkBar) { return darkBar ? name + "_alt" : name; }

std::string withoutAltSuffix(const std::string& name) {
  const std::string suffix = "_alt";
  // The size test comes first because the subtraction would wrap around for a shorter name.
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return name.substr(0, name.size() - suffix.size());
  return name;
}

// Only the bare two-letter codes match; "fr-CA" gets the default picture.
std::string trayHelpImageForLanguage(const std::string& language) {
  if (language == "fr") return "AppTrayHelp_french";
  if (language == "de") return "AppTrayHelp_german";
  if (language == "es") return "AppTrayHelp_spanish";
  return "AppTrayHelp";
}

std::string scheduleTimeString(double secondsSince1970) {
  const std::time_t at = clampedInteger<std::time_t>(std::floor(secondsSince1970));
  std::tm t{};
  if (!::localtime_r(&at, &t)) return "";
  char text[64];
  if (std::strftime(text, sizeof text, "%m/%d/%Y %I:%M %p", &t) == 0) return "";
  return text;
}

std::optional<std::string> backupFailureMessage(const BackupFailureInputs& in) {
  const std::string cancelled = in.cancelled ? "Your account has been cancelled" : "";
  const std::string days = std::to_string(in.days);
  // Scheduled backups use a fixed limit of 7 days and ignore the user's threshold.
  if (in.scheduled && in.days >= 7) {
    if (!cancelled.empty()) return cancelled;
    return fillPlaceholders("The scheduled backup has been unsuccessful for the past %@ day(s) for the account '%@'.",
                            {days, in.account});
  }
  // Here the threshold counts, but at least one day must have passed, so a threshold of 0 gives no
  // alert on day 0. With a threshold of 3, day 3 gives the message.
  if (!in.scheduled && in.days >= in.threshold && in.days >= 1) {
    if (!cancelled.empty()) return cancelled;
    return fillPlaceholders("The backup has been unsuccessful for the past %@ day(s) for the account '%@'.",
                            {days, in.account});
  }
  return std::nullopt;
}

}  // namespace tarsel::monitor
