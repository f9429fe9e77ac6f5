// The remote client's web-socket flow: the notification socket, the
// registration row, the dashboard status with its alert codes, and the
// adopted device's push.
#include <algorithm>
#include <cctype>

#include <pugixml.hpp>

#include "daemon/core/accounts/ProfileStatusFile.h"
#include "daemon/remote/channels/ConnectedChannels.h"
#include "daemon/remote/console_requests/DashboardLogList.h"
#include "daemon/remote/websocket/DBReadWriteWebSocketConnection.h"
#include "daemon/remote/websocket/WebSocketMessageParser.h"
#include "daemon/remote/websocket/WebSocketProtocol.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/http/UserAgent.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// bytes of non-ASCII names would be where char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A last backup status is one short text.
constexpr std::size_t kMaxLastStatusBytes = 64u << 10;

// Empty for the standard application name. Otherwise it is the full name with its spaces removed
// and a suffix added: "My Backup" becomes "MyBackupforMac".
std::string appName() {
  if (MVLocalizedString("ApplicationName") == "Tarsel") return std::string();
  std::string full = MVLocalizedString("ApplicationFullName");
  full.erase(std::remove(full.begin(), full.end(), ' '), full.end());
  return full + "forMac";
}

}  // namespace

// What the notification socket asks of the client; holds it weakly, so a
// channel never keeps a replaced client alive.
class ConnectedChannels::SocketOwner final : public WebSocketChannelOwner {
 public:
  // Each method locks the weak pointer for the length of one call. Once the client is gone there
  // is no server time, reachability and wakefulness read as false, and the two setters do nothing.
  explicit SocketOwner(std::weak_ptr<ConnectedChannels> client) : client_(std::move(client)) {}
  std::optional<std::string> getServerTime() override {
    auto c = client_.lock();
    return c ? c->serverTimeForSockets() : std::nullopt;
  }
  void resetServerTime() override {
    if (auto c = client_.lock()) c->resetServerTime();
  }
  void setIsRemoteAccessStarted(bool started) override {
    if (auto c = client_.lock()) c->started_ = started;
  }
  bool isNetworkReachability() override {
    auto c = client_.lock();
    return c && c->reachable_.load();
  }
  bool isMachineAwake() override {
    auto c = client_.lock();
    return c && c->awake_.load();
  }

 private:
  std::weak_ptr<ConnectedChannels> client_;
};

// Turns an empty server time into nullopt, so that socket and table calls can tell "no time yet"
// from a real value.
std::optional<std::string> ConnectedChannels::serverTimeForSockets() const {
  const std::string st = encodedServerTime();
  if (st.empty()) return std::nullopt;
  return st;
}

// Made on first use and then handed to each channel this client starts. It relies on
// weak_from_this(), so the client must already be held by a shared_ptr; called from the
// constructor, the owner would hold an empty pointer for good.
std::shared_ptr<ConnectedChannels::SocketOwner> ConnectedChannels::socketOwner() {
  MutexLock lock(socketMu_);
  if (!socketOwner_) socketOwner_ = std::make_shared<SocketOwner>(weak_from_this());
  return socketOwner_;
}

std::shared_ptr<WebSocketChannel> ConnectedChannels::webSocketChannel() const {
  MutexLock lock(socketMu_);
  return webSocketChannel_;
}

