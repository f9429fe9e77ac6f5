#pragma once
// LogParseOperation: reads one day file of the operation logs into LogNodes,
// in document order. The text of every child element of a record is kept,
// CDATA sections included; elements outside a record and elements that name
// no field are passed over. A file that is not well-formed XML gives no
// result at all (parsedData() is none). No DTD is read, no entity defined.
//
// A `logfile` value that names no existing file and does not lie in a home
// folder was written relative to the reader's home: it is read as that home
// folder followed by the value.
//
// One instance parses one file once, at construction; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/schedule_logs/logs/LogNode.h"

namespace tarsel::daemon {

class LogParseOperation {
 public:
  // `homeFolder`: the reader's home folder (its parent holds the homes).
  LogParseOperation(std::string_view xmlData, std::string homeFolder);

  const std::optional<std::vector<LogNode>>& parsedData() const { return parsedData_; }

 private:
  std::optional<std::vector<LogNode>> parsedData_;
};

}  // namespace tarsel::daemon
