/*
 * Keeps one profile's computer registered with the remote server and carries its status, alive
 * time and progress, either by polling or over a web socket as params_.pollingFlow chooses. Work
 * starts in start(), which needs a server clock, and ends through the shared stop_ signal, which
 * the timer, queued operations and waits check. Network and wake events either resend the last
 * backup status or, while started_ is still off, ask the restart service to rebuild the client.
 * mu_ guards the names, the rename flag and the alive timer id, while browsersMu_ guards the
 * browser and channel lists and the monitor thread. Slow calls go to the work queue when there is
 * one to take them, holding the client by shared_ptr until they finish.
 */
#include "daemon/remote/channels/ConnectedChannels.h"

#include <stdexcept>
#include <utility>

#include "daemon/remote/AccountStatus.h"
#include "daemon/remote/channels/ConnectedChannelsBrowsers.h"
#include "daemon/remote/channels/ProgressChannel.h"
#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

namespace {

// A last backup status is one short text.
constexpr std::size_t kMaxLastBackupStatusBytes = 64u << 10;

}  // namespace

// The initializers read the params_ and services_ members, not the moved-from arguments, so both
// have to be declared ahead of client_, disable_ and browsers_. browsers_ gets a reference to a
// client that is still being built.
ConnectedChannels::ConnectedChannels(Services services, ClientParams params)
    : services_(std::move(services)),
      params_(std::move(params)),
      client_(params_.server, params_.port, {services_.proxy}),
      disable_(params_.disableState),
      browsers_(std::make_unique<ConnectedChannelsBrowsers>(*this)) {
  if (!services_.clock) throw std::invalid_argument("ConnectedChannels needs a clock");
  // The loop is dereferenced below for the server clock and again for the alive timer.
  if (!services_.loop) throw std::invalid_argument("ConnectedChannels needs the remote run loop");
  // checkAccStatus dereferences the monitors without a test of its own, so a null one is refused
  // here.
  if (!services_.monitors) throw std::invalid_argument("ConnectedChannels needs the monitor messages");
  {
    MutexLock lock(mu_);
    nickname_ = params_.nickname;
    machineName_ = params_.machineName;
  }
  trace(std::string("Remote client for server ") + params_.server + (params_.pollingFlow ? " (polling flow)" : " (web-socket flow)"));
  // A missing server time, or one that decodes to 0, leaves clock_ null. Such a client can be
  // built, but start() declines to run it.
  if (params_.serverTime && decodeServerTime(*params_.serverTime) != 0)
    clock_ = std::make_unique<ServerClock>(*services_.loop, *params_.serverTime);
}

// The rename observer goes first so that no new registration is queued, then the alive push, the
// stop signal and the browsers. The monitor thread is joined last, after the stop is set, or the
// join could wait for a thread that was never told to end.
ConnectedChannels::~ConnectedChannels() {
  stopObservingRenames();
  aliveOn_ = false;
  if (!params_.pollingFlow) stopWebsocketChannel();
  stopAliveTimer();
  stop_->stop();
  removeAllBrowsers();
  if (clock_) clock_->stop();
  // The thread is moved out under the lock and joined without it, so a monitor that still needs
  // browsersMu_ to finish can't block the join. Destroying a std::thread that is still joinable
  // would end the process, hence the detach or join below.
  std::thread monitor;
  {
    MutexLock lock(browsersMu_);
    monitor.swap(monitor_);
  }
  if (monitor.joinable()) {
    // The monitor lets go of the client between rounds only, so the last
    // reference can end on its thread: it then ends by itself.
    if (monitor.get_id() == std::this_thread::get_id()) monitor.detach();
    else monitor.join();
  }
}

void ConnectedChannels::trace(const std::string& line) const {
  remoteTrace(line + " \t\t\tUser: " + params_.userName + " Profile: " + params_.profileName);
}

