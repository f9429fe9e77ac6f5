// ConnectedChannels: the browser monitor, the browser lists in both forms, the
// removal of inactive browsers and the channels of a browser.
#include <algorithm>

#include "daemon/remote/channels/ConnectedChannels.h"
#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/remote/channels/ProgressChannel.h"
#include "daemon/remote/channels/RequestChannel.h"
#include "daemon/remote/websocket/WebSockChannel.h"
#include "daemon/schedule_logs/reports/RemoteProgressStop.h"
#include "foundation/engine/MVXMLParserController.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

namespace {

// A number the server may send as text or as a number; 0 when it is neither.
std::int64_t integerOf(const Value* v) {
  if (!v) return 0;
  if (v->isString()) {
    const std::string& s = v->string();
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (n > (INT64_MAX - 9) / 10) return 0;
      n = n * 10 + (s[i] - '0');
    }
    return n;
  }
  if (v->isInteger() || v->isReal()) return v->asInteger();
  return 0;
}

std::string textOf(const Value& object, const char* key) {
  const Value* v = object.get(key);
  if (!v) return "";
  if (v->isString()) return v->string();
  if (v->isInteger() || v->isReal()) return v->asString();
  return "";
}

// The whole seconds of a decoded server time: its first 10 characters.
std::int64_t secondsOf(const std::string& decodedServerTime) {
  const Value text(decodedServerTime.substr(0, 10));
  return integerOf(&text);
}

// The content of a reply: "730c560e" when present, else "content".
const Value* contentOf(const Value& reply) {
  if (!reply.isDictionary()) return nullptr;
  if (const Value* v = reply.get("730c560e")) return v;
  return reply.get("content");
}

}  // namespace

std::vector<std::string> ConnectedChannels::connectedBrowsersList() const {
  MutexLock lock(browsersMu_);
  return connectedBrowsers_;
}

std::vector<std::shared_ptr<LongPollChannel>> ConnectedChannels::channelOperations() const {
  MutexLock lock(browsersMu_);
  return channelOps_;
}

void ConnectedChannels::startMonitorThread() {
  MutexLock lock(browsersMu_);
  if (monitor_.joinable() || stop_->stopped()) return;
  // The thread holds the client during a round only (the request and its
  // handling); between rounds it waits on the client's stop signal, which it
  // shares. The client's destructor stops and joins it; when the last
  // reference ends on this thread, the thread looks at nothing of the client
  // again.
  std::weak_ptr<ConnectedChannels> weak = weak_from_this();
  monitor_ = std::thread([weak, stop = stop_, clock = services_.clock] {
    {
      auto self = weak.lock();
      if (!self) return;
      self->trace("Monitoring for Browsers.");
    }
    while (!stop->stopped()) {
      {
        auto self = weak.lock();
        if (!self) return;
        if (!self->disable_.load()) self->monitorRound();
      }
      // Switched off or not: the next look comes after the pause.
      if (stop->stopped() || stop->waitFor(*clock, kBrowserThreadSleep)) break;
    }
    if (auto self = weak.lock()) {
      self->aliveOn_ = false;
      self->stopAliveTimer();
      self->removeAllBrowsers();
    }
  });
}

void ConnectedChannels::monitorRound() {
  const std::string cname = MVUtility::modifyMervoUserName(params_.userName) + "_browser";
  const std::string st = encodedServerTime();
  // The client's stop ends the pending poll at once.
  auto out = client_.call(LongPollForm::StoredDocument, {{"cname", cname}, {"st", st}}, stop_.get());
  if (stop_->stopped()) return;
  if (out.error)
    remoteTrace("Error code : " + std::to_string(out.error->code) + "  while monitoring browsers User: " +
                params_.userName + " Profile: " + params_.profileName + " ");
  const LongPollReply& reply = out.reply;
  if (reply.kind == LongPollReply::Kind::None) return;
  if (reply.kind == LongPollReply::Kind::AuthFailed) {
    const int count = ++authFailures_;
    remoteTrace("Retrying Remote script call for user :" + params_.userName +
                " due to user authentication failed with retry count " + std::to_string(count) +
                " while moniotring browsers : " + reply.object.toJson());
    // From the second refusal on the monitor waits first: a refused account
    // is asked at most every 130 s.
    if (count > 1 && stop_->waitFor(*services_.clock, kAuthRetryWait)) return;
    resetServerTime();
    return;
  }
  const std::string decoded = urlEncode::decrtyptServerTime(st);
  const Value* content = contentOf(reply.object);
  if (content && content->isDictionary()) {
    // The first form: a browser list and a device list.
    const Value* devices = content->get("device");
    const Value* browsers = content->get("browser");
    if (browsers && browsers->isArray() && browsers->size() > 0) setMachineListWithJSONData(*browsers, decoded);
    if (devices && devices->isArray() && devices->size() > 0) {
      if (services_.devices && services_.work) {
        auto receiver = services_.devices;
        const Value list = *devices;
        const std::string user = params_.userName;
        const std::string profile = params_.profileName;
        services_.work->addOperation([receiver, list, user, profile] { receiver->checkForDeviceInfo(list, user, profile); },
                                     "deviceInfo");
      } else {
        trace("Device list dropped: no device information service");
      }
    }
    return;
  }
  if (content && content->isString()) setMachineListWithJSONDataForMervo(reply.object, decoded);
}

