#pragma once
// InProgressLogFrame: the data of the "InProgressLog" message, the row of a
// running or just-ended operation that the monitors' log viewer shows. Every
// member is text.
//
// fromValue refuses a member of the wrong type or one it does not know;
// toValue gives back the object fromValue read. Plain data; any thread.

#include <optional>
#include <string>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

struct InProgressLogFrame {
  std::string opType;  // the operation's name as the log viewer shows it
  std::string status;  // "Status"
  std::optional<std::string> operationCode;  // "OperationCode": the kind's code as text
  std::optional<std::string> totalFileCount;
  std::optional<std::string> syncFileCount;
  std::optional<std::string> logfile;
  std::optional<std::string> logFilePath;
  std::optional<std::string> startTime;
  std::optional<std::string> duration;
  std::optional<std::string> username;
  std::optional<std::string> tarselUserName;

  static Result<InProgressLogFrame> fromValue(const Value& data);
  // The message's "data".
  Value toValue() const;
  // The whole message: {"type": "InProgressLog", "data": ...}.
  Value toMessage() const;
  bool operator==(const InProgressLogFrame&) const = default;
};

}  // namespace tarsel
