/*
 * Carries out what the web console sends to one profile, in two flows: polling delivers an item as
 * text, the web socket delivers ready values. parseData applies pushed changes (backup set,
 * settings, schedule, start-stop, cleanup), while parseWebSockData turns a command into an
 * optional reply through dispatchCommand. Both ask the flow at the start and bring the request to
 * one dictionary whose "channel" picks the handler. Handlers act through the injected services and
 * report to the monitor or client; where an optional service is absent, the step is skipped.
 */
#include "daemon/remote/channels/ChannelReadWriteOperation.h"

#include <regex>
#include <stdexcept>

#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/remote/console_requests/RemoteInstall.h"
#include "foundation/engine/MVXMLParserController.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/TextSplit.h"
#include "foundation/values/Plist.h"

namespace tarsel::remote {
namespace {

// The "type" and "data" layout matters to StartStopParseData, which later adds a key inside
// "data".
Value remoteManage(Value data) { return Value::makeDictionary({{"type", "RemoteManage"}, {"data", std::move(data)}}); }

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at the same place forever when the
// replacement is empty too, hence the early return.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The attribute dictionaries of every item of a polling-flow text.
std::vector<Value> itemsOf(const std::string& xml) {
  // The parse result is ignored on purpose; callers test for an empty list and then use the first
  // item only.
  MVXMLParserController parser(xml);
  (void)parser.parseXML();  // the items before a fault are kept
  return parser.iTemArray();
}

// "1" as text or as a number.
bool isOne(const Value* v) { return v && v->asString() == "1"; }

}  // namespace

// The long-poll client is built from the members, because the parameters have been moved from by
// then. Members are initialised in declaration order, so the services and identity must be
// declared before it.
ChannelReadWriteOperation::ChannelReadWriteOperation(Services services, ConsoleChannelIdentity identity)
    : s_(std::move(services)),
      id_(std::move(identity)),
      longPoll_(id_.serverIP, id_.portNo, LongPollClient::Services{s_.proxy}) {
  constexpr const char* who = "The console channel";
  requireClock(s_.clock, who);
  requireService(s_.accounts, who, "the accounts");
  requireService(s_.mounts, who, "the mount table");
  requireService(s_.monitors, who, "the monitor messages");
  requireService(s_.store, who, "the settings store");
  // pollingFlow, serverTime and the store are called later without a test, so a missing one has to
  // stop the construction. Services not checked here, such as the operation requests, are tested
  // where they are used.
  if (!s_.pollingFlow) throw std::invalid_argument(std::string(who) + " was built without the client's flow");
  if (!s_.serverTime) throw std::invalid_argument(std::string(who) + " was built without the server time");
  if (s_.version.empty()) throw std::invalid_argument(std::string(who) + " was built without the program's version");
  if (!s_.mpcName) throw std::invalid_argument(std::string(who) + " was built without the computer's folder name");
  if (!s_.nextScheduledTime) throw std::invalid_argument(std::string(who) + " was built without the schedule");
  if (!s_.listing) throw std::invalid_argument(std::string(who) + " was built without the local file databases");
  if (!s_.applicationRunning || !s_.uploadLocalBackupQuota)
    throw std::invalid_argument(std::string(who) + " was built without the local backup quota's upload");
}

ChannelReadWriteOperation::~ChannelReadWriteOperation() = default;

std::shared_ptr<ChannelReadWriteOperation> makeChannelReadWriteOperation(ChannelReadWriteOperation::Services services,
                                                                         ConsoleChannelIdentity identity) {
  return std::make_shared<ChannelReadWriteOperation>(std::move(services), std::move(identity));
}

void ChannelReadWriteOperation::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logRemoteTrace(line, true);
}

std::string ChannelReadWriteOperation::tail() const {
  return "\t\t\tbrowser: " + id_.browserId + " User: " + id_.userName + " Profile: " + id_.profileName;
}

