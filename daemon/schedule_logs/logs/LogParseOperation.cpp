/*
 * Turns the records of a day file into nodes, completing log file paths on the way.
 */
#include "daemon/schedule_logs/logs/LogParseOperation.h"

#include "foundation/logs/DayFileRecords.h"

namespace tarsel::daemon {

LogParseOperation::LogParseOperation(std::string_view xmlData, std::string homeFolder) {
  auto records = readDayFileRecords(xmlData);
  // Leaves the result as none, which differs from the empty list of a readable file without
  // records.
  if (!records) return;
  std::vector<LogNode> nodes;
  nodes.reserve(records->size());
  for (auto& record : *records) {
    LogNode node;
    for (auto& [name, value] : record.fields)
      node.setValue(name, name == "logfile" ? completeLogFilePath(std::move(value), homeFolder) : std::move(value));
    nodes.push_back(std::move(node));
  }
  parsedData_ = std::move(nodes);
}

}  // namespace tarsel::daemon
