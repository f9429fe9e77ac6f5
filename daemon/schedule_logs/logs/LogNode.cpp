/*
 * Gives access to a record's text fields by name through one table of member pointers, which both
 * the setter and the getter search in order. It also turns operation codes into their display
 * names.
 */
#include "daemon/schedule_logs/logs/LogNode.h"

#include "foundation/protocol/OperationKinds.h"

#include <array>
#include <utility>

namespace tarsel::daemon {

namespace {

using Member = std::string LogNode::*;

// A field left out here cannot be reached by name. Keep the count in step with the entries: spare
// slots would hold an empty name and a null member pointer.
constexpr std::array<std::pair<std::string_view, Member>, 15> kFields = {{
    {"datetime", &LogNode::datetime},
    {"uname", &LogNode::uname},
    {"files", &LogNode::files},
    {"filesinsync", &LogNode::filesinsync},
    {"status", &LogNode::status},
    {"duration", &LogNode::duration},
    {"optype", &LogNode::optype},
    {"content", &LogNode::content},
    {"lpath", &LogNode::lpath},
    {"logfile", &LogNode::logfile},
    {"logname", &LogNode::logname},
    {"alert", &LogNode::alert},
    {"size", &LogNode::size},
    {"backedupfiles", &LogNode::backedupfiles},
    {"mpc", &LogNode::mpc},
}};

}  // namespace

// The match is exact, case included; setting a field again replaces its earlier value.
bool LogNode::setValue(std::string_view name, std::string value) {
  for (const auto& [field, member] : kFields)
    if (field == name) {
      this->*member = std::move(value);
      return true;
    }
  return false;
}

const std::string* LogNode::value(std::string_view name) const {
  for (const auto& [field, member] : kFields)
    if (field == name) return &(this->*member);
  return nullptr;
}

std::optional<std::string> LogNode::getOpName(std::int64_t code) {
  const auto kind = operationKindForCode(code);
  // A code of no known kind and a kind with an empty name both give none.
  if (!kind || operationKindName(*kind).empty()) return std::nullopt;
  return std::string(operationKindName(*kind));
}

}  // namespace tarsel::daemon
