#pragma once
// WebSocketClient: one client web socket over TLS ("wss"), for the remote
// management's sockets. The protocol code lives in WebSocketClient.cpp alone;
// nothing of it shows here.
//
// What every socket does, whatever the caller asks:
//  - verifies the server's chain and host name (TlsTrust decides the anchors);
//  - goes through the proxy of ProxySettings when one has a route (an HTTP
//    CONNECT tunnel; its credentials go to the proxy only);
//  - refuses a message larger than maxMessageBytes (the socket is failed and
//    closed);
//  - refuses headers holding control characters (the socket never opens).
//
// Threads: all socket work runs on the one thread of a WebSocketIo, shared
// by every socket made on it. The callbacks are delivered on the
// DispatchQueue given at creation, one at a time, in the order the events
// happened. detach() stops every later delivery (also one already queued).
// Every member may be called from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/http/HttpRequest.h"
#include "foundation/http/ProxySettings.h"
#include "foundation/http/TlsTrust.h"
#include "foundation/runtime/DispatchQueue.h"

namespace tarsel {

// The I/O thread of the web sockets. Made by the program (one for all
// remote sockets). Its end may come before the end of the sockets made on it
// and of their callbacks still queued: it joins its thread, drops the work
// still pending, and closes every socket still open or opening, which then
// ends in `disconnected` (a transport failure) like any other. A socket never
// reaches the I/O after that: its writes do nothing, and a connect() ends in
// `disconnected` at once.
class WebSocketIo {
 public:
  WebSocketIo();
  ~WebSocketIo();
  WebSocketIo(const WebSocketIo&) = delete;
  WebSocketIo& operator=(const WebSocketIo&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Why a socket ended.
struct WebSocketEnd {
  // The server's close status (1000, 4009, ...) when it closed the socket;
  // else a transport failure code (kTransportFailure) with the description.
  int code = 0;
  std::string description;
  bool closedByServer = false;
  static constexpr int kTransportFailure = -1;
};

struct WebSocketOptions {
  std::string url;                   // "wss://host:port/path/"
  std::vector<HttpHeader> headers;   // sent in this order on the opening handshake
  TlsTrust trust;
  ProxySettings proxy;
  std::size_t maxMessageBytes = 16u << 20;
};

struct WebSocketCallbacks {
  std::function<void()> connected;
  std::function<void(const WebSocketEnd& end)> disconnected;  // once, at the end of any socket
  std::function<void(const std::string& text)> text;
  std::function<void(const std::string& bytes)> data;
};

class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;

  // Opens the socket (once). Every failure ends in `disconnected`.
  virtual void connect() = 0;
  // One text frame; nothing when the socket is not open. Writes keep their order.
  virtual void writeString(const std::string& text) = 0;
  // A ping control frame with `payload` (at most 125 bytes).
  virtual void writePing(const std::string& payload) = 0;
  // Closes with status 1000 (or drops a socket still opening); `disconnected` follows.
  virtual void disconnect() = 0;
  virtual bool isConnected() const = 0;
  // No callback is delivered after this returns (one running now may end).
  virtual void detach() = 0;
};

// Makes the client for one socket; `callbackQueue` must outlive it (`io` need not).
std::shared_ptr<WebSocketClient> makeWebSocketClient(WebSocketIo& io, DispatchQueue& callbackQueue,
                                                     WebSocketOptions options, WebSocketCallbacks callbacks);

// The host, port and target of a "wss://host[:port]/path" address; false for any other form.
struct WebSocketAddress {
  std::string host;  // without brackets
  std::string port;  // "443" when none is given
  std::string target;  // path and query, "/" at least
};
bool parseWebSocketURL(const std::string& url, WebSocketAddress& out);

}  // namespace tarsel
