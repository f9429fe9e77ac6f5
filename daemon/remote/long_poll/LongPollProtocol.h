#pragma once
// LongPollProtocol: the request bodies and reply rules of the remote-management
// server's long-poll verbs (sub, push, cdpush, cbpush, clear, websock).
//
// Every body comes from one table of forms (longPollForm): the verb, then the
// fields in the order the server expects them. Named values are escaped one by
// one with the form-value escaping, so no value can add a field or end one
// early; fixed flags ("seq=1", "ps=1", ...) are written as they are; "content"
// is already in the request-value encoding (Base64 letters only) and is sent
// as it is.
//
// Replies are JSON: a dictionary, or an array whose first element is used. The
// server writes each key either plainly or as a fixed hexadecimal alias; the
// reading rules below are the ones every channel applies.
//
// Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

enum class LongPollForm {
  Subscribe,           // sub: a browser's progress and web-console channels, propagation, administrator
  SubscribeRequests,   // sub with cl=1: a browser's request channel
  StoredDocument,      // sub with ps=1: stored documents, account status, propagation pulls
  AdminDocument,       // sub with ps=1 after st: administrator propagation pulls
  AdoptedDocument,     // sub without seq: an adopted machine's documents
  BrowserList,         // sub with the browser-list field: the dashboard browsers of an account
  Push,                // push: progress lines, alive time, end of progress
  PushStored,          // push with ps=1 before st: stored documents
  PushStatus,          // push with ps=1 after st: status and log pushes
  Register,            // cdpush: registration of the machine
  AdminRegister,       // cdpush: a sub-account profile's registration with its administrator
  AdminActivity,       // cdpush: the same with the last activity ("la")
  DeviceInfo,          // cbpush: device information
  DeviceRemove,        // cbpush with rm=1: removal of a device
  BrowserRemove,       // cbpush with rm=1: removal of an inactive browser
  Clear,               // clear: drops an account's browser list
  WebConsoleReply,     // websock: the web-console channel's answer to a command
};

// The named values of one request: "cname", "st", "content", "aname", ...
using LongPollValues = std::map<std::string, std::string, std::less<>>;

struct LongPollCall {
  std::string verb;  // the whole path of the request
  std::string body;  // the form body, leading "?" included
};

// The verb and body of `form` filled with `values`. Fails when the form names a
// value that `values` lacks, or "content" holds a character outside the
// request-value encoding's alphabet.
Result<LongPollCall> buildLongPollCall(LongPollForm form, const LongPollValues& values);

// The fields of every form, in order: a name is filled from the values, a
// "name=value" is a fixed flag. For tests and the stub's documentation.
const std::vector<std::string>& longPollFields(LongPollForm form);

// The largest reply body taken from the server; a longer one fails the request.
inline constexpr std::size_t kMaxLongPollReplyBytes = 4u << 20;  // 4 MiB

struct LongPollReply {
  enum class Kind {
    None,        // no body, not JSON, nested too deep, an empty array or another value
    Data,        // a message for the channel
    Ack,         // nothing to deliver ("ok" / "noop")
    File,        // a stored document
    AuthFailed,  // the server refused the server time
    Other,       // a dictionary of another kind
  };
  Kind kind = Kind::None;
  std::int64_t sequence = 0;
  // The carried text as sent (request-value encoded) and decoded ("" when it
  // does not decode).
  std::string rawContent;
  std::string content;
  bool hasContent = false;
  Value object;  // the dictionary the rules read (null for None)
};

// The dictionary a reply body stands for: the parsed object, or the first
// element of a non-empty array when that is a dictionary. Bodies that nest deeper
// than the local socket's frames allow are refused before parsing.
std::optional<Value> longPollReplyObject(std::string_view body);

// Reads a reply body by the rules: kind from "870a8a4e" / "type"; sequence from
// "7a36226d" when not 0, else "seq"; content from "730c560e" when present,
// else "content".
LongPollReply readLongPollReply(std::string_view body);
LongPollReply readLongPollObject(const Value& object);

// The server time of a reply of the server-time service: its "token" when that
// is a non-empty text of decimal digits only (the encoded form is digits only).
std::optional<std::string> serverTimeToken(const Value& reply);

// The lower-cased account and the channel name "<account><machine><profile><suffix>".
std::string channelName(std::string_view account, std::string_view machineId, std::string_view profile,
                        std::string_view suffix);

}  // namespace tarsel::remote