void ChannelReadWriteOperation::toMonitor(const Value& message) const {
  s_.monitors->toMonitors(message, 1, id_.profileName);
}

void ChannelReadWriteOperation::toClient(const Value& message, long tag) const {
  s_.monitors->toClientOfProfile(message, tag, id_.profileName, id_.userName);
}

// Gives file access under the profile's own user and group. An account that is unknown, has no
// home or is root (uid 0) is refused, so a console request does not touch files with root's rights
// through this path.
std::optional<ChannelReadWriteOperation::Profile> ChannelReadWriteOperation::profileUser() const {
  auto entry = s_.accounts->byName(id_.profileName);
  if (!entry || entry->home.empty() || entry->uid == 0) {
    trace("No local user for the profile " + id_.profileName + "; request dropped." + tail());
    return std::nullopt;
  }
  return Profile{*entry, ProfileFiles(entry->uid, entry->gid, entry->name)};
}

// ---------------------------------------------------------------- parsers

void ChannelReadWriteOperation::parseData(const Value& data, const std::optional<std::string>& channel) {
  // Normalises the request far enough to read its "channel", then hands it on. Several handlers
  // get the original data instead of the dictionary built here, since they do their own reading
  // for each flow.
  if (data.isNull()) return;
  const bool polling = s_.pollingFlow();
  Value request;
  if (polling) {
    // The item's own "channel" attribute decides; the argument plays no part.
    if (!data.isString() || data.string().empty()) return;
    trace("Request channel:  string received: " + data.string());
    auto items = itemsOf(data.string());
    if (items.empty() || !items.front().isDictionary()) {
      trace("Request channel: no item in the request; dropped." + tail());
      return;
    }
    request = items.front();
  } else {
    trace("Websock " + channel.value_or("") + " channel:  string received: " + data.toJson());
    // A schedule arrives as an array with the entry first. Only that entry is used for routing;
    // schedulerParseData receives the whole array and takes the first element itself.
    if (channel == "scheduler" && data.isArray() && data.size() > 0) {
      request = data.at(0);
    } else if (data.isDictionary()) {
      // An array whose first element holds "install" is a software update. It goes on only if its
      // "machines" list starts with a non-empty name, and is marked so that the "startstop" branch
      // below can tell it from a block or disable request.
      request = data;
    } else if (data.isArray() && data.size() > 0 && data.at(0).isDictionary() && data.at(0).contains("install")) {
      const Value& install = *data.at(0).get("install");
      const auto machines = splitText(install.stringFor("machines"), ",");
      if (install.isDictionary() && !machines.empty() && !machines.front().empty()) {
        request = install;
        request.set("typeofinstall", "SoftwareUpdate");
      } else {
        trace("machine list: " + install.stringFor("machines"));
        trace("First Machine: " + (machines.empty() ? std::string() : machines.front()));
        return;
      }
    } else {
      return;
    }
    if (!request.isDictionary()) return;
    // The argument replaces a "channel" the frame may carry; without an argument the frame's own
    // value decides.
    if (channel) request.set("channel", *channel);
  }

  // The dictionary is used for routing and for the backup set's name, the install and the cleanup.
  // Settings, schedule and start-stop get the raw data, so the "channel" added above is not
  // visible to them.
  const std::string kind = request.stringFor("channel");
  if (kind == "backupset") {
    backupsetParseData(request.stringFor("name"));
  } else if (kind == "settings") {
    settingsParseData(data);
  } else if (kind == "scheduler") {
    schedulerParseData(data);
  } else if (kind == "startstop") {
    if (request.stringFor("typeofinstall") == "SoftwareUpdate")
      processMachineInfoForInstall(request);
    else
      StartStopParseData(data);
  } else if (kind == "archivecleanup") {
    if (!s_.updatePeriodicCleanup) {
      trace("Periodic cleanup channel: no cleanup store; change dropped." + tail());
      return;
    }
    s_.updatePeriodicCleanup(request);
  } else {
    trace("Request channel: unknown channel \"" + kind + "\"; dropped." + tail());
  }
}