// Collects the services and the identity, swaps the new channel in under socketMu_, and only then
// closes the old channel and starts the new one. Nothing is started when the socket I/O or queue
// is absent or the client has been stopped.
void ConnectedChannels::startWebsocketChannel() {
  remoteTrace("Start Websocket channel for  User: " + params_.userName + " Profile: " + params_.profileName);
  if (!services_.webSocketIo || !services_.webSocketQueue) {
    trace("Websocket channel not started: no web-socket I/O");
    return;
  }
  if (stop_->stopped()) return;
  WebSocketChannel::Services s;
  s.clock = services_.clock;
  s.io = services_.webSocketIo;
  s.queue = services_.webSocketQueue;
  s.owner = socketOwner();
  s.proxy = services_.proxy;
  s.trust = services_.webSocketTrust;
  if (services_.webSocketParser) s.parser = services_.webSocketParser(*this);
  // Kept in a local because s is moved into the channel below, while the client needs the parser
  // afterwards as well.
  auto parser = s.parser;
  // The groups are set before the channel starts, so the first messages already meet a parser that
  // knows them.
  if (parser && !params_.currentGroups.empty()) parser->setGroupNames(params_.currentGroups);
  WebSocketIdentity id;
  // The channel lower-cases its own copies for the address and the headers.
  id.userName = params_.userName;
  if (!params_.parentName.empty()) id.parentName = params_.parentName;
  id.profileName = params_.profileName;
  id.serverIP = params_.server;
  id.portNo = params_.port;
  id.macId = params_.machineId;
  id.clientId = webSocketClientIdFromKeyTable();
  id.origin = webSocketOriginFromKeyTable();
  auto channel = std::make_shared<WebSocketChannel>(std::move(s), std::move(id));
  std::shared_ptr<WebSocketChannel> previous;
  bool observe = false;
  {
    // Channel and parser change under one lock, so pushDataForChannel() and other readers see a
    // matching pair. The closing and starting happen after the lock is released, since a call back
    // into webSocketChannel() or groupNames() from there would need the same mutex.
    MutexLock lock(socketMu_);
    previous = std::exchange(webSocketChannel_, channel);
    webSocketParser_ = parser;
    // The flag is claimed while the lock is held, so of two overlapping starts only one adds the
    // observer. A restart without a stop in between keeps the existing observer.
    observe = !observing_ && services_.notifications;
    if (observe) observing_ = true;
  }
  // One socket per profile: a previous channel still connected is closed,
  // not left running beside the new one.
  if (previous) previous->clearWebsocketConnection();
  channel->main();
  if (observe) {
    const std::weak_ptr<ConnectedChannels> weak = weak_from_this();
    // The raw pointer is the key that stopWebsocketChannel() uses to remove the observer. The
    // callback itself goes through the weak pointer, so it does not touch a client that is already
    // destroyed.
    services_.notifications->addObserver("logOperationStatus", this, [weak](const Value& info) {
      if (auto self = weak.lock()) self->logOperationStatus(info);
    });
  }
}

// The parser pointer is copied under the lock and asked outside it. Before the first start, or
// when no parser was supplied, the set is empty.
std::set<std::string> ConnectedChannels::groupNames() const {
  std::shared_ptr<WebSocketMessageHandler> parser;
  {
    MutexLock lock(socketMu_);
    parser = webSocketParser_;
  }
  return parser ? parser->groupNames() : std::set<std::string>();
}

// Undoes startWebsocketChannel(): the observer goes first, so that notices stop arriving, and then
// the connection is closed. webSocketChannel_ is not reset, so webSocketChannel() keeps returning
// the closed channel until another start replaces it.
void ConnectedChannels::stopWebsocketChannel() {
  bool observed = false;
  std::shared_ptr<WebSocketChannel> channel;
  {
    MutexLock lock(socketMu_);
    // Taking and clearing the flag in one step means a second stop does not remove the observer
    // again, and a later start can add it anew.
    observed = std::exchange(observing_, false);
    channel = webSocketChannel_;
  }
  if (observed && services_.notifications) services_.notifications->removeObserver(this, "logOperationStatus");
  remoteTrace("Stop Websocket channel for  User: " + params_.userName + " Profile: " + params_.profileName);
  if (!channel) return;
  remoteTrace("Stopping websocket channel for user " + params_.userName + " profile " + params_.profileName + "\n");
  channel->clearWebsocketConnection();
}

std::string ConnectedChannels::fetchWebSocketURLForDBReadWrite() const {
  // Lower-cased copies: the client's names stay as the login gave them, so
  // comparisons with the login's account name keep holding.
  return tableSocketURL(params_.server, params_.port, lower(getAname()));
}

