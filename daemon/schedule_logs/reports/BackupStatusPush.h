#pragma once
// The backup-status pushes that tell the remote-management server a backup of
// this profile is in progress, and at its end how it ended: their paths and
// queries as pure functions. The remote layer's push helper sends them
// (verified HTTPS) to the channel's server.
//
// Each value is percent-encoded once (the content after the server's own
// value encoding); the channel name is the plain "_bkpstatus" name; the
// item's attributes are XML-escaped.
//
// Pure functions (stopInProgressChannelWithStatus aside); any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarsel {
class RemoteProgressChannels;
}

namespace tarsel::backup_status_push {

// The one `item` element: in progress, status 0, the start time in seconds
// since 1970 ("%f").
std::string itemFor(double startTimeSeconds);

// "/push?cname=…&content=…&con=1&st=…&ps=1". `userName` is lower-cased;
// the channel name is the user name, the machine id and the profile.
std::string requestFor(std::string_view userName, std::string_view machineId, std::string_view profile,
                       double startTimeSeconds, std::string_view serverTime);

// The end item: no longer in progress, the status (0 success, "Success*"
// included; 1 failure or over quota; 2 cancelled) and the server time in
// plain form.
std::string endItemFor(std::int32_t status, std::string_view plainServerTime);

// The dashboard's status item of a backup of the operation pipeline: the
// in-progress flag (1 running, 0 finished), the status code and the server
// time in plain form.
std::string statusItemFor(std::int64_t inProgress, std::int64_t status, std::string_view plainServerTime);

// "/push?cname=…&content=…&st=…&ps=1" carrying `item` on the profile's
// "_bkpstatus" channel; `serverTime` as stored (encoded).
std::string statusRequestFor(std::string_view userName, std::string_view machineId, std::string_view profile,
                             const std::string& item, std::string_view serverTime);

// The end push's "/push?…" with the item of `status`; `serverTime` is the
// channel's, as stored (encoded); the item carries its plain form.
std::string endRequestFor(std::string_view userName, std::string_view machineId, std::string_view profile,
                          std::int32_t status, std::string_view serverTime);

// "LastBackupStatus" of the account: root's file outside any home that
// holds the last end item the server did not take ("" for a name that is
// not one path component).
std::string pendingStatusFile(const std::string& userName);

// At the end of an interactive online or local backup, before the
// controller's release: tells the profile's remote-management server the
// backup ended with `status`. Without a channel or without a server time
// nothing happens (an older pending file stays). Otherwise the pending file
// goes first; the push is handed to the channel and, when the server does
// not take it, the plain item is written to the pending file (root's, 0644,
// atomically) for the channel to send once the network is back. Returns
// without waiting for the answer; the channel's answer only writes the file.
void stopInProgressChannelWithStatus(const std::shared_ptr<RemoteProgressChannels>& channel,
                                     const std::string& userName, const std::string& profile, std::int32_t status);

// RFC 3986 percent-encoding: everything but letters, digits and "-._~".
std::string percentEncoded(std::string_view text);

}  // namespace tarsel::backup_status_push
