#pragma once
// alice's notification socket against the stub server, with the real console
// handler of her client (ConsoleChannelTest) behind the message parser: the
// stub sends a console frame, the test reads what the program answered.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/remote/websocket/WebSocketChannel.h"
#include "daemon/remote/websocket/WebSocketMessageParser.h"
#include "tests/daemon/remote/ConsoleChannelFixture.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {

// alice's remote client as the socket and the parser see it.
class FakeWebSocketClient final : public remote::WebSocketChannelOwner, public remote::BrowserChannelOwner {
 public:
  // WebSocketChannelOwner
  std::optional<std::string> getServerTime() override { return std::string("ST1"); }
  void resetServerTime() override {}
  void setIsRemoteAccessStarted(bool) override {}
  bool isNetworkReachability() override { return true; }
  bool isMachineAwake() override { return true; }
  // BrowserChannelOwner
  std::string channelServerTime() const override { return "ST1"; }
  bool isNetworkReachable() const override { return true; }
  void receivedCoreOperationMessageWithDetails(const OperationStartRequest& request) override {
    std::lock_guard lock(mu);
    starts.push_back(request.toValue());
  }
  std::shared_ptr<remote::ChannelRequestHandler> requestHandler() override { return handler; }

  std::shared_ptr<remote::ChannelRequestHandler> handler;
  std::mutex mu;
  std::vector<Value> starts;
};

// What the console handler hands the operation requests, one line per call.
class RecordingConsoleOperations final : public remote::ConsoleOperationRequests {
 public:
  Value getRemoteDestinationPath() override {
    add("getpath");
    return Value::makeDictionary({{"path", "/home/alice/Restored"}});
  }
  void setRestoreLocation(const std::string& path) override { add("setpath " + path); }
  void startOnlineRestoreWithInfo(const Value& request, const std::optional<std::string>&) override {
    add("restore " + request.stringFor("restorepath"));
  }
  void startLocalRestoreWithInfo(const Value& request, const std::optional<std::string>&) override {
    add("localrestore " + request.stringFor("restorepath"));
  }
  void performAction(Action action, OperationStartRequest) override { add("action " + std::to_string(int(action))); }
  bool sendErrorReportClient(const Value& request) override {
    add("errorreport");
    return request.stringFor("email") == "taken@example.net";
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class WebSocketParserTest : public ConsoleChannelTest {
 protected:
  void SetUp() override {
    polling_ = false;
    startStub();
    auto handler = services();
    handler.operations = &ops_;
    client_->handler = std::make_shared<ChannelReadWriteOperation>(std::move(handler), identity());
  }
  void TearDown() override {
    if (channel_) channel_->clearWebsocketConnection();
  }

  remote::WebSocketMessageParser::Services parserServices() {
    remote::WebSocketMessageParser::Services s;
    s.clock = &clock_;
    s.accounts = std::shared_ptr<const Accounts>(std::shared_ptr<void>(), &accounts_);
    s.owner = client_;
    s.settingsStore = [this] { return std::shared_ptr<const remote::persistentStorageReadWrite>(std::shared_ptr<void>(), &store_); };
    return s;
  }
  remote::WebSocketMessageParser::Identity parserIdentity() const {
    return {"acct", "", "alice", "M1", "alice-pc"};
  }
  // Opens alice's notification socket with `parser`.
  void open(std::shared_ptr<remote::WebSocketMessageParser> parser) {
    parser_ = std::move(parser);
    remote::WebSocketChannel::Services s;
    s.clock = &clock_;
    s.io = &io_;
    s.queue = &queue_;
    s.owner = client_;
    s.parser = parser_;
    s.trust.caFile = pki_.rootFile;
    remote::WebSocketIdentity id;
    id.userName = "acct";
    id.profileName = "alice";
    id.serverIP = "127.0.0.1";
    id.portNo = std::to_string(stub_->port());
    id.macId = "M1";
    id.clientId = "0a1b2c3d4e5f";
    channel_ = std::make_shared<remote::WebSocketChannel>(s, id);
    channel_->main();
    ASSERT_TRUE(eventually([&] { return channel_->isConnected(); }));
  }
  void open() { open(std::make_shared<remote::WebSocketMessageParser>(parserServices(), parserIdentity())); }

  // The frames the program sent on the first connection.
  Value frames() {
    Result<Value> state = Value::fromJson(stub_->control("GET", "/ws/state", ""));
    const Value* c = state ? state->get("connections") : nullptr;
    if (!c || c->size() == 0) return Value::makeArray();
    const Value* f = c->at(0).get("frames");
    return f ? *f : Value::makeArray();
  }
  // Sends `frame` (a JSON object) from the server.
  void serverSends(const std::string& frame) { stub_->control("POST", "/ws/send", R"({"frame": )" + frame + "}"); }
  // Sends a raw text frame.
  void serverSendsText(const std::string& text) {
    stub_->control("POST", "/ws/send", Value::makeDictionary({{"text", text}}).toJson());
  }
  // Waits until the processing queue handled everything sent so far: a
  // marker request that is always answered comes back.
  // (Counting the marker's own replies: an earlier reply that arrives
  // meanwhile is not the marker's.)
  void settle() {
    const auto markers = [&] {
      std::size_t n = 0;
      const Value f = frames();
      for (std::size_t i = 0; i < f.size(); ++i) n += f.at(i).stringFor("bid") == "marker" ? 1 : 0;
      return n;
    };
    const std::size_t before = markers();
    serverSends(R"({"channeltype": "bkplocsize", "bid": "marker"})");
    // The marker's round trip goes through the stub server's process: on a
    // loaded machine it can take longer than the usual wait.
    ASSERT_TRUE(eventually([&] { return markers() > before; }, std::chrono::seconds(90)));
  }

  RecordingConsoleOperations ops_;
  DispatchQueue queue_{"remote", &clock_};
  WebSocketIo io_;
  std::shared_ptr<FakeWebSocketClient> client_ = std::make_shared<FakeWebSocketClient>();
  std::shared_ptr<remote::WebSocketMessageParser> parser_;
  std::shared_ptr<remote::WebSocketChannel> channel_;
};

}  // namespace tarsel::test
