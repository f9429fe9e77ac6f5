#pragma once
// The backup-status push that tells the remote-management server a backup of
// this profile is in progress: its path and query as one pure function. The
// remote layer's push helper sends it (verified HTTPS) to the channel's
// server.
//
// Each value is percent-encoded once (after the server's own value encoding
// for the name and the content); the item's attributes are XML-escaped.
//
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace tarsel::backup_status_push {

// The one `item` element: in progress, status 0, the start time in seconds
// since 1970 ("%f").
std::string itemFor(double startTimeSeconds);

// "/push?cname=…&content=…&con=1&st=…&ps=1". `userName` is lower-cased;
// the channel name is the user name, the machine id and the profile.
std::string requestFor(std::string_view userName, std::string_view machineId, std::string_view profile,
                       double startTimeSeconds, std::string_view serverTime);

// RFC 3986 percent-encoding: everything but letters, digits and "-._~".
std::string percentEncoded(std::string_view text);

}  // namespace tarsel::backup_status_push