std::optional<Value> ChannelReadWriteOperation::parseWebSockData(const Value& data,
                                                                 const std::optional<std::string>& channel) {
  // An empty result means that no reply is sent. This covers malformed requests as well as
  // commands that have nothing to answer.
  trace("Websock channel: string received: " + (data.isString() ? data.string() : data.toJson()));
  const bool polling = s_.pollingFlow();
  Value request;
  if (polling) {
    if (!data.isString() || data.string().empty()) return std::nullopt;
    std::string text = data.string();
    // A folder name holding "&", quotes or angle brackets would not parse:
    // the name attribute, when it is the last one, is escaped first.
    if (text.find("channel=\"treeview\"") != std::string::npos && text.find("type=") == std::string::npos) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
      // Trailing line ends and blanks had to go first, because the end of the name is counted back
      // from the end of the text.
      const auto at = text.find("name");
      if (at != std::string::npos && at + 6 + 3 <= text.size()) {
        // Six characters cover the word name, the equals sign and the opening quote; three cover
        // the closing quote, slash and bracket. In a 37-character item with name="A&B" at offset
        // 25, from is 31 and to is 34, so just A&B is escaped. The test above keeps from at or
        // below to, and an empty name gives equal offsets.
        const std::size_t from = at + 6;
        const std::size_t to = text.size() - 3;
        text = text.substr(0, from) + xmlEscapeCharacters(text.substr(from, to - from)) + text.substr(to);
      }
    }
    auto items = itemsOf(text);
    if (items.empty() || !items.front().isDictionary()) {
      trace("Websock channel: no item in the request; dropped." + tail());
      return std::nullopt;
    }
    request = items.front();
  } else {
    // The web-socket flow's "getpath" and "bkplocsize" carry no content.
    const bool bare = channel == "getpath" || channel == "bkplocsize";
    if (!(data.isDictionary() && data.size() > 0) && !(bare && (data.isNull() || data.isDictionary())))
      return std::nullopt;
    // The two bare requests may come with null data, so they get an empty dictionary to hold the
    // channel name.
    request = data.isDictionary() ? data : Value::makeDictionary();
    if (channel) request.set("channel", *channel);
  }
  return dispatchCommand(request, data, polling);
}

