// The web-socket client against the stub server: it opens only to a server
// whose chain ends in a trusted root and names the host asked for, keeps the
// headers in the order given, goes through an authenticating proxy, and
// fails a socket whose message passes the cap.

#include <condition_variable>
#include <mutex>

#include "foundation/http/WebSocketClient.h"
#include "foundation/runtime/Clock.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TinyProxy.h"

namespace tarsel::test {
namespace {

struct Events {
  std::mutex mu;
  bool connected = false;
  std::optional<WebSocketEnd> end;
  std::vector<std::string> texts;

  WebSocketCallbacks callbacks() {
    WebSocketCallbacks c;
    c.connected = [this] {
      std::lock_guard l(mu);
      connected = true;
    };
    c.disconnected = [this](const WebSocketEnd& e) {
      std::lock_guard l(mu);
      end = e;
    };
    c.text = [this](const std::string& t) {
      std::lock_guard l(mu);
      texts.push_back(t);
    };
    return c;
  }
  bool isConnected() {
    std::lock_guard l(mu);
    return connected;
  }
  bool ended() {
    std::lock_guard l(mu);
    return end.has_value();
  }
  std::size_t textCount() {
    std::lock_guard l(mu);
    return texts.size();
  }
};

class WebSocketClientTest : public HttpTest {
 protected:
  WebSocketOptions options(const std::string& path = "/ws/vexlonotify/YQ==/Yg==/") {
    WebSocketOptions o;
    o.url = "wss://127.0.0.1:" + std::to_string(stub_->port()) + path;
    o.trust.caFile = pki_.rootFile;
    o.headers = {{"client", "0123456789ab"}, {"cname", "alice"}, {"st", "77"}};
    return o;
  }
  Value connections() {
    Result<Value> state = Value::fromJson(stub_->control("GET", "/ws/state", ""));
    const Value* c = state ? state->get("connections") : nullptr;
    return c ? *c : Value::makeArray();
  }

  RealClock clock_;
  DispatchQueue queue_{"websocket callbacks", &clock_};
  WebSocketIo io_;
};

TEST_F(WebSocketClientTest, OpensSendsTextAndKeepsHeaderOrder) {
  startStub();
  Events events;
  auto socket = makeWebSocketClient(io_, queue_, options(), events.callbacks());
  socket->connect();
  ASSERT_TRUE(eventually([&] { return events.isConnected(); })) << (events.end ? events.end->description : "");
  socket->writeString("aGVsbG8=");
  socket->writePing("heartbeat");
  ASSERT_TRUE(eventually([&] {
    const Value c = connections();
    return c.size() == 1 && c.at(0).get("texts")->size() == 1 && c.at(0).get("pings")->size() == 1;
  }));
  const Value c = connections().at(0);
  EXPECT_EQ(c.get("texts")->at(0).asString(), "aGVsbG8=");
  EXPECT_EQ(c.get("pings")->at(0).asString(), "heartbeat");
  std::vector<std::string> ours;
  for (const Value& h : c.get("headers")->array()) {
    const std::string name = h.at(0).asString();
    if (name == "client" || name == "cname" || name == "st") ours.push_back(name + "=" + h.at(1).asString());
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"client=0123456789ab", "cname=alice", "st=77"}));

  stub_->control("POST", "/ws/close", R"({"code": 4009})");
  ASSERT_TRUE(eventually([&] { return events.ended(); }));
  EXPECT_EQ(events.end->code, 4009);
  EXPECT_TRUE(events.end->closedByServer);
}

