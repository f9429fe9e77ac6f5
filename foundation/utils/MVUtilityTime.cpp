// MVUtility: time texts, date conversions and small number texts.

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>

#include "foundation/paths/SystemRoot.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MVUtilityInternal.h"
#include "foundation/utils/Utf16.h"

namespace tarsel {

namespace {

using mvutility_detail::trimmed;

std::string formatLocal(Clock::WallTime when, const char* pattern, bool millis) {
  const auto since = when.time_since_epoch();
  // floor, not truncation, keeps the milliseconds from going negative before 1970: a quarter
  // second before the epoch is second -1 plus 750 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, which leaves an empty string rather than a
  // broken one.
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  std::string out(buf, n);
  if (millis) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    char m[8];
    std::snprintf(m, sizeof m, ".%03d", static_cast<int>(ms));
    out += m;
  }
  return out;
}

// "MM-dd-yyyy HH:mm:ss" in local time; nullopt when the text is not exactly that.
std::optional<std::time_t> parseLocal(std::string_view text) {
  const std::string s(text);
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%m-%d-%Y %H:%M:%S", &tm);
  // strptime stops where the pattern ends, so leftover text has to be refused here.
  if (!end || *end != '\0') return std::nullopt;
  // -1 lets mktime work out whether summer time applied; the 0 from tm{} would claim standard time
  // and shift summer dates by an hour.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // -1 is mktime's failure value, so the second just before 1970 is refused along with real
  // failures.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// A small text file, not followed through a link (it may belong to a user).
std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The size is tested before each read, so reading stops soon after 64 KiB. A read error ends the
  // loop like the end of the file, and what was read so far is returned.
  std::string out;
  char buf[4096];
  ssize_t n;
  while (out.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// LC_TIME, else LANG, of a locale.conf-style file.
std::optional<std::string> localeSetting(const std::string& path) {
  auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  std::optional<std::string> lang, time;
  std::size_t pos = 0;
  while (pos < text->size()) {
    const auto nl = text->find('\n', pos);
    std::string line = trimmed(std::string_view(*text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    // A last line without a newline moves pos to the end, which finishes the loop.
    pos = nl == std::string::npos ? text->size() : nl + 1;
    // The character after the key must be "=", so "LANGUAGE=de" is not taken for LANG. A bare
    // "LANG=" is ignored, and one pair of matching quotes is removed.
    auto take = [&](std::string_view key) -> std::optional<std::string> {
      if (line.size() <= key.size() + 1 || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=')
        return std::nullopt;
      std::string v = line.substr(key.size() + 1);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return v;
    };
    // A later assignment replaces an earlier one, as it would in a shell.
    if (auto v = take("LC_TIME")) time = v;
    if (auto v = take("LANG")) lang = v;
  }
  // A quoted empty value gets this far, so emptiness is tested again before LC_TIME may hide LANG.
  if (time && !time->empty()) return time;
  if (lang && !lang->empty()) return lang;
  return std::nullopt;
}

// Admits only the characters of ordinary locale names. A slash is refused, so text from a settings
// file can't reach newlocale as a path.
bool isLocaleName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whether the locale writes times without an AM/PM marker.
bool localeUses24Hours(const char* name) {
  // Loads the time category into a separate object and leaves the process's own locale alone. A
  // locale that isn't installed is judged as "C", whose times run to 24 hours.
  locale_t loc = ::newlocale(LC_TIME_MASK, name, static_cast<locale_t>(nullptr));
  if (!loc) loc = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  if (!loc) return true;
  // The text belongs to loc, so it is copied before loc is freed.
  const std::string fmt = ::nl_langinfo_l(T_FMT, loc);
  ::freelocale(loc);
  for (std::string_view twelve : {"%p", "%P", "%r", "%I", "%l"})
    if (fmt.find(twelve) != std::string::npos) return false;
  return true;
}

}  // namespace

std::string MVUtility::getSessionLogTime(const Clock& clock) { return formatLocal(clock.now(), "%m-%d-%Y %H:%M:%S", false); }

std::string MVUtility::getLogTime(const Clock& clock) { return formatLocal(clock.now(), "%m-%d-%Y-%H-%M-%S", false); }

std::string MVUtility::getLogTimeWithMiliSeconds(const Clock& clock) {
  return formatLocal(clock.now(), "%m-%d-%Y-%H-%M-%S", true);
}

// Both texts must have the form that getSessionLogTime writes. An unreadable text, or an end not
// later than the start, gives dashes.
std::string MVUtility::getSessionDurationWithStartDate(std::string_view start, std::string_view end) {
  const auto a = parseLocal(start);
  const auto b = parseLocal(end);
  if (!a || !b) return "--:--:--";
  const long long d = static_cast<long long>(*b) - static_cast<long long>(*a);
  if (d <= 0) return "--:--:--";
  char buf[48];
  // 3725 seconds gives 1 hour, 125 / 60 = 2 minutes and 5 seconds: "01:02:05". Hours are not
  // folded into days.
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", d / 3600, (d % 3600) / 60, d % 60);
  return buf;
}

// Nothing is carried over, so 75 minutes is printed as 75.
std::string MVUtility::timeDisplayFormatHour(int hours, int minutes, int seconds) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hours, minutes, seconds);
  return buf;
}

// Reads the text as local time; text in any other form gives "0".
std::string MVUtility::convertDateFormatToUnix(std::string_view text) {
  const auto t = parseLocal(text);
  if (!t) return "0";
  return std::to_string(static_cast<std::int32_t>(static_cast<std::int64_t>(*t)));
}

std::string MVUtility::convertDateFormatToGMT(std::string_view unixSeconds) {
  const std::string s(unixSeconds);
  // Text that does not start with a number counts as 0. Infinity and NaN are replaced below, as
  // they have no whole-number value to convert to.
  const double secs = std::strtod(s.c_str(), nullptr);
  const auto when = Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::duration<double>(std::isfinite(secs) ? secs : 0.0)));
  // The text is in local time, which makes this the reverse of convertDateFormatToUnix.
  return formatLocal(when, "%m-%d-%Y %H:%M:%S", false);
}

bool MVUtility::compareDates(std::optional<std::string_view> first, std::optional<std::string_view> second) {
  if (!first || !second) return false;
  const std::string a(*first), b(*second);
  // Compares values and not spelling, so "5" equals "5.0".
  return std::strtold(a.c_str(), nullptr) == std::strtold(b.c_str(), nullptr);
}

// "007" gives "7"; a text of zeros alone, or an empty one, gives "0".
std::string MVUtility::removePrefixedZeroesFromString(std::string_view text) {
  const auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return std::string(text.substr(first));
}

// Pads on the left to 20 places, so "42" gets eighteen zeros. The length is counted in UTF-16
// units, and a text already 20 or longer gives nullopt.
std::optional<std::string> MVUtility::appendZeroesToString(std::string_view text) {
  const std::size_t len = utf16::length(text);
  if (len >= 20) return std::nullopt;
  return std::string(20 - len, '0') + std::string(text);
}

// Both ends can come up, and swapped bounds are put in order first. Each thread has its own
// engine, so no lock is needed.
long MVUtility::randomNumberBetween(long min, long max) {
  if (min > max) std::swap(min, max);
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<long>(min, max)(engine);
}

// Takes the first file that has a setting: the user's own, then the two system-wide ones. Once a
// file supplies a name the rest are not consulted, so an unusable name gives false. No user or no
// home gives false as well.
bool MVUtility::is24HourFormatEnabledRoot(const ConsoleUser& console, const Accounts& accounts) {
  const std::string user = getConsoleUserName(console, accounts);
  if (user.empty()) return false;
  const auto home = accounts.homeOf(user);
  if (!home) return false;
  std::optional<std::string> name = localeSetting(*home + "/.config/locale.conf");
  if (!name) name = localeSetting(underRoot("/etc/locale.conf"));
  if (!name) name = localeSetting(underRoot("/etc/default/locale"));
  if (!name || !isLocaleName(*name)) return false;
  return localeUses24Hours(name->c_str());
}

// The empty name selects the locale from this process's environment, where
// is24HourFormatEnabledRoot reads the console user's files.
bool MVUtility::is24HourTimeFormatEnabled() { return localeUses24Hours(""); }

}  // namespace tarsel