// Picks the action by "channel" first, then by "cmd" or by which attributes are present; the first
// match wins. The "restore", "info", "log", "treeview" and "startstop" channels serve both flows,
// the later ones the web socket alone.
std::optional<Value> ChannelReadWriteOperation::dispatchCommand(const Value& request, const Value& data,
                                                                bool polling) {
  const std::string channel = request.stringFor("channel");
  const Value* cmdValue = request.get("cmd");
  const std::string cmd = cmdValue ? cmdValue->asString() : std::string();
  // The restore calls receive the request's untouched text along with the parsed form in the
  // polling flow, and nothing in its place in the web-socket flow.
  const std::optional<std::string> text =
      polling && data.isString() ? std::optional<std::string>(data.string()) : std::nullopt;
  // Traces a missing service once here, so callers need only test the pointer.
  auto operations = [&]() -> ConsoleOperationRequests* {
    if (!s_.operations) trace("Command \"" + channel + "/" + cmd + "\": no operation requests; dropped." + tail());
    return s_.operations;
  };
  // A missing "prgtype" counts as -1 and is dropped. The range is only a first bound: 7 passes
  // here, but stopOperationForProgressType then traces that it stops nothing.
  auto progressKind = [&]() -> std::optional<std::int64_t> {
    const Value* v = request.get("prgtype");
    const std::int64_t kind = v ? v->asInteger(-1) : -1;
    if (kind < 0 || kind > 1000) {
      trace("Command \"" + channel + "\": progress type out of range; dropped." + tail());
      return std::nullopt;
    }
    return kind;
  };
  // The shape follows the flow: item text for polling, a dictionary for the web socket. A log
  // deletion is the request answered with it.
  const Value ack = polling ? Value("<item cmd=\"ok\"/>") : Value::makeDictionary({{"cmd", "ok"}});

  if (channel == "restore") {
    // Without a command the polling flow does nothing; a command needs one of the names below.
    if (!cmdValue) {
      // The web-socket flow's "restore" frame is the request itself.
      if (!polling)
        if (auto* ops = operations()) ops->startOnlineRestoreWithInfo(request, std::nullopt);
      return std::nullopt;
    }
    if (cmd == "getpath") {
      if (auto* ops = operations()) return ops->getRemoteDestinationPath();
    } else if (cmd == "setpath") {
      if (auto* ops = operations()) ops->setRestoreLocation(request.stringFor("path"));
    } else if (cmd == "restore") {
      if (auto* ops = operations()) ops->startOnlineRestoreWithInfo(request, text);
    } else if (cmd == "lrestore") {
      if (auto* ops = operations()) ops->startLocalRestoreWithInfo(request, text);
    } else if (cmd == "stop") {
      if (auto kind = progressKind()) stopOperationForProgressType(*kind);
    }
    return std::nullopt;
  }
  if (channel == "info" || channel == "log") {
    // The order of these tests matters. A "setting" key wins over whatever else is present, and
    // "filename" and "noofdays" count only without a command, because "logdelete" also carries a
    // file name and must not be answered with that file's details.
    if (request.contains("setting")) return sendSettingForUser();
    if (!cmdValue && request.contains("filename"))
      return Value(sendLogDetailsOfFile(request.stringFor("filename"), request.stringFor("operation")));
    if (!cmdValue && request.contains("noofdays")) {
      const std::int64_t days = request.get("noofdays")->asInteger(-1);
      // Zero days is accepted; a missing number cannot get here, and the fallback of -1 falls
      // outside the range. The upper bound limits how much log a single request can ask for.
      if (days < 0 || days > kMaxLogDays) {
        trace("Log channel: number of days out of range; dropped." + tail());
        return std::nullopt;
      }
      return fetchLogsAndSend(days);
    }
    if (cmd == "logdelete") {
      if (deleteLog(request.stringFor("filename"), request.get("optype") ? request.get("optype")->asString() : ""))
        return ack;
      return std::nullopt;
    }
    if (cmd == "getlsize") return getLBDriveUsage();
    if (cmd == "getsystime") return Value(systemTime());
    if (cmd == "senderr") {
      // The outcome is discarded on this path; the web-socket "errorreport" request below is the
      // one that answers with it.
      if (auto* ops = operations()) (void)ops->sendErrorReportClient(request);
      return std::nullopt;
    }
    if (cmd == "setdrive") setLocalBackupDrive(request.stringFor("drive"));
    return std::nullopt;
  }
  if (channel == "treeview") {
    // A "type" other than "restore" gets no reply. Without a type, the name "lroot" asks for the
    // list of drives and other names go to the tree listing.
    if (request.contains("type")) {
      if (request.stringFor("type") == "restore") return restoreDriveTree(request.stringFor("name"));
      return std::nullopt;
    }
    if (request.stringFor("name") == "lroot") return localDrives();
    return treeViewRequested(request);
  }
  if (channel == "startstop") {
    // On this path the request is only passed on to the monitor. The real blocking and disabling
    // happen in StartStopParseData, reached through parseData.
    startStopNotice(request);
    return std::nullopt;
  }
  if (!polling) {
    // The web-socket flow's own channel types of these requests. A log
    // deletion and an error report answer "success" only when the monitor
    // was told or the report was taken; otherwise nothing.
    const Value success("success");
    if (channel == "logdelete") {
      if (deleteLog(request.stringFor("filename"), request.stringFor("operation"))) return success;
      return std::nullopt;
    }
    if (channel == "logdetail")
      return Value(sendLogDetailsOfFile(request.stringFor("filename"), request.stringFor("operation")));
    if (channel == "getpath") {
      if (auto* ops = operations()) return ops->getRemoteDestinationPath();
      return std::nullopt;
    }
    if (channel == "setpath") {
      if (auto* ops = operations()) ops->setRestoreLocation(request.stringFor("path"));
      return std::nullopt;
    }
    if (channel == "localrestore") {
      if (auto* ops = operations()) ops->startLocalRestoreWithInfo(request, std::nullopt);
      return std::nullopt;
    }
    // The same figures as "getlsize", reduced to the single size text, with "0" when there is
    // none.
    if (channel == "bkplocsize") return Value(getLBDriveUsage().stringFor("lsize", "0"));
    if (channel == "setdrive") {
      setLocalBackupDrive(request.stringFor("drive"));
      return std::nullopt;
    }
    if (channel == "restorestop") {
      if (auto kind = progressKind()) stopOperationForProgressType(*kind);
      return std::nullopt;
    }
    if (channel == "errorreport") {
      if (auto* ops = operations(); ops && ops->sendErrorReportClient(request)) return success;
      return std::nullopt;
    }
  }
  trace("Websock channel: unknown request \"" + channel + "\"; dropped." + tail());
  return std::nullopt;
}

