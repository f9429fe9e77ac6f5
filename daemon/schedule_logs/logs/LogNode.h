#pragma once
// LogNode: one record of a day file of the operation logs, as the readers of
// those files (the remote-management log requests) see it. Every field is
// text and starts empty.
//
// A plain value; copy freely. Not thread-safe on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel::daemon {

class LogNode {
 public:
  std::string datetime, uname, files, filesinsync, status, duration, optype, content, lpath, logfile, logname, alert,
      size, backedupfiles, mpc;

  // Sets the field named `name` (a record's child element, in lower case);
  // false when there is no such field.
  bool setValue(std::string_view name, std::string value);
  // The field named `name`, or none.
  const std::string* value(std::string_view name) const;

  // The name of an operation code of the day records ("Backup" for 1, ...,
  // "Periodic Cleanup" for 10); none for codes without a name (18, 17, ...).
  static std::optional<std::string> getOpName(std::int64_t code);

  bool operator==(const LogNode&) const = default;
};

}  // namespace tarsel::daemon