// Builds the notification address of the adopted computer. The account part is parent then user
// when the two differ: parent "boss" and user "amy" give two path segments, while an equal or
// missing parent gives one. The machine part joins the adoption's uid and profile with an
// underscore, so it names the adopted computer and not this one.
std::string ConnectedChannels::createWebsockURL(const Value& adoption) const {
  const std::string& user = params_.userName;
  const std::string& parent = params_.parentName;
  std::string account;
  if (!parent.empty() && parent != user) account = webSocketURLForm(parent) + "/" + webSocketURLForm(user);
  else if (!parent.empty()) account = webSocketURLForm(parent);
  else account = webSocketURLForm(user);
  const std::string machine =
      webSocketURLForm(adoption.stringFor("uid") + "_" + adoption.stringFor("Profile"));
  return "wss://" + params_.server + ":" + params_.port + "/ws/vexlonotify/" + account + "/" + machine + "/";
}

// Builds this client's account row. The "dk" column has three states: true gives "0", false gives
// "1", and no value leaves it blank. Mind the inversion, since the column is set when the account
// is not enabled.
Value ConnectedChannels::registrationRecord(std::optional<bool> enabled) const {
  std::string nickname;
  {
    // nickname_ is guarded by mu_, so it is copied first and the lock is released before the rest
    // of the row is gathered.
    MutexLock lock(mu_);
    nickname = nickname_;
  }
  Value record = Value::makeDictionary({{"cname", MVUtility::modifyMervoUserName(params_.userName)},
                                        {"aname", lower(getAname())},
                                        {"pname", params_.profileName},
                                        {"mid", params_.machineId},
                                        {"ver", kRowVersion},
                                        {"hname", machineName()},
                                        {"nname", nickname},
                                        {"os", "mac"},
                                        {"ct", "0"},
                                        {"alert", ""},
                                        {"la", ""},
                                        {"sf", ""},
                                        {"status", "1"},
                                        {"blc", ""},
                                        {"dk", enabled ? (*enabled ? "0" : "1") : ""}});
  // Only a plain registration carries these two columns; a row that switches the account on or off
  // goes without them.
  if (!enabled) {
    record.set("AddField4", Value("0"));
    record.set("appname", Value(appName()));
  }
  return record;
}

// Writes the account row, reports the registration and then reads the row back. A missing record,
// or one that is not a dictionary, is replaced by a fresh registrationRecord().
void ConnectedChannels::registerMacUsingWebSocketConnectionWithDictionary(std::optional<Value> record) {
  const std::string app = appName();
  remoteTrace("Register MAC with Appname: " + app);
  if (!services_.tables) {
    trace("Registration skipped: no table transport");
    return;
  }
  Value row = record && record->isDictionary() ? *record : registrationRecord(std::nullopt);
  // The presence of "appver" marks a row that the caller has already completed, and such a row is
  // sent as it came. registrationRecord() does not set that column, so a default row is always
  // filled in here.
  if (!row.contains("appver")) {
    // The release date where the key table has one.
    std::string released = MVLocalizedString("ReleaseDate");
    // A missing entry comes back as the key itself, which must not end up in the version column.
    // With no date, version "7.2" is sent as "7.2_", with the underscore kept.
    if (released == "ReleaseDate") released.clear();
    row.set("appver", Value(tarselBundleVersion() + "_" + released));
    row.set("lip", Value(MVUtility::getIPAddress()));
    row.set("hip", Value(""));
    row.set("AddField4", Value("0"));
    row.set("dedup",
            Value(services_.dedupUser && services_.dedupUser(params_.userName, params_.profileName) ? "yes" : "no"));
    row.set("appname", Value(app));
  }
  (void)services_.tables->writeToDB(fetchWebSocketURLForDBReadWrite(), row, "userinformation",
                                    serverTimeForSockets(), true);
  if (services_.registered) services_.registered(params_.userName, params_.profileName);
  (void)getAccountStatusUsingWebSocketConnection();
}