std::string ConnectedChannels::machineName() const {
  MutexLock lock(mu_);
  return machineName_;
}

// The name service is called before mu_ is taken. An empty answer keeps the last known name, so a
// failed lookup doesn't register the computer without one.
std::string ConnectedChannels::refreshedMachineName() {
  std::string now = services_.currentMachineName ? services_.currentMachineName() : std::string();
  MutexLock lock(mu_);
  if (!now.empty()) machineName_ = std::move(now);
  return machineName_;
}

// The flag is taken and cleared in one step under mu_, so of several callers (a stop, then the
// destructor) just one removes the observer. The removal runs after the lock is released.
void ConnectedChannels::stopObservingRenames() {
  bool observed = false;
  {
    MutexLock lock(mu_);
    observed = std::exchange(reregisterObserved_, false);
  }
  if (observed && services_.notifications)
    services_.notifications->removeObserver(this, "reregisterForAccountDashboard");
}

// A false argument is ignored: a stop can't be taken back through this call. A client that has to
// run again is rebuilt by the restart service.
void ConnectedChannels::setStopOperation(bool stop) {
  if (!stop) return;
  stopObservingRenames();
  stop_->stop();
  stopAliveTimer();
  removeAllBrowsers();
  // The web-socket flow's stop closes its socket for good.
  if (!params_.pollingFlow) stopWebsocketChannel();
  if (clock_) clock_->stop();
}

// An empty string stands for "no clock"; serverTime() turns it into nullopt and the status push
// gives up on it.
std::string ConnectedChannels::encodedServerTime() const { return clock_ ? clock_->serverTime() : std::string(); }

// Needs a client already owned by a shared_ptr, since shared_from_this() and weak_from_this() are
// used on the way; it can't be called from the constructor.
void ConnectedChannels::start() {
  if (!clock_) {
    trace("Remote access not started as ST not available.");
    // With started_ off, the next network return asks for a rebuild instead of only resending the
    // status.
    started_ = false;
    return;
  }
  if (!params_.pollingFlow) {
    // The flag stays off until the first network return or wake, which
    // rebuilds the client.
    if (disable_.load()) {
      trace("Remote access not started as disable state is YES");
      return;
    }
    if (!reachable_.load()) {
      trace("NO internet available");
      return;
    }
    registerMacUsingWebSocketConnectionWithDictionary(std::nullopt);
    startWebsocketChannel();
    updateLastBackupStatusInDashboard();
    pushDeviceInfoAndPullAllSettingsOnBucketAdoption();
    initializePersistence();
    return;
  }
  started_ = true;
  trace("Connected Channels for remote web access start.");
  // A renamed computer registers again (the administrator's channel notices
  // the rename); the registration blocks, so it runs on the work queue.
  bool observe = false;
  {
    MutexLock lock(mu_);
    // Checked and set under one hold of mu_, so a second start() doesn't add a second observer.
    // Without a work queue no observer is added, because the registration would have nowhere to
    // run.
    observe = services_.notifications && services_.work && !reregisterObserved_ && !stop_->stopped();
    reregisterObserved_ = reregisterObserved_ || observe;
  }
  if (observe) {
    // The observer holds the client weakly, so it doesn't keep it alive. The queued operation
    // locks it again and rechecks the stop and the disable flag, as both may have changed while it
    // waited. The queue itself is a raw pointer and has to outlive the observer.
    const std::weak_ptr<ConnectedChannels> weak = weak_from_this();
    OperationQueue* work = services_.work;
    services_.notifications->addObserver("reregisterForAccountDashboard", this, [weak, work](const Value&) {
      work->addOperation([weak] {
        auto self = weak.lock();
        if (self && !self->stop_->stopped() && !self->disable_.load()) self->registerMac();
      }, "reregister");
    });
  }
  startMonitorThread();
  if (services_.work) {
    auto self = shared_from_this();
    services_.work->addOperation([self] { self->updateLastBackupStatusToServer(); }, "lastBackupStatus");
  } else {
    trace("Skipped: the last backup status (no work queue)");
  }
  // This registration blocks the thread that called start(), unlike the one after a rename.
  if (!disable_.load() && !stop_->stopped()) {
    registerMac();
    initializePersistence();
  }
  // In the polling flow the hand-over runs even when remote management is disabled.
  pushDeviceInfoAndPullAllSettingsOnBucketAdoption();
}

