/*
 * Builds the paths of backup-status pushes and, when a backup ends, hands one to the profile's
 * channel. The work is layered: an item function makes the XML element, pushFor wraps it into the
 * query, and the request functions pick the item and whether "con=1&" goes in. Server time arrives
 * encoded; the query carries that form, while end items carry the decoded one. The pending file is
 * cleared before sending and written again by the delivery callback when a push fails.
 */
#include "daemon/schedule_logs/reports/BackupStatusPush.h"

#include <cstdio>

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "daemon/schedule_logs/reports/RemoteDashboardLogs.h"
#include "daemon/schedule_logs/reports/RemoteProgressStop.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::backup_status_push {

std::string itemFor(double startTimeSeconds) {
  // "%f" gives six decimals, so 1700000000.5 becomes "1700000000.500000"; snprintf cuts longer
  // text to fit the buffer.
  char time[64];
  std::snprintf(time, sizeof time, "%f", startTimeSeconds);
  return fillPlaceholders("<item inprogress=\"1\" status=\"0\" time=\"%@\"/>", {stringByEncodingXMLEntities(time)});
}

namespace {

// `extra`: form fields between the content and the server time ("con=1&").
std::string pushFor(std::string_view userName, std::string_view machineId, std::string_view profile,
                    const std::string& item, std::string_view serverTime, const char* extra = "con=1&") {
  // The three parts are joined without a separator: "ann", "m1" and "home" give
  // "annm1home_bkpstatus".
  const std::string name =
      fillPlaceholders("%@%@%@_bkpstatus", {MVUtility::modifyMervoUserName(userName), machineId, profile});
  // The channel's own name, as every other push and subscription of it
  // carries it (the resend of a pending status included): an encoded name
  // would be another channel, one the dashboard never reads.
  return fillPlaceholders("/push?cname=%@&content=%@&%@st=%@&ps=1",
                          {percentEncoded(name),
                           percentEncoded(urlEncode::encodePerRequirement(item)), extra, percentEncoded(serverTime)});
}


}  // namespace

std::string requestFor(std::string_view userName, std::string_view machineId, std::string_view profile,
                       double startTimeSeconds, std::string_view serverTime) {
  return pushFor(userName, machineId, profile, itemFor(startTimeSeconds), serverTime);
}

std::string endItemFor(std::int32_t status, std::string_view plainServerTime) {
  return statusItemFor(0, status, plainServerTime);
}

std::string statusItemFor(std::int64_t inProgress, std::int64_t status, std::string_view plainServerTime) {
  // Only the time needs escaping, since to_string yields just digits and a possible minus sign.
  return fillPlaceholders("<item inprogress=\"%@\" status=\"%@\" time=\"%@\"/>",
                          {std::to_string(inProgress), std::to_string(status),
                           stringByEncodingXMLEntities(std::string(plainServerTime))});
}

std::string statusRequestFor(std::string_view userName, std::string_view machineId, std::string_view profile,
                             const std::string& item, std::string_view serverTime) {
  // The empty `extra` replaces the default "con=1&", so "st=" directly follows the content.
  return pushFor(userName, machineId, profile, item, serverTime, "");
}

std::string endRequestFor(std::string_view userName, std::string_view machineId, std::string_view profile,
                          std::int32_t status, std::string_view serverTime) {
  return pushFor(userName, machineId, profile, endItemFor(status, urlEncode::decrtyptServerTime(serverTime)),
                 serverTime);
}

std::string pendingStatusFile(const std::string& userName) {
  // The name becomes part of a path, so it is checked before it is filled in.
  if (!UserFiles::isNameComponent(userName)) return "";
  const std::string path = standardizePath(fillPlaceholders(MVLocalizedString("LastBackupStatus"), {userName}));
  // A relative or empty result also becomes "", so callers need only test for empty, and a
  // returned path has a slash to split at.
  return !path.empty() && path[0] == '/' ? path : std::string();
}

void stopInProgressChannelWithStatus(const std::shared_ptr<RemoteProgressChannels>& channel,
                                     const std::string& userName, const std::string& profile, std::int32_t status) {
  if (!channel) return;
  const auto serverTime = channel->serverTime();
  // Leaving here, before the removal below, is what keeps an older pending item.
  if (!serverTime || serverTime->empty()) return;
  const std::string pending = pendingStatusFile(userName);
  // Root's own file outside the homes: the daemon's rights, no link followed.
  const ProfileFiles files;
  // Done for both flows, so an older item does not outlast this newer status; a failed removal is
  // traced and the send still goes ahead.
  if (!pending.empty()) {
    if (Status s = files.removeFile(pending); !s.isOk()) interactiveTrace("Last backup status not removed: " + s.message());
  }
  // A web-socket account's status is its computer's row in the server's
  // tables, "<time>_<status>_0"; the channel keeps a refused one for the next
  // connection.
  if (channel->followsWebSocketFlow()) {
    channel->postBackupStatusToDashboard(
        RemoteDashboardLogs::createLastBackupStatusForDashboard(urlEncode::decrtyptServerTime(*serverTime), 0, status, 0),
        false);
    return;
  }
  const std::string item = endItemFor(status, urlEncode::decrtyptServerTime(*serverTime));
  // Without a machine id the channel name is just user and profile. The callback copies `pending`
  // and `item` because it may run after this function has returned.
  channel->sendBackupStatusPush(
      endRequestFor(userName, channel->machineId().value_or(""), profile, status, *serverTime),
      [pending, item](bool delivered) {
        if (delivered) return;
        interactiveTrace("Could not update Interactive backupset status error");
        if (pending.empty()) return;
        const ProfileFiles rootFiles;
        const std::string folder = pending.substr(0, pending.find_last_of('/'));
        Status s = rootFiles.makeFolders(folder);
        // Skipped when the folder could not be made, so `s` holds the first failure and one trace
        // serves both steps.
        if (s.isOk()) s = rootFiles.writeAtomically(pending, item);
        if (!s.isOk()) interactiveTrace("Last backup status not kept: " + s.message());
      });
}

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes from 0x80 up give a valid index into kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // '<' (0x3C) becomes "%3C". A '%' becomes "%25", so encoding a value twice changes it.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tarsel::backup_status_push
