#pragma once
// The monitor's message tables, as pure functions.
//
// routeDaemonMessage: what the daemon link does with one decoded frame: an
// "operationProgress" object goes whole to the progress display; any other
// becomes the list of its present members "type", "data", "State",
// "UserName", "operation", "newOperation", in that order, for the dispatcher.
//
// messageEnum: the monitor's message table (names compared exactly; any
// other name is 0).
//
// GetMessageforID: the message-text lookup. `table` is the "MonitorMessages"
// dictionary (identifier -> text; "ID-n" -> a text with n "%@" for n
// arguments); `syncFolder` the signed-in account's file-sync folder, for
// "::" links. Formats are filled without printf.
//
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel::monitor {

struct DaemonMessageRoute {
  bool isProgress = false;
  Value progress;  // the whole object, for isProgress
  Value list;      // an array otherwise
};

DaemonMessageRoute routeDaemonMessage(const Value& body);

std::int64_t messageEnum(const std::string& name);

std::string GetMessageforID(const std::string& input, const Value& table, const std::string& syncFolder);

// The "MonitorMessages" resource, read afresh (an empty dictionary when it is
// missing or unreadable).
Value readMonitorMessages();

}  // namespace tarsel::monitor