// Reads this account's row from the server. accountRecordRequest() turns the names into the
// address, content and table. The result is nullopt without a table transport, and otherwise
// whatever the read returned.
std::optional<Value> ConnectedChannels::getAccountStatusUsingWebSocketConnection() {
  if (!services_.tables) return std::nullopt;
  AccountRecordQuery query;
  query.user = params_.userName;
  query.profile = params_.profileName;
  query.machineId = params_.machineId;
  query.server = params_.server;
  query.port = params_.port;
  query.parentName = params_.parentName;
  const AccountRecordReader::Request request = accountRecordRequest(query);
  auto row = services_.tables->readFromDB(request.url, request.content, request.table, serverTimeForSockets(), true);
  remoteTrace("read from userinformation table " + (row ? row->toJson() : std::string("(null)")));
  return row;
}

// Joins the time and a state digit with an underscore. Not blocked gives 0 with the keep-alive
// marker and 1 without it; blocked gives 2 with the marker and 3 without. When a service is not
// set, the marker counts as present and the profile as not blocked, so the digit is then 0.
std::string ConnectedChannels::getAccountStatusOfProfile(const std::string& profile,
                                                         const std::string& decodedTime) const {
  const bool marker = !services_.keepAliveMarker || services_.keepAliveMarker(profile);
  const bool isBlocked = services_.blocked && services_.blocked(profile);
  const int state = isBlocked ? (marker ? 2 : 3) : (marker ? 0 : 1);
  return decodedTime + "_" + std::to_string(state);
}

// Packs the profile's alert codes as a JSON list in base64. The type is the code divided by 100
// without the remainder, so code 1205 gives type 12 and errcode 1205. No codes gives an empty
// string rather than an encoded empty list.
std::string ConnectedChannels::getAlertsForProfile(const std::string& profile) const {
  const auto codes = ProfileStatusFile::alertCodes(profile);
  if (codes.empty()) return std::string();
  Value list = Value::makeArray();
  for (int c : codes)
    list.push(Value::makeDictionary({{"type", Value(static_cast<std::int64_t>(c / 100))},
                                     {"errcode", Value(static_cast<std::int64_t>(c))}}));
  return MVUtility::getBase64EncodedStringFromString(MVUtility::getJSONstringFromObject(list));
}

// Sends again the status that updateBackupStatusInDashboard() saved when an earlier write got no
// proper answer. Having no saved file is the normal case and ends quietly.
void ConnectedChannels::updateLastBackupStatusInDashboard() {
  if (!services_.lastBackupStatusPath || !services_.work) return;
  const std::string path = services_.lastBackupStatusPath(params_.userName);
  const ProfileFiles files;
  if (path.empty() || !files.exists(path)) return;
  // The size limit keeps an unexpectedly large file from being loaded and sent as a status.
  auto text = files.read(path, kMaxLastStatusBytes);
  if (!text) return;
  postStatus(*text, kRepeatedStatus, false);
}

// The flag decides what a failed send does later: a status in progress is simply dropped, while a
// final one (progress 0) is saved to disk for another try.
void ConnectedChannels::postBackupStatusToDashboard(const std::string& record, bool inProgress) {
  postStatus(record, inProgress ? kStatusInProgress : 0, false);
}

// Hands the network work to the queue so the caller does not wait for it.
void ConnectedChannels::postStatus(const std::string& status, int progress, bool lastActivity) {
  if (!services_.work) {
    trace("Dashboard status not sent: no work queue");
    return;
  }
  // A strong pointer is captured on purpose: the client stays alive until the queued operation has
  // run or been discarded.
  auto self = shared_from_this();
  services_.work->addOperation(
      [self, status, progress, lastActivity] { self->updateBackupStatusInDashboard(status, progress, lastActivity); },
      "dashboardStatus");
}

