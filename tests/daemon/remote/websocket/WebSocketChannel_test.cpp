// The notification socket against the stub server, on virtual time: its
// headers, the heartbeat the server's "timeout" asks for, the reconnect 10 s
// after a disconnect (a 4009 close fetches a fresh server time first), the
// program's stop, and replies that carry the request's "bid".

#include <atomic>
#include <filesystem>
#include <thread>

#include "daemon/remote/websocket/WebSocketChannel.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

using remote::WebSocketChannel;
using namespace std::chrono_literals;

// Runs the notification channel against the stub server with a fake owner and an echoing parser.
// The owner supplies the server time and network state and records resets and disconnects; the
// parser counts messages and answers "info" through the channel. The channel's heartbeat and
// reconnect timers wait on a queue with a virtual clock, so tests first wait for a timer or a
// disconnect to appear and then advance time. Moving the clock earlier would let the step pass
// before the timer existed.
struct FakeOwner : remote::WebSocketChannelOwner {
  // Guards the token string, which the channel may read while a reset replaces it. The other
  // fields are atomics because the test thread polls them.
  std::mutex mu;
  std::optional<std::string> token = "ST1";
  std::atomic<int> resets{0};
  std::atomic<bool> started{true};
  std::atomic<bool> reachable{true};
  std::optional<std::string> getServerTime() override {
    std::lock_guard l(mu);
    return token;
  }
  void resetServerTime() override {
    std::lock_guard l(mu);
    ++resets;
    // The counter has already been raised, so the first reset turns "ST1" into "ST2".
    token = "ST" + std::to_string(resets + 1);
  }
  // The tests detect a disconnect by this flag turning false, which is why it starts out true.
  void setIsRemoteAccessStarted(bool s) override { started = s; }
  bool isNetworkReachability() override { return reachable; }
  bool isMachineAwake() override { return true; }
};

// Answers each "info" with the request's "bid".
struct EchoParser : remote::WebSocketMessageHandler {
  std::atomic<int> messages{0};
  void parseWebsocketResponse(WebSocketChannel& channel, const Value& message) override {
    // Counted before the type is looked at, so the stub's opening "timeout" message counts too.
    ++messages;
    if (message.stringFor("channeltype") == "info")
      channel.sendMessage(message.stringFor("bid"), "info", Value::makeDictionary({{"answer", "yes"}}));
  }
};

class WebSocketChannelTest : public HttpTest {
 protected:
  void SetUp() override {
    startStub();
    // The script runs on connect, so a reconnected socket is also told its timeout and starts a
    // heartbeat.
    stub_->control("POST", "/ws/notify-script", R"({"on_connect": [{"channeltype": "timeout", "content": "30"}]})");
  }
  std::shared_ptr<WebSocketChannel> makeChannel() {
    WebSocketChannel::Services s;
    s.clock = &clock_;
    s.io = &io_;
    s.queue = &queue_;
    s.owner = owner_;
    s.parser = parser_;
    s.trust.caFile = pki_.rootFile;
    remote::WebSocketIdentity id;
    // The user and parent names are capitalised on purpose: the path check expects "bob" and
    // "admin", so it shows the lower-casing.
    id.userName = "Bob";
    id.parentName = std::string("Admin");
    id.profileName = "bob";
    id.serverIP = "127.0.0.1";
    id.portNo = std::to_string(stub_->port());
    id.macId = "MAC1";
    id.clientId = "0a1b2c3d4e5f";
    id.origin = "https://www.example.net";
    return std::make_shared<WebSocketChannel>(s, id);
  }
  Value connections() {
    Result<Value> state = Value::fromJson(stub_->control("GET", "/ws/state", ""));
    const Value* c = state ? state->get("connections") : nullptr;
    return c ? *c : Value::makeArray();
  }
  // Gives 0 for a connection that does not exist yet, so it can be polled from the start.
  std::size_t pings(std::size_t connection = 0) {
    const Value c = connections();
    return c.size() > connection ? c.at(connection).get("pings")->size() : 0;
  }
  // Gathers the log files as text for a failure message. readFile takes paths inside the test
  // root, so the root's prefix is cut off first.
  std::string remoteTrace() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(root_.at("/var/lib/tarsel/logs")))
      all += e.path().string() + ":\n" + root_.readFile(e.path().string().substr(root_.path().size())) + "\n";
    return all;
  }
  // Time moves while the remote queue waits for its timers.
  void advance(Clock::Duration d) {
    // Advancing only makes timers due; the queue still needs real time to run them. Without the
    // pause, a check that nothing happened could pass too early.
    clock_.advance(d);
    std::this_thread::sleep_for(100ms);
  }

  VirtualClock clock_;
  DispatchQueue queue_{"remote", &clock_};
  WebSocketIo io_;
  std::shared_ptr<FakeOwner> owner_ = std::make_shared<FakeOwner>();
  std::shared_ptr<EchoParser> parser_ = std::make_shared<EchoParser>();
};

