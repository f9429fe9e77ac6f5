/*
 * Finds out whether an account is disabled or blocked and tells the monitors. There are two
 * routes: checkAccountStatus fetches a stored document through the long-poll client and
 * passAccountStatus forwards the result, while checkAccountRecord reads a record over a web socket
 * and forwards it itself. Both routes end in the same StartStop message, and a failed or unusable
 * reply sends none. accountStatusValue answers a question about one flag by the first route.
 */
#include "daemon/remote/AccountStatus.h"

#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/remote/ServerTime.h"
#include "foundation/engine/MVXMLParserController.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

namespace {

// Base64 text may contain '/', which would split the key into several URL path segments; each one
// becomes this fixed marker and other characters stay.
std::string replaceSlashes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '/') out += "D6FE392AC567";
    else out += c;
  }
  return out;
}

// The first element's attributes of an XML content ("" values when absent).
Value firstItem(const std::string& xml) {
  MVXMLParserController parser(xml);
  (void)parser.parseXML();  // the elements before a fault are kept
  // Content without elements gives an empty dictionary, which checkAccountStatus then ignores
  // because it has no disable value.
  if (parser.iTemArray().empty()) return Value::makeDictionary();
  return parser.iTemArray().front();
}

}  // namespace

Value startStopMessage(const std::string& profile, bool disable, bool block) {
  return Value::makeDictionary(
      {{"type", "RemoteManage"},
       {"data", Value::makeDictionary(
                    {{"profile", profile}, {"ChannelType", "StartStop"}, {"disable", disable}, {"block", block}})}});
}

// The answered flag is set only once a document with a disable value has been read; each earlier
// return hands back the status without setting it.
AccountStatus checkAccountStatus(const LongPollClient& client, const std::string& serverTime,
                                 const std::string& user, const std::string& machineId, const std::string& profile,
                                 StopSignal* stop) {
  AccountStatus status;
  const std::string tail = "\t\t\tUser: " + user + " Profile:" + profile;
  remoteTrace("Checking AccStatus for remote acces serverTime: " + serverTime + " " + tail);
  if (serverTime.empty()) return status;
  const std::int64_t seconds = decodeServerTime(serverTime);
  // A decoded time of 0 counts as unusable; without a time or a host no call is made.
  if (seconds == 0 || client.host().empty()) return status;
  const std::string st = urlEncode::encryptServerTime(seconds);
  auto out = client.call(LongPollForm::StoredDocument,
                         {{"cname", channelName(user, machineId, profile, "_accstatus")}, {"st", st}}, stop);
  if (out.error) {
    remoteTrace("Error code : " + std::to_string(out.error->code) + "  while checking account User: " + user +
                " Profile: " + profile + " ");
    return status;
  }
  if (out.reply.kind != LongPollReply::Kind::File) {
    // A reply that is not a file carries no switch values: "noop" sets on to true, but answered is
    // not set, so passAccountStatus has nothing to send.
    status.on = out.reply.object.isDictionary() && out.reply.object.stringFor("type") == "noop";
    return status;
  }
  const Value item = firstItem(out.reply.content);
  // A document without the switch says nothing: it must not switch web access off.
  if (!item.get("disable")) {
    remoteTrace("Account status of User: " + user + " Profile: " + profile + " has no disable value: ignored");
    return status;
  }
  const std::string disable = item.stringFor("disable");
  const std::string block = item.stringFor("block");
  status.answered = true;
  // Only the exact text "0" means not disabled; "1", "true" or an empty value all disable. The
  // hidden flag works the other way round: only "1" or "true" sets it.
  status.disable = disable != "0";
  status.block = block != "0";
  status.hidden = item.stringFor("hiddenFlag") == "1" || item.stringFor("hiddenFlag") == "true";
  status.on = disable == "0";
  return status;
}

