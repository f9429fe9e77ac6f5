#include "daemon/remote/AccountStatus.h"

#include "daemon/remote/ConnectedChannels.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

namespace {

void remoteTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logRemoteTrace(line, true); }

std::string replaceSlashes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '/') out += "D6FE392AC567";
    else out += c;
  }
  return out;
}

}  // namespace

bool accountStatusValue(const LongPollClient& client, const std::string& serverTime, const std::string& user,
                        const std::string& machineId, const std::string& profile, const std::string& parameter) {
  if (parameter != "hidden" && parameter != "disable" && parameter != "block") return false;
  const AccountStatus status = checkAccountStatus(client, serverTime, user, machineId, profile);
  if (!status.answered) return false;
  if (parameter == "hidden") return status.hidden;
  if (parameter == "disable") return status.disable;
  return status.block;
}

AccountRecordReader::Request accountRecordRequest(const AccountRecordQuery& query) {
  const std::string user = MVUtility::modifyMervoUserName(query.user);
  const std::string account = query.parentName.empty() ? user : MVUtility::modifyMervoUserName(query.parentName);
  const std::string key = replaceSlashes(urlEncode::base64EncodeData(std::string_view(account)));
  AccountRecordReader::Request request;
  request.url = "wss://" + query.server + ":443/ws/vexlonotifydb/" + key + "/";
  request.content = Value::makeDictionary({{"cname", user},
                                           {"aname", account},
                                           {"pname", query.profile},
                                           {"mid", query.machineId},
                                           {"operation", "pkey"}});
  request.table = "userinformation";
  request.serverTime = query.serverTime;
  return request;
}

Value checkAccountRecord(AccountRecordReader* reader, const AccountRecordQuery& query,
                         MonitorMessageService& monitors,
                         const std::function<void(const std::string& profile, const Value& message)>& holdForMonitor) {
  const std::string tail = " \t\t\t User: " + query.user + " Profile: " + query.profile;
  if (!reader) {
    remoteTrace("Account status over the web socket skipped (no table reader):" + tail);
    return Value::makeDictionary();
  }
  const std::optional<Value> reply = reader->read(accountRecordRequest(query));
  const Value* records = reply && reply->isDictionary() ? reply->get("content") : nullptr;
  Value record = Value::makeDictionary();
  if (records && records->isArray() && records->size() > 0 && records->array().front().isDictionary())
    record = records->array().front();
  const Value* dk = record.get("dk");
  const bool disabled = dk && dk->asBool(false);
  const Value message = startStopMessage(query.profile, disabled, disabled);
  monitors.toMonitors(message, 1, query.profile);
  if (holdForMonitor) holdForMonitor(query.profile, message);
  remoteTrace("Updating Accounting status. sending msg to monitor: " + message.toJson() + tail);
  return record;
}

}  // namespace tarsel::remote
