#include "daemon/schedule_logs/RemoteProgressStop.h"

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/RegistryChannel.h"

namespace tarsel {

namespace {

std::string attribute(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string remoteProgressStopItem(const std::string& operation, const std::string& userName,
                                   const std::string& progressType) {
  return "<item desc=\"?stop\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" totpers=\"\" "
         "telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"" +
         attribute(operation) + "\" username=\"" + attribute(userName) + "\" prgtype=\"" + attribute(progressType) +
         "\" />";
}

void stopProgressChannel(const std::shared_ptr<RegistryChannel>& client, const std::string& operation,
                         const std::string& progressType, const std::string& userName) {
  if (!client) return;
  auto channels = std::dynamic_pointer_cast<RemoteProgressChannels>(client);
  if (!channels) {
    MVBackupProgressLogger::progressLogger().logRemoteTrace("stopProgressChannel: the profile's client keeps no progress channels", true);
    return;
  }
  channels->replacePendingProgressItems(remoteProgressStopItem(operation, userName, progressType));
}

}  // namespace tarsel
