/*
 * Builds the dashboard items that carry a message instead of transfer figures, and puts the stop
 * item on a profile's channels. The three public builders differ in the desc text they pass to one
 * shared helper, so a layout change there reaches them all. stopProgressChannel finds the channel
 * interface behind the registry's client and leaves queueing and locking to it.
 */
#include "daemon/schedule_logs/reports/RemoteProgressStop.h"

#include "foundation/engine/MVSYNCParser.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/RegistryChannel.h"

namespace tarsel {

namespace {

// One dashboard item: the transfer attributes empty, every value escaped.
std::string transferlessItem(const std::string& desc, const std::string& operation, const std::string& userName,
                             const std::string& progressType,
                             const std::optional<std::string>& bkpSetName = std::nullopt) {
  std::string out = "<item desc=\"" + stringByEncodingXMLEntities(desc) +
                    "\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" totpers=\"\" "
                    "telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"" +
                    stringByEncodingXMLEntities(operation) + "\" username=\"" + stringByEncodingXMLEntities(userName) +
                    "\" prgtype=\"" + stringByEncodingXMLEntities(progressType) + "\"";
  // An engaged optional adds the set attributes even when the name in it is empty; without one the
  // item ends after prgtype.
  if (bkpSetName)
    out += " backedupFilesCount=\"\" remainingFilesCount=\"\" bkpSetName=\"" +
           stringByEncodingXMLEntities(*bkpSetName) + "\"";
  return out + " />";
}

}  // namespace

std::string remoteProgressStopItem(const std::string& operation, const std::string& userName,
                                   const std::string& progressType, const std::optional<std::string>& bkpSetName) {
  return transferlessItem("?stop", operation, userName, progressType, bkpSetName);
}

// Takes no set name, so this item never carries the set attributes.
std::string remoteProgressFullStopItem(const std::string& operation, const std::string& userName,
                                       const std::string& progressType) {
  return transferlessItem("?fullstop", operation, userName, progressType);
}

std::string remoteProgressPreparingItem(const std::string& operation, const std::string& userName,
                                        const std::string& progressType,
                                        const std::optional<std::string>& bkpSetName) {
  return transferlessItem("MSG_PREP_FILE_LIST", operation, userName, progressType, bkpSetName);
}

void stopProgressChannel(const std::shared_ptr<RegistryChannel>& client, const std::string& operation,
                         const std::string& progressType, const std::string& userName) {
  if (!client) return;
  // RegistryChannel itself is not the progress interface, so the client is asked at run time
  // whether it also implements RemoteProgressChannels. A null client returned silently above; a
  // client of another kind leaves a trace.
  auto channels = std::dynamic_pointer_cast<RemoteProgressChannels>(client);
  if (!channels) {
    MVBackupProgressLogger::progressLogger().logRemoteTrace("stopProgressChannel: the profile's client keeps no progress channels", true);
    return;
  }
  // No set name is passed, so the item queued here has the short layout. It replaces the unsent
  // items, so older progress cannot follow the stop.
  channels->replacePendingProgressItems(remoteProgressStopItem(operation, userName, progressType));
}

}  // namespace tarsel
