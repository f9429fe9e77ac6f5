/*
 * Keeps one web socket to the server open for a profile and passes its messages to the parser.
 * Opening builds a client with a fresh server time; when the connection is lost, a delayed call on
 * the remote queue opens the next one, unless the program itself disconnected. Received text is
 * decoded on a separate processing queue, and a "timeout" message starts the heartbeat. The mutex
 * guards the socket, the generation count, the flags and the timer ids, and calls that send or
 * close work on a pointer copied out of it.
 */
#include "daemon/remote/websocket/WebSocketChannel.h"

#include <stdexcept>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

namespace {

// The cast is explicit because a floating-point duration does not convert to an integral one by
// itself; whatever is smaller than the clock's tick is cut off.
Clock::Duration secondsToDuration(double seconds) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

WebSocketChannel::WebSocketChannel(Services services, WebSocketIdentity identity)
    : s_(std::move(services)), id_(std::move(identity)), processing_("websocketProcessingQueue", s_.clock) {
  if (!s_.clock) throw std::invalid_argument("WebSocketChannel: no clock");
  if (!s_.io) throw std::invalid_argument("WebSocketChannel: no web-socket I/O thread");
  if (!s_.queue) throw std::invalid_argument("WebSocketChannel: no remote queue");
  if (s_.owner.expired()) throw std::invalid_argument("WebSocketChannel: no owner");
}

// Timers and delayed calls are registered with this object as their target, so they are withdrawn
// here before it goes away.
WebSocketChannel::~WebSocketChannel() {
  s_.queue->runLoop().invalidateTimers(this);
  s_.queue->runLoop().cancelPreviousPerformRequestsWithTarget(this);
  MutexLock lock(mu_);
  if (socket_) socket_->detach();
}

void WebSocketChannel::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logRemoteTrace(line, true);
}

void WebSocketChannel::main() {
  {
    MutexLock lock(mu_);
    connectedBrowsersCount_ = 0;
    pingTimer_ = 0;
  }
  // The address is built once; later reconnects reuse it and rebuild only the options and headers,
  // so this must run before the first connect().
  url_ = notificationSocketURL(id_);
  connect();
}

void WebSocketChannel::connect() {
  const auto owner = s_.owner.lock();
  if (!owner) return;
  trace("Websocket channel Connect. \t\t\t User: " + id_.userName + " Profile: " + id_.profileName +
        " Parent:" + id_.parentName.value_or("(null)"));
  // Asked for on each connection, so a time renewed after a 4009 close is in the next headers.
  // Without one the connection is still tried.
  const std::optional<std::string> st = owner->getServerTime();
  if (!st)
    trace("Websocket failed to add ST as it's null for user " + id_.userName + " for profile " + id_.profileName);
  WebSocketOptions options;
  options.url = url_;
  options.headers = notificationSocketHeaders(id_, st);
  options.trust = s_.trust;
  if (s_.proxy) options.proxy = s_.proxy->proxySettings();
  options.maxMessageBytes = kMaxMessageBytes;

  // The callbacks hold the channel weakly, so a socket does not keep it alive. This needs the
  // channel to be owned by a shared_ptr; otherwise the pointer is empty and the callbacks do
  // nothing.
  std::weak_ptr<WebSocketChannel> weak = weak_from_this();
  std::uint64_t generation = 0;
  {
    MutexLock lock(mu_);
    isDisconnectedFromApp_ = false;
    // Each connection gets its own number. The connected and disconnected callbacks carry it, so a
    // late report from a replaced socket is ignored instead of clearing the new one.
    generation = ++generation_;
  }
  WebSocketCallbacks callbacks;
  callbacks.connected = [weak, generation] {
    if (auto self = weak.lock()) self->onConnected(generation);
  };
  callbacks.disconnected = [weak, generation](const WebSocketEnd& end) {
    if (auto self = weak.lock()) self->onDisconnected(generation, end);
  };
  callbacks.text = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->onText(text);
  };
  callbacks.data = [](const std::string&) {};  // data frames are not part of the protocol
  auto socket = makeWebSocketClient(*s_.io, *s_.queue, std::move(options), std::move(callbacks));
  std::shared_ptr<WebSocketClient> previous;
  {
    MutexLock lock(mu_);
    previous = std::exchange(socket_, socket);
  }
  if (previous) previous->detach();
  // Started only after the client is stored in `socket_`, so a callback that sends or starts the
  // heartbeat finds it there.
  socket->connect();
}