// Runs on the work queue and writes the full dashboard row. What follows depends on progress:
// kStatusInProgress and kRepeatedStatus leave no trace on disk after a failure, while other values
// save the text for updateLastBackupStatusInDashboard().
void ConnectedChannels::updateBackupStatusInDashboard(const std::string& status, int progress, bool lastActivity) {
  remoteTrace("Update backup status in Admin Dashboard for User:" + params_.userName + "  : Profile  " +
              params_.profileName);
  if (!services_.tables) return;
  const std::string st = encodedServerTime();
  // Both forms of the time are needed: "st" takes it encoded as received, while the account status
  // and the last activity take it decoded.
  const std::string decoded = urlEncode::decrtyptServerTime(st);
  // A profile with no alerts is sent as a single space in the row below, not as an empty string.
  const std::string alerts = getAlertsForProfile(params_.profileName);
  std::string nickname;
  {
    MutexLock lock(mu_);
    nickname = nickname_;
  }
  Value row = Value::makeDictionary({{"cname", MVUtility::modifyMervoUserName(params_.userName)},
                                     {"aname", lower(getAname())},
                                     {"pname", params_.profileName},
                                     {"mid", params_.machineId},
                                     {"hname", machineName()},
                                     {"nname", nickname},
                                     {"ver", kRowVersion},
                                     {"os", "mac"},
                                     {"ct", "0"},
                                     {"at", getAccountStatusOfProfile(params_.profileName, decoded)},
                                     {"lbs", status},
                                     {"st", st},
                                     {"alert", alerts.empty() ? std::string(" ") : alerts}});
  // The column is left out, not blanked, when there is no new activity, so this row brings no
  // last-activity value of its own.
  if (lastActivity) row.set("la", Value(decoded));
  const auto answer = services_.tables->writeToDB(fetchWebSocketURLForDBReadWrite(), row, "userinformation",
                                                  serverTimeForSockets(), true);
  // Only a dictionary counts as success; no answer or another kind of value is handled as a
  // failure below.
  if (answer && answer->isDictionary()) {
    if (progress == kRepeatedStatus)
      remoteTrace("SuccessFully updated last backup status for user : " + params_.userName);
    return;
  }
  // A progress text is soon out of date, so it is not kept for a later send.
  if (progress == kStatusInProgress) return;
  // A repeated send must not reach the file write below. Its text either came from that file
  // already or is the empty one from logOperationStatus(), which would overwrite a saved status.
  if (progress == kRepeatedStatus) {
    remoteTrace("error while updating last backup for user : " + params_.userName);
    return;
  }
  // Only a final status gets this far. The folder is made first because the atomic write needs it
  // to exist, and each save replaces the previous one, so just the latest status is kept.
  const std::string path = services_.lastBackupStatusPath ? services_.lastBackupStatusPath(params_.userName) : "";
  if (!path.empty()) {
    const ProfileFiles files;
    (void)files.makeFolders(path.substr(0, path.rfind('/')));
    (void)writeFileAtomically(path, status, 0644);
  }
  remoteTrace("Could not update Interactive backup status for remote manage");
}

// Observer callback for operation notices. It records the notice for this profile and then queues
// a dashboard update that carries the result.
void ConnectedChannels::logOperationStatus(const Value& info) {
  if (params_.parentName.empty()) return;  // no administrator dashboard
  // The client's own names, compared exactly with the notice's.
  if (!params_.userName.empty() && info.stringFor("UserName") != params_.userName &&
      info.stringFor("ProfileName") != params_.profileName)
    return;
  // While offline the notice is neither recorded nor sent.
  if (!reachable_.load()) return;
  // The record of this client's profile only: a notice never writes another's.
  const bool lastActivity = DashboardLogList::recordOperationNotice(
      params_.profileName, info, urlEncode::decrtyptServerTime(encodedServerTime()),
      [this](const std::string& line) { trace(line); });
  // There is no status text to keep, so the repeated form is used and a failed send leaves the
  // saved status file alone. The flag from the record decides whether the last-activity time goes
  // along.
  postStatus("", kRepeatedStatus, lastActivity);
}

