#pragma once
// DBReadWriteWebSocketConnection: one exchange with the server's tables over a
// web socket: open the socket, send one request frame (a table write, a table
// read, or the adoption message), keep the socket alive with heartbeats while
// the server asks for them, and take the last message that arrives before
// the server closes. One object serves one exchange.
//
// The wait is bounded (Services::maxWait of the clock): a socket that never
// closes is closed then and the call yields nothing, with an end whose code
// is WebSocketEnd::kTransportFailure. The program's stop (Services::stop)
// ends it sooner the same way: a stopping daemon never waits out a silent
// server, and once stopped no socket is opened.
//
// Threads: the sending call blocks its caller; the socket's callbacks and the
// heartbeat run on the given serial queue, so the call must never be made on
// that queue.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "daemon/remote/ServerTime.h"
#include "foundation/http/ProxySettings.h"
#include "foundation/http/TlsTrust.h"
#include "foundation/http/WebSocketClient.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

class DBReadWriteWebSocketConnection {
 public:
  struct Services {
    Clock* clock = nullptr;          // required
    WebSocketIo* io = nullptr;       // required
    DispatchQueue* queue = nullptr;  // required: the remote layer's serial queue
    TlsTrust trust;
    ProxySettings proxy;             // none: direct
    std::string clientId;            // the "client" header of table requests
    Clock::Duration maxWait = std::chrono::seconds(120);
    // Optional (must outlive the exchanges): the program's stop; without it
    // only the bound ends a silent exchange.
    StopSignal* stop = nullptr;
  };
  enum OperationType { kRead = 1, kWrite = 2, kAdopt = 3 };
  static constexpr const char* kHeartbeatPayload = "ukxgayyqoQ";
  // The end's description of an exchange the program's stop ended.
  static constexpr const char* kStoppedDescription = "request stopped";

  // Throws std::invalid_argument for a missing required service.
  explicit DBReadWriteWebSocketConnection(Services services);
  ~DBReadWriteWebSocketConnection();

  void setContent(Value content) { content_ = std::move(content); }
  void setDbTableName(std::string table) { dbTableName_ = std::move(table); }
  void setOperationType(int type) { operationType_ = type; }

  // Table read or write: headers "client" and "st". The last message text,
  // or none with `end` telling why.
  std::optional<std::string> sendSynchronousRequestWithURL(const std::string& url, const std::string& serverTime,
                                                           WebSocketEnd* end);
  // Adoption: headers from `headerData` {"deviceID", "cname", "pname", "aname"}.
  std::optional<std::string> sendSynchronousRequestWithURL(const std::string& url, const std::string& serverTime,
                                                           const Value& headerData, WebSocketEnd* end);

  // The request frame for the current content, table and type (none for an
  // unknown type).
  std::optional<Value> requestFrame() const;

  struct State;

 private:
  std::optional<std::string> exchange(const std::string& url, std::vector<HttpHeader> headers, WebSocketEnd* end);
  void trace(const std::string& line) const;

  Services s_;
  Value content_ = Value::makeDictionary();
  std::string dbTableName_;
  int operationType_ = 0;
};

}  // namespace tarsel::remote