void WebSocketChannel::onConnected(std::uint64_t generation) {
  {
    MutexLock lock(mu_);
    if (generation != generation_) return;
  }
  trace("(Memory calls connection) websocket is connected : for user " + id_.userName + " for profile " +
        id_.profileName + " str: " + urlEncode::encodePerRequirement(url_));
}

void WebSocketChannel::onDisconnected(std::uint64_t generation, const WebSocketEnd& end) {
  std::shared_ptr<WebSocketClient> socket;
  {
    MutexLock lock(mu_);
    // An end that the program asked for, or one of an older socket, must not schedule a reconnect.
    if (generation != generation_ || isDisconnectedFromApp_) return;
    socket = std::exchange(socket_, nullptr);
  }
  trace("(Memory calls connection) websocket is disconnected : " + end.description + " for user " + id_.userName +
        " for profile " + id_.profileName + " str: " + urlEncode::encodePerRequirement(url_));
  if (socket) socket->detach();
  // The heartbeat belongs to the lost connection; while its timer id is set, startPingTimer()
  // would refuse to start one for the next.
  invalidateTimer();
  // Only a close sent by the server keeps its code. Any other end passes 0, so a local failure
  // cannot trigger a server-time renewal.
  const int code = end.closedByServer ? end.code : 0;
  std::weak_ptr<WebSocketChannel> weak = weak_from_this();
  const auto id = s_.queue->runLoop().performAfterDelay(this, kReconnectWait, [weak, code] {
    if (auto self = weak.lock()) self->afterWait(code);
  });
  {
    MutexLock lock(mu_);
    reconnectTimer_ = id;
  }
  // Last, so that whoever watches the flag sees the reconnect already timed.
  if (auto owner = s_.owner.lock()) owner->setIsRemoteAccessStarted(false);
}

void WebSocketChannel::afterWait(int code) {
  const auto owner = s_.owner.lock();
  if (!owner) return;
  // The renewal comes before the checks, so it happens even if no reconnect follows. When a check
  // fails, no further wait is timed here.
  if (code == kRenewServerTimeClose) owner->resetServerTime();
  if (isDisconnectedFromApp() || !owner->isNetworkReachability() || !owner->isMachineAwake()) return;
  trace("Reconnecting websocket for user " + id_.userName + " for profile " + id_.profileName + " str " +
        urlEncode::encodePerRequirement(url_));
  connect();
}

void WebSocketChannel::clearWebsocketConnection() {
  trace("Websocket disconnected for  User: " + id_.userName + " Profile: " + id_.profileName);
  std::shared_ptr<WebSocketClient> socket;
  {
    MutexLock lock(mu_);
    // Set before the socket is closed, so an end reported meanwhile is taken as deliberate. It
    // stays set until the next connect().
    isDisconnectedFromApp_ = true;
    socket = std::exchange(socket_, nullptr);
  }
  if (socket) {
    socket->detach();
    socket->disconnect();
  }
  // Withdraws a reconnect already waiting; one that has just begun still meets the flag in
  // afterWait().
  s_.queue->runLoop().cancelPreviousPerformRequestsWithTarget(this);
  invalidateTimer();
}

void WebSocketChannel::onText(const std::string& text) {
  trace("Websocket channel  Recieved string:" + text + " User: " + id_.userName + " Profile: " + id_.profileName +
        " ");
  std::weak_ptr<WebSocketChannel> weak = weak_from_this();
  // Decoding and handling leave the socket's callback queue here. A text still queued when the
  // channel is gone is dropped.
  processing_.async([weak, text] {
    auto self = weak.lock();
    if (!self) return;
    std::string why;
    const auto message = decodeWebSocketFrame(text, &why);
    if (!message) {
      self->trace("Error parsing websock string(memory calls) : " + why + " for   User: " + self->id_.userName +
                  " Profile: " + self->id_.profileName);
      return;
    }
    self->handleMessage(*message);
  });
}

