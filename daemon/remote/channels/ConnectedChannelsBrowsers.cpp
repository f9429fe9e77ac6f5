// ConnectedChannelsBrowsers: the browser monitor, the browser lists in both
// forms, the removal of inactive browsers and the channels of a browser.
#include "daemon/remote/channels/ConnectedChannelsBrowsers.h"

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
  // Text is read as its leading decimal digits only: "12ab" gives 12, while "-5", " 7" and "" give
  // 0. Callers treat 0 as "no usable time", so unreadable input needs no error path of its own.
  if (!v) return 0;
  if (v->isString()) {
    const std::string& s = v->string();
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The check comes before the multiplication because signed overflow is undefined. While n is
      // at most (INT64_MAX - 9) / 10, n * 10 + 9 still fits. A longer number yields 0, not a
      // clipped value that would pass as a time far in the future.
      if (n > (INT64_MAX - 9) / 10) return 0;
      n = n * 10 + (s[i] - '0');
    }
    return n;
  }
  if (v->isInteger() || v->isReal()) return v->asInteger();
  return 0;
}

// Numbers are turned into text, so a browser id sent as 12 and one sent as "12" compare equal in
// the list of connected browsers. A missing key and a value of another type both give "".
std::string textOf(const Value& object, const char* key) {
  const Value* v = object.get(key);
  if (!v) return "";
  if (v->isString()) return v->string();
  if (v->isInteger() || v->isReal()) return v->asString();
  return "";
}

// The whole seconds of a decoded server time: its first 10 characters.
std::int64_t secondsOf(const std::string& decodedServerTime) {
  // "1700000000123" gives 1700000000. An empty time gives 0 without throwing, since substr from
  // position 0 is valid on an empty string, and handleBrowserEntry then skips every entry of the
  // list.
  const Value text(decodedServerTime.substr(0, 10));
  return integerOf(&text);
}

// The content of a reply: "730c560e" when present, else "content".
const Value* contentOf(const Value& reply) {
  // The answer points into the reply and is valid only as long as the reply is; null means there
  // is no content to handle.
  if (!reply.isDictionary()) return nullptr;
  if (const Value* v = reply.get("730c560e")) return v;
  return reply.get("content");
}

}  // namespace

void ConnectedChannelsBrowsers::startMonitorThread() {
  // browsersMu_ guards the thread object as well as the browser lists, so two concurrent calls
  // cannot both start a monitor.
  MutexLock lock(c_.browsersMu_);
  // joinable() stays true after the thread function has returned, until somebody joins it, so a
  // monitor that has ended is not started a second time. A client already stopped gets no thread.
  if (c_.monitor_.joinable() || c_.stop_->stopped()) return;
  // The thread holds the client during a round only (the request and its
  // handling); between rounds it waits on the client's stop signal, which it
  // shares. The client's destructor stops and joins it; when the last
  // reference ends on this thread, the thread looks at nothing of the client
  // again.
  std::weak_ptr<ConnectedChannels> weak = c_.weak_from_this();
  // Stop signal and clock are captured apart from the client, so the pause touches nothing of it
  // and the client can go away meanwhile. The clock is a plain pointer and has to outlive the
  // thread.
  c_.monitor_ = std::thread([weak, stop = c_.stop_, clock = c_.services_.clock] {
    {
      auto self = weak.lock();
      if (!self) return;
      self->trace("Monitoring for Browsers.");
    }
    while (!stop->stopped()) {
      {
        auto self = weak.lock();
        if (!self) return;
        // A switched-off client skips the request but keeps its thread, so switching it on again
        // takes effect at the next look, within one pause, without a new thread.
        if (!self->disable_.load()) self->browsers_->monitorRound();
      }
      // Switched off or not: the next look comes after the pause.
      if (stop->stopped() || stop->waitFor(*clock, ConnectedChannels::kBrowserThreadSleep)) break;
    }
    // Reached when the stop ends the loop. The alive time and the browser channels were switched
    // on by the rounds, so they are taken back here. If the client is already gone there is
    // nothing left to do.
    if (auto self = weak.lock()) {
      self->aliveOn_ = false;
      self->stopAliveTimer();
      self->removeAllBrowsers();
    }
  });
}

