// The socket server alone, over real loopback connections.
#include "daemon/core/socket/LocalSocketServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/users/MessageFrame.h"
#include "tests/daemon/core/ControllerHarness.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

using test::eventually;
using test::Peer;

// Collects what the server reports. The callbacks and the test's own thread use the same fields,
// so each access goes through mu while the server is running.
struct Recorder : LocalSocketServerDelegate {
  std::mutex mu;
  std::vector<std::string> messages;  // "type" of each message, in order
  // The shared pointers keep the connections alive after the server has let go of them, so a test
  // can still write to one that is closed.
  std::vector<std::shared_ptr<LocalSocketConnection>> accepted;
  int disconnected = 0;
  std::vector<std::string> traces;

  void socketDidAcceptNewSocket(const std::shared_ptr<LocalSocketConnection>& c) override {
    std::lock_guard l(mu);
    accepted.push_back(c);
  }
  void socketDidReadMessage(const std::shared_ptr<LocalSocketConnection>&, const Value& m) override {
    std::lock_guard l(mu);
    messages.push_back(m.stringFor("type"));
  }
  void socketDidDisconnect(const std::shared_ptr<LocalSocketConnection>&) override {
    std::lock_guard l(mu);
    ++disconnected;
  }
  std::size_t messageCount() {
    std::lock_guard l(mu);
    return messages.size();
  }
  // Waits until a trace containing the text appears. It locks mu itself, as messageCount does, and
  // the mutex is not recursive, so a caller that already holds it would block.
  bool traced(const std::string& text) {
    return eventually([&] {
      std::lock_guard l(mu);
      for (const auto& t : traces)
        if (t.find(text) != std::string::npos) return true;
      return false;
    });
  }
};

class LocalSocketServerTest : public ::testing::Test {
 protected:
  LocalSocketServerTest()
      : queue("server-test", &test::realClock()), server(recorder, queue, [this](const std::string& line) {
          std::lock_guard l(recorder.mu);
          recorder.traces.push_back(line);
        }) {}
  void SetUp() override {
    auto port = server.listen();
    ASSERT_TRUE(port.isOk()) << port.status().message();
    port_ = *port;
  }
  void TearDown() override {
    server.stop();
    // The empty block lets work that was queued earlier finish first, so no late callback reaches
    // the recorder while the fixture is being destroyed.
    queue.sync([] {});
  }
  static std::string frame(const std::string& type) {
    return encodeMessageFrame(Value::makeDictionary({{"type", Value(type)}, {"data", Value::makeDictionary()}}));
  }

  // The server refers to the queue and the recorder, and its trace callback writes to the
  // recorder. Declared in this order, the server is destroyed first and the recorder last.
  Recorder recorder;
  DispatchQueue queue;
  LocalSocketServer server;
  std::uint16_t port_ = 0;
};

TEST_F(LocalSocketServerTest, ListensOnLoopbackOnlyOnASystemChosenPort) {
  ASSERT_NE(port_, 0);
  std::ifstream table("/proc/net/tcp");
  std::stringstream text;
  text << table.rdbuf();
  char wanted[32];
  // In the kernel's table the local port in hex is followed by the remote address, all zeros for a
  // listening socket, and by the state, where 0A means listening.
  std::snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port_);
  const std::string all = text.str();
  const auto at = all.find(wanted);
  ASSERT_NE(at, std::string::npos) << "no listening line for the port";
  EXPECT_EQ(all.substr(at - 8, 8), "0100007F");  // 127.0.0.1, not 0.0.0.0
}

