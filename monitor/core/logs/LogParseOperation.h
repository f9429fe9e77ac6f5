#pragma once
// monitor::LogParseOperation: parses one day file on the log store's serial
// queue. Records come in file order; a record whose key ("<optype>:<datetime>")
// was already seen in the file is dropped. A file that is not well-formed
// XML gives none. Unless cancelled, the result is handed to `deliver` (which
// posts it to the main loop).
//
// The file is read when the operation runs (at most 64 MiB, no link
// followed), so a day file the daemon extends meanwhile is read as it is then.

#include <functional>
#include <optional>
#include <string>

#include "foundation/runtime/OperationQueue.h"
#include "monitor/core/logs/LogNode.h"

namespace tarsel::monitor {

class LogParseOperation : public Operation {
 public:
  using Deliver = std::function<void(std::optional<LogNodeList>)>;
  LogParseOperation(std::string path, std::string homeFolder, Deliver deliver);

  // The records of a day file's bytes (duplicates dropped); none when it does not parse.
  static std::optional<LogNodeList> parse(std::string_view xmlData, const std::string& homeFolder);

 protected:
  void main() override;

 private:
  std::string path_;
  std::string homeFolder_;
  Deliver deliver_;
};

}  // namespace tarsel::monitor
