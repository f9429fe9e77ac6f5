// One-shot table exchanges against the stub server's in-memory tables.

#include <future>
#include <thread>

#include "daemon/remote/websocket/DBReadWriteWebSocketConnection.h"
#include "daemon/remote/websocket/WebSocketProtocol.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

using remote::DBReadWriteWebSocketConnection;
using namespace std::chrono_literals;

// Runs single table exchanges over a real socket to the stub server and checks both ends of them.
// A test sets content, table and operation type on a connection, sends it to the stub's table URL,
// then compares the decoded reply with what the stub recorded, read back through /ws/state. The
// stub lists connections in the order they were made, so at(0) is a test's first exchange and
// at(1) its second. The clock is virtual: a time limit expires when a test advances it, not by
// real waiting.
class TableConnectionTest : public HttpTest {
 protected:
  void SetUp() override { startStub(); }
  // The services hold raw pointers to the fixture's clock, socket I/O and queue, so a connection
  // built from them must not outlive the fixture. The trust root is the test PKI's own, which lets
  // the stub's certificate verify.
  DBReadWriteWebSocketConnection::Services services() {
    DBReadWriteWebSocketConnection::Services s;
    s.clock = &clock_;
    s.io = &io_;
    s.queue = &queue_;
    s.trust.caFile = pki_.rootFile;
    s.clientId = "0a1b2c3d4e5f";
    return s;
  }
  std::string url() const { return remote::tableSocketURL("127.0.0.1", std::to_string(stub_->port()), "Alice"); }
  static Value routing() {
    return Value::makeDictionary({{"cname", "alice"}, {"aname", "alice"}, {"pname", "alice"}, {"mid", "MAC1"}});
  }
  // Builds a new connection for the call, so two sends in one test show up as two entries in
  // connections(). The call blocks until the exchange ends; an empty result means no answer, and
  // the reason is then in end if the caller passed one.
  std::optional<std::string> send(int type, Value content, const std::string& table, WebSocketEnd* end = nullptr) {
    DBReadWriteWebSocketConnection c(services());
    c.setContent(std::move(content));
    c.setDbTableName(table);
    c.setOperationType(type);
    return c.sendSynchronousRequestWithURL(url(), "ST1", end);
  }
  // Returns a copy, because the parsed state dies with this call. A failed parse or a missing list
  // gives an empty array, so polling loops can ask for size() before anything has connected.
  Value connections() {
    Result<Value> state = Value::fromJson(stub_->control("GET", "/ws/state", ""));
    const Value* c = state ? state->get("connections") : nullptr;
    return c ? *c : Value::makeArray();
  }

  // Declared before the queue, which takes its address; members are destroyed in reverse order, so
  // the queue goes before its clock.
  VirtualClock clock_;
  DispatchQueue queue_{"remote", &clock_};
  WebSocketIo io_;
};

TEST_F(TableConnectionTest, WriteThenReadTheRow) {
  Value record = routing();
  // The one key here that is not routing data. The frame check below expects it alone in the row,
  // as cname, aname, pname and mid are lifted out of the content.
  record.set("hname", Value("host"));
  const auto written = send(DBReadWriteWebSocketConnection::kWrite, record, "userinformation");
  ASSERT_TRUE(written);
  EXPECT_EQ(remote::decodeWebSocketFrame(*written)->stringFor("status"), "success");
  const Value first = connections().at(0);
  EXPECT_EQ(headerOf(first, "client"), "0a1b2c3d4e5f");
  EXPECT_EQ(headerOf(first, "st"), "ST1");
  // The last path segment is the Base64 of "alice", although the URL was built from "Alice": the
  // user name is lower-cased before it is encoded.
  EXPECT_EQ(first.stringFor("path"), "/ws/vexlonotifydb/YWxpY2U=/");
  const Value frame = first.get("frames")->at(0);
  EXPECT_EQ(frame.stringFor("channeltype"), "insert");
  EXPECT_EQ(frame.stringFor("table"), "userinformation");
  EXPECT_EQ(frame.get("content")->at(0), Value::makeDictionary({{"hname", "host"}}));

  Value read = routing();
  // This read depends on the write above: it uses the same routing values and gets back the row
  // just stored, so the two exchanges must stay in this order.
  read.set("operation", Value("pkey"));
  const auto row = send(DBReadWriteWebSocketConnection::kRead, read, "userinformation");
  ASSERT_TRUE(row);
  const auto answer = remote::decodeWebSocketFrame(*row);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->get("content")->size(), 1u);
  EXPECT_EQ(answer->get("content")->at(0).stringFor("hname"), "host");
  // A read sends no rows, so its frame, the first on the second connection, has no content key at
  // all.
  EXPECT_FALSE(connections().at(1).get("frames")->at(0).get("content"));
}