// ---------------------------------------------------------------- documents

void ChannelReadWriteOperation::backupsetParseData(const std::string& name) {
  // The name must match in full, prefix and profile together: for a profile "p1",
  // "LocalBackupSet_p1" is taken and "LocalBackupSet_p2" is ignored. The resulting type tells the
  // store which set to replace.
  std::string type;
  if (name == "Default BackupSet_" + id_.profileName) {
    type = "OnlineBackupSet";
  } else if (name == "LocalBackupSet_" + id_.profileName) {
    type = "LocalBackupSet";
  } else {
    // Only this profile's two sets are fetched.
    trace("Backupset channel: not a set of this profile; ignored." + tail());
    return;
  }
  trace("Backupset channel " + type + " changed. " + tail());
  // An exception from the fetch, the reading or the store's update ends here as a trace, so it
  // does not reach the caller's loop.
  try {
    const auto out = longPoll_.call(LongPollForm::StoredDocument,
                                    {{"cname", channelName(id_.userName, id_.macId, id_.profileName, name)},
                                     {"st", s_.serverTime()}});
    if (out.error) {
      trace("Error code : " + std::to_string(out.error->code) +
            "  while fetching backupset changes from remote User: " + id_.userName + " Profile: " + id_.profileName +
            " ");
      return;
    }
    const LongPollReply& reply = out.reply;
    if (reply.hasContent && !reply.rawContent.empty()) {
      // Raw content that decodes to nothing is a fault, not an empty set. Going on would hand the
      // store an empty list of paths.
      if (reply.content.empty()) {
        trace("Backupset channel: the content does not decode; set left as it is." + tail());
        return;
      }
      trace("Backupset channel. got changes. " + tail());
      std::string content = reply.content;
      replaceAll(content, "\\\\", "");
      std::vector<std::string> paths;
      for (std::string line : splitText(content, "\r\n")) {
        if (line.empty()) continue;
        const auto slash = line.find('/');
        const std::string prefix = line.substr(0, slash);
        if (!prefix.empty()) replaceAll(line, prefix, "");
        replaceAll(line, "\\", "");
        if (line.empty()) continue;
        paths.push_back(standardizePath(line));
      }
      if (!s_.updateBackupset) {
        trace("Backupset channel: no backup-set store; change dropped." + tail());
        return;
      }
      s_.updateBackupset(paths, type);
      return;
    }
    // "ok", "noop" or "4008": the server has nothing to deliver, which says
    // nothing about the set; it stays as it is.
    if (reply.kind == LongPollReply::Kind::Ack)
      trace("Backupset channel: nothing to deliver; set left as it is." + tail());
  } catch (const std::exception& e) {
    trace("Backupset channel Exception in parsing. " + tail() + " Reason: " + e.what());
  }
}

