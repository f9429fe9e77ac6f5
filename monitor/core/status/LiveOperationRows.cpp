/*
 * Keeps one row per running log file: a notice adds or replaces it, a final status drops it, and
 * losing the link turns the remaining rows into a list of operation names.
 */
#include "monitor/core/status/LiveOperationRows.h"

#include <algorithm>

namespace tarsel::monitor {

void LiveOperationRows::receivelogNotification(const Value& payload) {
  if (!payload.isDictionary()) return;
  const std::string logfile = payload.stringFor("logfile");
  const std::string status = payload.stringFor("Status");
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.logfile == logfile; });
  if (status == "Success" || status == "Success*" || status == "Failure" || status == "Cancelled") {
    if (it != rows_.end()) rows_.erase(it);
    return;
  }
  const std::string operation = payload.get("opType") ? payload.get("opType")->asString() : std::string();
  if (it != rows_.end()) {
    // Updated in place, so rows stay in order of first arrival, the order runningNotices()
    // returns.
    it->operation = operation;
    it->notice = payload;
  } else {
    rows_.push_back(Row{logfile, operation, payload});
  }
}

std::vector<Value> LiveOperationRows::runningNotices() const {
  std::vector<Value> out;
  out.reserve(rows_.size());
  for (const Row& row : rows_) out.push_back(row.notice);
  return out;
}

void LiveOperationRows::removeInprogressLog() {
  // Until the flag is reset, a repeated call changes nothing; rows added since then stay.
  if (removedCalledOnce_) return;
  removedCalledOnce_ = true;
  for (const Row& row : rows_)
    if (!row.operation.empty()) interrupted_.push_back(row.operation);
  rows_.clear();
}

}  // namespace tarsel::monitor
