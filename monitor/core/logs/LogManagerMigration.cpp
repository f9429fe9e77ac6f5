// LogManager: the one-time migration of the older layout's session logs into
// day files. The logs are listed and their lines counted here, in the
// program: no command is run.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "foundation/logs/DayFileAccess.h"
#include "foundation/logging/MVLogger.h"
#include "monitor/core/logs/LogManager.h"
#include "monitor/core/schedule/LocalDates.h"

namespace tarsel::monitor {

namespace {

// Changes just the bytes A to Z, so the length and any UTF-8 sequences stay as they are.
std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Lines of `text` holding `needle` (`anyCase`: ASCII letters in any case).
int countLines(const std::string& text, const std::string& needle, bool anyCase) {
  const std::string hay = anyCase ? lowerAscii(text) : text;
  const std::string want = anyCase ? lowerAscii(needle) : needle;
  int count = 0;
  std::size_t at = 0;
  // Counts lines, not hits: a line holding the text twice adds one. A last line without a line
  // feed is counted too.
  while (at < hay.size()) {
    std::size_t end = hay.find('\n', at);
    if (end == std::string::npos) end = hay.size();
    if (std::string_view(hay).substr(at, end - at).find(want) != std::string_view::npos) ++count;
    at = end + 1;
  }
  return count;
}

}  // namespace

// Builds one record for each usable log of an operation on a day. The logs lie in a folder beside
// the store: for a store "/a/b" and "Backup" that is "/a/Backup".
LogNodeList LogManager::recordsOfOperation(const std::string& operation, const std::string& day) {
  LogNodeList out;
  const auto slash = storePath_.find_last_of('/');
  if (slash == std::string::npos) return out;
  const std::string folder = storePath_.substr(0, slash) + "/" + operation;
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name.find(day) != std::string::npos) names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  OwnRightsDayFiles files;
  for (const std::string& name : names) {
    const std::string l = folder + "/" + name;
    // Passes over summaries and also logs that have a summary next to them.
    if (name.ends_with(".summary") || files.exists(l + ".summary")) continue;
    const auto text = files.read(l, 64u << 20);
    if (!text) continue;
    int fileCount = 0;
    if (operation == "Backup" || operation == "Restore") fileCount = countLines(*text, "file size:", true);
    if (operation == "Delete") fileCount = countLines(*text, "Deleted file", false);
    if (operation == "Rename") fileCount = countLines(*text, "Renamed file", true);
    if (operation == "PutBack") fileCount = countLines(*text, "Moved file", true);
    const int successCount = countLines(*text, "successfully", true);
    std::string opName = operation;
    // Changes the recorded kind, not the count: a scheduled backup is still counted by its "file
    // size:" lines.
    if (operation == "Backup" && countLines(*text, "Mode : Scheduled Backup", true) != 0) opName = "Schedule";
    const auto date = getLogDate(name);
    // A log with no counted line, or whose name is not a full date and time, yields no record.
    if (fileCount == 0 || !date) continue;
    auto node = std::make_shared<LogNode>();
    node->logfile = l;
    node->optype = getOptypeForOperationName(opName);
    node->datetime = *date;
    node->files = std::to_string(fileCount);
    // A log without one success line did not succeed.
    node->status = successCount > 0 ? "Success" : "-----";
    node->duration = "--:--:--";
    node->logname = day;
    out.push_back(std::move(node));
    // Counted across days and operations; createOldLogs uses the total to decide when to stop. It
    // is atomic because the migration has its own thread while logLimit() may be called from
    // another.
    ++logLimit_;
  }
  return out;
}

// Gathers all five operations before writing, because writeToXMLFile replaces the whole file;
// writing after each would keep just the last one. The records share the day as logname, so the
// first one's serves as the file key.
void LogManager::makeDayFile(const std::string& day) {
  LogNodeList all;
  for (const char* operation : {"Backup", "Restore", "Delete", "Rename", "PutBack"}) {
    LogNodeList some = recordsOfOperation(operation, day);
    all.insert(all.end(), some.begin(), some.end());
  }
  if (all.empty()) return;
  if (Status s = writeToXMLFile(all.front()->logname, all); !s.isOk())
    MVLogger::logMonitorTrace("Logs: migrated day file not written: " + s.message());
}

void LogManager::createOldLogs() {
  const Clock::WallTime now = clock_.now();
  LocalDateParts start = localDateParts(now);
  // The day may drop to zero or below, as 10 - 30 = -20, so this relies on makeLocalDate carrying
  // it into an earlier month.
  start.day -= 30;
  start.hour = start.minute = start.second = 0;
  const Clock::WallTime limit = makeLocalDate(start);
  Clock::WallTime d = now;
  // Goes from today backwards, so the newest logs are migrated first.
  while (limit < d) {
    makeDayFile(dayString(d));
    // Tested after a complete day, so no day is cut short and the total may pass 50: days of 30
    // and 25 records stop at 55, while exactly 50 goes on.
    if (logLimit_.load() > 50) break;
    d -= std::chrono::seconds(86400);
  }
}

}  // namespace tarsel::monitor