// Applies a settings change through the store, then tells the client to refresh. The refresh
// message goes out even when the store refuses the change, so the client shows what is really
// stored.
void ChannelReadWriteOperation::settingsParseData(const Value& data) {
  Value settings;
  const bool polling = s_.pollingFlow();
  if (polling) {
    if (!data.isString()) return;
    auto items = itemsOf(data.string());
    if (items.empty()) return;
    settings = items.front();
    // The exclusion lists reach the store as the console wrote them.
    if (settings.contains("lst_partexclude") || settings.contains("lst_fullexclude")) {
      // Both lists are set as soon as one is present. One that is absent or empty in the text
      // becomes an empty string, since rawAttribute finds only non-empty values.
      settings.set("lst_partexclude", getContent(data.string()).value_or(""));
      settings.set("lst_fullexclude", getContentFullExclude(data.string()).value_or(""));
    }
  } else {
    settings = data;
  }
  if (!settings.isDictionary()) {
    trace("Settings channel: no settings in the request; dropped." + tail());
    return;
  }
  const Status applied = s_.store->updateSettingsInClient(id_.profileName, id_.userName, settings);
  if (!applied.isOk()) trace("Settings channel: not applied: " + applied.message() + tail());
  trace("Settings channel. update UI. " + tail());
  toClient(remoteManage(Value::makeDictionary(
               {{"profile", id_.profileName}, {"UserName", id_.userName}, {"ChannelType", "Settings"}})),
           100);
}

// Takes one schedule entry per request, the first, in whichever form it arrives. As with settings,
// the client is told to refresh whether or not the change was applied.
void ChannelReadWriteOperation::schedulerParseData(const Value& data) {
  Value entry;
  if (s_.pollingFlow()) {
    if (!data.isString()) return;
    auto items = itemsOf(data.string());
    if (items.empty()) return;
    entry = items.front();
  } else if (data.isArray()) {
    if (data.size() == 0) return;
    entry = data.at(0);
  } else {
    entry = data;
  }
  if (!entry.isDictionary()) return;
  // The store's call takes a list, so the single entry is wrapped in an array again.
  const Status applied =
      s_.store->updateSchedulerDetailsInClient(id_.profileName, id_.userName, Value::makeArray({entry}));
  if (!applied.isOk()) trace("Schedule channel: not applied: " + applied.message() + tail());
  toClient(remoteManage(Value::makeDictionary(
               {{"profile", id_.profileName}, {"UserName", id_.userName}, {"ChannelType", "Scheduler"}})),
           100);
  trace("Schedule channel. updating UI." + tail());
}

// ---------------------------------------------------------------- raw attributes

namespace {
// Cuts an attribute's value out of the text without an XML parser, so character entities stay as
// written. The name goes into the pattern unescaped and must hold no pattern characters; letter
// case is ignored and one blank may precede the equals sign. For lst_partexclude=".tmp,.log" the
// result is .tmp,.log.
std::optional<std::string> rawAttribute(const std::string& xml, const char* name) {
  const std::regex pattern(std::string(name) + "\\s?=\"[^\"]+\"", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(xml, m, pattern)) return std::nullopt;
  const std::string matched = m.str();
  const auto at = matched.find("=\"");
  if (at == std::string::npos) return std::nullopt;
  std::string value = matched.substr(at + 2);
  // Drops the closing quote. The pattern asks for at least one character between the quotes, so
  // the value itself is kept whole.
  value.pop_back();
  return value;
}
}  // namespace

