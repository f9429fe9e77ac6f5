#pragma once
// CleanupRunLog: what one cleanup run leaves for the user and the account's
// web console (the periodic cleanup and the automatic sync alike):
//  - a session log of its own, "<SessionLogsNew>/Archive Cleanup/ <date>", in
//    the profile's home, written with the profile user's rights;
//  - lines in the daemon's scheduled-backup session log and, for the upload,
//    in the session-log controller's session text file;
//  - at the end one day record (operation 10, "LOGXML/<date>.xml") and the
//    upload of the record with the session text into the account's log
//    folder ("/backup_restore_logs_do_not_delete/<computer folder>").
//
// One run's object; the caller's thread.

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/protocol/OperationKinds.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class OnlineLogController;

class CleanupRunLog {
 public:
  struct Account {
    std::string user, profile, home, computerFolder, machineName;
    std::int32_t type = 0;
    ProfileFiles files;
    Value login;        // the profile's sign-in details (upload credentials)
    std::string port;   // "--port=N"
    bool isDefaultKey = false;
    // The kind of run: its session-log header (empty: the periodic one), its
    // title in the record's content, its day-record operation type and the
    // strftime form of the record's date.
    std::string header;
    std::string contentTitle;
    std::string optype = std::to_string(operationKindCode(OperationKind::PeriodicCleanup));
    std::string datetimePattern = "%m-%d-%Y %H:%M:%S";
  };

  CleanupRunLog(Clock& clock, OnlineLogController& logs) : clock_(clock), logs_(logs) {}

  // Opens the session log with its header.
  void open(const Account& account, const std::vector<std::string>& backupSet);
  bool isOpen() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // A line in both session logs (and, when asked, the upload's session text).
  void line(const std::string& text, bool flush, bool operationMessage);
  void flush();
  void setStatus(std::string status) { status_ = std::move(status); }
  const std::string& status() const { return status_; }
  // Ends the run: the closing lines, the day record (with `files` as the
  // number of files) and the upload.
  void finish(std::size_t files, const std::string& opType = "Automatic Sync");

 private:
  Clock& clock_;
  OnlineLogController& logs_;
  Account account_;
  std::string path_, buffer_, startTime_;
  std::string status_ = "Success";
};

}  // namespace tarsel
