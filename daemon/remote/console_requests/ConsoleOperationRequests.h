#pragma once
// ConsoleOperationRequests: the console's restore, operation and error-report
// requests of one profile. The command table routes to them; they act for the
// channel's account and profile only.
//
// Threads: called on the thread of the channel that received the request.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/protocol/OperationStartRequest.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

class ConsoleOperationRequests {
 public:
  // What `performAction` is asked to do.
  enum class Action : std::int32_t { Start = 0, Pause = 1, Resume = 2, Stop = 3 };

  virtual ~ConsoleOperationRequests() = default;
  // "getpath": the restore location as the flow's answer (the polling item
  // text, or a dictionary with "path").
  virtual Value getRemoteDestinationPath() = 0;
  // "setpath".
  virtual void setRestoreLocation(const std::string& path) = 0;
  // "restore" and "lrestore"/"localrestore": the request and, in the polling
  // flow, its XML text (the restore set is read from it).
  virtual void startOnlineRestoreWithInfo(const Value& request, const std::optional<std::string>& text) = 0;
  virtual void startLocalRestoreWithInfo(const Value& request, const std::optional<std::string>& text) = 0;
  // Remote backup starts and stops: completes the request (the action, the
  // channel's account, profile and server type, a remote action) and hands it
  // to the core operation pipeline.
  virtual void performAction(Action action, OperationStartRequest details) = 0;
  // "errorreport": true when the report service took the report.
  virtual bool sendErrorReportClient(const Value& request) = 0;
};

}  // namespace tarsel::remote