// Tells the adopted computer about its adoption, trying until one send succeeds or the attempts
// run out. The attempt argument is the starting index, so a caller that passes a higher one gets
// fewer tries, and one at or above kDevicePushAttempts gets none. The send is synchronous and
// there are pauses between tries, so this blocks the calling thread.
void ConnectedChannels::pushDeviceInfoViaWebsocketOnMachineAdoptForDevice(const Value& adoption, int attempt) {
  for (int n = attempt; n < kDevicePushAttempts; ++n) {
    // The first try goes out at once and each later one waits first. The wait also watches the
    // stop signal, so stopping the client ends the loop instead of sitting out the pause.
    if (n > 0 && stop_->waitFor(*services_.clock, kDevicePushPause)) return;
    remoteTrace("Pushing Device info Via Websockeyt:" + adoption.toJson() + " \nAdopted By \t\t\tUser: " +
                params_.userName + " Profile: " + params_.profileName);
    const std::string line = " \t\t User: " + params_.userName + " Profile: " + params_.profileName +
                             " deviceID: " + adoption.stringFor("device_id") + " machineID: " +
                             adoption.stringFor("uid") + "  adoptTime:" + adoption.stringFor("dtime");
    const auto st = serverTimeForSockets();
    if (st && services_.webSocketIo && services_.webSocketQueue) {
      DBReadWriteWebSocketConnection::Services s;
      s.clock = services_.clock;
      s.io = services_.webSocketIo;
      s.queue = services_.webSocketQueue;
      s.trust = services_.webSocketTrust;
      if (services_.proxy) s.proxy = services_.proxy->proxySettings();
      s.clientId = webSocketClientIdFromKeyTable();
      // Every attempt gets a new connection, so nothing is carried over from one that failed.
      DBReadWriteWebSocketConnection connection(std::move(s));
      connection.setOperationType(DBReadWriteWebSocketConnection::kAdopt);
      connection.setContent(Value::makeDictionary(
          {{"did", "5c0b" + adoption.stringFor("device_id") + "4b5z"}, {"dtime", adoption.stringFor("dtime")}}));
      // The "deviceID" header carries the adoption's uid, while its device_id travels in the
      // content above. The two are different fields and must not be swapped.
      const Value headers = Value::makeDictionary({{"deviceID", adoption.stringFor("uid")},
                                                   {"cname", params_.userName},
                                                   {"pname", adoption.stringFor("Profile")},
                                                   {"aname", params_.parentName}});
      WebSocketEnd end;
      if (!connection.sendSynchronousRequestWithURL(createWebsockURL(adoption), *st, headers, &end)) {
        remoteTrace("Error  while Pushing device info:" + line + " error:" + end.description);
        continue;
      }
    }
    remoteTrace("Pushed device info:" + line);
    return;
  }
}

// Fetches the stored settings of an adopted profile and hands them to the notification parser to
// apply. The profile and machine id come from the arguments, since they belong to the adopted
// computer, while the account names are this client's.
void ConnectedChannels::pullAllSettingsOnBucketAdoptionForProfileFromDB(const std::string& profile,
                                                                       const std::string& machineId) {
  remoteTrace("Pull AllSettingsOnBucketAdoption started for User:" + params_.userName + "  : Profile  " + profile);
  if (!services_.tables) {
    trace("Skipped: the adopted settings pull (no table transport)");
    return;
  }
  // This account's row of the adopted computer: the names as the server
  // spells them, the adopted profile and machine id.
  const Value request = Value::makeDictionary({{"cname", MVUtility::modifyMervoUserName(params_.userName)},
                                               {"aname", lower(getAname())},
                                               {"pname", profile},
                                               {"mid", machineId},
                                               {"operation", "custom"}});
  const auto answer =
      services_.tables->readFromDB(fetchWebSocketURLForDBReadWrite(), request, "all", serverTimeForSockets(), true);
  remoteTrace("Pulled AllSettingsOnBucketAdoption for User:" + params_.userName + "  : Profile  " + profile +
              " data:" + (answer ? std::to_string(answer->toJson().size()) + " bytes" : std::string("(null)")));
  // The pointer refers into answer, which therefore has to stay in scope until the settings have
  // been applied.
  const Value* content = answer ? answer->get("content") : nullptr;
  // Empty content ends here, which also guarantees that the array case below has a first element
  // to read.
  if (!content || content->size() == 0) return;
  // The shape of the content tells the outcome: an array means that no record was found and its
  // first element may hold a message, while a dictionary holds the settings.
  if (content->isArray()) {
    const Value& first = content->at(0);
    remoteTrace("DB record not found for pullAllSettings On device Adoption from DB  User:" + params_.userName +
                "  : Profile  " + profile + " output " + (first.isDictionary() ? first.stringFor("output") : ""));
    return;
  }
  if (!content->isDictionary()) return;
  std::shared_ptr<WebSocketMessageHandler> handler;
  {
    MutexLock lock(socketMu_);
    handler = webSocketParser_;
  }
  // The cast gives null both when there is no handler and when the handler is of another kind;
  // either way nothing here can apply the settings.
  auto parser = std::dynamic_pointer_cast<WebSocketMessageParser>(handler);
  if (!parser) {
    trace("Adopted settings dropped: no notification socket parser");
    return;
  }
  parser->applyAdoptedSettings(*content);
}

