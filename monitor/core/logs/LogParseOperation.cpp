/*
 * Reads one day file, parses its bytes into shared nodes and passes them to the callback. main
 * does the reading and delivery, while the static parse works on bytes alone and keeps no state.
 */
#include "monitor/core/logs/LogParseOperation.h"

#include <set>

#include "foundation/logs/DayFileAccess.h"
#include "foundation/logs/DayFileRecords.h"
#include "foundation/logging/MVLogger.h"

namespace tarsel::monitor {

LogParseOperation::LogParseOperation(std::string path, std::string homeFolder, Deliver deliver)
    : Operation({}, "LogParseOperation"),
      path_(std::move(path)),
      homeFolder_(std::move(homeFolder)),
      deliver_(std::move(deliver)) {}

std::optional<LogNodeList> LogParseOperation::parse(std::string_view xmlData, const std::string& homeFolder) {
  auto records = readDayFileRecords(xmlData);
  if (!records) return std::nullopt;
  LogNodeList out;
  std::set<std::string> seen;
  for (const DayFileRecord& record : *records) {
    auto node = std::make_shared<LogNode>(LogNode::fromRecord(record, homeFolder));
    // The insert reports false for a key already present, so the first record with a key wins.
    if (seen.insert(node->recordKey()).second) out.push_back(std::move(node));
  }
  return out;
}

void LogParseOperation::main() {
  const auto bytes = OwnRightsDayFiles().read(path_, 64u << 20);
  std::optional<LogNodeList> result;
  if (bytes) result = parse(*bytes, homeFolder_);
  if (!result) MVLogger::logMonitorTrace("Logs: day file not read: " + path_);
  // Checked after the parse, so a cancellation during the work still suppresses delivery. An
  // unread file is delivered as an empty optional.
  if (isCancelled() || !deliver_) return;
  deliver_(std::move(result));
}

}  // namespace tarsel::monitor