void ConnectedChannels::resetServerTime() {
  if (stop_->stopped()) return;
  if (!params_.pollingFlow) {
    if (!resetGate_.admit(params_.userName, params_.profileName, services_.clock->now())) {
      const std::string line = "ResetServer timecalled in  less than 120 seconds found for user " + params_.userName +
                               " profile " + params_.profileName + "\n";
      remoteTrace(line);
      MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true);
      return;
    }
    remoteTrace("ResetServer timecalled for more than 120 seconds");
    MVBackupProgressLogger::progressLogger().logDaemonTrace("ResetServer timecalled for more than 120 seconds", true);
  }
  if (!services_.freshServerTime) {
    trace("Server time not reset: no server-time service");
    return;
  }
  const std::optional<std::string> token = services_.freshServerTime(params_.userName, params_.profileName);
  remoteTrace("Reset Server time called due to user Auth failed. RemoteLogin User: " + params_.userName +
              " Profile: " + params_.profileName);
  if (token && clock_ && decodeServerTime(*token) > 0) {
    clock_->moveTo(*token);
    return;
  }
  (void)stop_->waitFor(*services_.clock, kResetFailureWait);
}

bool ConnectedChannels::handleBrowserEntry(const BrowserEntry& entry, std::int64_t now, bool secondForm,
                                           bool& inactive) {
  inactive = false;
  if (entry.time == 0 || now == 0) return false;
  if (now - entry.time > kBrowserInactiveSeconds) {
    remoteTrace("Difference between browser server time and self server time more than 5 mins " +
                (secondForm ? entry.bid : entry.raw.toJson()));
    MutexLock lock(browsersMu_);
    auto it = std::find(connectedBrowsers_.begin(), connectedBrowsers_.end(), entry.bid);
    if (it != connectedBrowsers_.end()) {
      connectedBrowsers_.erase(it);
      inactive = true;
    }
    return true;
  }
  if (entry.stage == params_.machineId + params_.profileName) {
    bool fresh = false;
    {
      MutexLock lock(browsersMu_);
      if (std::find(connectedBrowsers_.begin(), connectedBrowsers_.end(), entry.bid) == connectedBrowsers_.end()) {
        connectedBrowsers_.push_back(entry.bid);
        fresh = true;
      }
    }
    if (fresh) {
      // A browser that starts watching gets the documents as they are now.
      initializePersistence();
      setTimeMacActive(true);
      startOperatonChannels(entry.bid);
    }
    ensurePropagation(entry.bid);
    watchForLogChangesInPastHour();
    // What the round queued (a changed log list) goes out now, not with the
    // next change.
    updatePersistentStorage(false);
    return true;
  }
  // A browser of another computer or profile of the account: the alive time
  // runs, but this computer serves it no channels.
  ensurePropagation(entry.bid);
  setTimeMacActive(true);
  watchForLogChangesInPastHour();
  updatePersistentStorage(false);
  return true;
}

void ConnectedChannels::watchForLogChangesInPastHour() {
  if (!services_.logsChanged) {
    trace("Log watch skipped: no session-log service");
    return;
  }
  if (!services_.logsChanged(params_.profileName)) return;
  addLogChangesToPersistentQueue();
}

void ConnectedChannels::ensurePropagation(const std::string& browserId) {
  if (services_.propagation) services_.propagation(*this, browserId);
}

void ConnectedChannels::setMachineListWithJSONData(const Value& browsers, const std::string& decodedServerTime) {
  const std::int64_t now = secondsOf(decodedServerTime);
  std::vector<BrowserEntry> gone;
  for (const Value& item : browsers.array()) {
    if (stop_->stopped()) return;
    if (!item.isDictionary() || item.size() == 0) continue;
    BrowserEntry entry{textOf(item, "bid"), integerOf(item.get("time")), textOf(item, "stage"), item};
    bool inactive = false;
    if (!handleBrowserEntry(entry, now, false, inactive)) continue;
    if (inactive) gone.push_back(entry);
    // After each entry, with what was gathered so far.
    if (!gone.empty()) removeInactiveBrowsers(gone);
  }
}

