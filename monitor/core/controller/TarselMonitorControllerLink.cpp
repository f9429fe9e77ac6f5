// TarselMonitorController: the daemon link's events and writes.
#include "monitor/core/link/MonitorMessages.h"
#include "monitor/core/controller/TarselMonitorController.h"

#include "foundation/logging/MVLogger.h"
#include "foundation/users/User.h"

namespace tarsel::monitor {

// False without a link; otherwise the result is whatever the link's send returns.
bool TarselMonitorController::sendData(const Value& message, long tag) {
  // Tags only name writes; nothing is done on their completion.
  (void)tag;
  if (!link_) return false;
  return link_->send(message);
}

void TarselMonitorController::socketDidConnect() {
  MVLogger::logMonitorTrace("Monitor: connected to the daemon; announcing profile " + loggedInProfile_);
  logRows_.setRemovedCalledOnce(false);
  Value data = Value::makeDictionary({{"profileName", Value(loggedInProfile_)},
                                      {"tarselUserName", Value(User::sharedUser().UserName())}});
  // The key is left out when no operation name is held, so the daemon gets "inProgress" only with
  // at least one entry.
  if (!logRows_.inProgressOperations().empty()) {
    Value list = Value::makeArray();
    for (const auto& name : logRows_.inProgressOperations()) list.push(Value(name));
    data.set("inProgress", std::move(list));
  }
  sendData(Value::makeDictionary({{"type", Value("PingFromMonitor")}, {"data", std::move(data)}}), 3);
  // Clearing has to follow the copy into the announcement above, or the interrupted names would be
  // lost before they are sent.
  logRows_.clearInProgressOperations();
  logMessage("LinkMade", Value());
}

// Each body takes exactly one path: a progress message goes to the progress window's handler,
// anything else to the general one as a list.
void TarselMonitorController::socketDidReadMessage(const Value& body) {
  DaemonMessageRoute route = routeDaemonMessage(body);
  if (route.isProgress)
    didReceiveIPCMessageOperationForProgress(route.progress);
  else
    didReceiveIPCMessage(route.list);
}

// The controller's own rows are updated first; "LinkLost" then does the same for the log viewer,
// if one has been made.
void TarselMonitorController::socketDidDisconnect() {
  logRows_.removeInprogressLog();
  logMessage("LinkLost", Value());
}

}  // namespace tarsel::monitor