// Sends one document to the connected browsers. With a WebSocketMessageParser and a channel, the
// parser decides what to send and may be given no content. Otherwise the content goes out
// directly, and then it must be present.
void ConnectedChannels::pushDataForChannel(const std::string& kind, const std::optional<Value>& content) {
  std::shared_ptr<WebSocketChannel> channel;
  std::shared_ptr<WebSocketMessageHandler> handler;
  {
    // Both pointers are read under one lock, so a restart at the same moment cannot pair the old
    // channel with the new parser.
    MutexLock lock(socketMu_);
    channel = webSocketChannel_;
    handler = webSocketParser_;
  }
  // The parser sends the current document of a document kind.
  if (auto parser = std::dynamic_pointer_cast<WebSocketMessageParser>(handler); parser && channel) {
    parser->pushDataForChannel(*channel, kind, content);
    return;
  }
  if (!channel) {
    trace("Push \"" + kind + "\" not sent: no web-socket channel");
    return;
  }
  // This check covers only the direct path; on the parser's path the call has already returned.
  // Other kinds are sent whatever the browser count.
  if (kind == "progress" && channel->connectedBrowsersCount() < 1) {
    remoteTrace("Push progress failed as connected browsers not found");
    return;
  }
  if (!content) {
    trace("Push \"" + kind + "\" not sent: no content");
    return;
  }
  channel->sendMessage("dummy", kind, *content);
}

// Turns item elements into dictionaries, one entry per attribute and each value kept as text. An
// item with name "a" and size "3" becomes name "a" and size "3", with the 3 still a string. Only
// top-level items are read; nested ones are ignored.
Value ConnectedChannels::itemsAsDictionaries(const std::string& text) {
  Value items = Value::makeArray();
  pugi::xml_document doc;
  // The minimal mode leaves escapes undecoded, so that option is added back; without it an escaped
  // ampersand in a file name would stay escaped. Any parse error returns an empty list, even if
  // earlier items were well formed.
  if (!doc.load_string(text.c_str(), pugi::parse_minimal | pugi::parse_escapes)) return items;
  for (const pugi::xml_node node : doc.children("item")) {
    Value item = Value::makeDictionary();
    for (const pugi::xml_attribute& a : node.attributes()) item.set(a.name(), Value(std::string(a.value())));
    items.push(std::move(item));
  }
  return items;
}

// Takes exactly one item. Text that does not parse yields none and is dropped here, as is text
// with several items, so a push always describes a single item.
void ConnectedChannels::pushProgressItem(const std::string& item) {
  const Value items = itemsAsDictionaries(item);
  if (items.size() != 1) {
    trace("Progress item dropped: not one item");
    return;
  }
  pushDataForChannel("progress", items.at(0));
}

}  // namespace tarsel::remote