void ConnectedChannels::setMachineListWithJSONDataForMervo(const Value& reply, const std::string& decodedServerTime) {
  const Value* content = contentOf(reply);
  if (!content || !content->isString()) return;
  const std::int64_t now = secondsOf(decodedServerTime);
  const std::string& text = content->string();
  std::vector<std::string> gone;
  std::size_t at = 0;
  while (at <= text.size()) {
    if (stop_->stopped()) return;
    std::size_t next = text.find("###", at);
    if (next == std::string::npos) next = text.size();
    const std::string chunk = text.substr(at, next - at);
    at = next + 3;
    if (chunk.empty()) continue;
    MVXMLParserController parser(urlEncode::decodePerRequirement(chunk));
    (void)parser.parseXML();
    if (parser.iTemArray().empty()) continue;
    const Value& first = parser.iTemArray().front();
    BrowserEntry entry{first.stringFor("browserid"), integerOf(first.get("time")), first.stringFor("stage"), first};
    bool inactive = false;
    if (!handleBrowserEntry(entry, now, true, inactive)) continue;
    if (inactive) gone.push_back(entry.bid);
    if (!gone.empty()) removeInactiveBrowsersForMervo(gone);
  }
}

void ConnectedChannels::stopChannelsOf(const std::string& browserId) {
  std::vector<std::shared_ptr<LongPollChannel>> stopped;
  {
    MutexLock lock(browsersMu_);
    auto it = std::stable_partition(channelOps_.begin(), channelOps_.end(),
                                    [&](const auto& op) { return op->browserId() != browserId; });
    stopped.assign(it, channelOps_.end());
    channelOps_.erase(it, channelOps_.end());
  }
  for (const auto& op : stopped) {
    op->setStopOperation(true);
    op->cancel();
  }
}

void ConnectedChannels::removeInactiveBrowsers(const std::vector<BrowserEntry>& entries) {
  std::string ids;
  for (const auto& e : entries) ids += (ids.empty() ? "" : ", ") + e.bid;
  remoteTrace("Removing inactive browsers: " + ids + " User: " + params_.userName + " Profile: " + params_.profileName);
  for (const auto& e : entries) stopChannelsOf(e.bid);
  const std::string cname = MVUtility::modifyMervoUserName(params_.userName) + "_browser";
  for (const auto& e : entries) {
    auto out = client_.call(LongPollForm::BrowserRemove, {{"cname", cname},
                                                          {"bid", e.bid},
                                                          {"pname", params_.profileName},
                                                          {"stage", e.stage},
                                                          {"st", encodedServerTime()}},
                            stop_.get());
    remoteTrace("Removed browser info  \t\t User: " + params_.userName + " Profile: " + params_.profileName +
                " browserID: " + e.bid + " stage " + e.stage);
    if (out.error)
      remoteTrace("Error (https)code : " + std::to_string(out.error->code) +
                  "  while removing browser info of  User: " + params_.userName + " Profile: " +
                  textOf(e.raw, "pname") + " ");
  }
}

void ConnectedChannels::removeInactiveBrowsersForMervo(const std::vector<std::string>& browserIds) {
  std::string ids;
  for (const auto& id : browserIds) ids += (ids.empty() ? "" : ", ") + id;
  remoteTrace("removing inactive browsers: " + ids + " User: " + params_.userName + " Profile: " + params_.profileName);
  for (const auto& id : browserIds) stopChannelsOf(id);
  auto out = client_.call(LongPollForm::Clear, {{"cname", MVUtility::modifyMervoUserName(params_.userName) + "_browsers"},
                                                {"st", encodedServerTime()}},
                          stop_.get());
  if (out.error)
    remoteTrace("Error code : " + std::to_string(out.error->code) + "  while clearing inactive browsers User: " +
                params_.userName + " Profile: " + params_.profileName + " ");
}