void ConnectedChannelsBrowsers::monitorRound() {
  const std::string cname = MVUtility::modifyMervoUserName(c_.params_.userName) + "_browser";
  // The same time is sent with the request and later used to judge the age of the announcements. A
  // poll that stays pending for long therefore does not make browsers look older than they were
  // when it was sent.
  const std::string st = c_.encodedServerTime();
  // The client's stop ends the pending poll at once.
  auto out = c_.client_.call(LongPollForm::StoredDocument, {{"cname", cname}, {"st", st}}, c_.stop_.get());
  // A reply that arrives together with the stop is dropped; handling it could start channels for a
  // client that is ending.
  if (c_.stop_->stopped()) return;
  // An error is only traced here. What happens next depends on the kind of the reply, which is
  // still looked at below.
  if (out.error)
    remoteTrace("Error code : " + std::to_string(out.error->code) + "  while monitoring browsers User: " +
                c_.params_.userName + " Profile: " + c_.params_.profileName + " ");
  const LongPollReply& reply = out.reply;
  if (reply.kind == LongPollReply::Kind::None) return;
  if (reply.kind == LongPollReply::Kind::AuthFailed) {
    // The count decides the pace: the first refusal (count 1) resets the server time at once,
    // while count 2 and above wait first. A stop during that wait returns without asking for a new
    // time.
    const int count = ++c_.authFailures_;
    remoteTrace("Retrying Remote script call for user :" + c_.params_.userName +
                " due to user authentication failed with retry count " + std::to_string(count) +
                " while moniotring browsers : " + reply.object.toJson());
    // From the second refusal on the monitor waits first: a refused account
    // is asked at most every 130 s.
    if (count > 1 && c_.stop_->waitFor(*c_.services_.clock, ConnectedChannels::kAuthRetryWait)) return;
    c_.resetServerTime();
    return;
  }
  const std::string decoded = urlEncode::decrtyptServerTime(st);
  const Value* content = contentOf(reply.object);
  // The type of the content tells the two list forms apart: a dictionary holds JSON arrays, a
  // string holds separated XML pieces. Any other content is ignored until the next round.
  if (content && content->isDictionary()) {
    // The first form: a browser list and a device list.
    const Value* devices = content->get("device");
    const Value* browsers = content->get("browser");
    if (browsers && browsers->isArray() && browsers->size() > 0) setMachineListWithJSONData(*browsers, decoded);
    if (devices && devices->isArray() && devices->size() > 0) {
      if (c_.services_.devices && c_.services_.work) {
        // The operation may run after this round has ended and the reply is gone, so it gets its
        // own copies of the list and the names. It does not capture the client and so cannot
        // prolong its life.
        auto receiver = c_.services_.devices;
        const Value list = *devices;
        const std::string user = c_.params_.userName;
        const std::string profile = c_.params_.profileName;
        c_.services_.work->addOperation([receiver, list, user, profile] { receiver->checkForDeviceInfo(list, user, profile); },
                                     "deviceInfo");
      } else {
        c_.trace("Device list dropped: no device information service");
      }
    }
    return;
  }
  if (content && content->isString()) setMachineListWithJSONDataForMervo(reply.object, decoded);
}

// Answers whether the entry was handled; false means it has no usable time and the caller moves
// on. `inactive` is set only for a browser this client was serving, so a stale browser it never
// served causes no removal request.
bool ConnectedChannelsBrowsers::handleBrowserEntry(const BrowserEntry& entry, std::int64_t now, bool secondForm,
                                           bool& inactive) {
  inactive = false;
  if (entry.time == 0 || now == 0) return false;
  // With now at 1700000300, an entry of 1700000001 is 299 s old and still active, and one of
  // 1700000000 is 300 s old and inactive. An entry ahead of the server time gives a negative
  // difference and counts as active.
  if (now - entry.time > ConnectedChannels::kBrowserInactiveSeconds) {
    remoteTrace("Difference between browser server time and self server time more than 5 mins " +
                (secondForm ? entry.bid : entry.raw.toJson()));
    MutexLock lock(c_.browsersMu_);
    auto it = std::find(c_.connectedBrowsers_.begin(), c_.connectedBrowsers_.end(), entry.bid);
    if (it != c_.connectedBrowsers_.end()) {
      c_.connectedBrowsers_.erase(it);
      inactive = true;
    }
    return true;
  }
  // The stage is the machine id followed directly by the profile name, with no separator, and must
  // match exactly, including case.
  if (entry.stage == c_.params_.machineId + c_.params_.profileName) {
    bool fresh = false;
    {
      // Looking up and adding happen under one lock, so a browser listed twice is fresh only once.
      // The lock is released before the steps below, because they block on requests and
      // startOperatonChannels takes the same lock itself.
      MutexLock lock(c_.browsersMu_);
      if (std::find(c_.connectedBrowsers_.begin(), c_.connectedBrowsers_.end(), entry.bid) == c_.connectedBrowsers_.end()) {
        c_.connectedBrowsers_.push_back(entry.bid);
        fresh = true;
      }
    }
    if (fresh) {
      // A browser that starts watching gets the documents as they are now.
      c_.initializePersistence();
      c_.setTimeMacActive(true);
      startOperatonChannels(entry.bid);
    }
    // This runs for a known browser as well, in every round that lists it, whereas the channels
    // are started only on its first appearance.
    ensurePropagation(entry.bid);
    watchForLogChangesInPastHour();
    // What the round queued (a changed log list) goes out now, not with the
    // next change.
    c_.updatePersistentStorage(false);
    return true;
  }
  // A browser of another computer or profile of the account: the alive time
  // runs, but this computer serves it no channels.
  ensurePropagation(entry.bid);
  c_.setTimeMacActive(true);
  watchForLogChangesInPastHour();
  c_.updatePersistentStorage(false);
  return true;
}

