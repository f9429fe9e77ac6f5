/*
 * Serves operation records from day files to the master. A request becomes day names, each day
 * becomes up to three file keys, and each key is answered from the cache or by a parse on the
 * serial queue whose result is posted back to the main loop. A shared generation number ties the
 * posted results to the request: cancelling or destroying the manager changes it, and late results
 * are dropped. Deleting works on a cached day and changes the log files, the day file and the
 * cache together.
 */
#include "monitor/core/logs/LogManager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <vector>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/protocol/OperationKinds.h"
#include "foundation/logs/DayRecordFile.h"
#include "monitor/core/logs/LogParseOperation.h"
#include "monitor/core/schedule/LocalDates.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireLoop.h"

namespace tarsel::monitor {

namespace {

// Uses lstat, so a symbolic link in the store does not count as a day file even when it points to
// one.
bool isFile(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> LogManager::listFolder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the order of requests repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string LogManager::currentStorePath(const std::string& homeFolder) {
  return fillPlaceholders(MVLocalizedString("LogsDumpPath"), {homeFolder});
}

std::string LogManager::archivedStorePath(const std::string& homeFolder) {
  return fillPlaceholders(MVLocalizedString("LogsDumpOldPath"), {homeFolder});
}

LogManager::LogManager(std::string storePath, LogManagerMaster& master, Services services)
    : storePath_(std::move(storePath)),
      master_(master),
      services_(std::move(services)),
      clock_(requireClock(services_.clock, "LogManager")),
      loop_(requireLoop(services_.loop, "LogManager")),
      queue_("LogParseQueue") {
  // One parse at a time, so files finish in the order they were queued and a day's parts keep
  // their sequence.
  queue_.setMaxConcurrentOperationCount(1);
}

// The generation changes first, so deliveries already posted to the loop find a mismatch and leave
// the master alone. They hold their own share of the number and can still read it after the
// manager is gone. Waiting then lets a running parse finish while the loop pointer it uses is
// still valid.
LogManager::~LogManager() {
  *epoch_ = UINT64_MAX;
  queue_.cancelAllOperations();
  queue_.waitUntilAllOperationsAreFinished();
}

std::string LogManager::dayString(Clock::WallTime t) {
  const LocalDateParts p = localDateParts(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", p.month, p.day, p.year);
  return buf;
}

// Cancelling the queue does not reach results already posted to the loop; raising the generation
// makes those drop themselves.
void LogManager::cancelPending() {
  queue_.cancelAllOperations();
  ++*epoch_;
}

void LogManager::fetchAllLogs() {
  const std::vector<std::string> names = listFolder(storePath_);
  const std::set<std::string> present(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!name.ends_with(".xml") || name.size() <= 4) continue;
    const std::string stem = name.substr(0, name.size() - 4);
    // Finds the day behind a suffixed name: "05-01-2024_sync.xml" has the stem "05-01-2024_sync",
    // cut to "05-01-2024".
    auto cut = stem.find("_cdp");
    if (cut == std::string::npos) cut = stem.find("_sync");
    if (cut != std::string::npos) {
      const std::string day = stem.substr(0, cut);
      if (present.count(day + ".xml")) continue;  // that file's turn reads all three
      parseXmlFile(day);
    } else {
      parseXmlFile(stem);
    }
  }
}

// The end is exclusive, so equal dates read nothing. Stepping by calendar day rather than by 24
// hours keeps days from being skipped or repeated when the clocks change.
void LogManager::fetchLogsFrom(Clock::WallTime start, Clock::WallTime end) {
  // At most ten years of days, whatever the dates given.
  for (int n = 0; start < end && n < 3700; ++n) {
    parseXmlFile(dayString(start));
    start = addCalendarDays(start, 1);
  }
}

void LogManager::parseXmlFile(const std::string& day) {
  // Taken once, so the three files are judged against the same date even if midnight passes in
  // between.
  const std::string today = dayString(clock_.now());
  readDayFile(day + "_cdp", today + "_cdp");
  readDayFile(day + "_sync", today + "_sync");
  readDayFile(day, today);
}

void LogManager::readDayFile(const std::string& key, const std::string& todayKey) {
  const std::string path = storePath_ + "/" + key + ".xml";
  if (!isFile(path)) return;
  // Today's file may still grow, so the cache is passed over for it. The whole key is compared,
  // which is why the caller adds the suffix to today's date as well.
  if (key != todayKey) {
    if (auto it = mLogData_.find(key); it != mLogData_.end()) {
      // Tells addToLogCache that these records came from the cache. It then stores nothing, and
      // the entry being handed out by reference is not overwritten.
      isParsed_ = false;
      master_.xmlParsed(it->second);
      return;
    }
  }
  isParsed_ = true;
  auto epoch = epoch_;
  const std::uint64_t mine = *epoch_;
  RunLoop* loop = &loop_;
  LogManagerMaster* master = &master_;
  // The callback captures no pointer to the manager. The generation is compared inside the posted
  // task, on the main thread, so a plain integer is enough.
  auto op = std::make_shared<LogParseOperation>(
      path, services_.homeFolder, [epoch, mine, loop, master](std::optional<LogNodeList> records) {
        loop->post([epoch, mine, master, records = std::move(records)] {
          if (*epoch == mine) master->xmlParsed(records);
        });
      });
  queue_.addOperation(op);
}

void LogManager::addToLogCache(const std::string& key, const LogNodeList& records) {
  if (isParsed_) mLogData_[key] = records;
}

const LogNodeList* LogManager::cached(const std::string& key) const {
  auto it = mLogData_.find(key);
  return it == mLogData_.end() ? nullptr : &it->second;
}

// Removes the log files first, then the record from the day file, then tells the master. A file
// that cannot be removed is traced and does not stop the later steps.
void LogManager::deleteNode(const LogNodePtr& record, const std::string& key) {
  auto it = mLogData_.find(key);
  if (it == mLogData_.end() || !record) return;
  const std::string& l = record->logfile;
  // The empty suffix stands for the log file itself.
  for (const char* suffix : {".sync-up", ".sync-down", ".delete", ".rename", "", ".summary", "_info"}) {
    const std::string path = l + suffix;
    if (!services_.scope.allows(path)) {
      monitorTrace("Logs: not removed, outside the session logs: " + path);
      break;  // one answer for every file of the record: they share the folder
    }
    if (Status s = files_.removeFile(path); !s.isOk()) monitorTrace("Logs: " + s.message());
  }
  LogNodeList& list = it->second;
  // Compares pointers, not contents: the record must be the very object held in the cached list.
  list.erase(std::remove(list.begin(), list.end(), record), list.end());
  const std::string path = storePath_ + "/" + key + ".xml";
  // The day file as it is now, without this record's key: what the daemon
  // appended meanwhile and every element of the others stay.
  auto removed = DayRecordFile::removeRecord(files_, path, record->recordKey());
  if (!removed) monitorTrace("Logs: record not removed from " + path + ": " + removed.status().message());
  // Without an entry, the next request for this day looks at the disk again.
  if (list.empty()) mLogData_.erase(it);
  master_.postLogRecordDeleted();
}

std::string LogManager::getXMLfromNodes(const LogNodeList& records) {
  std::vector<std::string> texts;
  for (const auto& r : records) texts.push_back(r->flattenSelfToXML());
  return DayRecordFile::wholeFileText(texts);
}

Status LogManager::writeToXMLFile(const std::string& key, const LogNodeList& records) const {
  if (records.empty()) return Status::ok();
  const std::string path = storePath_ + "/" + key + ".xml";
  // The lock is kept in a named variable so that it lasts through the write below.
  auto held = files_.lock(path);
  if (!held) return held.status();
  return files_.writeAtomically(path, getXMLfromNodes(records));
}

// Returns the kind's code as decimal text. The table is matched with exact case; "local restore"
// is accepted in any case, and any other name yields the code of Sync.
std::string LogManager::getOptypeForOperationName(const std::string& name) {
  // The names older session logs use for the kinds, beside the record names.
  using K = OperationKind;
  static const std::pair<const char*, OperationKind> kTable[] = {
      {"Backup", K::Backup},                 {"Network drive backup", K::Backup},
      {"Schedule", K::ScheduledBackup},      {"Schedule Backup", K::ScheduledBackup},
      {"Scheduled Backup", K::ScheduledBackup}, {"Restore", K::Restore},
      {"Delete", K::Delete},                 {"Rename", K::Rename},
      {"Continuous Data Protection", K::ContinuousBackup}, {"Archive Cleanup", K::ArchiveCleanup},
      {"PutBack", K::PutBack},               {"Schedule Restore", K::ScheduleRestore},
      {"Sync", K::Sync},                     {"Local Backup", K::LocalBackup},
      {"Schedule Local Backup", K::LocalScheduledBackup}, {"Local Scheduled Backup", K::LocalScheduledBackup},
      {"Local Delete", K::LocalDelete},
  };
  const auto code = [](OperationKind kind) { return std::to_string(operationKindCode(kind)); };
  for (const auto& [text, kind] : kTable)
    if (name == text) return code(kind);
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "local restore") return code(K::LocalRestore);
  return code(K::Sync);
}

std::optional<std::string> LogManager::getLogDate(const std::string& name) {
  std::size_t i = 0;
  while (i < name.size() && name[i] == ' ') ++i;
  const std::string s = name.substr(i);
  // MM-dd-yyyy-HH-mm-ss
  if (s.size() != 19) return std::nullopt;
  int v[6];
  const int widths[6] = {2, 2, 4, 2, 2, 2};
  std::size_t at = 0;
  for (int k = 0; k < 6; ++k) {
    int n = 0;
    for (int d = 0; d < widths[k]; ++d, ++at) {
      if (s[at] < '0' || s[at] > '9') return std::nullopt;
      n = n * 10 + (s[at] - '0');
    }
    v[k] = n;
    // Steps over the dash after each field but the last: 14 digits and 5 dashes make the 19
    // characters required above, so the index stays in range.
    if (k < 5 && s[at++] != '-') return std::nullopt;
  }
  // A second of 60 is let through, as leap seconds use it.
  if (v[0] < 1 || v[0] > 12 || v[1] < 1 || v[1] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60) return std::nullopt;
  return s;
}

}  // namespace tarsel::monitor
