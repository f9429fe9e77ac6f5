/*
 * Turns text into values for the cleanups: dates, lines, words, path names and the engine's
 * deletion reports. The functions hold no state that changes between calls. readEngineDeletion()
 * is the entry for an engine run: it passes the error text to missingItemsInErrorText() and the
 * output to readDeleteOutput(), then joins both results. The others stand alone and work byte by
 * byte where they handle characters.
 */
#include "daemon/cleanup/CleanupText.h"

#include <cctype>
#include <set>

#include "foundation/engine/DeleteHandlerData.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/TextSplit.h"

namespace tarsel::cleanup {

// The result with its terminator must fit 96 bytes; otherwise strftime returns 0 and the text
// comes back empty.
std::string localTime(const Clock& clock, const char* pattern) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// Accepts exactly "YYYY-MM-DD HH:MM:SS +HHMM", with nothing before or after, and gives nullopt for
// any other shape.
std::optional<std::time_t> parseSyncDate(std::string_view text) {
  std::size_t i = 0;
  // Reads a fixed count of digits and moves i only on success.
  auto number = [&](std::size_t digits) -> std::optional<int> {
    if (i + digits > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += digits;
    return v;
  };
  auto expect = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  std::tm tm{};
  auto y = number(4);
  if (!y || !expect('-')) return std::nullopt;
  auto mo = number(2);
  if (!mo || !expect('-')) return std::nullopt;
  auto d = number(2);
  if (!d || !expect(' ')) return std::nullopt;
  auto h = number(2);
  if (!h || !expect(':')) return std::nullopt;
  auto mi = number(2);
  if (!mi || !expect(':')) return std::nullopt;
  auto s = number(2);
  if (!s || !expect(' ') || i >= text.size()) return std::nullopt;
  const char sign = text[i++];
  if (sign != '+' && sign != '-') return std::nullopt;
  auto oh = number(2);
  auto om = number(2);
  if (!oh || !om || i != text.size()) return std::nullopt;
  // The day is checked against 31 whatever the month; timegm carries a surplus day into the next
  // month. Second 60 is let through for leap seconds.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *s;
  const std::time_t utc = timegm(&tm);
  // The fields were read as if they were UTC, so the zone's lead is taken off: 10:00:00 +0530 has
  // an offset of 19800 seconds and becomes 04:30:00 UTC.
  const long offset = (*oh * 3600L + *om * 60L) * (sign == '+' ? 1 : -1);
  return utc - offset;
}

// 172799 seconds give 1 day, not 2. A start less than a day in the future gives 0, and one further
// ahead a negative count.
long long wholeDaysBetween(std::time_t since, std::time_t now) {
  const long long diff = static_cast<long long>(now) - static_cast<long long>(since);
  return diff / 86400;  // the part below a day is dropped (towards zero)
}

std::vector<std::string> splitLines(std::string_view text) {
  return splitText(text, "\n");
}

EngineDeletion readEngineDeletion(const std::optional<std::string>& output, const std::optional<std::string>& errorText) {
  EngineDeletion r;
  if (errorText) {
    r.missing = missingItemsInErrorText(*errorText);
    std::size_t lines = 0;
    for (const std::string& l : splitLines(*errorText))
      if (!l.empty() && l != "\r") ++lines;
    // Lines that only say an item is not on the server describe the end state
    // the deletion wants; any other error text fails the run.
    r.failed = lines > r.missing.size();
  }
  // An early stop in the output is passed on in stopText and leaves `failed` as it was, so a
  // caller has to look at both.
  if (output && !output->empty()) {
    auto read = readDeleteOutput(*output);
    r.deleted = std::move(read.deleted);
    r.stopText = std::move(read.stopText);
  }
  return r;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Runs of separators yield no empty words: "a, b,,c" gives a, b and c.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == ',') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Colons and brackets are allowed so that forms such as "[::1]:443" pass; blanks, slashes and
// quotes are refused.
bool isServerName(std::string_view server) {
  if (server.empty() || server.size() > 255) return false;
  for (char c : server)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
      return false;
  return true;
}

std::vector<std::string> missingItemsInErrorText(std::string_view errorText) {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(errorText)) {
    if (line.rfind("IOERROR", 0) != 0) continue;
    const std::size_t reason = line.find("Reason:");
    if (reason == std::string::npos) continue;
    std::string_view after = std::string_view(line).substr(reason + 7);
    while (!after.empty() && std::isspace(static_cast<unsigned char>(after.front()))) after.remove_prefix(1);
    if (after.rfind("No such file or directory", 0) != 0) continue;
    // The name lies between the first "[" and the last "]" before the reason, so brackets within
    // it survive: "IOERROR [a[1].txt] Reason: No such file or directory" gives "a[1].txt".
    const std::string_view first = std::string_view(line).substr(0, reason);
    const std::size_t open = first.find('[');
    const std::size_t close = first.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) continue;
    out.emplace_back(first.substr(open + 1, close - open - 1));
  }
  return out;
}