TEST_F(TableConnectionTest, TimeoutThenAnswerGivesTheAnswer) {
  // The replies are used one per connection. The first send gets a timeout frame ahead of the
  // table's answer and must skip it; the second is closed with 4009 and gets no answer.
  stub_->control("POST", "/ws/table-script", R"({"replies": [{"timeout": "30"}, {"close": 4009}]})");
  const auto reply = send(DBReadWriteWebSocketConnection::kWrite, routing(), "settings");
  ASSERT_TRUE(reply);
  EXPECT_EQ(remote::decodeWebSocketFrame(*reply)->stringFor("status"), "success");

  WebSocketEnd end;
  EXPECT_FALSE(send(DBReadWriteWebSocketConnection::kWrite, routing(), "settings", &end));
  EXPECT_EQ(end.code, 4009) << end.description;
  EXPECT_TRUE(end.closedByServer);
}

TEST_F(TableConnectionTest, ASocketThatNeverClosesGivesNothingAfterTheBound) {
  stub_->control("POST", "/ws/table-script", R"({"replies": [{"keep_open": true, "timeout": "30"}]})");
  WebSocketEnd end;
  // The send blocks until its time limit, so it runs on another thread while this one moves the
  // clock. Its locals are captured by reference, so end may be read only once the future is ready.
  auto call = std::async(std::launch::async, [&] { return send(DBReadWriteWebSocketConnection::kWrite, routing(), "logs", &end); });
  ASSERT_TRUE(eventually([&] { return connections().size() == 1 && connections().at(0).get("frames")->size() == 1; }));
  // The answer arrives and the heartbeat the server asked for is timed (the
  // remote queue waits on the clock beside the exchange); the socket stays open.
  ASSERT_TRUE(clock_.waitForWaiters(2, 60s));
  // One second short of the 120 s limit: 119 s here plus the 1 s below. The wait on the next line
  // is in real time and shows that the call is still blocked.
  clock_.advance(119s);
  EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
  // Meanwhile the heartbeat the server asked for.
  ASSERT_TRUE(eventually([&] { return connections().at(0).get("pings")->size() >= 1; }));
  EXPECT_EQ(connections().at(0).get("pings")->at(0).asString(), "ukxgayyqoQ");
  clock_.advance(1s);
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  // The answer had already arrived, yet the call gives nothing, because a reply counts only once
  // the socket has closed. The end is reported as a transport failure, not as a close code from
  // the server.
  EXPECT_FALSE(call.get());
  EXPECT_EQ(end.code, WebSocketEnd::kTransportFailure);
  // The client drops the socket itself at the limit. The default of true keeps an entry without an
  // "open" field from passing as closed.
  ASSERT_TRUE(eventually([&] { return !connections().at(0).boolFor("open", true); }));
}

