/*
 * Builds and takes apart the quoted NAME values that backup rows hold for folders and files, and
 * converts the dates stored beside them. lastComponentView serves the file NAME, the last
 * component and the image test alike, so the three agree on trailing slashes. folderName and
 * fileName make the two halves that fullPathFromRow joins again. Nothing is kept between calls,
 * and only the last two functions look at the disk.
 */
#include "daemon/database/backup/BackupValueForms.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <ctime>

namespace tarsel::dbforms {

namespace {

// Stops at one byte, so "///" ends as "/" and an empty path stays empty. The result is a view into
// the caller's bytes.
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The last component of a path, within the path.
std::string_view lastComponentView(std::string_view path) {
  path = withoutTrailingSlashes(path);
  if (path == "/") return path;
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string parentPath(std::string_view path) {
  path = withoutTrailingSlashes(path);
  if (path.empty()) return {};
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  // Strips again because the cut can leave a slash behind: "/a//b" is cut to "/a/", which becomes
  // "/a".
  return std::string(withoutTrailingSlashes(path.substr(0, slash)));
}

std::string lastPathComponent(std::string_view path) { return std::string(lastComponentView(path)); }

std::string folderName(std::string_view folderPath) {
  // The general form below would give "'//'" for the root. Other paths must come without a
  // trailing slash, since one is added here.
  if (folderPath == "/") return "'/'";
  std::string out;
  out.reserve(folderPath.size() + 3);
  out += '\'';
  out += folderPath;
  out += "/'";
  return out;
}

std::string fileName(std::string_view filePath) {
  std::string out;
  fileNameInto(out, filePath);
  return out;
}

// filePath must not view `out` itself: `last` still points into those bytes when clear() runs.
void fileNameInto(std::string& out, std::string_view filePath) {
  const std::string_view last = lastComponentView(filePath);
  out.clear();
  out.reserve(last.size() + 2);
  out += '\'';
  out += last;
  out += '\'';
}

std::string trimFirstLastCharacters(std::string_view text) {
  // Guards the substr below: on empty text, starting at 1 would throw std::out_of_range, and
  // size() - 2 would wrap around.
  if (text.size() < 2) return {};
  return std::string(text.substr(1, text.size() - 2));
}

std::string fullPathFromRow(std::string_view folderNameValue, std::string_view fileNameValue) {
  // No separator is added, because the folder NAME carries its own: "'/a/b/'" and "'c.txt'" give
  // "/a/b/" + "c.txt".
  return trimFirstLastCharacters(folderNameValue) + trimFirstLastCharacters(fileNameValue);
}

NameRange folderSubtreeRange(std::string_view folderPath) {
  // Every NAME of the subtree starts with "'<path>/"; the next byte after "/"
  // is "0", so "'<path>0" is the first NAME past the subtree.
  std::string low = "'";
  // The root adds nothing, so its range is "'/" to "'0". For "/a" it is "'/a/" to "'/a0": "'/a/'"
  // itself and "'/a/b/'" fall inside, "'/ab/'" outside.
  if (folderPath != "/") low += withoutTrailingSlashes(folderPath);
  low += '/';
  std::string high = low;
  high.back() = '0';
  return {std::move(low), std::move(high)};
}

std::string backupSetName(std::string_view profile) {
  return "Default Backupset_" + std::string(profile);
}

std::string pageBackupSetName(std::string_view backupType, std::string_view profile) {
  return (backupType == "Online" ? "Default Backupset_" : "Local Backupset_") + std::string(profile);
}

bool isSupportedImage(std::string_view path) {
  // Asked for every file row written: the extension is lowered into a few
  // bytes of its own, nothing is allocated.
  const std::string_view last = lastComponentView(path);
  const auto dot = last.rfind('.');
  // A name without a dot, or ending in one, has no extension. A name such as ".png" does count,
  // with "png" as its extension.
  if (dot == std::string_view::npos || dot + 1 >= last.size()) return false;
  const std::string_view from = last.substr(dot + 1);
  // Keeps the loop within lowered[4]. A longer entry in kImages would need both this limit and the
  // buffer raised.
  if (from.size() > 4) return false;
  char lowered[4];
  for (std::size_t i = 0; i < from.size(); ++i)
    lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(from[i])));
  const std::string_view ext(lowered, from.size());
  static constexpr std::array<std::string_view, 14> kImages = {"tga", "psd", "jp2", "jfif", "jpe", "tif", "tiff",
                                                               "bmp", "dib", "png", "jpeg", "jpg", "gif", "rle"};
  for (auto e : kImages)
    if (ext == e) return true;
  return false;
}

std::string defaultDateText(Clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Broken down as UTC, which is what makes the fixed "+0000" in the format true. The caller-owned
  // tm avoids the static buffer of gmtime.
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

std::optional<std::int64_t> parseFileDate(std::string_view text) {
  // MM-dd-yyyy HH:mm:ss, one or two digits for every field but the year.
  std::size_t i = 0;
  // Reads digits at `i` and leaves `i` after them. maxDigits also keeps `v` small, at most 9999
  // for the year, so the int cannot overflow.
  auto number = [&](std::size_t minDigits, std::size_t maxDigits) -> std::optional<int> {
    std::size_t start = i;
    int v = 0;
    while (i < text.size() && i - start < maxDigits && std::isdigit(static_cast<unsigned char>(text[i])))
      v = v * 10 + (text[i++] - '0');
    if (i - start < minDigits) return std::nullopt;
    return v;
  };
  auto expect = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  auto mon = number(1, 2);
  if (!mon || !expect('-')) return std::nullopt;
  auto day = number(1, 2);
  if (!day || !expect('-')) return std::nullopt;
  auto year = number(4, 4);
  if (!year || !expect(' ')) return std::nullopt;
  auto hour = number(1, 2);
  if (!hour || !expect(':')) return std::nullopt;
  auto min = number(1, 2);
  if (!min || !expect(':')) return std::nullopt;
  auto sec = number(1, 2);
  // The text must end right after the seconds, so a trailing space or zone makes the whole date
  // invalid.
  if (!sec || i != text.size()) return std::nullopt;
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60) return std::nullopt;
  // Days from civil (Howard Hinnant's algorithm) for a monotone number.
  int y = *year - (*mon <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (*mon + 9) % 12;
  // mp is 0 for March and 11 for February. For April mp is 1, and (153 + 2) / 5 gives the 31 days
  // of March before it.
  const int doy = (153 * mp + 2) / 5 + *day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Day 0 is 1 March of year 0, so 03-01-2000 gives 5 * 146097 = 730485 days. The result compares
  // with other results of this function, not with Unix times.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe;
  return days * 86400 + *hour * 3600 + *min * 60 + *sec;
}

FolderAttributes folderAttributes(const std::string& path, Clock& clock) {
  struct stat st {};
  // stat follows a symbolic link and describes its target, unlike the lstat in isDirectoryOnDisk.
  if (::stat(path.c_str(), &st) == 0) {
    return {defaultDateText(std::chrono::system_clock::from_time_t(st.st_mtime)),
            static_cast<std::int64_t>(st.st_size)};
  }
  return {defaultDateText(clock.now()), 1024};
}

bool isDirectoryOnDisk(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tarsel::dbforms
