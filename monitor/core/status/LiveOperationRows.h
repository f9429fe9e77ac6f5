#pragma once
// LiveOperationRows: the operations the monitor shows as running (from the
// daemon's "InProgressLog" messages and the "logNotification" notification),
// and the list of those that were running when the link to the daemon was
// lost. The next announcement ("PingFromMonitor") carries that list as
// "inProgress" once, so the daemon can log them as interrupted.
//
// Plain data; owned and changed on the monitor's main thread.

#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel::monitor {

class LiveOperationRows {
 public:
  // Adds or updates the row of a running operation (keyed by "logfile"); a
  // row whose "Status" is a final result ("Success", "Success*", "Failure",
  // "Cancelled") is removed. Payloads that are not dictionaries are ignored.
  void receivelogNotification(const Value& payload);
  // The link is lost: the running rows become the interrupted list, once per
  // loss (until setRemovedCalledOnce(false)).
  void removeInprogressLog();
  void setRemovedCalledOnce(bool value) { removedCalledOnce_ = value; }
  // Operation names ("Backup", "Schedule Backup", ...), oldest first.
  const std::vector<std::string>& inProgressOperations() const { return interrupted_; }
  void clearInProgressOperations() { interrupted_.clear(); }
  std::size_t runningCount() const { return rows_.size(); }
  // The last notice of each running operation, oldest operation first: what
  // a log viewer made now replays to show the running rows.
  std::vector<Value> runningNotices() const;

 private:
  struct Row {
    std::string logfile;
    std::string operation;
    Value notice;
  };
  std::vector<Row> rows_;
  std::vector<std::string> interrupted_;
  bool removedCalledOnce_ = false;
};

}  // namespace tarsel::monitor
