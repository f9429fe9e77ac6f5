/*
 * Turns the settings file into pauses and counts that the walkers can use unchecked. Reading
 * starts from the struct's defaults and replaces a field only where the file has a usable value,
 * so a missing file or one that is not a dictionary yields the defaults.
 */
#include "daemon/enumeration/EnumerationSettings.h"

#include <cmath>

#include "daemon/core/accounts/UserFiles.h"
#include "foundation/keys/MVLocalizedString.h"

namespace tarsel {

namespace {

bool isNumber(const Value* v) { return v && (v->type() == Value::Type::Integer || v->type() == Value::Type::Real ||
                                             v->type() == Value::Type::String || v->type() == Value::Type::Bool); }

// With a fallback of 0.02, a stored -1 gives 0, 60 stays 60 and 90 gives 0.02.
double delay(const Value& file, const char* key, double fallback) {
  const Value* v = file.get(key);
  if (!isNumber(v)) return fallback;
  const double d = v->asReal(fallback);
  // A negative or absurd pause is no pause / the default.
  if (!std::isfinite(d) || d < 0) return 0;
  return d > 60 ? fallback : d;
}

}  // namespace

EnumerationSettings EnumerationSettings::fromValue(const Value& file) {
  EnumerationSettings s;
  if (!file.isDictionary()) return s;
  s.fileDelay = delay(file, "filedelay", s.fileDelay);
  s.folderDelay = delay(file, "folderdelay", s.folderDelay);
  if (const Value* v = file.get("FileMultiple"); isNumber(v)) {
    const std::int64_t n = v->asInteger(50);
    s.fileMultiple = n >= 1 ? n : 50;
  }
  if (const Value* v = file.get("FileMultiplesWithinSubFolder"))
    s.fileMultiplesWithinSubFolder = v->asBool(s.fileMultiplesWithinSubFolder);
  return s;
}

EnumerationSettings EnumerationSettings::read() {
  const std::string path = MVLocalizedString("FileEnumerationSettings");
  // Without an absolute path there is no file to read, so the defaults apply.
  if (path.empty() || path.front() != '/') return {};
  auto file = UserFiles::readPlist(path);
  return file ? fromValue(*file) : EnumerationSettings{};
}

// Fractions of a nanosecond are cut off: 0.02 becomes 20,000,000. The 60-second ceiling in delay
// keeps file values at 6e10 or less, well within 64 bits.
std::chrono::nanoseconds EnumerationSettings::toDuration(double seconds) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace tarsel
