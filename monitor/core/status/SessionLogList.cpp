/*
 * Turns the names in one folder into a sorted list and lets callers read or delete the files by
 * path or row. Rows are positions in the current list, so they lose their meaning after a reload
 * or a deletion. Reading and deleting open the remembered folder first and then use only the bare
 * file name inside it, which keeps both within that folder.
 */
#include "monitor/core/status/SessionLogList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "foundation/logging/MVLogger.h"

namespace tarsel::monitor {

namespace {

std::optional<double> parseStartTime(const std::string& text) {
  for (const char* format : {"%m-%d-%Y-%H-%M-%S", "%m-%d-%Y-%H-%M"}) {
    std::tm t{};
    const char* end = ::strptime(text.c_str(), format, &t);
    // The whole text must match: "03-05-2024-14-30" fails the first format for want of seconds and
    // is taken by the second.
    if (!end || *end != '\0') continue;
    // A negative value lets mktime work out whether daylight saving applied at that local time.
    t.tm_isdst = -1;
    const std::time_t at = std::mktime(&t);
    if (at == static_cast<std::time_t>(-1)) continue;
    return static_cast<double>(at);
  }
  return std::nullopt;
}

// Sorting comes first because unique drops only neighbouring duplicates. With 5 entries, rows 4,
// 1, 1, 9 become 1, 4.
void normalise(std::vector<std::size_t>& rows, std::size_t size) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  rows.erase(std::remove_if(rows.begin(), rows.end(), [size](std::size_t r) { return r >= size; }), rows.end());
}

}  // namespace

void SessionLogList::reload(const std::string& folder) {
  folder_ = folder;
  entries_.clear();
  DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name.empty() || name[0] == '.') continue;
    SessionLogEntry entry;
    entry.filepath = folder + "/" + name;
    const auto blank = name.find(' ');
    entry.description = name.substr(0, blank);
    if (blank != std::string::npos) {
      std::string rest = name.substr(blank + 1);
      // Anything after a second blank is left out of the time text.
      rest = rest.substr(0, rest.find(' '));
      entry.startTime = parseStartTime(rest);
    }
    entries_.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::stable_sort(entries_.begin(), entries_.end(), [](const SessionLogEntry& a, const SessionLogEntry& b) {
    if (a.startTime.has_value() != b.startTime.has_value()) return a.startTime.has_value();
    if (a.startTime && b.startTime && *a.startTime != *b.startTime) return *a.startTime > *b.startTime;
    // The path settles equal or missing times, so the order does not depend on how the system
    // lists the folder.
    return a.filepath < b.filepath;
  });
}

std::vector<std::string> SessionLogList::pathsOfRows(std::vector<std::size_t> rows) const {
  normalise(rows, entries_.size());
  std::vector<std::string> paths;
  for (std::size_t r : rows) paths.push_back(entries_[r].filepath);
  return paths;
}

std::optional<std::string> SessionLogList::readHead(const std::string& path, std::size_t maxBytes, bool* cut) const {
  const bool listed = std::any_of(entries_.begin(), entries_.end(), [&](const SessionLogEntry& e) { return e.filepath == path; });
  if (!listed) return std::nullopt;
  const std::string name = path.substr(path.rfind('/') + 1);
  const int dirFd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting on a pipe. The type is then checked on the opened
  // descriptor, so the file checked is the file read.
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dirFd);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text(maxBytes, '\0');
  std::size_t got = 0;
  // One read may return less than asked, so reading goes on until the limit, the end or an error.
  while (got < maxBytes) {
    const ssize_t n = ::read(fd, text.data() + got, maxBytes - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (cut) *cut = static_cast<std::size_t>(st.st_size) > got;
  return text;
}

std::size_t SessionLogList::deleteRows(std::vector<std::size_t> rows) {
  normalise(rows, entries_.size());
  std::vector<std::size_t> removed;
  const int dirFd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (std::size_t r : rows) {
    const std::string& path = entries_[r].filepath;
    const std::string name = path.substr(path.rfind('/') + 1);
    struct stat st {};
    // If the folder could not be opened, each row is logged and kept.
    if (dirFd < 0 || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      MVLogger::logMonitorTrace("Session logs: " + name + " is not a regular file of the folder; not deleted");
      continue;
    }
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) removed.push_back(r);
  }
  if (dirFd >= 0) ::close(dirFd);
  // Erasing from the highest row down keeps the lower positions valid: for 1 and 4, row 4 goes
  // first.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) entries_.erase(entries_.begin() + static_cast<long>(*it));
  return removed.size();
}

}  // namespace tarsel::monitor
