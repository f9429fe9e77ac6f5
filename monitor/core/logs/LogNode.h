#pragma once
// monitor::LogNode: one operation record of the log viewer, as the monitor
// reads it from a day file (foundation/logs): eleven text members, all empty
// at first. Records are shared by pointer: the viewer's list, the store's
// cache and the in-progress slots name the same record, and a deletion takes
// out that very record.
//
// A plain value; main thread.

#include <memory>
#include <string>
#include <vector>

#include "foundation/logs/DayFileRecords.h"

namespace tarsel::monitor {

class LogNode {
 public:
  std::string datetime, uname, files, filesinsync, status, duration, optype, content, lpath, logfile, logname;

  // "<optype>:<datetime>": identifies the record within its day file.
  std::string recordKey() const { return optype + ":" + datetime; }
  // The details log of a sync operation ("..._sync").
  bool isSyncNode() const;
  // The day-file key the record's own log names: ten characters after the
  // first one of the log's file name, "_cdp" for type 7, "_sync" for 12.
  std::string getLogName() const;
  // The record element as the day files hold it (the one format of both programs).
  std::string flattenSelfToXML() const;

  // The eleven members of a day-file record (other elements are not kept);
  // `logfile` completed against the reader's home folder.
  static LogNode fromRecord(const DayFileRecord& record, const std::string& homeFolder);
};

using LogNodePtr = std::shared_ptr<LogNode>;
using LogNodeList = std::vector<LogNodePtr>;

}  // namespace tarsel::monitor
