/*
 * Turns a form and its named values into a verb and body, and turns a reply body into a classified
 * record. On the way out, buildLongPollCall finds the form's row in one static table and walks its
 * fields, so field order lives in that table alone. On the way back, longPollReplyObject picks the
 * dictionary and readLongPollObject applies the key rules to it. The table is built on first use
 * and only read afterwards, so concurrent calls share nothing that changes.
 */
#include "daemon/remote/long_poll/LongPollProtocol.h"

#include <algorithm>

#include "foundation/http/FormEncoding.h"
#include "foundation/socket/FrameReader.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

namespace {

// A field holding '=' is a fixed flag; any other is a name looked up in the values, with
// "browsers" and "content" written by rules of their own in buildLongPollCall.
struct FormRow {
  LongPollForm form;
  const char* verb;
  std::vector<std::string> fields;
};

// The one table of the protocol's bodies.
const std::vector<FormRow>& formTable() {
  static const std::vector<FormRow> table = {
      {LongPollForm::Subscribe, "sub", {"cname", "seq=1", "st"}},
      {LongPollForm::SubscribeRequests, "sub", {"cname", "seq=1", "cl=1", "st"}},
      {LongPollForm::StoredDocument, "sub", {"cname", "seq=1", "ps=1", "st"}},
      {LongPollForm::AdminDocument, "sub", {"cname", "seq=1", "st", "ps=1"}},
      {LongPollForm::AdoptedDocument, "sub", {"cname", "ps=1", "st"}},
      {LongPollForm::BrowserList, "sub", {"cname", "browsers", "st"}},
      {LongPollForm::Push, "push", {"cname", "content", "st"}},
      {LongPollForm::PushStored, "push", {"cname", "content", "ps=1", "st"}},
      {LongPollForm::PushStatus, "push", {"cname", "content", "st", "ps=1"}},
      {LongPollForm::Register,
       "cdpush",
       {"cname", "aname", "pname", "mid", "ver=vexlo004", "hname", "nname", "type=mac", "st", "ct=0"}},
      {LongPollForm::AdminRegister,
       "cdpush",
       {"cname", "aname", "pname", "hname", "nname", "mid", "at", "lbs", "st", "type=mac", "as", "ver=vexlo004",
        "ct=0"}},
      {LongPollForm::AdminActivity,
       "cdpush",
       {"cname", "aname", "pname", "hname", "nname", "mid", "at", "lbs", "st", "type=mac", "as", "la",
        "ver=vexlo004", "ct=0"}},
      {LongPollForm::DeviceInfo, "cbpush", {"cname", "did", "pname", "mid", "dtime", "seq=1", "ps=1", "st"}},
      {LongPollForm::DeviceRemove, "cbpush", {"cname", "did", "pname", "mid", "seq=1", "ps=1", "st", "rm=1"}},
      {LongPollForm::BrowserRemove, "cbpush", {"cname", "bid", "pname", "stage", "seq=1", "ps=1", "st", "rm=1"}},
      {LongPollForm::Clear, "clear", {"cname", "seq=1", "st"}},
      {LongPollForm::WebConsoleReply, "websock", {"cname", "content", "st"}},
  };
  return table;
}

// Relies on each LongPollForm enumerator having a row: the match is dereferenced directly, so a
// new enumerator must get its row in the same change.
const FormRow& rowOf(LongPollForm form) {
  const auto& table = formTable();
  return *std::find_if(table.begin(), table.end(), [form](const FormRow& r) { return r.form == form; });
}

// Tests the letters only, not length or padding. Empty text passes, so an empty value is sent as
// "content=".
bool isEncodedContent(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

// The text of a member the server may send as text or as a number.
std::string textOf(const Value& object, std::string_view key) {
  const Value* v = object.get(key);
  if (!v) return "";
  if (v->isString()) return v->string();
  // Numbers and booleans become text so that a code compares alike in either form. Null, arrays
  // and dictionaries read as "", like a missing member.
  if (v->isInteger() || v->isReal() || v->isBool()) return v->asString();
  return "";
}

// Text is read as an optional sign and the digits after it, ignoring the rest: "-12ab" gives -12,
// and "abc" gives 0 like a missing member.
std::int64_t integerOf(const Value& object, std::string_view key) {
  const Value* v = object.get(key);
  if (!v) return 0;
  if (v->isString()) {
    const std::string& s = v->string();
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    std::int64_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Stops while n * 10 + 9 still fits, keeping the digits read so far, because signed overflow
      // is undefined.
      if (n > (INT64_MAX - 9) / 10) break;
      n = n * 10 + (s[i] - '0');
    }
    return negative ? -n : n;
  }
  return v->asInteger();
}

}  // namespace

const std::vector<std::string>& longPollFields(LongPollForm form) { return rowOf(form).fields; }

