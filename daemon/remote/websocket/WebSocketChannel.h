#pragma once
// WebSocketChannel: the notification socket of one profile's remote client in
// the web-socket flow. It opens the socket with the profile's headers, keeps
// it alive with heartbeat pings once the server asked for them ("timeout"),
// hands every decoded message to its parser one at a time in arrival order,
// sends the program's replies and pushes, and after any disconnect waits
// kReconnectWait and opens it again (a close with status 4009 first has the
// owner fetch a fresh server time), unless the program closed it, the network
// is down or the machine sleeps.
//
// Frames are capped (kMaxMessageBytes), must be strict Base64 of a JSON object
// of bounded depth; anything else is traced and dropped. The chain and host
// of the server are always verified.
//
// Threads: the socket callbacks, the heartbeat and the reconnect wait run on
// the remote layer's serial queue (`queue`, on the program's clock); the
// parser runs on the channel's own processing queue. Every public member may
// be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "daemon/core/services/ProxyServices.h"
#include "daemon/remote/websocket/WebSocketProtocol.h"
#include "foundation/http/TlsTrust.h"
#include "foundation/http/WebSocketClient.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// What the channel asks of its owner (the profile's remote client).
class WebSocketChannelOwner {
 public:
  virtual ~WebSocketChannelOwner() = default;
  // The encoded server time; none when the owner has none.
  virtual std::optional<std::string> getServerTime() = 0;
  // Fetches a fresh server time (blocks for its request).
  virtual void resetServerTime() = 0;
  virtual void setIsRemoteAccessStarted(bool started) = 0;
  virtual bool isNetworkReachability() = 0;
  virtual bool isMachineAwake() = 0;
};

class WebSocketChannel;

// What the channel does with each server message other than "heartbeat"
// (the parser of the web-socket flow). Runs on the processing queue.
class WebSocketMessageHandler {
 public:
  virtual ~WebSocketMessageHandler() = default;
  virtual void parseWebsocketResponse(WebSocketChannel& channel, const Value& message) = 0;
  // The account's user groups as the socket last told them (none: not
  // known), and a set carried over from the client this one replaces.
  virtual std::set<std::string> groupNames() const { return {}; }
  virtual void setGroupNames(std::set<std::string> names) { (void)names; }
};

class WebSocketChannel final : public std::enable_shared_from_this<WebSocketChannel> {
 public:
  struct Services {
    Clock* clock = nullptr;        // required
    WebSocketIo* io = nullptr;     // required: the remote sockets' I/O thread
    DispatchQueue* queue = nullptr;  // required: the remote layer's serial queue
    std::weak_ptr<WebSocketChannelOwner> owner;  // required at construction
    // Optional: the parser; without it each message is traced and dropped.
    std::shared_ptr<WebSocketMessageHandler> parser;
    // Optional: without it the socket goes direct (no proxy).
    const ProxySettingsService* proxy = nullptr;
    TlsTrust trust;  // the roots the server's chain must end in
  };

  static constexpr auto kReconnectWait = std::chrono::seconds(10);
  static constexpr std::size_t kMaxMessageBytes = 16u << 20;
  static constexpr int kRenewServerTimeClose = 4009;
  static constexpr const char* kHeartbeatPayload = "heartbeat";

  // Throws std::invalid_argument for a missing required service.
  WebSocketChannel(Services services, WebSocketIdentity identity);
  ~WebSocketChannel();

  // Starts the channel: builds the address and connects.
  void main();
  // Opens a new socket with fresh headers.
  void connect();
  // The program's stop: closes the socket for good, no reconnect.
  void clearWebsocketConnection();
  // One text frame on the current socket; nothing without one.
  void sendString(const std::string& text);
  // A reply or push {"bid", "channeltype", "content"}.
  void sendMessage(const std::string& bid, const std::string& channelType, const Value& content);
  void pingServer();
  // Starts the heartbeat at pingInterval() unless one runs.
  void startPingTimer();
  void invalidateTimer();

  const std::string& webSockUrl() const { return url_; }
  const WebSocketIdentity& identity() const { return id_; }
  double pingInterval() const;
  void setPingInterval(double seconds);
  std::int64_t connectedBrowsersCount() const;
  void setConnectedBrowsersCount(std::int64_t count);
  bool isConnected() const;
  bool isDisconnectedFromApp() const;

 private:
  void trace(const std::string& line) const;
  void onConnected(std::uint64_t generation);
  void onDisconnected(std::uint64_t generation, const WebSocketEnd& end);
  void onText(const std::string& text);
  void afterWait(int code);
  void handleMessage(const Value& message);

  Services s_;
  WebSocketIdentity id_;
  std::string url_;
  DispatchQueue processing_;
  mutable Mutex mu_;
  std::shared_ptr<WebSocketClient> socket_ TARSEL_GUARDED_BY(mu_);
  std::uint64_t generation_ TARSEL_GUARDED_BY(mu_) = 0;
  RunLoop::TimerId pingTimer_ TARSEL_GUARDED_BY(mu_) = 0;
  RunLoop::TimerId reconnectTimer_ TARSEL_GUARDED_BY(mu_) = 0;
  double pingInterval_ TARSEL_GUARDED_BY(mu_) = 3.0;
  std::int64_t connectedBrowsersCount_ TARSEL_GUARDED_BY(mu_) = 0;
  bool isDisconnectedFromApp_ TARSEL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsel::remote