TEST_F(WebSocketClientTest, RefusesServersItCannotVerify) {
  struct Case {
    const char* name;
    TestPki::Pair TestPki::*pair;
  };
  for (const Case& c : {Case{"unknown root", &TestPki::otherServer}, Case{"other host", &TestPki::wrongHost}}) {
    SCOPED_TRACE(c.name);
    startStub(pki_.*(c.pair));
    Events events;
    auto socket = makeWebSocketClient(io_, queue_, options(), events.callbacks());
    socket->connect();
    socket->writeString("eyJhIjoxfQ==");
    ASSERT_TRUE(eventually([&] { return events.ended(); }));
    EXPECT_FALSE(events.isConnected());
    EXPECT_EQ(events.end->code, WebSocketEnd::kTransportFailure);
    EXPECT_NE(events.end->description.find("certificate"), std::string::npos) << events.end->description;
    EXPECT_EQ(connections().size(), 0u);
  }
}

TEST_F(WebSocketClientTest, OpensThroughAProxyWithCredentials) {
  TinyProxy proxy(root_.at("/tmp/proxy"), TinyProxy::Credentials{"proxyuser", "proxy-pass"});
  startStub();
  for (const bool withCredentials : {false, true}) {
    SCOPED_TRACE(withCredentials);
    WebSocketOptions o = options();
    o.proxy.type = ProxySettings::Type::Manual;
    o.proxy.host = "127.0.0.1";
    o.proxy.port = proxy.portText();
    if (withCredentials) {
      o.proxy.userName = "proxyuser";
      o.proxy.password = "proxy-pass";
    }
    Events events;
    auto socket = makeWebSocketClient(io_, queue_, o, events.callbacks());
    socket->connect();
    ASSERT_TRUE(eventually([&] { return events.isConnected() || events.ended(); }));
    EXPECT_EQ(events.isConnected(), withCredentials) << (events.end ? events.end->description : "");
  }
  EXPECT_EQ(connections().size(), 1u);
}

TEST_F(WebSocketClientTest, AMessageOverTheCapEndsTheSocket) {
  startStub();
  Events events;
  WebSocketOptions o = options();
  o.maxMessageBytes = 64;
  auto socket = makeWebSocketClient(io_, queue_, o, events.callbacks());
  socket->connect();
  ASSERT_TRUE(eventually([&] { return events.isConnected(); }));
  stub_->control("POST", "/ws/send", R"({"text": "short"})");
  stub_->control("POST", "/ws/send", "{\"text\": \"" + std::string(100, 'x') + "\"}");
  ASSERT_TRUE(eventually([&] { return events.ended(); }));
  EXPECT_EQ(events.textCount(), 1u);
}

TEST_F(WebSocketClientTest, DetachStopsCallbacksAndDisconnectCloses) {
  startStub();
  Events events;
  auto socket = makeWebSocketClient(io_, queue_, options(), events.callbacks());
  socket->connect();
  ASSERT_TRUE(eventually([&] { return events.isConnected(); }));
  socket->detach();
  socket->disconnect();
  ASSERT_TRUE(eventually([&] { return connections().at(0).boolFor("open", true) == false; }));
  EXPECT_EQ(connections().at(0).integerFor("close_code"), 1000);
  EXPECT_FALSE(events.ended());
}

