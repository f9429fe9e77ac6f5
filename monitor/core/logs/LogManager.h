#pragma once
// LogManager: the log viewer's store of operation records, over one folder
// of day files (the current store "LogsDumpPath" or the older installation's
// "LogsDumpOldPath"). A day has up to three files, read in this order:
// "<MM-dd-yyyy>_cdp.xml", "<MM-dd-yyyy>_sync.xml", "<MM-dd-yyyy>.xml".
//
// - Reading: each day file is parsed on the manager's serial operation queue
//   (LogParseOperation) and handed to the master's xmlParsed on the main loop.
//   Past days that the master handed back (addToLogCache) are served from the
//   cache at once, inside the request; today's files are always read again.
// - Deleting a record removes its log files (only inside the session-log
//   scope) and takes its record out of the day file under the file's lock, as
//   the file is then: every other record keeps every element, also records
//   the daemon wrote since the cache was filled. The last record takes the
//   file with it.
// - The one-time migration (createOldLogs) builds day files from the older
//   layout's session logs; it runs on a thread of its own and touches only
//   the files it writes and logLimit.
//
// Threads: every member but createOldLogs runs on the main thread (the loop
// given); results reach the master there. The destructor cancels what is
// still queued; a cancelled parse delivers nothing, and nothing reaches the
// master after the manager is gone.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logs/DayFileAccess.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/runtime/RunLoop.h"
#include "monitor/core/logs/LogNode.h"
#include "monitor/core/logs/SessionLogScope.h"

namespace tarsel::monitor {

class LogManagerMaster {
 public:
  virtual ~LogManagerMaster() = default;
  // One day file's records in file order; none when the file did not parse.
  virtual void xmlParsed(const std::optional<LogNodeList>& records) = 0;
  virtual void postLogRecordDeleted() = 0;
};


class LogManager {
 public:
  // The current store ("LogsDumpPath") or the archived one ("LogsDumpOldPath") of a home folder.
  static std::string currentStorePath(const std::string& homeFolder);
  static std::string archivedStorePath(const std::string& homeFolder);

  struct Services {
    Clock* clock = nullptr;      // required
    RunLoop* loop = nullptr;     // required: the main loop
    std::string homeFolder;      // completes relative `logfile` values
    SessionLogScope scope;       // where a record's files may be removed
  };

  LogManager(std::string storePath, LogManagerMaster& master, Services services);
  ~LogManager();
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  const std::string& storePath() const { return storePath_; }

  // Drops what earlier requests still have queued or on their way: the
  // viewer's list starts again and must not get a day twice.
  void cancelPending();

  void fetchAllLogs();
  // Day after day from `start` while the day is earlier than `end`.
  void fetchLogsFrom(Clock::WallTime start, Clock::WallTime end);
  // The three files of one day ("MM-dd-yyyy").
  void parseXmlFile(const std::string& day);
  // Keeps a day's records when the latest request went to the queue.
  void addToLogCache(const std::string& key, const LogNodeList& records);
  const LogNodeList* cached(const std::string& key) const;
  // Blocks until every queued parse has run (their results are then posted to the loop).
  void waitUntilParsed() { queue_.waitUntilAllOperationsAreFinished(); }
  bool isParsed() const { return isParsed_; }

  // Deletes one record of the day `key`; nothing happens unless that day is cached.
  void deleteNode(const LogNodePtr& record, const std::string& key);

  // The text of a day file holding `records`, and that file written whole
  // ("<store>/<key>.xml", under its lock); an empty list writes nothing.
  static std::string getXMLfromNodes(const LogNodeList& records);
  Status writeToXMLFile(const std::string& key, const LogNodeList& records) const;

  // The one-time migration (blocking; the caller runs it on a thread of its own).
  void createOldLogs();
  int logLimit() const { return logLimit_.load(); }

  static std::string getOptypeForOperationName(const std::string& name);
  // A file name read as "MM-dd-yyyy-HH-mm-ss" (leading blanks allowed), written back in that form.
  static std::optional<std::string> getLogDate(const std::string& name);
  // The names in a folder ("." and ".." left out), sorted; none for a missing folder.
  static std::vector<std::string> listFolder(const std::string& folder);
  // "MM-dd-yyyy" of a moment, local time.
  static std::string dayString(Clock::WallTime t);

 private:
  void readDayFile(const std::string& key, const std::string& todayKey);
  void makeDayFile(const std::string& day);
  LogNodeList recordsOfOperation(const std::string& operation, const std::string& day);

  std::string storePath_;
  LogManagerMaster& master_;
  Services services_;
  Clock& clock_;
  RunLoop& loop_;
  OperationQueue queue_;
  std::map<std::string, LogNodeList> mLogData_;
  bool isParsed_ = false;
  std::atomic<int> logLimit_{0};
  // The requests' generation, read and changed on the main thread only: a
  // delivery of an older generation (cancelled, or the manager gone) is dropped.
  std::shared_ptr<std::uint64_t> epoch_ = std::make_shared<std::uint64_t>(0);
  OwnRightsDayFiles files_;
};

}  // namespace tarsel::monitor