TEST_F(LocalSocketServerTest, FramesSplitAcrossReadsAndSeveralInOneReadArriveInOrder) {
  Peer peer(port_);
  ASSERT_TRUE(peer.connected());
  const std::string first = frame("First");
  // Pieces of five bytes with short pauses make the server put one frame together from several
  // reads. The three frames sent at once afterwards test the opposite, several messages in one
  // read.
  for (std::size_t i = 0; i < first.size(); i += 5) {
    ASSERT_TRUE(peer.sendBytes(first.substr(i, 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(peer.sendBytes(frame("Second") + frame("Third") + frame("Fourth")));
  ASSERT_TRUE(eventually([&] { return recorder.messageCount() == 4; }));
  std::lock_guard l(recorder.mu);
  EXPECT_EQ(recorder.messages, (std::vector<std::string>{"First", "Second", "Third", "Fourth"}));
}

TEST_F(LocalSocketServerTest, EmptyNonJsonAndNonObjectFramesAreSkippedAndTheConnectionGoesOn) {
  Peer peer(port_);
  ASSERT_TRUE(peer.sendBytes(encodeFrameLength(0)));
  ASSERT_TRUE(peer.sendBytes(encodeFrameLength(5) + "hello"));
  ASSERT_TRUE(peer.sendBytes(encodeFrameLength(2) + "[]"));
  ASSERT_TRUE(peer.sendBytes(frame("StillServed")));
  // Frames of one connection are handled in order, so once this message has arrived the three bad
  // ones before it have been dealt with.
  ASSERT_TRUE(eventually([&] { return recorder.messageCount() == 1; }));
  EXPECT_TRUE(recorder.traced("empty frame"));
  EXPECT_TRUE(recorder.traced("is not JSON"));
  EXPECT_TRUE(recorder.traced("is not a JSON object"));
  std::lock_guard l(recorder.mu);
  EXPECT_EQ(recorder.messages, std::vector<std::string>{"StillServed"});
  EXPECT_EQ(recorder.disconnected, 0);
}

TEST_F(LocalSocketServerTest, AnOverlongLengthClosesThatConnectionOnly) {
  Peer other(port_);
  Peer bad(port_);
  // The claimed length is 2^63 bytes and just two follow, so the server has to refuse on the
  // length alone and cannot wait for the content.
  ASSERT_TRUE(bad.sendBytes(encodeFrameLength(std::uint64_t{1} << 63) + "{}"));
  EXPECT_TRUE(bad.closedByServer());
  EXPECT_TRUE(eventually([&] { return recorder.traced("is over the limit"); }));
  ASSERT_TRUE(other.sendBytes(frame("OtherStillServed")));
  ASSERT_TRUE(eventually([&] { return recorder.messageCount() == 1; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(recorder.mu);
    // Exactly one disconnect: the connection with the bad length is gone and the other one is
    // still open.
    return recorder.disconnected == 1;
  }));
}

TEST_F(LocalSocketServerTest, APeerThatLeavesInsideAFrameIsTracedAndDropped) {
  {
    // The peer goes out of scope at the end of this block, which closes its connection with three
    // bytes of the frame still unsent.
    Peer peer(port_);
    const std::string f = frame("Never");
    // The bytes reach the server before the end of the connection does.
    ASSERT_TRUE(peer.sendBytes(f.substr(0, f.size() - 3)));
  }
  EXPECT_TRUE(eventually([&] { return recorder.traced("closed in the middle of a frame"); }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(recorder.mu);
    return recorder.disconnected == 1;
  }));
  EXPECT_EQ(recorder.messageCount(), 0u);
}

TEST_F(LocalSocketServerTest, WritesFromManyThreadsArriveWholeAndAfterCloseAreDropped) {
  Peer peer(port_);
  // Connecting can finish before the server's callback has run, so the test waits for the entry
  // before it reads accepted[0].
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(recorder.mu);
    return recorder.accepted.size() == 1;
  }));
  std::shared_ptr<LocalSocketConnection> connection;
  {
    std::lock_guard l(recorder.mu);
    connection = recorder.accepted[0];
  }
  // Large frames from four threads: the socket buffer fills, the rest waits
  // in the queue, and no two frames interleave.
  const std::string pad(300000, 'p');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        connection->writeData(encodeMessageFrame(Value::makeDictionary(
                                  {{"type", Value("W" + std::to_string(t))}, {"data", Value(pad)}})),
                              0);
    });
  for (auto& w : writers) w.join();
  int received = 0;
  while (auto m = peer.receive()) {
    // If two frames mixed, the length or the JSON would no longer fit, and either the size would
    // differ or the reading would stop early.
    EXPECT_EQ(m->stringFor("data").size(), pad.size());
    // Four threads with five frames each make 20. Stopping there avoids a further receive for a
    // frame that will not come.
    if (++received == 20) break;
  }
  EXPECT_EQ(received, 20);
  server.stop();
  EXPECT_TRUE(connection->isClosed());
  connection->writeData(frame("AfterClose"), 0);  // dropped, no crash
  // A write after the close must not add to the queue either, since nothing would drain it any
  // more.
  EXPECT_EQ(connection->queuedBytes(), 0u);
}

}  // namespace
}  // namespace tarsel
