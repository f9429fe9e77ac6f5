/*
 * Turns decoded socket messages into actions for one account and profile. A message enters through
 * parseWebsocketResponse, which sends propagated ones through parsePropagationdata first, and then
 * goes to parseData, which picks a branch by "channeltype". Branches hand work to the owner's
 * request handler, the settings store or an optional service callback, and answers go back through
 * the channel with the asking browser's bid. The group names and the flag telling whether they
 * were fetched are the state guarded by mu_; the owner is held weakly and locked anew for each
 * use.
 */
#include "daemon/remote/websocket/WebSocketMessageParser.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "daemon/remote/settings/BackupSetDocuments.h"
#include "daemon/remote/channels/ChannelRequestHandler.h"
#include "daemon/remote/console_requests/RemoteBackupStart.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/TextCase.h"
#include "foundation/utils/TextSplit.h"
#include "foundation/values/ClampedInteger.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"

namespace tarsel::remote {
namespace {

// Numbers and booleans are never empty, so 0 or false still counts as content, while null, "", []
// and {} do not.
bool isEmptyContent(const Value* content) {
  if (!content || content->isNull()) return true;
  if (content->isString()) return content->string().empty();
  if (content->isArray() || content->isDictionary()) return content->size() == 0;
  return false;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty search text would be found again at the same position forever. parseBackupSetData
  // relies on this guard: a path that starts with "/" has nothing before its first slash, so it
  // passes an empty text here.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Keeps the fraction of a second. refreshGroups uses the result both to write the date in its call
// record and to subtract the stored one, so both sides must count from the same epoch.
double secondsSince1970(Clock::WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The first element of an array, or the value itself.
const Value& firstOf(const Value& content) {
  // The result refers into the argument, which must therefore outlive it. An empty array comes
  // back as itself, so callers still have to check the type.
  if (content.isArray() && content.size() > 0) return content.at(0);
  return content;
}

}  // namespace

// The list is built on the first call and shared afterwards. It is separate from the branches that
// do the work, so a new kind has to be added both here and in parseData. "heartbeat" is listed
// too, although parseWebsocketResponse returns on it before parseData is reached.
const std::vector<std::string_view>& WebSocketMessageParser::handledKinds() {
  static const std::vector<std::string_view> kinds = {
      "heartbeat",      "timeout",       "list",          "connected",        "closed",
      "backupset",      "settings",      "scheduler",     "startstop",        "archivecleanup",
      "info",           "treeview",      "progress",      "backup",           "getdefaultbkpset",
      "getlocalbkpset", "getscheduler",  "getsettings",   "getlog",           "getarchivecleanup",
      "errorreport",    "logdelete",     "logdetail",     "getpath",          "setpath",
      "restore",        "localrestore",  "bkplocsize",    "setdrive",         "restorestop",
      "localbackupset", "defaultbackupset", "adopt",      "adoption",         "update_groups",
      "rename_group",   "delete_group",  "deletecomputer"};
  return kinds;
}

WebSocketMessageParser::WebSocketMessageParser(Services services, Identity identity)
    : s_(std::move(services)), id_(std::move(identity)) {
  constexpr const char* who = "The web-socket message parser";
  // The checks read the members because the parameters have already been moved from. Only the
  // clock, the accounts and a living owner are demanded here; callbacks such as fetchGroups or
  // settingsStore may be unset and are tested where they are used.
  requireClock(s_.clock, who);
  requireService(s_.accounts.get(), who, "the accounts");
  if (s_.owner.expired()) throw std::invalid_argument(std::string(who) + " was built without its remote client");
}

WebSocketMessageParser::~WebSocketMessageParser() = default;

void WebSocketMessageParser::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logRemoteTrace(line, true);
}

std::string WebSocketMessageParser::tail() const {
  return " for   User: " + id_.userName + " Profile: " + id_.profileName;
}

// The account name in the form that server messages are compared with: a user "Anna" is matched as
// "anna". Calls that go to local services pass id_.userName unchanged instead.
std::string WebSocketMessageParser::serverUserName() const { return lowercaseText(id_.userName); }

// Returns a copy made under the lock, so the caller can walk the set while a group message changes
// the original.
std::set<std::string> WebSocketMessageParser::groupNames() const {
  MutexLock lock(mu_);
  return groupNames_;
}

// Leaves groupsFetched_ alone on purpose of the refresh rule: a parser that was only given names
// still asks for the groups at its first "timeout" message that has content.
void WebSocketMessageParser::setGroupNames(std::set<std::string> names) {
  MutexLock lock(mu_);
  groupNames_ = std::move(names);
}

// Gives null, after a trace, when the owner is gone or has no handler, so callers must test the
// result. The returned shared pointer keeps the handler alive after the temporary hold on the
// owner ends.
std::shared_ptr<ChannelRequestHandler> WebSocketMessageParser::handler() {
  auto owner = s_.owner.lock();
  if (!owner) {
    trace("Websocket message dropped: the remote client is gone" + tail());
    return nullptr;
  }
  auto handler = owner->requestHandler();
  if (!handler) trace("Websocket message dropped: the remote client has no request handler" + tail());
  return handler;
}

// None means either that there was no handler or that the handler had no answer. reply() treats
// both alike and sends nothing.
std::optional<Value> WebSocketMessageParser::command(const std::string& kind, const Value& content) {
  auto h = handler();
  if (!h) return std::nullopt;
  return h->parseWebSockData(content, kind);
}

// ---------------------------------------------------------------- receiving

void WebSocketMessageParser::parseWebsocketResponse(WebSocketChannel& channel, const Value& message) {
  if (!message.isDictionary()) {
    trace("Websocket message dropped: not an object" + tail());
    return;
  }
  const std::string kind = message.stringFor("channeltype");
  if (kind == "heartbeat") return;
  // Either key marks a propagation. parsePropagationdata then decides what is left to act on; none
  // or an empty dictionary ends the work here. Any other message goes on unchanged.
  const bool propagated = message.contains("grp") || message.contains("cname");
  std::optional<Value> remaining = message;
  if (propagated) remaining = parsePropagationdata(message);
  if (!remaining || remaining->size() == 0) return;
  // The change is applied before the server copy is requested below, because pushDataToDB receives
  // only a type name and not the content. A message without "grp" and "cname" stops right after
  // this step.
  parseData(channel, *remaining);
  if (!remaining->contains("grp") && !remaining->contains("cname")) return;
  // The server's copy of the document the propagation changed.
  static const std::pair<const char*, const char*> kCopies[] = {{"settings", "Settings"},
                                                                {"scheduler", "Scheduler"},
                                                                {"defaultbackupset", "OnlineBackupSet"},
                                                                {"localbackupset", "LocalBackupSet"},
                                                                {"archivecleanup", "archivecleanup"}};
  // The kind comes from what the propagation step returned, not from the original message. For
  // example "defaultbackupset" asks for a copy of "OnlineBackupSet", while "startstop" has no row
  // in the table and asks for none.
  const std::string remainingKind = remaining->stringFor("channeltype");
  for (const auto& [from, type] : kCopies) {
    if (remainingKind != from) continue;
    if (!s_.pushDataToDB) {
      trace(std::string("Server copy of ") + type + " skipped: no server copy" + tail());
      return;
    }
    s_.pushDataToDB(type);
  }
}

void WebSocketMessageParser::parseData(WebSocketChannel& channel, const Value& message) {
  if (!message.isDictionary()) return;
  const std::string kind = message.stringFor("channeltype");
  const Value* contentPtr = message.get("content");
  // A missing "content" becomes a null Value, so the branches always have a value to pass on and
  // each callee checks the type it needs.
  const Value content = contentPtr ? *contentPtr : Value();

  if (kind == "timeout") {
    refreshGroups(content);
  } else if (kind == "list" || kind == "connected" || kind == "closed") {
    countBrowsers(channel, kind, content);
  } else if (kind == "backupset" || kind == "settings" || kind == "scheduler" || kind == "startstop" ||
             kind == "archivecleanup") {
    // These kinds go to the handler without a reply to the browser, unlike the branches that use
    // command() and reply().
    if (auto h = handler()) h->parseData(content, kind);
  } else if (kind == "info" || kind == "treeview") {
    // The answer is sent before the extra document. On a first call, where "firstcall" is the
    // number 1, the browser's "info" is followed by a "defaultbackupset" push; the empty content
    // makes pushDataForChannel load that document itself.
    reply(channel, message, kind, command(kind, content));
    if (kind == "info" && content.isDictionary()) {
      const Value* first = content.get("firstcall");
      if (first && first->isNumber() && first->asInteger() == 1) pushDataForChannel(channel, "defaultbackupset", {});
    }
  } else if (kind == "progress" || kind == "backup") {
    parseProgressChannelData(content);
  } else if (auto replyKind = getChannelTypeFor(kind)) {
    // The answer carries the document's kind, not the request's: "getlog" is answered as "log". A
    // kind that getChannelTypeFor does not know yields none, and the chain moves on to the next
    // branch.
    reply(channel, message, *replyKind, getDataForChannel(kind));
  } else if (kind == "errorreport" || kind == "logdelete" || kind == "logdetail" || kind == "getpath" ||
             kind == "bkplocsize") {
    // "errorreport" and "logdelete" answer "success" only when the report was
    // taken or a monitor was told; the handler answers nothing otherwise.
    reply(channel, message, kind, command(kind, content));
  } else if (kind == "setpath" || kind == "restore" || kind == "localrestore" || kind == "setdrive" ||
             kind == "restorestop") {
    (void)command(kind, content);
  } else if (kind == "localbackupset" || kind == "defaultbackupset") {
    parseBackupSetData(content, kind);
  } else if (kind == "adopt" || kind == "adoption") {
    parseAdoptdata(content);
  } else if (kind == "update_groups" || kind == "rename_group" || kind == "delete_group") {
    parseGroupChange(kind, content);
  } else if (kind == "deletecomputer") {
    parseDeleteComputerData(content);
  }
  // Any other kind is dropped.
}

void WebSocketMessageParser::reply(WebSocketChannel& channel, const Value& message, const std::string& kind,
                                   const std::optional<Value>& answer) {
  // No message goes out for a missing or null answer, so a browser cannot take the silence for a
  // result. Otherwise the request's "bid" is copied into the answer.
  if (!answer || answer->isNull()) return;
  channel.sendMessage(message.stringFor("bid"), kind, *answer);
}

// ---------------------------------------------------------------- browsers

void WebSocketMessageParser::countBrowsers(WebSocketChannel& channel, const std::string& kind, const Value& content) {
  // The count lives in the channel, and pushDataForChannel reads it to decide whether progress is
  // worth sending. Only entries whose "gid" is "gid_web" change it: "list" and "connected" add one
  // per entry, "closed" takes one off.
  if (!content.isArray()) return;
  for (const Value& entry : content.array()) {
    if (!entry.isDictionary() || entry.stringFor("gid") != "gid_web") continue;
    std::int64_t count = channel.connectedBrowsersCount();
    if (kind == "closed") {
      // Keeps the count from going below zero. With a count of 1 and a "closed" message naming two
      // web entries, the first sets it to 0 and the second is skipped.
      if (count <= 0) continue;
      channel.setConnectedBrowsersCount(--count);
      trace("Browser disconnected count :" + std::to_string(count) + " for User: " + id_.userName +
            " Profile: " + id_.profileName);
    } else {
      channel.setConnectedBrowsersCount(++count);
      trace(kind == "list" ? "Browser connected with list chanel count :" + std::to_string(count) +
                                 " for User: " + id_.userName + " Profile: " + id_.profileName
                           : "Browser connected with connected chanel coount: " + std::to_string(count) +
                                 "  for User: " + id_.userName + " Profile: " + id_.profileName);
    }
  }
}

// ---------------------------------------------------------------- groups

std::string WebSocketMessageParser::groupsCallRecordPath() const {
  return AccountFiles::userGroupCallInfoPath(id_.profileName, id_.userName);
}

void WebSocketMessageParser::refreshGroups(const Value& content) {
  // A "timeout" message with empty content does not trigger a refresh.
  if (isEmptyContent(&content)) return;
  if (!s_.fetchGroups) {
    trace("User groups not refreshed: no group service" + tail());
    return;
  }
  const std::string record = groupsCallRecordPath();
  const double now = secondsSince1970(s_.clock->now());
  bool fetchedHere = false;
  {
    // The lock covers only the read of the flag and is released before the file is read and the
    // groups are fetched, so groupNames() does not wait for either.
    MutexLock lock(mu_);
    fetchedHere = groupsFetched_;
  }
  // The record keeps the account's group calls to one an hour; a parser
  // that never fetched (a client rebuilt within the hour) asks all the same,
  // or it would miss every group propagation until the hour is over.
  if (fetchedHere && !record.empty()) {
    // A record that is missing, unreadable or without a proper date does not hold the fetch back;
    // only a date younger than kGroupsRefreshSeconds does.
    auto stored = readUntrustedPlistFile(record);
    const Value* last = stored && stored->isDictionary() ? stored->get("lastTimeApiCalled") : nullptr;
    if (last && last->isDate() && clampedInteger<std::int64_t>(now - last->date().secondsSince1970) < kGroupsRefreshSeconds)
      return;
  }
  auto groups = s_.fetchGroups();
  // On a failed fetch the known names stay, and neither the flag nor the record changes, so a
  // later "timeout" can try again.
  if (!groups) {
    trace("User groups not fetched" + tail());
    return;
  }
  {
    // The names and the flag change under one lock, so no reader sees the flag set with the old
    // names. The fetched set replaces the whole previous one.
    MutexLock lock(mu_);
    groupNames_ = std::move(*groups);
    groupsFetched_ = true;
  }
  if (record.empty()) return;
  std::error_code ec;
  // The error code is not looked at because a folder that could not be made shows up as a failed
  // write below, which is traced. The names in memory are already updated by then, so a failed
  // write loses only the time of this call.
  std::filesystem::create_directories(std::filesystem::path(record).parent_path(), ec);
  auto bytes = serializePlist(Value::makeDictionary({{"lastTimeApiCalled", Value::dateFromSeconds1970(now)}}));
  const Status written = bytes ? writeFileAtomically(record, *bytes, 0644, 0, 0) : bytes.status();
  if (!written.isOk()) trace("User groups call record not written: " + written.message() + tail());
}

void WebSocketMessageParser::parseGroupChange(const std::string& kind, const Value& content) {
  if (!content.isDictionary()) return;
  // Held for the whole change, so a reader never sees the set between the clear and the refill.
  // Code called from here must not take mu_ again; serverUserName() does not.
  MutexLock lock(mu_);
  if (kind == "update_groups") {
    bool mine = false;
    for (const auto& user : splitText(content.stringFor("users"), ","))
      if (user == serverUserName()) mine = true;
    // The message may be about other accounts. Only if "users" holds this account's lowercase name
    // is the set replaced by "newGroups"; it is a replacement and not an addition, so groups left
    // out are lost.
    if (!mine) return;
    groupNames_.clear();
    for (const auto& name : splitText(content.stringFor("newGroups"), ",")) groupNames_.insert(name);
  } else if (kind == "rename_group") {
    // The new name is added only if the old one was held. With {"sales"}, renaming "sales" to
    // "trade" gives {"trade"}, while renaming "ops" to "dev" leaves the set as it was.
    if (groupNames_.erase(content.stringFor("groupname")) > 0) groupNames_.insert(content.stringFor("groupnewname"));
  } else if (kind == "delete_group") {
    groupNames_.erase(content.stringFor("deleted_group"));
  }
}

// ---------------------------------------------------------------- backups

void WebSocketMessageParser::parseProgressChannelData(const Value& content) {
  if (!content.isDictionary() || !content.contains("backupsetname")) return;
  const auto start = remoteBackupStartForSet(content.stringFor("backupsetname"), id_.profileName);
  // A set name for which no start can be built is ignored without a trace.
  if (!start) return;
  const std::string at = " \t\t\tbrowser: " + std::string() + " User: " + id_.userName + " Profile: " + id_.profileName + " ";
  if (start->local) {
    trace("Progress channel. Local Backup Start." + at);
    trace("Local Backup Started/ " + at);
  } else {
    trace("Progress channel. Online Backup Start." + at);
    trace("Online Backup Started/ " + at);
  }
  auto owner = s_.owner.lock();
  if (!owner) {
    trace("Dashboard backup start dropped: the remote client is gone" + tail());
    return;
  }
  // The start is passed to the owner as a request with EStartAction; this method neither runs the
  // backup nor reports back to the browser.
  owner->receivedCoreOperationMessageWithDetails(
      remoteOperationRequest(EStartAction, start->details, id_.userName, id_.profileName));
}

std::string WebSocketMessageParser::removeCurrentVolumePathComponent(const std::string& path) {
  // The volume name to remove comes from the localized strings, not from the path itself.
  return BackupSetDocuments::removeCurrentVolumePathComponent(path, MVLocalizedString("StartupVolumeDisplayName"));
}

void WebSocketMessageParser::parseBackupSetData(const Value& records, const std::string& kind) {
  // Only an array is accepted as the new set. Records that are not dictionaries or have no path
  // are skipped one by one, and the rest are still used.
  if (!records.isArray()) return;
  std::vector<std::string> paths;
  for (const Value& record : records.array()) {
    if (!record.isDictionary()) continue;
    std::string path = record.stringFor("path");
    if (path.empty()) continue;
    // An entry without a slash is a bare name and is stored as it came; only real paths go through
    // the clean-up.
    if (path.find('/') != std::string::npos) {
      replaceAll(path, path.substr(0, path.find('/')), "");
      replaceAll(path, "\\", "");
      path = removeCurrentVolumePathComponent(path);
      path = standardizePath(path);
    }
    // The clean-up can leave nothing of a path, so emptiness is checked a second time.
    if (!path.empty()) paths.push_back(path);
  }
  const std::string type = kind == "localbackupset" ? "LocalBackupSet" : "OnlineBackupSet";
  auto store = s_.settingsStore ? s_.settingsStore() : nullptr;
  if (!store) {
    trace("Websocket " + kind + ": no settings store; set change dropped" + tail());
    return;
  }
  // Gets the complete list in one call, in the order of the records. A failure is traced and not
  // reported to the server.
  const Status updated = store->updateBackupset(paths, type, id_.profileName, id_.userName);
  if (!updated.isOk()) trace("Websocket " + kind + ": set not replaced: " + updated.message() + tail());
}

// ---------------------------------------------------------------- documents

std::optional<std::string> WebSocketMessageParser::getChannelTypeFor(const std::string& requestKind) {
  // This mapping is the reverse of kDocuments in pushDataForChannel, and the two must agree:
  // "getscheduler" gives "scheduler" here, and "scheduler" leads back to "getscheduler" there.
  if (requestKind == "getsettings") return "settings";
  if (requestKind == "getlog") return "log";
  if (requestKind == "getdefaultbkpset") return "defaultbackupset";
  if (requestKind == "getlocalbkpset") return "localbackupset";
  if (requestKind == "getscheduler") return "scheduler";
  if (requestKind == "getarchivecleanup") return "archivecleanup";
  return std::nullopt;
}

std::optional<Value> WebSocketMessageParser::getDataForChannel(const std::string& requestKind) {
  // The log list is handled before the settings store is asked for, so it is available without
  // one. An empty list counts as no document, so no answer is sent.
  if (requestKind == "getlog") {
    if (!s_.logList) return std::nullopt;
    auto list = s_.logList();
    if (!list || !list->isArray() || list->size() == 0) return std::nullopt;
    return list;
  }
  auto store = s_.settingsStore ? s_.settingsStore() : nullptr;
  if (!store) {
    trace("Websocket " + requestKind + ": no settings store; no document" + tail());
    return std::nullopt;
  }
  const std::string& profile = id_.profileName;
  const std::string& user = id_.userName;
  std::optional<Value> document;
  if (requestKind == "getsettings") document = store->updateSettingsInPresesistance(profile, user, false);
  else if (requestKind == "getdefaultbkpset")
    document = store->getBackupSetSizeDetailsForBackupType("OnlineBackupSet", profile, user, true);
  else if (requestKind == "getlocalbkpset")
    document = store->getBackupSetSizeDetailsForBackupType("LocalBackupSet", profile, user, true);
  else if (requestKind == "getscheduler") document = store->updateSchedulerInPresesistance(profile, user, "online", false);
  else if (requestKind == "getarchivecleanup")
    document = store->updatePeriodicCleanupSettingsInPresesistance(profile, user, false);
  // An unknown request kind leaves the document unset and ends here too, together with a null one
  // from the store.
  if (!document || document->isNull()) return std::nullopt;
  return document;
}

void WebSocketMessageParser::pushDataForChannel(WebSocketChannel& channel, const std::string& kind,
                                                const std::optional<Value>& content) {
  // Progress is of use only to a connected browser, so it is dropped while the count is below 1.
  // Other kinds are sent whatever the count.
  if (kind == "progress" && channel.connectedBrowsersCount() < 1) {
    trace("Push progress failed as connected browsers not found");
    return;
  }
  std::optional<Value> document;
  static const std::pair<const char*, const char*> kDocuments[] = {
      {"defaultbackupset", "getdefaultbkpset"}, {"localbackupset", "getlocalbkpset"}, {"settings", "getsettings"},
      {"scheduler", "getscheduler"},            {"log", "getlog"},                    {"archivecleanup", "getarchivecleanup"}};
  for (const auto& [documentKind, request] : kDocuments)
    if (kind == documentKind) document = getDataForChannel(request);
  // Content given by the caller wins over the loaded document. A kind without a row in the table,
  // such as "progress", is therefore sent only if the caller supplies content.
  const std::optional<Value>& sent = content && !content->isNull() ? content : document;
  if (!sent || sent->isNull()) return;
  // A push answers no request, so there is no browser's "bid" to copy and a fixed word takes its
  // place.
  channel.sendMessage("dummy", kind, *sent);
}

// ---------------------------------------------------------------- adoption and removal

void WebSocketMessageParser::parseAdoptdata(const Value& content) {
  if (isEmptyContent(&content)) return;
  trace("Found device Info list  \t\t\tdevice Info: " + content.toJson() + " ");
  const std::optional<std::string> device = s_.deviceId ? s_.deviceId() : std::nullopt;
  trace("Current device Id: " + device.value_or("(null)") + tail());
  // If the server sends a list, only its first element is compared; a matching device further down
  // is not noticed.
  const Value& entry = firstOf(content);
  if (!entry.isDictionary()) return;
  const std::string did = entry.stringFor("did");
  // Only this computer's own, known device id: an empty one names nothing.
  if (!device || device->empty() || did != *device) return;
  trace("Found deviceID:" + did + " matches current deviceId :" + *device);
  if (!s_.stopForAdoption) {
    trace("Adoption not acted on: no adoption service" + tail());
    return;
  }
  // Reached only after the ids matched exactly. The stop itself is left to the callback, which
  // gets the account name as stored and the matched id.
  s_.stopForAdoption(id_.userName, did);
}

void WebSocketMessageParser::parseDeleteComputerData(const Value& content) {
  // Content must be a non-empty dictionary before it is traced and compared.
  if (isEmptyContent(&content) || !content.isDictionary()) return;
  trace("Delete computer request recieved :" + content.toJson());
  trace("Current computer user:" + serverUserName() + " profile:" + id_.profileName + " mid:" + id_.machineId +
        " hname:" + id_.machineName + " ");
  // Every one of the four must name this computer's account and profile;
  // an empty value of ours matches nothing.
  const bool match = !id_.userName.empty() && !id_.profileName.empty() && !id_.machineId.empty() &&
                     !id_.machineName.empty() && content.stringFor("cname") == serverUserName() &&
                     content.stringFor("pname") == id_.profileName && content.stringFor("mid") == id_.machineId &&
                     content.stringFor("hname") == id_.machineName;
  if (!match) return;
  if (!s_.removeComputer) {
    trace("Computer removal not acted on: no removal service" + tail());
    return;
  }
  // The callback gets the account name as stored, not the lowercase form used for the match, along
  // with the whole content of the request.
  s_.removeComputer(id_.userName, id_.profileName, content);
}

}  // namespace tarsel::remote