TEST_F(WebSocketChannelTest, HeadersHeartbeatAndRepliesWithTheBid) {
  auto channel = makeChannel();
  channel->main();
  // One timer means the heartbeat is armed. If the clock moved before that, the 28 s would be
  // counted from a later moment.
  ASSERT_TRUE(eventually([&] { return parser_->messages >= 1 && queue_.runLoop().timerCount() == 1; }));
  // The server asked for 30 s and the channel pings 2 s sooner, ahead of the server's limit.
  EXPECT_DOUBLE_EQ(channel->pingInterval(), 28.0);

  const Value c = connections().at(0);
  EXPECT_EQ(c.stringFor("path"), "/ws/vexlonotify/" + remote::webSocketURLForm("admin") + "/" +
                                     remote::webSocketURLForm("bob") + "/" + remote::webSocketURLForm("MAC1_bob") + "/");
  // Keeps the channel's own headers in the order sent and drops those the WebSocket handshake
  // adds, so the comparison checks order as well as presence.
  std::vector<std::string> names;
  for (const Value& h : c.get("headers")->array()) {
    const std::string n = h.at(0).asString();
    if (n == "client" || n == "cname" || n == "pname" || n == "aname" || n == "mid" || n == "anameb64" || n == "st" ||
        n == "cnameb64")
      names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"client", "cname", "pname", "aname", "mid", "anameb64", "st", "cnameb64"}));
  EXPECT_EQ(headerOf(c, "st"), "ST1");
  EXPECT_EQ(headerOf(c, "Origin"), "https://www.example.net");

  // No ping after 27 s and one at 28 s; the next 28 s bring the second, so the timer repeats.
  advance(27s);
  EXPECT_EQ(pings(), 0u);
  advance(1s);
  ASSERT_TRUE(eventually([&] { return pings() == 1; }));
  advance(28s);
  ASSERT_TRUE(eventually([&] { return pings() == 2; }));
  EXPECT_EQ(connections().at(0).get("pings")->at(1).asString(), "heartbeat");

  stub_->control("POST", "/ws/send", R"({"frame": {"channeltype": "info", "bid": "browser-7", "content": {"firstcall": 1}}})");
  ASSERT_TRUE(eventually([&] { return connections().at(0).get("frames")->size() == 1; }));
  const Value reply = connections().at(0).get("frames")->at(0);
  EXPECT_EQ(reply.stringFor("bid"), "browser-7");
  EXPECT_EQ(reply.stringFor("channeltype"), "info");
  EXPECT_EQ(reply.get("content")->stringFor("answer"), "yes");

  // A frame that is not Base64 JSON reaches no parser.
  const int before = parser_->messages;
  stub_->control("POST", "/ws/send", R"({"text": "not base64!"})");
  // A real pause, since the absence of a message cannot be polled for.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(parser_->messages, before);
  channel->clearWebsocketConnection();
}

TEST_F(WebSocketChannelTest, ReconnectsTenSecondsAfterACloseAndRenewsTheTimeOn4009) {
  auto channel = makeChannel();
  channel->main();
  ASSERT_TRUE(eventually([&] { return queue_.runLoop().timerCount() == 1; }));

  stub_->control("POST", "/ws/close", R"({"code": 1000})");
  ASSERT_TRUE(eventually([&] { return !owner_->started; }));
  // The reconnect is due 10 s after the close: at 9 s there is still one connection, and the next
  // second brings the second.
  advance(9s);
  EXPECT_EQ(connections().size(), 1u);
  advance(1s);
  ASSERT_TRUE(eventually([&] { return connections().size() == 2; }));
  // An ordinary close with 1000 reconnects with the server time already held.
  EXPECT_EQ(owner_->resets, 0);

  ASSERT_TRUE(eventually([&] { return channel->isConnected(); }));
  // The test puts the flag back itself, so that the next false can come only from the second
  // close.
  owner_->started = true;
  stub_->control("POST", "/ws/close", R"({"code": 4009})");
  ASSERT_TRUE(eventually([&] { return !owner_->started; }));
  advance(10s);
  ASSERT_TRUE(eventually([&] { return connections().size() == 3; }));
  EXPECT_EQ(owner_->resets, 1);
  // The renewal comes before the reconnect, so the third connection already carries the new time.
  EXPECT_EQ(headerOf(connections().at(2), "st"), "ST2");

  // The program's stop: closed with 1000, never opened again.
  ASSERT_TRUE(eventually([&] { return channel->isConnected(); }));
  channel->clearWebsocketConnection();
  ASSERT_TRUE(eventually([&] { return !connections().at(2).boolFor("open", true); }));
  EXPECT_EQ(connections().at(2).integerFor("close_code"), 1000);
  // Three times the reconnect delay, enough for a leftover timer to show itself as a fourth
  // connection.
  advance(30s);
  EXPECT_EQ(connections().size(), 3u);
}

TEST_F(WebSocketChannelTest, NoReconnectWhileTheNetworkIsDown) {
  auto channel = makeChannel();
  channel->main();
  ASSERT_TRUE(eventually([&] { return channel->isConnected(); }));
  // Set before the close, so the network is already down when the reconnect falls due.
  owner_->reachable = false;
  stub_->control("POST", "/ws/close", R"({"code": 1001})");
  ASSERT_TRUE(eventually([&] { return !owner_->started; }));
  advance(10s);
  // With the 10 s above, 40 s pass without a second connection, so the channel does not keep
  // retrying by itself here.
  advance(30s);
  EXPECT_EQ(connections().size(), 1u);
}

TEST_F(WebSocketChannelTest, AServerItCannotVerifyGetsNoFrame) {
  // Restarts the stub with a certificate for another host name. The channel is made afterwards
  // because it takes the stub's port when it is built.
  startStub(pki_.wrongHost);
  auto channel = makeChannel();
  channel->main();
  // The logs are read only if this check fails, as the streamed message is not evaluated
  // otherwise.
  ASSERT_TRUE(eventually([&] { return !owner_->started; })) << remoteTrace();
  // Sending without a connection must be harmless. The stub lists no connection at all, as the TLS
  // check fails before the WebSocket request goes out.
  channel->sendString("eyJhIjoxfQ==");
  EXPECT_EQ(connections().size(), 0u);
  EXPECT_FALSE(channel->isConnected());
  channel->clearWebsocketConnection();
}

}  // namespace
}  // namespace tarsel::test
