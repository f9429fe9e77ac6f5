/*
 * Turns what the daemon sends into what the monitor shows. One decoded frame is routed either
 * whole to the progress display or as a compact list for the dispatcher. Message identifiers
 * become display text through a table that the caller passes in, so the lookup itself reads no
 * file; readMonitorMessages loads that table from the bundle. Missing text shows up as "(null)" or
 * as the input handed back, not as an error.
 */
#include "monitor/core/link/MonitorMessages.h"

#include <string_view>
#include <utility>
#include <vector>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/protocol/MessageTypes.h"
#include "foundation/utils/TextSplit.h"
#include "foundation/values/Plist.h"

namespace tarsel::monitor {

namespace {

// The table's text for a key, or nullopt (the platform would give "(null)").
std::optional<std::string> textFor(const Value& table, const std::string& key) {
  const Value* v = table.get(key);
  if (!v || !v->isString()) return std::nullopt;
  return v->string();
}

}  // namespace

// A "type" that is missing or not a string falls through to the list form. Absent members leave no
// gap there: a body with just "type" and "operation" gives a list of two, with the operation at
// index 1.
DaemonMessageRoute routeDaemonMessage(const Value& body) {
  DaemonMessageRoute route;
  if (const Value* type = body.get("type"); type && type->isString() && type->string() == message_types::kOperationProgress) {
    route.isProgress = true;
    route.progress = body;
    return route;
  }
  route.list = Value::makeArray();
  for (const char* member : {"type", "data", "State", "UserName", "operation", "newOperation"})
    if (const Value* v = body.get(member)) route.list.push(*v);
  return route;
}

std::int64_t messageEnum(const std::string& name) { return message_types::monitorNumber(name); }

// Works line by line. A line may carry arguments after "||" and a relative path after "::", and
// the path is cut off first so that it never becomes part of a key or an argument.
std::string GetMessageforID(const std::string& input, const Value& table, const std::string& syncFolder) {
  std::string result;
  std::string relative;
  std::string link;
  for (std::string line : splitText(input, "\n")) {
    if (line.find("::") != std::string::npos) {
      auto parts = splitText(line, "::");
      if (parts.size() >= 2) {
        line = parts[0];
        relative = parts[1];
        link = syncFolder + relative;
      }
    }
    auto parts = splitText(line, "||");
    // One to four arguments select a numbered format: "T5||a||b" splits into three parts, so the
    // key is "T5-2" and its placeholders take "a" and "b". With any other number of parts the
    // whole line is looked up as a key.
    if (parts.size() >= 2 && parts.size() <= 5) {
      const std::string key = parts[0] + "-" + std::to_string(parts.size() - 1);
      if (auto format = textFor(table, key)) {
        std::vector<std::string_view> args(parts.begin() + 1, parts.end());
        result += fillPlaceholders(*format, args);
      } else {
        result += "(null)";
      }
      result += "\n";
    } else {
      result += textFor(table, line).value_or("(null)");
      if (input != "T1001") result += "\n";
      // True just while nothing but one unknown line has been gathered. The caller then gets its
      // own input back, so free text that is no identifier passes through unchanged.
      if (result == "(null)" || result == "(null)\n") return input;
    }
    if (!relative.empty()) result += "::" + link;
  }
  return result;
}

Value readMonitorMessages() {
  const std::string path = bundleResourcePath("MonitorMessages.plist");
  if (path.empty()) return Value::makeDictionary();
  auto bytes = readWholeFile(path, 4u << 20);
  if (!bytes) return Value::makeDictionary();
  auto table = parsePlist(*bytes);
  if (!table || !table->isDictionary()) return Value::makeDictionary();
  return std::move(*table);
}

}  // namespace tarsel::monitor
