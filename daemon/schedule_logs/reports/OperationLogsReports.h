#pragma once
// OperationLogsReports: where an operation's logs controller reports beyond
// its own files: the operation's session log and its upload, the remote
// management and dashboard entries, the administrator console, and the
// scheduled-job notification. The layers that own those reports implement it;
// a logs controller without one writes a trace line for each report it skips.
//
// Calls come on the thread that calls the logs controller (sessionLogLine and
// sessionLogRemove from the manager's and the engines' threads, one at a time).

#include <string>
#include <vector>

#include "daemon/schedule_logs/logs/TarselLogsDataModel.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselOperationLogsController;

class OperationLogsReports {
 public:
  virtual ~OperationLogsReports() = default;
  // Session log of online backups and restores.
  virtual void sessionLogStart(TarselOperationLogsController& logs) = 0;
  virtual void sessionLogLine(TarselOperationLogsController& logs, const std::string& line) = 0;
  virtual void sessionLogRemove(TarselOperationLogsController& logs, const std::vector<std::string>& names) = 0;
  virtual void sessionLogComplete(TarselOperationLogsController& logs) = 0;
  // The session file's name for the day record (empty: none).
  virtual std::string sessionLogFileName(TarselOperationLogsController& logs) = 0;
  // Remote management: the start entry and the preparing-file-list progress;
  // the end of the remote progress, the dashboard entry and the administrator
  // console report.
  virtual void remoteStart(TarselOperationLogsController& logs) = 0;
  // One progress record ({"progressData", "enumCompleted"}), from the
  // operation's progress thread.
  virtual void remoteProgress(TarselOperationLogsController& logs, const Value& data) = 0;
  virtual void remoteComplete(TarselOperationLogsController& logs) = 0;
  virtual void adminConsoleReport(TarselOperationLogsController& logs) = 0;
  // The scheduled-job notification (message may be empty).
  virtual void scheduledJobNotification(TarselOperationLogsController& logs, const std::string& message,
                                        bool withDetails, bool allowEmail) = 0;
};

}  // namespace tarsel