void WebSocketChannel::handleMessage(const Value& message) {
  const std::string kind = message.stringFor("channeltype");
  // Dropped before the trace, so regular heartbeats do not fill the log.
  if (kind == "heartbeat") return;
  trace("Websocket Data (parseWebsocketResponse): " + message.toJson() + " \n for   User: " + id_.userName +
        " Profile: " + id_.profileName + " ");
  if (kind == "timeout") {
    const Value* content = message.get("content");
    // A missing, null or empty period changes nothing and starts no heartbeat. In every case the
    // "timeout" message still goes on to the parser.
    if (content && !(content->isString() && content->string().empty()) && !content->isNull()) {
      const double period = heartbeatPeriodSeconds(*content);
      // Stored before the start, which reads it. If a heartbeat of 30 s is running and 60 arrives,
      // pingInterval() reports 60 but pings stay 30 s apart until a new heartbeat is started.
      setPingInterval(period);
      trace("(memory calls) Ping interval recieved from server:" + std::to_string(period) + " :for   User: " +
            id_.userName + " Profile: " + id_.profileName);
      startPingTimer();
    }
  }
  if (s_.parser) {
    s_.parser->parseWebsocketResponse(*this, message);
  } else {
    trace("Websocket message dropped: no parser for User: " + id_.userName + " Profile: " + id_.profileName);
  }
}

// The copied pointer keeps the client alive during the write even if another thread disconnects.
// With no socket the text is dropped, not kept for later.
void WebSocketChannel::sendString(const std::string& text) {
  std::shared_ptr<WebSocketClient> socket;
  {
    MutexLock lock(mu_);
    socket = socket_;
  }
  if (socket) socket->writeString(text);
}

void WebSocketChannel::sendMessage(const std::string& bid, const std::string& channelType, const Value& content) {
  sendString(encodeWebSocketReply(bid, channelType, content));
}

void WebSocketChannel::pingServer() {
  std::shared_ptr<WebSocketClient> socket;
  {
    MutexLock lock(mu_);
    socket = socket_;
  }
  trace("(Memory calls connection)Sending Ping message");
  if (socket) socket->writePing(kHeartbeatPayload);
}

void WebSocketChannel::startPingTimer() {
  double period = 0;
  {
    MutexLock lock(mu_);
    if (pingTimer_ != 0 || !socket_ || !socket_->isConnected()) return;  // a running heartbeat keeps its period
    period = pingInterval_;
  }
  std::weak_ptr<WebSocketChannel> weak = weak_from_this();
  // The timer repeats and is registered under this object, which lets the destructor remove it
  // along with the others.
  const auto id = s_.queue->runLoop().scheduleTimer(
      secondsToDuration(period), true,
      [weak] {
        if (auto self = weak.lock()) self->pingServer();
      },
      this);
  MutexLock lock(mu_);
  pingTimer_ = id;
}

void WebSocketChannel::invalidateTimer() {
  RunLoop::TimerId id = 0;
  {
    MutexLock lock(mu_);
    // Taking the id and zeroing it in one step makes a second call harmless: it finds 0 and does
    // nothing.
    id = std::exchange(pingTimer_, 0);
  }
  if (id != 0) s_.queue->runLoop().invalidateTimer(id);
}

double WebSocketChannel::pingInterval() const {
  MutexLock lock(mu_);
  return pingInterval_;
}

void WebSocketChannel::setPingInterval(double seconds) {
  MutexLock lock(mu_);
  pingInterval_ = seconds;
}

std::int64_t WebSocketChannel::connectedBrowsersCount() const {
  MutexLock lock(mu_);
  return connectedBrowsersCount_;
}

void WebSocketChannel::setConnectedBrowsersCount(std::int64_t count) {
  MutexLock lock(mu_);
  connectedBrowsersCount_ = count;
}

bool WebSocketChannel::isConnected() const {
  MutexLock lock(mu_);
  // A stored socket may still be connecting, so its presence alone is not enough.
  return socket_ && socket_->isConnected();
}

bool WebSocketChannel::isDisconnectedFromApp() const {
  MutexLock lock(mu_);
  return isDisconnectedFromApp_;
}

}  // namespace tarsel::remote