TEST_F(TableConnectionTest, CustomReadAndPropagationTables) {
  // Seeds two rows that differ in pname and mid, so the custom read below can show that it selects
  // by both the caller's values and not by user alone.
  stub_->control("POST", "/ws/tables",
                 R"({"table": "settings", "records": [{"cname": "alice", "pname": "old", "mid": "M9", "x": "1"},
                                                     {"cname": "alice", "pname": "alice", "mid": "MAC1", "x": "2"}]})");
  Value read = routing();
  read.set("pname", Value("old"));
  read.set("mid", Value("M9"));
  read.set("operation", Value("custom"));
  // Reading "all" gives a dictionary keyed by table name instead of a list of rows. A table
  // without matching rows is still there, as an empty array.
  const auto all = send(DBReadWriteWebSocketConnection::kRead, read, "all");
  ASSERT_TRUE(all);
  // Copies the content out, since the decoded frame is a temporary that ends with this statement.
  const Value content = *remote::decodeWebSocketFrame(*all)->get("content");
  ASSERT_EQ(content.get("settings")->size(), 1u);
  EXPECT_EQ(content.get("settings")->at(0).stringFor("x"), "1");
  EXPECT_EQ(content.get("backupset")->size(), 0u);

  // The propagation socket keeps tables of its own.
  DBReadWriteWebSocketConnection c(services());
  c.setContent(routing());
  c.setDbTableName("settings");
  c.setOperationType(DBReadWriteWebSocketConnection::kWrite);
  ASSERT_TRUE(c.sendSynchronousRequestWithURL(
      remote::tableSocketURL("127.0.0.1", std::to_string(stub_->port()), "Alice", true), "ST1", nullptr));
  Result<Value> state = Value::fromJson(stub_->control("GET", "/ws/state", ""));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->get("tables")->get("prop:settings"));
  // Still the two seeded rows: the write above went to "prop:settings" and left the ordinary table
  // alone.
  EXPECT_EQ(state->get("tables")->get("settings")->size(), 2u);
}

TEST_F(TableConnectionTest, RequestFrames) {
  DBReadWriteWebSocketConnection c(services());
  Value content = routing();
  // A nested "content" value becomes the row itself, wrapped in an array, whereas without one the
  // keys left over after routing form the row.
  content.set("content", Value::makeDictionary({{"a", "1"}}));
  c.setContent(content);
  c.setDbTableName("settings");
  c.setOperationType(DBReadWriteWebSocketConnection::kWrite);
  EXPECT_EQ(*c.requestFrame()->get("content"), Value::makeArray({Value::makeDictionary({{"a", "1"}})}));
  EXPECT_EQ(c.requestFrame()->stringFor("mid"), "MAC1");

  // The table name set earlier is still "settings" here, but an adopt frame leaves it out. The
  // dictionary given as content is sent as a list of one row.
  c.setOperationType(DBReadWriteWebSocketConnection::kAdopt);
  c.setContent(Value::makeDictionary({{"did", "5c0bX4b5z"}}));
  const auto adopt = c.requestFrame();
  EXPECT_EQ(adopt->stringFor("channeltype"), "adopt");
  EXPECT_EQ(adopt->get("content")->size(), 1u);
  EXPECT_FALSE(adopt->get("table"));

  // An operation type without a frame of its own gives an empty result instead of a default frame.
  c.setOperationType(7);
  EXPECT_FALSE(c.requestFrame());
}

TEST_F(TableConnectionTest, AdoptionHeaders) {
  DBReadWriteWebSocketConnection c(services());
  c.setContent(Value::makeDictionary({{"did", "5c0bX4b5z"}}));
  c.setOperationType(DBReadWriteWebSocketConnection::kAdopt);
  // This overload takes the connection's identity from the dictionary, not from the content:
  // deviceID is sent as mid, and cname "bob" and aname "admin" also go out in Base64 as "Ym9i" and
  // "YWRtaW4=".
  const Value header =
      Value::makeDictionary({{"deviceID", "UID9"}, {"cname", "bob"}, {"pname", "bob"}, {"aname", "admin"}});
  ASSERT_TRUE(c.sendSynchronousRequestWithURL(url(), "ST1", header, nullptr));
  const Value conn = connections().at(0);
  // The services do carry a client id, but a connection given its own header values does not send
  // it.
  EXPECT_FALSE(hasHeader(conn, "client"));
  EXPECT_EQ(headerOf(conn, "mid"), "UID9");
  EXPECT_EQ(headerOf(conn, "cnameb64"), "Ym9i");
  EXPECT_EQ(headerOf(conn, "anameb64"), "YWRtaW4=");
}

}  // namespace
}  // namespace tarsel::test
