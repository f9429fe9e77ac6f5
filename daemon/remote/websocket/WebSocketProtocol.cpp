/*
 * Builds the addresses and opening headers of the web sockets and turns messages into text frames
 * and back. Addresses and headers lower-case account names and share one name encoding, so an
 * account reads alike in both. An outgoing message goes from value to JSON to Base64; incoming
 * text takes the way back through strict decoding, a depth check and parsing, and stops at the
 * first failure. Nothing is kept between calls but a constant decoding table.
 */
#include "daemon/remote/websocket/WebSocketProtocol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/socket/FrameReader.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/TextCase.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

namespace {

std::string lowered(const std::string& text) { return lowercaseText(text); }

// A lookup that gives back the key itself counts as a missing entry and becomes "".
std::string keyValue(const char* key) {
  std::string value = MVLocalizedString(key);
  return value == key ? std::string() : value;
}

}  // namespace

std::string webSocketClientIdFromKeyTable() { return keyValue("WebSocketClientId"); }
std::string webSocketOriginFromKeyTable() { return keyValue("WebSocketOrigin"); }

std::string webSocketURLForm(std::string_view name) {
  std::string encoded = urlEncode::base64EncodeData(name);
  std::string out;
  out.reserve(encoded.size());
  for (char c : encoded) {
    if (c == '/')
      out += kSlashToken;
    else
      out += c;
  }
  return out;
}

std::string notificationSocketURL(const WebSocketIdentity& id) {
  const std::string user = lowered(id.userName);
  const std::string parent = id.parentName ? lowered(*id.parentName) : std::string();
  std::string account = webSocketURLForm(user);
  // The parent gets its own segment only when it differs from the user after lower-casing: user
  // "Bob" under "Team" gives two segments, under "BOB" just one.
  if (id.parentName && !parent.empty() && parent != user) account = webSocketURLForm(parent) + "/" + account;
  // Machine id and profile are joined before encoding and keep their case, unlike the account
  // names.
  const std::string machine = webSocketURLForm(id.macId + "_" + id.profileName);
  return "wss://" + id.serverIP + ":" + id.portNo + "/ws/vexlonotify/" + account + "/" + machine + "/";
}

std::vector<HttpHeader> notificationSocketHeaders(const WebSocketIdentity& id,
                                                  const std::optional<std::string>& serverTime) {
  const std::string user = lowered(id.userName);
  const std::string parent = id.parentName ? lowered(*id.parentName) : std::string();
  // The account name is the parent's when one is set and not empty, else the user's own.
  const std::string aname = id.parentName && !parent.empty() ? parent : user;
  std::vector<HttpHeader> headers;
  if (!id.origin.empty()) headers.push_back({"Origin", id.origin});
  headers.push_back({"client", id.clientId});
  headers.push_back({"cname", user});
  headers.push_back({"pname", id.profileName});
  headers.push_back({"aname", aname});
  headers.push_back({"mid", id.macId});
  headers.push_back({"anameb64", webSocketURLForm(aname)});
  if (serverTime) headers.push_back({"st", *serverTime});
  // A parent that is not set counts as different from the user.
  if (!id.parentName || (!parent.empty() && parent != user))
    headers.push_back({"cnameb64", urlEncode::base64EncodeData(std::string_view(user))});
  return headers;
}

std::string tableSocketURL(const std::string& server, const std::string& port, const std::string& accountName,
                           bool propagation) {
  return "wss://" + server + ":" + port + "/ws/vexlonotifydb/" + webSocketURLForm(lowered(accountName)) + "/" +
         (propagation ? "prop/" : "");
}

std::string encodeWebSocketFrame(const Value& message) {
  return MVUtility::getBase64EncodedStringFromString(MVUtility::getJSONstringFromObject(message));
}

std::string encodeWebSocketReply(const std::string& bid, const std::string& channelType, const Value& content) {
  Value message = Value::makeDictionary();
  message.set("bid", Value(bid));
  message.set("channeltype", Value(channelType));
  message.set("content", content);
  return encodeWebSocketFrame(message);
}

std::optional<std::string> strictBase64Decode(std::string_view text) {
  // Empty text passes and decodes to an empty string, which is not the same as none.
  if (text.size() % 4 != 0) return std::nullopt;
  // Built once, on first use; -1 marks the bytes outside the alphabet.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group; elsewhere "=" falls through
      // to the table and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, of which each "=" drops one byte: "TQ==" is 19 and 16,
    // giving 0x4D0000, so only "M" is written.
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::optional<Value> decodeWebSocketFrame(std::string_view text, std::string* why) {
  auto fail = [why](const char* reason) -> std::optional<Value> {
    if (why) *why = reason;
    return std::nullopt;
  };
  const auto bytes = strictBase64Decode(text);
  if (!bytes) return fail("not Base64");
  // The depth is measured on the raw bytes, before the parser sees them. `why` is written only on
  // failure and may be null.
  if (FrameReader::nestsDeeperThan(*bytes)) return fail("nested too deeply");
  Result<Value> value = Value::fromJson(*bytes);
  if (!value) return fail("not JSON");
  if (!value->isDictionary()) return fail("not a JSON object");
  return std::move(*value);
}

double heartbeatPeriodSeconds(const Value& content) {
  std::optional<double> seconds;
  if (content.isString()) {
    // One number, blanks around it allowed, nothing else.
    const std::string& text = content.string();
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // The number must end where the text ends, so "10 " counts but "10s" gives the default.
    if (end != begin && end == begin + text.size()) seconds = value;
  } else if (content.isInteger()) {
    seconds = static_cast<double>(content.integer());
  } else if (content.isReal()) {
    seconds = content.real();
  }
  if (!seconds || !std::isfinite(*seconds)) return kDefaultHeartbeatSeconds;
  // Examples: 2 or a negative number gives 3, 2.5 gives 0.5, 10 gives 8, and 5000 is cut to 3600.
  if (*seconds <= 2.0) return 3.0;
  return std::min(*seconds - 2.0, kLongestHeartbeatSeconds);
}

}  // namespace tarsel::remote