std::optional<std::string> ChannelReadWriteOperation::getContent(const std::string& xml) {
  return rawAttribute(xml, "lst_partexclude");
}

std::optional<std::string> ChannelReadWriteOperation::getContentFullExclude(const std::string& xml) {
  trace("Settings channel. getContentFullExclude. " + tail());
  return rawAttribute(xml, "lst_fullexclude");
}

std::optional<std::string> ChannelReadWriteOperation::getContentRestoreSet(const std::string& xml) {
  return rawAttribute(xml, "content");
}

// ---------------------------------------------------------------- start-stop

void ChannelReadWriteOperation::StartStopParseData(const Value& data) {
  Value request;
  const bool polling = s_.pollingFlow();
  if (polling) {
    if (!data.isString()) return;
    auto items = itemsOf(data.string());
    if (items.empty()) return;
    request = items.front();
  } else {
    request = data;
  }
  if (!request.isDictionary()) return;

  // Each flag has a long and a short key, and either one set to 1 as text or number is enough.
  // startStopNotice reads the long keys only.
  const bool blocked = isOne(request.get("block")) || isOne(request.get("blc"));
  const bool disabled = isOne(request.get("disable")) || isOne(request.get("dk"));
  if (blocked) {
    if (s_.clearTrustInfo)
      s_.clearTrustInfo();
    else
      trace("StartStop channel: no trust information service; skipped." + tail());
  }
  Value message = remoteManage(Value::makeDictionary({{"profile", id_.profileName},
                                                      {"ChannelType", "StartStop"},
                                                      {"disable", disabled},
                                                      {"block", blocked}}));
  if (blocked) {
    // Added before the message is sent, so client and monitor both see the logout; without a block
    // the key is absent.
    message["data"].set("loginStatus", "Logout");
    // The remembered login of the profile goes: written as the profile user.
    if (auto p = profileUser()) {
      const std::string path = fillPlaceholders(MVLocalizedString("LastUserLoginDetailsFilePath"), {p->entry.home});
      if (auto bytes = p->files.read(path, persistentStorageReadWrite::kMaxSettingsBytes)) {
        auto login = parsePlist(*bytes);
        // A file that is missing, unreadable, not a dictionary or empty stays as it is. Otherwise
        // the single flag changes and the other keys are written back unchanged, replacing the
        // file atomically so a reader does not meet a half-written one.
        if (login.isOk() && login.value().isDictionary() && login.value().size() > 0) {
          Value details = login.value();
          details.set("RememberDetails", 0);
          auto text = serializePlist(details);
          if (text.isOk()) {
            const Status written = p->files.writeAtomically(path, text.value());
            if (!written.isOk()) trace("StartStop channel: login details not written: " + written.message() + tail());
          }
        }
      }
    }
    if (s_.blockForProfile)
      s_.blockForProfile();
    else
      trace("StartStop channel: no profile block service; skipped." + tail());
    toClient(message, 1);
  }
  toMonitor(message);
  trace("StartStop channel. sending msg to client: " + message.toJson() + " " + tail());

  if (disabled) {
    // The flag is set before the channels are shut down below.
    stop_.store(true);
    if (polling) {
      if (s_.enableRemoteManage)
        s_.enableRemoteManage(false);
      else
        trace("StartStop channel: no remote-management switch; skipped." + tail());
      if (s_.stopPropagationChannel)
        s_.stopPropagationChannel();
      else
        trace("StartStop channel: no propagation channel control; skipped." + tail());
    } else if (!(s_.disableState && s_.disableState())) {
      if (s_.disableWebSocket)
        s_.disableWebSocket();
      else
        trace("StartStop channel: no web-socket control; skipped." + tail());
    }
    // AdminConsoleChannel takes up this notice to register the named profile at once, so the
    // administrator's console need not wait for the next timed registration.
    if (s_.notifications)
      s_.notifications->post("logOperationStatus", Value::makeDictionary({{"UserName", id_.userName},
                                                                          {"ProfileName", id_.profileName},
                                                                          {"Type", "LastActivity"}}));
  }
  // Two forms are accepted, a command named "install" or an "install" key of whatever value. The
  // machine list is consulted only in processMachineInfoForInstall, not here.
  if (request.stringFor("cmd") == "install" || request.contains("install")) executeInstallOperation();
}