Result<LongPollCall> buildLongPollCall(LongPollForm form, const LongPollValues& values) {
  const FormRow& row = rowOf(form);
  std::string body = "?";
  for (const std::string& field : row.fields) {
    // The body starts as "?", so a size of 1 means no field is written yet. Subscribe with cname
    // "a" and st "5" gives "?cname=a&seq=1&st=5".
    if (body.size() > 1) body += '&';
    if (field.find('=') != std::string::npos) {
      body += field;
      continue;
    }
    const auto it = values.find(field);
    if (it == values.end()) return Status::error(std::string(row.verb) + " request without \"" + field + "\"");
    if (field == "browsers") {
      // The browser-list field is a fixed pair chosen by the caller ("n=1" or the
      // like): only its value is escaped.
      const auto eq = it->second.find('=');
      if (eq == std::string::npos || eq == 0) return Status::error("browser-list field without a name");
      // The split is at the first '=', and both halves are escaped around a literal one. For
      // "n=a=b" the name is "n" and the value "a=b", whose own '=' cannot be taken for the
      // separator.
      body += percentEscapeFormValue(it->second.substr(0, eq)) + "=" + percentEscapeFormValue(it->second.substr(eq + 1));
      continue;
    }
    if (field == "content") {
      // This value goes out unescaped, so the alphabet test is what keeps a '&' in it from
      // starting another field.
      if (!isEncodedContent(it->second)) return Status::error("content not in the request-value encoding");
      body += "content=" + it->second;
      continue;
    }
    body += field + "=" + percentEscapeFormValue(it->second);
  }
  return LongPollCall{row.verb, std::move(body)};
}

std::optional<Value> longPollReplyObject(std::string_view body) {
  if (body.empty() || FrameReader::nestsDeeperThan(body)) return std::nullopt;
  auto parsed = Value::fromJson(body);
  if (!parsed) return std::nullopt;
  if (parsed->isDictionary()) return std::move(parsed.value());
  // Elements after the first are ignored. An empty array, or one led by something other than a
  // dictionary, gives none, which readLongPollReply reports as Kind::None.
  if (parsed->isArray() && parsed->size() > 0 && parsed->at(0).isDictionary()) return parsed->at(0);
  return std::nullopt;
}

LongPollReply readLongPollObject(const Value& object) {
  LongPollReply r;
  if (!object.isDictionary()) return r;
  r.object = object;
  const std::string alias = textOf(object, "870a8a4e");
  const std::string type = textOf(object, "type");
  // Either key is enough and the first matching branch wins, so alias "4001" with type "ok" is an
  // Ack, not AuthFailed. Keep the order when adding a kind.
  if (alias == "35fabc48" || alias == "data" || type == "data") {
    r.kind = LongPollReply::Kind::Data;
  } else if (alias == "cff2ca4a" || alias == "4008" || type == "ok" || type == "noop") {
    r.kind = LongPollReply::Kind::Ack;
  } else if (alias == "14bc1004" || alias == "file" || type == "file") {
    r.kind = LongPollReply::Kind::File;
  } else if (alias == "4001" || type == "user authentication failed") {
    r.kind = LongPollReply::Kind::AuthFailed;
  } else {
    r.kind = LongPollReply::Kind::Other;
  }
  const std::int64_t aliasSeq = integerOf(object, "7a36226d");
  r.sequence = aliasSeq != 0 ? aliasSeq : integerOf(object, "seq");
  // Presence decides, not emptiness: an empty "730c560e" still hides "content", leaving hasContent
  // true and both texts empty.
  if (object.contains("730c560e")) {
    r.hasContent = true;
    r.rawContent = textOf(object, "730c560e");
  } else if (object.contains("content")) {
    r.hasContent = true;
    r.rawContent = textOf(object, "content");
  }
  if (!r.rawContent.empty()) r.content = urlEncode::decodePerRequirement(r.rawContent);
  return r;
}

LongPollReply readLongPollReply(std::string_view body) {
  auto object = longPollReplyObject(body);
  if (!object) return {};
  return readLongPollObject(*object);
}

std::optional<std::string> serverTimeToken(const Value& reply) {
  if (!reply.isDictionary()) return std::nullopt;
  const Value* token = reply.get("token");
  // A token sent as a JSON number is refused; the digits must arrive as text.
  if (!token || !token->isString()) return std::nullopt;
  const std::string& t = token->string();
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return t;
}

std::string channelName(std::string_view account, std::string_view machineId, std::string_view profile,
                        std::string_view suffix) {
  // The parts are joined with no separator, and the account alone is normalised: "Ann", "m1",
  // "bob", "_sch" give "annm1bob_sch".
  std::string name = MVUtility::modifyMervoUserName(account);
  name += machineId;
  name += profile;
  name += suffix;
  return name;
}

}  // namespace tarsel::remote