// Holds a queue's thread inside one task until released: what the queue gets
// meanwhile waits behind it. The task may wake after the block is gone, so
// what it waits on is its own.
class QueueBlock {
 public:
  explicit QueueBlock(DispatchQueue& queue) : state_(std::make_shared<State>()) {
    queue.async([state = state_] {
      std::unique_lock l(state->mu);
      state->running = true;
      state->cv.notify_all();
      state->cv.wait(l, [&] { return state->released; });
    });
    std::unique_lock l(state_->mu);
    state_->cv.wait(l, [this] { return state_->running; });
  }
  ~QueueBlock() {
    std::lock_guard l(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  QueueBlock(const QueueBlock&) = delete;
  QueueBlock& operator=(const QueueBlock&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// The I/O ends while a socket's callbacks still wait on the callback queue:
// the last task lets go of the socket after the I/O is freed, and the sockets
// the caller still holds take further calls without reaching the freed I/O.
TEST_F(WebSocketClientTest, TheIoMayEndBeforeItsSocketsAndTheirCallbacks) {
  startStub();
  struct Case {
    const char* name;
    bool keepHandle;  // the caller still holds the socket when the I/O ends
  };
  for (const Case& c : {Case{"dropped", false}, Case{"held", true}}) {
    SCOPED_TRACE(c.name);
    auto io = std::make_unique<WebSocketIo>();
    Events events;
    auto socket = makeWebSocketClient(*io, queue_, options(), events.callbacks());
    socket->connect();
    ASSERT_TRUE(eventually([&] { return events.isConnected(); }));
    const std::size_t before = connections().size();
    {
      QueueBlock block(queue_);
      stub_->control("POST", "/ws/send", R"({"text": "queued"})");
      stub_->control("POST", "/ws/close", R"({"code": 4009})");
      // The socket's end is seen on the I/O thread; joining it at the I/O's end
      // leaves the end's delivery queued behind the block.
      ASSERT_TRUE(eventually([&] { return !socket->isConnected(); }));
      if (!c.keepHandle) socket.reset();
      io.reset();
    }
    if (c.keepHandle) {
      socket->writeString("bGF0ZQ==");
      socket->writePing("late");
      socket->disconnect();
      EXPECT_FALSE(socket->isConnected());
    }
    queue_.sync([] {});
    if (c.keepHandle) {
      EXPECT_EQ(events.textCount(), 1u);
      ASSERT_TRUE(events.ended());
      EXPECT_EQ(events.end->code, 4009);
    } else {
      // Dropping the socket detached it: what was queued is not delivered.
      EXPECT_EQ(events.textCount(), 0u);
      EXPECT_FALSE(events.ended());
    }
    EXPECT_EQ(connections().size(), before);
    socket.reset();  // the handle's own end reaches no freed I/O either
  }
}

// A socket still open when its I/O ends is closed and ends in `disconnected`
// like any other; one connected only after that ends at once.
TEST_F(WebSocketClientTest, TheIoEndClosesTheSocketsStillOpen) {
  startStub();
  auto io = std::make_unique<WebSocketIo>();
  Events events;
  Events late;
  auto socket = makeWebSocketClient(*io, queue_, options(), events.callbacks());
  auto unopened = makeWebSocketClient(*io, queue_, options(), late.callbacks());
  socket->connect();
  ASSERT_TRUE(eventually([&] { return events.isConnected(); }));
  io.reset();
  ASSERT_TRUE(eventually([&] { return events.ended(); }));
  EXPECT_EQ(events.end->code, WebSocketEnd::kTransportFailure);
  EXPECT_FALSE(events.end->closedByServer);
  EXPECT_FALSE(socket->isConnected());
  ASSERT_TRUE(eventually([&] { return !connections().at(0).boolFor("open", true); }));

  unopened->connect();
  ASSERT_TRUE(eventually([&] { return late.ended(); }));
  EXPECT_FALSE(late.isConnected());
  EXPECT_EQ(late.end->code, WebSocketEnd::kTransportFailure);
  EXPECT_EQ(connections().size(), 1u);
}

TEST(WebSocketURL, Forms) {
  WebSocketAddress a;
  ASSERT_TRUE(parseWebSocketURL("wss://example.net/ws/x/", a));
  EXPECT_EQ(a.host, "example.net");
  EXPECT_EQ(a.port, "443");
  EXPECT_EQ(a.target, "/ws/x/");
  ASSERT_TRUE(parseWebSocketURL("wss://[::1]:8443/a", a));
  EXPECT_EQ(a.host, "::1");
  EXPECT_EQ(a.port, "8443");
  for (const char* bad : {"ws://example.net/", "wss://", "wss://user@host/", "wss://host:99999/", "wss://host:1/a b"})
    EXPECT_FALSE(parseWebSocketURL(bad, a)) << bad;
}

}  // namespace
}  // namespace tarsel::test