void ConnectedChannelsBrowsers::watchForLogChangesInPastHour() {
  if (!c_.services_.logsChanged) {
    c_.trace("Log watch skipped: no session-log service");
    return;
  }
  // A change is only queued from here. handleBrowserEntry writes the queue out right after this
  // call, so calling this method alone would leave the log list waiting.
  if (!c_.services_.logsChanged(c_.params_.profileName)) return;
  c_.addLogChangesToPersistentQueue();
}

void ConnectedChannelsBrowsers::ensurePropagation(const std::string& browserId) {
  if (c_.services_.propagation) c_.services_.propagation(c_, browserId);
}

void ConnectedChannelsBrowsers::setMachineListWithJSONData(const Value& browsers, const std::string& decodedServerTime) {
  // One time serves the whole list, so every entry is measured alike even when handling an earlier
  // one took long.
  const std::int64_t now = secondsOf(decodedServerTime);
  std::vector<BrowserEntry> gone;
  for (const Value& item : browsers.array()) {
    if (c_.stop_->stopped()) return;
    if (!item.isDictionary() || item.size() == 0) continue;
    BrowserEntry entry{textOf(item, "bid"), integerOf(item.get("time")), textOf(item, "stage"), item};
    bool inactive = false;
    if (!handleBrowserEntry(entry, now, false, inactive)) continue;
    if (inactive) gone.push_back(entry);
    // After each entry, with what was gathered so far.
    if (!gone.empty()) removeInactiveBrowsers(gone);
  }
}

void ConnectedChannelsBrowsers::setMachineListWithJSONDataForMervo(const Value& reply, const std::string& decodedServerTime) {
  const Value* content = contentOf(reply);
  if (!content || !content->isString()) return;
  const std::int64_t now = secondsOf(decodedServerTime);
  // A reference into the reply, which the caller keeps alive for the whole loop; each piece is
  // copied out before it is decoded.
  const std::string& text = content->string();
  std::vector<std::string> gone;
  std::size_t at = 0;
  // For "A###B" the pieces are "A" (at becomes 4) and "B" (at becomes 8, past the size of 5, which
  // ends the loop). For "A###" the second turn starts exactly at the end, where substr is still
  // valid, and yields an empty piece that is skipped.
  while (at <= text.size()) {
    if (c_.stop_->stopped()) return;
    std::size_t next = text.find("###", at);
    if (next == std::string::npos) next = text.size();
    const std::string chunk = text.substr(at, next - at);
    at = next + 3;
    if (chunk.empty()) continue;
    // Pieces are decoded only after the split, so a "###" that appears through decoding cannot cut
    // an entry in two.
    MVXMLParserController parser(urlEncode::decodePerRequirement(chunk));
    (void)parser.parseXML();
    // The parser's own result is ignored: what counts is whether it produced an item. Only the
    // first item of a piece is used.
    if (parser.iTemArray().empty()) continue;
    const Value& first = parser.iTemArray().front();
    BrowserEntry entry{first.stringFor("browserid"), integerOf(first.get("time")), first.stringFor("stage"), first};
    bool inactive = false;
    if (!handleBrowserEntry(entry, now, true, inactive)) continue;
    if (inactive) gone.push_back(entry.bid);
    if (!gone.empty()) removeInactiveBrowsersForMervo(gone);
  }
}