void ConnectedChannels::pushDeviceInfoAndPullAllSettingsOnBucketAdoption() {
  if (!services_.adoptionHandOver) {
    trace("Skipped: the adoption hand-over (no adoption service)");
    return;
  }
  services_.adoptionHandOver(shared_from_this());
}

// The flag is set before the loop starts, because queueAlivePush() sends nothing while it is off.
// Switching off also silences a push already queued, since writeActiveTimeInServer() reads the
// flag again.
void ConnectedChannels::setTimeMacActive(bool on) {
  aliveOn_ = on;
  if (on) startAliveLoop();
  else stopAliveTimer();
}

void ConnectedChannels::startAliveLoop() {
  if (stop_->stopped()) return;
  if (!services_.work) {
    trace("Skipped: the alive time (no work queue)");
    return;
  }
  {
    MutexLock lock(mu_);
    if (aliveTimer_ != 0) return;  // one timer, however often it is switched on
    // A timer of the run loop paces the pushes: no work slot is held
    // between them, however many profiles are switched on.
    std::weak_ptr<ConnectedChannels> weak = weak_from_this();
    // Scheduled with mu_ held, so two threads can't each create a timer. The callback must stay
    // free of mu_ and holds the client weakly, or a repeating timer would keep it alive for good.
    aliveTimer_ = services_.loop->scheduleTimer(kAliveStep, /*repeats=*/true, [weak] {
      if (auto self = weak.lock()) self->queueAlivePush();
    });
  }
  // The first push goes out at once instead of one kAliveStep later.
  queueAlivePush();
}

// An id of 0 means no timer. Swapping it out under mu_ lets one caller invalidate it, and lets a
// later startAliveLoop() create a new one.
void ConnectedChannels::stopAliveTimer() {
  RunLoop::TimerId id = 0;
  {
    MutexLock lock(mu_);
    std::swap(id, aliveTimer_);
  }
  if (id != 0) services_.loop->invalidateTimer(id);
}

// alivePushing_ is raised here and lowered after the write. If a push outlasts two timer ticks,
// both ticks are dropped and the next one after it sends again.
void ConnectedChannels::queueAlivePush() {
  if (!aliveOn_.load() || stop_->stopped() || !services_.work) return;
  // A push still on its way (a slow server) is not doubled.
  if (alivePushing_.exchange(true)) return;
  auto self = shared_from_this();
  services_.work->addOperation(
      [self] {
        self->writeActiveTimeInServer();
        self->alivePushing_ = false;
      },
      "aliveTime");
}

void ConnectedChannels::writeActiveTimeInServer() {
  if (!aliveOn_.load() || stop_->stopped()) return;
  // Read once, so the alivetime in the content and the "st" field carry the same moment even if
  // the clock advances.
  const std::string st = encodedServerTime();
  const std::string content =
      urlEncode::encodePerRequirement("<item alivetime=\"" + urlEncode::decrtyptServerTime(st) + "\"/>");
  auto out = client_.call(LongPollForm::Push,
                          {{"cname", channelName(params_.userName, params_.machineId, params_.profileName, "_sysalive")},
                           {"content", content},
                           {"st", st}},
                          stop_.get());
  if (out.error)
    remoteTrace("Error (https)code : " + std::to_string(out.error->code) + "  while writing server Time User: " +
                params_.userName + " Profile: " + params_.profileName + " ");
}

