/*
 * Builds the progress item that marks an operation as stopped and hands it to a profile's client
 * in place of its pending progress items. Clients that do not implement RemoteProgressChannels are
 * logged and left alone.
 */
#include "daemon/schedule_logs/RemoteProgressStop.h"

#include "foundation/engine/MVSYNCParser.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/RegistryChannel.h"

namespace tarsel {

namespace {


}  // namespace

std::string remoteProgressStopItem(const std::string& operation, const std::string& userName,
                                   const std::string& progressType) {
  // The three caller values are XML-encoded because a raw quote or ampersand in a user name would
  // break the attribute; the other values are fixed text.
  return "<item desc=\"?stop\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" totpers=\"\" "
         "telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"" +
         stringByEncodingXMLEntities(operation) + "\" username=\"" + stringByEncodingXMLEntities(userName) + "\" prgtype=\"" + stringByEncodingXMLEntities(progressType) +
         "\" />";
}

void stopProgressChannel(const std::shared_ptr<RegistryChannel>& client, const std::string& operation,
                         const std::string& progressType, const std::string& userName) {
  // No client means there is nothing to stop, so this returns without a trace.
  if (!client) return;
  auto channels = std::dynamic_pointer_cast<RemoteProgressChannels>(client);
  if (!channels) {
    MVBackupProgressLogger::progressLogger().logRemoteTrace("stopProgressChannel: the profile's client keeps no progress channels", true);
    return;
  }
  channels->replacePendingProgressItems(remoteProgressStopItem(operation, userName, progressType));
}

}  // namespace tarsel