void ConnectedChannels::startOperatonChannels(const std::string& browserId) {
  stopProgressWeb("Backup", params_.userName, "1", browserId);
  stopProgressWeb("Restore", params_.userName, "3", browserId);
  remoteTrace("Start operation channels for browser: " + browserId + " User: " + params_.userName +
              " Profile: " + params_.profileName);
  if (!services_.channels) {
    trace("Browser channels not started for browser " + browserId + ": no channel queue");
  } else if (!stop_->stopped() && !disable_.load()) {
    const ChannelIdentity identity{params_.userName, params_.profileName, params_.machineId, browserId};
    std::weak_ptr<BrowserChannelOwner> owner = std::weak_ptr<ConnectedChannels>(shared_from_this());
    BrowserDocumentPushes::Services pushes;
    pushes.settingsStore = services_.settingsStore;
    pushes.reachable = [owner] {
      auto self = owner.lock();
      return self && self->isNetworkReachable();
    };
    pushes.serverTime = [owner] {
      auto self = owner.lock();
      return self ? self->channelServerTime() : std::string();
    };
    std::vector<std::shared_ptr<LongPollChannel>> made = {
        std::make_shared<WebSockChannel>(*services_.clock, client_, identity, owner,
                                         std::make_shared<BrowserDocumentPushes>(std::move(pushes), client_, identity)),
        std::make_shared<RequestChannel>(*services_.clock, client_, identity, owner),
        std::make_shared<ProgressChannel>(*services_.clock, client_, identity, owner)};
    {
      MutexLock lock(browsersMu_);
      channelOps_.insert(channelOps_.end(), made.begin(), made.end());
    }
    for (const auto& op : made) services_.channels->addOperation(op);
    // Stopped or switched off meanwhile: the channels just made end with the others.
    if (stop_->stopped() || disable_.load()) removeAllBrowsers();
  }
  stopProgressWeb("Backup", params_.userName, "1", browserId);
  stopProgressWeb("Restore", params_.userName, "3", browserId);
}

void ConnectedChannels::stopProgressWeb(const std::string& operation, const std::string& userName,
                                        const std::string& progressType, const std::string& browserId) {
  const std::string item = remoteProgressFullStopItem(operation, userName, progressType);
  auto out = client_.call(
      LongPollForm::Push,
      {{"cname", channelName(params_.userName, params_.machineId, params_.profileName, browserId + "_progress")},
       {"content", urlEncode::encodePerRequirement(item)},
       {"st", encodedServerTime()}},
      stop_.get());
  if (out.error)
    remoteTrace("Error code : " + std::to_string(out.error->code) + "  while stopping progress at remote User: " +
                params_.userName + " Profile: " + params_.profileName + " ");
}

void ConnectedChannels::removeAllBrowsers() {
  std::vector<std::shared_ptr<LongPollChannel>> ops;
  {
    MutexLock lock(browsersMu_);
    connectedBrowsers_.clear();
    ops.swap(channelOps_);
  }
  for (const auto& op : ops) {
    op->setStopOperation(true);
    op->cancel();
  }
}

std::vector<std::shared_ptr<ProgressChannel>> ConnectedChannels::progressChannels() const {
  std::vector<std::shared_ptr<ProgressChannel>> out;
  MutexLock lock(browsersMu_);
  for (const auto& op : channelOps_)
    if (auto p = std::dynamic_pointer_cast<ProgressChannel>(op)) out.push_back(std::move(p));
  return out;
}

void ConnectedChannels::replacePendingProgressItems(const std::string& item) {
  if (!params_.pollingFlow) return pushProgressItem(item);
  for (const auto& channel : progressChannels()) channel->replacePending(item);
}

void ConnectedChannels::appendProgressItem(const std::string& item) {
  if (!params_.pollingFlow) return pushProgressItem(item);
  for (const auto& channel : progressChannels()) channel->enqueue(item);
}

bool ConnectedChannels::queueDocumentPush(const DocumentPushRequest& request) {
  std::shared_ptr<BrowserDocumentPushes> pushes;
  {
    MutexLock lock(browsersMu_);
    if (channelOps_.empty()) return false;
    // The first web-console channel: never a progress channel, whose queue
    // carries progress lines.
    for (const auto& op : channelOps_)
      if (auto console = std::dynamic_pointer_cast<WebSockChannel>(op); console && console->documentPushes()) {
        pushes = console->documentPushes();
        break;
      }
  }
  if (!pushes) {
    trace("Document push of \"" + request.channelName + "\" dropped: no web-console channel");
    return true;
  }
  pushes->enqueue(request);
  // The pushes block on their requests: the layer's work queue, not the caller's.
  if (services_.work) services_.work->addOperation([pushes] { pushes->sendRequestQueueData(); }, "documentPushes");
  else pushes->sendRequestQueueData();
  return true;
}

void ConnectedChannels::emptyPendingProgressItems() {
  for (const auto& channel : progressChannels()) channel->emptyPending();
}

std::optional<std::string> ConnectedChannels::serverTime() const {
  std::string st = encodedServerTime();
  if (st.empty()) return std::nullopt;
  return st;
}

void ConnectedChannels::receivedCoreOperationMessageWithDetails(const OperationStartRequest& request) {
  if (!services_.coreOperations) {
    trace("Dashboard start dropped: no operation pipeline");
    return;
  }
  services_.coreOperations(request);
}

std::shared_ptr<ChannelRequestHandler> ConnectedChannels::requestHandler() {
  MutexLock lock(handlerMu_);
  if (!handlerMade_) {
    handlerMade_ = true;
    if (services_.requestHandlers) handler_ = services_.requestHandlers(*this);
  }
  return handler_;
}

}  // namespace tarsel::remote
