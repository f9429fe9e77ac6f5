#pragma once
// The table transport of a test against the stub server's tables (wss over
// the test PKI): each exchange one connection, asynchronous calls run by
// `background`, no fresh server time to be had.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/remote/websocket/TableTransport.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"

namespace tarsel::test {

inline std::shared_ptr<const remote::TableTransport> stubTableTransport(
    Clock& clock, WebSocketIo& io, DispatchQueue& sockets, const std::string& caFile,
    std::function<void(std::function<void()>)> background) {
  remote::DBReadWriteWebSocketConnection::Services base;
  base.clock = &clock;
  base.io = &io;
  base.queue = &sockets;
  base.trust.caFile = caFile;
  base.clientId = "0a1b2c3d4e5f";
  remote::TableTransport::Services t;
  t.clock = &clock;
  t.exchange = std::make_shared<remote::WebSocketTableExchange>(base);
  t.resetServerTime = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
  t.background = std::move(background);
  return std::make_shared<const remote::TableTransport>(std::move(t));
}

}  // namespace tarsel::test
