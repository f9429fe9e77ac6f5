// The notification socket's messages through the parser to alice's console
// handler: commands answered with their "bid", the program's pushes with
// "dummy", frames that are not messages dropped.
#include <gtest/gtest.h>

#include "tests/daemon/remote/websocket/WebSocketParserFixture.h"

namespace tarsel::test {
namespace {

using namespace std::chrono_literals;

TEST_F(WebSocketParserTest, InfoIsAnsweredWithItsBidAndAFirstCallGetsTheSetPushed) {
  open();
  serverSends(R"({"channeltype": "info", "bid": "browser-7", "content": {"setting": "1", "firstcall": 1}})");
  ASSERT_TRUE(eventually([&] { return frames().size() >= 2; })) << frames().toJson();
  const Value f = frames();
  EXPECT_EQ(f.at(0).stringFor("bid"), "browser-7");
  EXPECT_EQ(f.at(0).stringFor("channeltype"), "info");
  EXPECT_EQ(f.at(0).get("content")->stringFor("clienttype"), "1");
  EXPECT_EQ(f.at(1).stringFor("bid"), "dummy");
  EXPECT_EQ(f.at(1).stringFor("channeltype"), "defaultbackupset");
}

TEST_F(WebSocketParserTest, FramesThatAreNoMessagesAreDropped) {
  open();
  serverSendsText("not base64!");
  serverSendsText("WzEsMl0=");  // [1,2]: JSON, but no object
  serverSends(R"({"channeltype": "nosuchkind", "bid": "b", "content": {}})");
  settle();
  ASSERT_EQ(frames().size(), 1u);
  EXPECT_EQ(frames().at(0).stringFor("bid"), "marker");
  EXPECT_EQ(frames().at(0).stringFor("content"), "0");
}

}  // namespace
}  // namespace tarsel::test
