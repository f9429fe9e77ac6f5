/*
 * Gives access to the string fields of a log record by their text names, and turns operation codes
 * into display names. setValue and value both search one table of names and member pointers, so a
 * field added there is at once readable and writable by name.
 */
#include "daemon/schedule_logs/LogNode.h"

#include <array>
#include <utility>

namespace tarsel::daemon {

namespace {

using Member = std::string LogNode::*;

// The array length must match the number of rows. A length that is too large would add pairs with
// an empty name and a null member pointer, which a lookup of "" would then match.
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

// Names match in their exact case, so callers lower them first. A repeated name overwrites the
// earlier value, and an unknown one changes nothing and gives false.
bool LogNode::setValue(std::string_view name, std::string value) {
  for (const auto& [field, member] : kFields)
    if (field == name) {
      this->*member = std::move(value);
      return true;
    }
  return false;
}

// The pointer leads into this node and is valid only as long as the node. Null means an unknown
// name, while a known but unset field gives an empty string.
const std::string* LogNode::value(std::string_view name) const {
  for (const auto& [field, member] : kFields)
    if (field == name) return &(this->*member);
  return nullptr;
}

std::optional<std::string> LogNode::getOpName(std::int64_t code) {
  switch (code) {
    case 1: return "Backup";
    case 2: return "Scheduled Backup";
    case 3: return "Restore";
    case 4: return "Search";
    case 5: return "Delete";
    case 6: return "Rename";
    case 7: return "Continuous Backup";
    case 8: return "Archive Cleanup";
    case 9: return "PutBack";
    case 10: return "Periodic Cleanup";
    case 11: return "Schedule Restore";
    case 12: return "Sync";
    case 13: return "Local Backup";
    case 14: return "Local Scheduled Backup";
    case 15: return "Local Restore";
    case 16: return "Local Delete";
    default: return std::nullopt;
  }
}

}  // namespace tarsel::daemon