// Changes nothing on this computer: no login file, block or channel is touched, and the client
// gets no message.
void ChannelReadWriteOperation::startStopNotice(const Value& request) {
  const bool blocked = isOne(request.get("block"));
  const bool disabled = isOne(request.get("disable"));
  const Value message = remoteManage(Value::makeDictionary(
      {{"profile", id_.profileName}, {"ChannelType", "StartStop"}, {"disable", disabled}, {"block", blocked}}));
  toMonitor(message);
  trace("StartStop channel. sending msg to client: " + message.toJson() + " " + tail());
}

// Starts an update only when "value" is 1 and this computer is in the comma-separated list. Each
// refusal traces the request, so a missed update can be explained from the log.
void ChannelReadWriteOperation::processMachineInfoForInstall(const Value& request) {
  const Value* value = request.get("value");
  if (!value || value->asInteger(0) != 1) {
    trace("Softe Update value is zero");
    trace("Software Update Info dictionary: " + request.toJson());
    return;
  }
  if (!request.contains("machines")) {
    trace("Software Update machine list not found");
    trace("Software Update Info dictionary: " + request.toJson());
    return;
  }
  // An entry must equal the identifier and machine name joined by an underscore. With "A1" and
  // "studio", the list "B2_lab,A1_studio" matches at its second entry, and the loop stops there so
  // the install runs once.
  const std::string own = id_.macId + "_" + id_.machineName;
  for (const auto& machine : splitText(request.stringFor("machines"), ",")) {
    if (machine == own) {
      trace("Software Update machine match found");
      executeInstallOperation();
      return;
    }
  }
  trace("Software Update machine list " + request.stringFor("machines"));
  trace("Software update unique name:" + own);
  trace("Software Update Info dictionary: " + request.toJson());
}

// Passes on only the services the installer needs; the last three are not checked by this class's
// constructor. The trace function holds a plain pointer to this object and must not be used after
// it is gone.
void ChannelReadWriteOperation::executeInstallOperation() {
  RemoteInstall::Services install;
  install.accounts = s_.accounts;
  install.monitors = s_.monitors;
  install.consoleUser = s_.consoleUser;
  install.monitorRunning = s_.monitorRunning;
  install.launchMonitor = s_.launchMonitor;
  RemoteInstall::executeInstallOperation(install, id_.profileName, [this](const std::string& line) { trace(line); },
                                         tail());
}

// Translates the console's progress number into the operation and start type to stop. Types 2 and
// 4 both mean a scheduled online backup, and 3 is the only one that stops a restore. A number
// outside 1 to 4 is traced before the operation service is looked at.
void ChannelReadWriteOperation::stopOperationForProgressType(std::int64_t kind) {
  OperationStartRequest stop;
  switch (kind) {
    case 1: stop.operationType = OnlineBackup; stop.startType = InteractiveStartType; break;
    case 2: stop.operationType = OnlineBackup; stop.startType = ScheduleStartType; break;
    case 3: stop.operationType = OnlineRestore; stop.startType = InteractiveStartType; break;
    case 4: stop.operationType = OnlineBackup; stop.startType = ScheduleStartType; break;
    default:
      trace("Stop request: progress type " + std::to_string(kind) + " stops nothing." + tail());
      return;
  }
  if (!s_.operations) {
    trace("Stop request: no operation requests; dropped." + tail());
    return;
  }
  s_.operations->performAction(ConsoleOperationRequests::Action::Stop, std::move(stop));
}

}  // namespace tarsel::remote