// The status file works as a one-item outbox: it is removed only after the server has answered, so
// a failed push leaves it for the next start or network return.
void ConnectedChannels::updateLastBackupStatusToServer() {
  if (!params_.pollingFlow || encodedServerTime().empty() || !services_.lastBackupStatusPath) return;
  const std::string path = services_.lastBackupStatusPath(params_.userName);
  // Root's file outside any home: no link followed, regular, capped.
  const ProfileFiles files;
  if (path.empty() || !files.exists(path)) return;
  // A true result means the client was stopped during the wait; the file then stays untouched.
  if (stop_->waitFor(*services_.clock, std::chrono::seconds(1))) return;
  auto text = files.read(path, kMaxLastBackupStatusBytes);
  if (!text) return;
  remoteTrace("Updating last backup status after network connection for user : " + params_.userName);
  auto out = client_.call(LongPollForm::PushStatus,
                          {{"cname", channelName(params_.userName, params_.machineId, params_.profileName, "_bkpstatus")},
                           {"content", urlEncode::encodePerRequirement(*text)},
                           {"st", encodedServerTime()}});
  // An answer of kind None counts as not delivered, just like a transport error.
  if (out.error || out.reply.kind == LongPollReply::Kind::None) {
    remoteTrace("error while updating last backup status after network connection for user : " + params_.userName);
    return;
  }
  (void)files.removeFile(path);
  remoteTrace("SuccessFully updated last backup status after network connection for user : " + params_.userName);
}

void ConnectedChannels::handOverBackupStatusPush(const std::string& pathAndQuery) {
  sendBackupStatusPush(pathAndQuery, nullptr);
}

// The callback runs on the caller's thread, before this returns, when the push is refused, and on
// the work queue otherwise. A caller must not hold a lock that the callback needs.
void ConnectedChannels::sendBackupStatusPush(const std::string& pathAndQuery,
                                             std::function<void(bool delivered)> answered) {
  // "/push?…": the verb, then the form body with its "?".
  const std::size_t mark = pathAndQuery.find('?');
  // For "/push?a=1", from is 1 and mark is 5, giving the verb "push" and the body "?a=1". "/?a=1"
  // has mark 1, not beyond from, so its verb would be empty and it is refused.
  const std::size_t from = !pathAndQuery.empty() && pathAndQuery[0] == '/' ? 1 : 0;
  if (mark == std::string::npos || mark <= from || !services_.work || stop_->stopped()) {
    remoteTrace("Backup status push not sent for user : " + params_.userName);
    if (answered) answered(false);
    return;
  }
  LongPollCall call{pathAndQuery.substr(from, mark - from), pathAndQuery.substr(mark)};
  auto self = shared_from_this();
  services_.work->addOperation(
      [self, call = std::move(call), answered = std::move(answered)] {
        const auto out = self->client_.call(call);
        const bool delivered = !out.error && out.reply.kind != LongPollReply::Kind::None;
        if (!delivered) remoteTrace("Backup status push failed for user : " + self->params_.userName);
        if (answered) answered(delivered);
      },
      "backupStatusPush");
}

// Blocks until the server answers, with no lock held during the call. The machine name is fetched
// afresh, which is how a rename reaches the server; the nickname is the last one stored by
// settingsChanged().
void ConnectedChannels::registerMac() {
  std::string nickname;
  {
    MutexLock lock(mu_);
    nickname = nickname_;
  }
  const std::string machine = refreshedMachineName();
  remoteTrace("Registering MacID: " + params_.machineId + " User: " + params_.userName + " Profile: " +
              params_.profileName + " machinename " + machine);
  const std::string account = MVUtility::modifyMervoUserName(params_.userName);
  // Every value is escaped on its own: a nickname can never add a field.
  auto out = client_.call(LongPollForm::Register, {{"cname", account},
                                                   {"aname", account},
                                                   {"pname", params_.profileName},
                                                   {"mid", params_.machineId},
                                                   {"hname", machine},
                                                   {"nname", nickname},
                                                   {"st", encodedServerTime()}});
  if (out.error) {
    remoteTrace("Error (https)code : " + std::to_string(out.error->code) + "  while registering User: " +
                params_.userName + " Profile: " + params_.profileName + " ");
    return;
  }
  // Only a registration the server took clears the removed-computer record.
  if (out.reply.kind != LongPollReply::Kind::Ack && out.reply.kind != LongPollReply::Kind::Data) {
    remoteTrace("Registration of User: " + params_.userName + " Profile: " + params_.profileName +
                " not taken by the server");
    return;
  }
  if (services_.registered) services_.registered(params_.userName, params_.profileName);
}