void ConnectedChannelsBrowsers::stopChannelsOf(const std::string& browserId) {
  std::vector<std::shared_ptr<LongPollChannel>> stopped;
  {
    MutexLock lock(c_.browsersMu_);
    // The stable form keeps the remaining channels in their order, on which queueDocumentPush
    // relies when it picks the first web-console channel.
    auto it = std::stable_partition(c_.channelOps_.begin(), c_.channelOps_.end(),
                                    [&](const auto& op) { return op->browserId() != browserId; });
    stopped.assign(it, c_.channelOps_.end());
    c_.channelOps_.erase(it, c_.channelOps_.end());
  }
  // Stopping happens outside the lock, on references of its own, so a channel that calls back into
  // the client while ending does not meet a held browsersMu_.
  for (const auto& op : stopped) {
    op->setStopOperation(true);
    op->cancel();
  }
}

void ConnectedChannelsBrowsers::removeInactiveBrowsers(const std::vector<BrowserEntry>& entries) {
  std::string ids;
  for (const auto& e : entries) ids += (ids.empty() ? "" : ", ") + e.bid;
  remoteTrace("Removing inactive browsers: " + ids + " User: " + c_.params_.userName + " Profile: " + c_.params_.profileName);
  // All local channels are stopped before the first request goes out, so a slow or failing server
  // does not keep the channels of a later entry running.
  for (const auto& e : entries) stopChannelsOf(e.bid);
  const std::string cname = MVUtility::modifyMervoUserName(c_.params_.userName) + "_browser";
  for (const auto& e : entries) {
    // The encoded time is read anew for each entry, as the requests run one after the other and
    // each may block. A failed removal is traced and the next entry still gets its turn.
    auto out = c_.client_.call(LongPollForm::BrowserRemove, {{"cname", cname},
                                                          {"bid", e.bid},
                                                          {"pname", c_.params_.profileName},
                                                          {"stage", e.stage},
                                                          {"st", c_.encodedServerTime()}},
                            c_.stop_.get());
    remoteTrace("Removed browser info  \t\t User: " + c_.params_.userName + " Profile: " + c_.params_.profileName +
                " browserID: " + e.bid + " stage " + e.stage);
    if (out.error)
      remoteTrace("Error (https)code : " + std::to_string(out.error->code) +
                  "  while removing browser info of  User: " + c_.params_.userName + " Profile: " +
                  textOf(e.raw, "pname") + " ");
  }
}

void ConnectedChannelsBrowsers::removeInactiveBrowsersForMervo(const std::vector<std::string>& browserIds) {
  std::string ids;
  for (const auto& id : browserIds) ids += (ids.empty() ? "" : ", ") + id;
  remoteTrace("removing inactive browsers: " + ids + " User: " + c_.params_.userName + " Profile: " + c_.params_.profileName);
  for (const auto& id : browserIds) stopChannelsOf(id);
  // Unlike the first form, a single request covers the whole list and carries no browser ids; the
  // ids serve only the trace and the stopping of the local channels.
  auto out = c_.client_.call(LongPollForm::Clear, {{"cname", MVUtility::modifyMervoUserName(c_.params_.userName) + "_browsers"},
                                                {"st", c_.encodedServerTime()}},
                          c_.stop_.get());
  if (out.error)
    remoteTrace("Error code : " + std::to_string(out.error->code) + "  while clearing inactive browsers User: " +
                c_.params_.userName + " Profile: " + c_.params_.profileName + " ");
}