DeleteOutput readDeleteOutput(std::string_view output) {
  DeleteOutput out;
  DeleteHandlerData record;
  for (std::string line : splitLines(output)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (MVSYNCParser::ParseLineStr(line, record, MVSYNCParser::sDeletionList) != MVSYNCParser::kParsed) continue;
    const std::string op(record.operationStatus.value());
    // The totals line contains "deleted" as well, hence its own test. The first parsed line that
    // is no deletion ends the reading; names collected so far are kept and `complete` is not set.
    if (line.find("deleted") == std::string::npos || line.find("tot_items_deleted") != std::string::npos ||
        op != "deleted") {
      out.stopText = op;
      return out;
    }
    out.deleted.emplace_back(record.fileName.value());
  }
  out.complete = true;
  return out;
}

std::vector<std::string> withThumbnailNames(const std::vector<std::string>& paths) {
  static const std::set<std::string> kinds = {"tif", "tiff", "bmp", "dib", "rle", "gif",
                                              "jpg", "jpeg", "jpe", "jfif", "png"};
  std::vector<std::string> out = paths;
  for (const std::string& p : paths) {
    const std::size_t dot = p.find_last_of('.');
    const std::size_t slash = p.find_last_of('/');
    // A dot in a folder name is no extension: "my.dir/photo" is skipped.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) continue;
    std::string ext = p.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!kinds.count(ext)) continue;
    // The given paths come first and the added names follow, the ending's case untouched:
    // "a/B.JPG" adds "a/B.JPG_THINT" and "a/B.JPG_THSML".
    out.push_back(p + "_THINT");
    out.push_back(p + "_THSML");
  }
  return out;
}

// "/x/Users/a" becomes "/Users/a"; a name with nothing but its first folder becomes "/".
std::string withoutFirstFolder(const std::string& name) {
  if (name.size() < 2) return "/";
  const std::string rest = name.substr(1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return "/";
  return "/" + standardizePath(rest.substr(slash + 1));
}

std::string upperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Meant for bytewise comparison with low included and high excluded: "/a/" gives "/a/" up to
// "/a0", as "0" is the byte after "/".
PrefixRange prefixRange(std::string prefix) {
  PrefixRange r{prefix, std::move(prefix)};
  // The first text after every text beginning with the prefix: its last byte
  // raised by one (a last byte 0xFF is dropped and the one before raised).
  while (!r.high.empty() && static_cast<unsigned char>(r.high.back()) == 0xFF) r.high.pop_back();
  // An empty prefix lands here too and gets a single 0xFF byte as its upper end.
  if (r.high.empty()) {  // a prefix of 0xFF bytes only: no stored path is text like that
    r.high.assign(r.low.size() + 1, '\xFF');
    return r;
  }
  r.high.back() = static_cast<char>(static_cast<unsigned char>(r.high.back()) + 1);
  return r;
}

// This is 64-bit FNV-1a: the xor has to come before the multiplication, which wraps modulo 2^64.
// Different paths can share a hash.
std::uint64_t pathHash(std::string_view path) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace tarsel::cleanup