AccountStatus ConnectedChannels::checkAccStatus() {
  trace("Check accstatus.");
  const AccountStatus status =
      checkAccountStatus(client_, encodedServerTime(), params_.userName, params_.machineId, params_.profileName);
  passAccountStatus(status, params_.userName, params_.profileName, *services_.monitors, services_.holdForMonitor);
  return status;
}

// The exchange on disable_ both sets the new state and tells whether it changed, so repeating the
// same setting sends no second registration.
void ConnectedChannels::enableRemoteManage(bool on) {
  if (on) {
    if (!disable_.exchange(false)) return;  // already on
    if (params_.pollingFlow) {
      registerMac();
    } else if (reachable_.load()) {
      registerMacUsingWebSocketConnectionWithDictionary(registrationRecord(true));
      startWebsocketChannel();
    }
    initializePersistence();
  } else {
    // When switching off in the web-socket flow, the "off" record is sent before the channel is
    // stopped.
    if (disable_.exchange(true)) return;  // already off
    if (params_.pollingFlow) {
      setTimeMacActive(false);
      removeAllBrowsers();
    } else {
      registerMacUsingWebSocketConnectionWithDictionary(registrationRecord(false));
      stopWebsocketChannel();
    }
  }
}

void ConnectedChannels::settingsChanged(const std::string& nickname) {
  if (disable_.load()) return;
  {
    MutexLock lock(mu_);
    // An unchanged nickname ends here, so saving other settings causes no registration.
    if (nickname == nickname_) return;
    nickname_ = nickname;
  }
  if (params_.pollingFlow) {
    registerMac();
    return;
  }
  registerMacUsingWebSocketConnectionWithDictionary(std::nullopt);
  if (services_.notifications)
    services_.notifications->post("logOperationStatus", Value::makeDictionary({{"UserName", params_.userName},
                                                                               {"ProfileName", params_.profileName},
                                                                               {"Type", "LastActivity"}}));
}

void ConnectedChannels::networkReachability(bool reachable) {
  if (!reachable) {
    reachable_ = false;
    return;
  }
  // A stopped client asks for nothing: the layer that made it may be gone.
  if (stop_->stopped()) return;
  // The exchange comes first so that reachable_ is recorded even when started_ is off. A repeated
  // "reachable" on a started client stops here; a started client returning from an outage goes on
  // to resend its status.
  if (reachable_.exchange(true) && started_.load()) return;
  // Raising started_ in the same step as testing it lets a network return and a wake arriving
  // together ask for one rebuild, not two.
  if (!started_.exchange(true)) {
    trace("Restarting remote acces on internet rechability.");
    if (services_.restart) services_.restart(params_.userName, params_.profileName);
    else trace("Skipped: the rebuild of remote management (no restart service)");
    return;
  }
  if (stop_->stopped()) return;
  if (!params_.pollingFlow) {
    updateLastBackupStatusInDashboard();
    return;
  }
  if (services_.work) {
    auto self = shared_from_this();
    services_.work->addOperation([self] { self->updateLastBackupStatusToServer(); }, "lastBackupStatus");
  }
}

// Only the web-socket client is stopped for sleep; a polling client carries on unchanged.
void ConnectedChannels::receiveSleepNotification() {
  if (params_.pollingFlow) return;
  awake_ = false;
  setStopOperation(true);
}

