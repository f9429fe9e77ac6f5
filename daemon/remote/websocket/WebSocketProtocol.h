#pragma once
// The wire conventions every remote-management web socket shares: the URL
// form of a name, the socket addresses, the opening headers of the
// notification socket and the frame codec (standard Base64 of one compact
// JSON object). Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/http/HttpRequest.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// Standard Base64 of the UTF-8 bytes with every "/" replaced by kSlashToken.
inline constexpr std::string_view kSlashToken = "D6FE392AC567";
std::string webSocketURLForm(std::string_view name);

// Who a notification socket serves. The names stay as the login gave them;
// the URL and the headers use lower-cased copies.
struct WebSocketIdentity {
  std::string userName;
  std::optional<std::string> parentName;  // none: not set
  std::string profileName;
  std::string serverIP;
  std::string portNo = "443";
  std::string macId;
  std::string clientId;  // the fixed client identifier (key table)
  std::string origin;    // the "Origin" header (key table)
};

// The "client" and "Origin" values of the key table ("WebSocketClientId",
// "WebSocketOrigin"); "" where the table has none.
std::string webSocketClientIdFromKeyTable();
std::string webSocketOriginFromKeyTable();

// "wss://server:port/ws/vexlonotify/<account part>/<machine part>/".
std::string notificationSocketURL(const WebSocketIdentity& id);
// The opening headers in their order; "st" only with a server time.
std::vector<HttpHeader> notificationSocketHeaders(const WebSocketIdentity& id,
                                                  const std::optional<std::string>& serverTime);
// "wss://server:port/ws/vexlonotifydb/<account>/" (".../prop/" for the
// propagation tables); the account name is lower-cased.
std::string tableSocketURL(const std::string& server, const std::string& port, const std::string& accountName,
                           bool propagation = false);

// Frames.
std::string encodeWebSocketFrame(const Value& message);
// The program's reply or push: {"bid", "channeltype", "content"}.
std::string encodeWebSocketReply(const std::string& bid, const std::string& channelType, const Value& content);
// Strict Base64 (the alphabet and "=" padding only, complete groups), a
// bounded JSON depth, an object. None, with `why`, for anything else.
std::optional<Value> decodeWebSocketFrame(std::string_view text, std::string* why = nullptr);
// Strict standard Base64; none for anything outside the alphabet.
std::optional<std::string> strictBase64Decode(std::string_view text);

// The heartbeat period a "timeout" content asks for: the seconds less 2
// when above 2, else 3; never longer than kLongestHeartbeatSeconds. Content
// that is not a finite number (a text that is not one number as a whole,
// "inf", "nan") gives kDefaultHeartbeatSeconds: a server's value must never
// make the socket ping without pause, nor overflow the timer's duration.
inline constexpr double kDefaultHeartbeatSeconds = 3.0;
inline constexpr double kLongestHeartbeatSeconds = 3600.0;
double heartbeatPeriodSeconds(const Value& content);

}  // namespace tarsel::remote