// Called on the monitor thread and blocks for the four stop items it pushes. They are sent even
// when no channels can be started, so the browser's old displays end in that case too.
void ConnectedChannelsBrowsers::startOperatonChannels(const std::string& browserId) {
  stopProgressWeb("Backup", c_.params_.userName, "1", browserId);
  stopProgressWeb("Restore", c_.params_.userName, "3", browserId);
  remoteTrace("Start operation channels for browser: " + browserId + " User: " + c_.params_.userName +
              " Profile: " + c_.params_.profileName);
  if (!c_.services_.channels) {
    c_.trace("Browser channels not started for browser " + browserId + ": no channel queue");
  } else if (!c_.stop_->stopped() && !c_.disable_.load()) {
    const ChannelIdentity identity{c_.params_.userName, c_.params_.profileName, c_.params_.machineId, browserId};
    // shared_from_this requires that a shared_ptr already owns the client. The channels and the
    // callbacks below receive only the weak form, so a queued channel does not keep a released
    // client alive.
    std::weak_ptr<BrowserChannelOwner> owner = std::weak_ptr<ConnectedChannels>(c_.shared_from_this());
    BrowserDocumentPushes::Services pushes;
    pushes.settingsStore = c_.services_.settingsStore;
    // Once the client is gone this answers false and the server time below is empty, so the pushes
    // need no other sign of its end.
    pushes.reachable = [owner] {
      auto self = owner.lock();
      return self && self->isNetworkReachable();
    };
    pushes.serverTime = [owner] {
      auto self = owner.lock();
      return self ? self->channelServerTime() : std::string();
    };
    std::vector<std::shared_ptr<LongPollChannel>> made = {
        std::make_shared<WebSockChannel>(*c_.services_.clock, c_.client_, identity, owner,
                                         std::make_shared<BrowserDocumentPushes>(std::move(pushes), c_.client_, identity)),
        std::make_shared<RequestChannel>(*c_.services_.clock, c_.client_, identity, owner),
        std::make_shared<ProgressChannel>(*c_.services_.clock, c_.client_, identity, owner)};
    {
      // The channels are entered in the list before they are queued. An operation may begin as
      // soon as it is added, and stopChannelsOf or removeAllBrowsers must be able to find it by
      // then.
      MutexLock lock(c_.browsersMu_);
      c_.channelOps_.insert(c_.channelOps_.end(), made.begin(), made.end());
    }
    for (const auto& op : made) c_.services_.channels->addOperation(op);
    // Stopped or switched off meanwhile: the channels just made end with the others.
    if (c_.stop_->stopped() || c_.disable_.load()) removeAllBrowsers();
  }
  stopProgressWeb("Backup", c_.params_.userName, "1", browserId);
  stopProgressWeb("Restore", c_.params_.userName, "3", browserId);
}

void ConnectedChannelsBrowsers::stopProgressWeb(const std::string& operation, const std::string& userName,
                                        const std::string& progressType, const std::string& browserId) {
  const std::string item = remoteProgressFullStopItem(operation, userName, progressType);
  // The item goes to the progress channel of this one browser, whose name ends in the browser id
  // and "_progress", so other browsers' displays are untouched. A failure is traced and the caller
  // carries on.
  auto out = c_.client_.call(
      LongPollForm::Push,
      {{"cname", channelName(c_.params_.userName, c_.params_.machineId, c_.params_.profileName, browserId + "_progress")},
       {"content", urlEncode::encodePerRequirement(item)},
       {"st", c_.encodedServerTime()}},
      c_.stop_.get());
  if (out.error)
    remoteTrace("Error code : " + std::to_string(out.error->code) + "  while stopping progress at remote User: " +
                c_.params_.userName + " Profile: " + c_.params_.profileName + " ");
}

void ConnectedChannelsBrowsers::removeAllBrowsers() {
  std::vector<std::shared_ptr<LongPollChannel>> ops;
  {
    MutexLock lock(c_.browsersMu_);
    // Forgetting the browsers along with their channels matters: one that is listed again later
    // counts as fresh and gets new channels. Were its id kept, it would stay without any. No
    // request is sent to the server here.
    c_.connectedBrowsers_.clear();
    ops.swap(c_.channelOps_);
  }
  for (const auto& op : ops) {
    op->setStopOperation(true);
    op->cancel();
  }
}

bool ConnectedChannelsBrowsers::queueDocumentPush(const DocumentPushRequest& request) {
  std::shared_ptr<BrowserDocumentPushes> pushes;
  {
    MutexLock lock(c_.browsersMu_);
    // False is kept for the case without any channel. Once one exists the answer is true, even if
    // the change is dropped below, so the caller does not treat it as belonging to the server
    // copy.
    if (c_.channelOps_.empty()) return false;
    // The first web-console channel: never a progress channel, whose queue
    // carries progress lines.
    for (const auto& op : c_.channelOps_)
      if (auto console = std::dynamic_pointer_cast<WebSockChannel>(op); console && console->documentPushes()) {
        pushes = console->documentPushes();
        break;
      }
  }
  if (!pushes) {
    c_.trace("Document push of \"" + request.channelName + "\" dropped: no web-console channel");
    return true;
  }
  // Queued before the sending is scheduled, so the operation finds the request. Without a work
  // queue the sending runs on the calling thread and blocks it.
  pushes->enqueue(request);
  // The pushes block on their requests: the layer's work queue, not the caller's.
  if (c_.services_.work) c_.services_.work->addOperation([pushes] { pushes->sendRequestQueueData(); }, "documentPushes");
  else pushes->sendRequestQueueData();
  return true;
}

}  // namespace tarsel::remote