// The stop isn't checked here, unlike on a network return, because the sleep notification itself
// sets it. With started_ still off, the wake asks for the rebuild.
void ConnectedChannels::receiveWakeNotification() {
  if (params_.pollingFlow) return;
  if (awake_.load() && started_.load()) return;
  awake_ = true;
  if (!started_.exchange(true)) {
    trace("Resetting server time after Machine wake notification rechability.");
    if (services_.restart) services_.restart(params_.userName, params_.profileName);
    else trace("Skipped: the rebuild of remote management (no restart service)");
    return;
  }
  updateLastBackupStatusInDashboard();
}

// --- the browsers' channels as the client's interfaces see them ---

std::vector<std::string> ConnectedChannels::connectedBrowsersList() const {
  MutexLock lock(browsersMu_);
  return connectedBrowsers_;
}

std::vector<std::shared_ptr<LongPollChannel>> ConnectedChannels::channelOperations() const {
  MutexLock lock(browsersMu_);
  return channelOps_;
}

void ConnectedChannels::resetServerTime() {
  if (stop_->stopped()) return;
  if (!params_.pollingFlow) {
    // Only the web-socket flow passes through the gate; a refused reset is logged and returns
    // without asking for a new time.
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
  // A usable token moves the existing clock, so later calls send the new time without a rebuild.
  // Otherwise the caller is held for kResetFailureWait, or until a stop, which slows down repeated
  // attempts.
  if (token && clock_ && decodeServerTime(*token) > 0) {
    clock_->moveTo(*token);
    return;
  }
  (void)stop_->waitFor(*services_.clock, kResetFailureWait);
}

// Returns owning pointers collected under browsersMu_, so callers can work on the channels without
// the lock, and a channel removed meanwhile stays valid until they finish.
std::vector<std::shared_ptr<ProgressChannel>> ConnectedChannels::progressChannels() const {
  std::vector<std::shared_ptr<ProgressChannel>> out;
  MutexLock lock(browsersMu_);
  for (const auto& op : channelOps_)
    if (auto p = std::dynamic_pointer_cast<ProgressChannel>(op)) out.push_back(std::move(p));
  return out;
}

// In the web-socket flow there is no pending list to replace, so this and appendProgressItem()
// both push the item directly.
void ConnectedChannels::replacePendingProgressItems(const std::string& item) {
  if (!params_.pollingFlow) return pushProgressItem(item);
  for (const auto& channel : progressChannels()) channel->replacePending(item);
}

void ConnectedChannels::appendProgressItem(const std::string& item) {
  if (!params_.pollingFlow) return pushProgressItem(item);
  for (const auto& channel : progressChannels()) channel->enqueue(item);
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

// The handler is made on first use, and the factory's result is kept even when it is null: it
// isn't asked again. handlerMu_ is held while the factory runs, so a second channel waits for the
// same handler, and the factory must not call back into this method.
std::shared_ptr<ChannelRequestHandler> ConnectedChannels::requestHandler() {
  MutexLock lock(handlerMu_);
  if (!handlerMade_) {
    handlerMade_ = true;
    if (services_.requestHandlers) handler_ = services_.requestHandlers(*this);
  }
  return handler_;
}

// --- the browser monitor and the channels of a browser (ConnectedChannelsBrowsers) ---

void ConnectedChannels::startMonitorThread() { browsers_->startMonitorThread(); }

void ConnectedChannels::startOperatonChannels(const std::string& browserId) {
  browsers_->startOperatonChannels(browserId);
}

void ConnectedChannels::removeAllBrowsers() { browsers_->removeAllBrowsers(); }

bool ConnectedChannels::queueDocumentPush(const DocumentPushRequest& request) {
  return browsers_->queueDocumentPush(request);
}

}  // namespace tarsel::remote