void passAccountStatus(const AccountStatus& status, const std::string& user, const std::string& profile,
                       MonitorMessageService& monitors,
                       const std::function<void(const std::string&, const Value&)>& hold) {
  if (!status.answered) return;
  const Value message = startStopMessage(profile, status.disable, status.block);
  monitors.toMonitors(message, 1, profile);
  // The holder is optional and gets the same message, after the monitors.
  if (hold) hold(profile, message);
  remoteTrace("Updating Accounting status. sending msg to monitor: " + message.toJson() + " \t\t\t User: " + user +
              " Profile: " + profile);
}

bool accountStatusValue(const LongPollClient& client, const std::string& serverTime, const std::string& user,
                        const std::string& machineId, const std::string& profile, const std::string& parameter) {
  // Other names are refused before the fetch, so they cost no network call. A false result can
  // also mean that no answer came.
  if (parameter != "hidden" && parameter != "disable" && parameter != "block") return false;
  const AccountStatus status = checkAccountStatus(client, serverTime, user, machineId, profile);
  if (!status.answered) return false;
  if (parameter == "hidden") return status.hidden;
  if (parameter == "disable") return status.disable;
  return status.block;
}

AccountRecordReader::Request accountRecordRequest(const AccountRecordQuery& query) {
  const std::string user = MVUtility::modifyMervoUserName(query.user);
  // With a parent name, the URL key and aname come from the parent while cname stays the user;
  // without one, all three come from the user.
  const std::string account = query.parentName.empty() ? user : MVUtility::modifyMervoUserName(query.parentName);
  const std::string key = replaceSlashes(urlEncode::base64EncodeData(std::string_view(account)));
  AccountRecordReader::Request request;
  request.url = "wss://" + query.server + ":" + query.port + "/ws/vexlonotifydb/" + key + "/";
  request.content = Value::makeDictionary({{"cname", user},
                                           {"aname", account},
                                           {"pname", query.profile},
                                           {"mid", query.machineId},
                                           {"operation", "pkey"}});
  request.table = "userinformation";
  request.serverTime = query.serverTime;
  return request;
}

// Nothing is sent, and no record returned, unless the reply holds a record list whose first entry,
// if there is one, is a dictionary.
std::optional<Value> checkAccountRecord(
    AccountRecordReader* reader, const AccountRecordQuery& query, MonitorMessageService& monitors,
    const std::function<void(const std::string& profile, const Value& message)>& holdForMonitor) {
  const std::string tail = " \t\t\t User: " + query.user + " Profile: " + query.profile;
  if (!reader) {
    remoteTrace("Account status over the web socket skipped (no table reader):" + tail);
    return std::nullopt;
  }
  const std::optional<Value> reply = reader->read(accountRecordRequest(query));
  if (!reply) {
    remoteTrace("Account status over the web socket not read: the table read failed; the status is left as it was:" +
                tail);
    return std::nullopt;
  }
  const Value* records = reply->isDictionary() ? reply->get("content") : nullptr;
  if (!records || !records->isArray()) {
    remoteTrace("Account status over the web socket not read: the reply holds no record list; the status is left as "
                "it was:" + tail);
    return std::nullopt;
  }
  // An empty list is a valid answer: the record stays empty and has no dk, so a message with
  // disable and block false goes out.
  Value record = Value::makeDictionary();
  if (records->size() > 0) {
    if (!records->array().front().isDictionary()) {
      remoteTrace("Account status over the web socket not read: the first record is not a record; the status is left "
                  "as it was:" + tail);
      return std::nullopt;
    }
    record = records->array().front();
  }
  const Value* dk = record.get("dk");
  const bool disabled = dk && dk->asBool(false);
  // One flag drives both values: with dk true the message carries disable true and block true.
  const Value message = startStopMessage(query.profile, disabled, disabled);
  monitors.toMonitors(message, 1, query.profile);
  if (holdForMonitor) holdForMonitor(query.profile, message);
  remoteTrace("Updating Accounting status. sending msg to monitor: " + message.toJson() + tail);
  return record;
}

}  // namespace tarsel::remote
