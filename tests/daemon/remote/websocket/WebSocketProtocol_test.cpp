// The wire forms of the remote-management web sockets.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "daemon/remote/websocket/WebSocketProtocol.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {
namespace {

std::vector<std::string> flat(const std::vector<HttpHeader>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.name + "=" + h.value);
  return out;
}

WebSocketIdentity identity(std::optional<std::string> parent) {
  WebSocketIdentity id;
  id.userName = "Bob";
  id.parentName = std::move(parent);
  id.profileName = "bob";
  id.serverIP = "127.0.0.1";
  id.portNo = "8443";
  id.macId = "MAC1";
  id.clientId = "0a1b2c3d4e5f";
  return id;
}

TEST(WebSocketProtocol, URLFormReplacesEverySlash) {
  // "??>" encodes to "Pz8+", "???" to "Pz8/".
  EXPECT_EQ(webSocketURLForm("???"), "Pz8D6FE392AC567");
  EXPECT_EQ(webSocketURLForm("alice"), "YWxpY2U=");
}

TEST(WebSocketProtocol, NotificationAddressAndHeadersByParent) {
  const std::string bob = webSocketURLForm("bob");
  const std::string machine = webSocketURLForm("MAC1_bob");
  struct Case {
    const char* name;
    std::optional<std::string> parent;
    std::string account;
    std::string aname;
    bool cnameb64;
  };
  const Case cases[] = {
      {"sub-account", std::string("Admin"), webSocketURLForm("admin") + "/" + bob, "admin", true},
      {"empty parent", std::string(""), bob, "bob", false},
      {"parent is the user", std::string("BOB"), bob, "bob", false},
      {"parent not set", std::nullopt, bob, "bob", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WebSocketIdentity id = identity(c.parent);
    EXPECT_EQ(notificationSocketURL(id), "wss://127.0.0.1:8443/ws/vexlonotify/" + c.account + "/" + machine + "/");
    std::vector<std::string> expected = {"client=0a1b2c3d4e5f", "cname=bob", "pname=bob", "aname=" + c.aname,
                                         "mid=MAC1", "anameb64=" + webSocketURLForm(c.aname), "st=ST"};
    if (c.cnameb64) expected.push_back("cnameb64=Ym9i");
    EXPECT_EQ(flat(notificationSocketHeaders(id, std::string("ST"))), expected);
    // The login's own spelling is kept.
    EXPECT_EQ(id.userName, "Bob");
  }
  // Without a server time there is no "st".
  const auto headers = flat(notificationSocketHeaders(identity(std::string("")), std::nullopt));
  EXPECT_EQ(std::count_if(headers.begin(), headers.end(), [](const std::string& h) { return h.starts_with("st="); }), 0);
}

TEST(WebSocketProtocol, TableAddresses) {
  EXPECT_EQ(tableSocketURL("h", "443", "Alice"), "wss://h:443/ws/vexlonotifydb/YWxpY2U=/");
  EXPECT_EQ(tableSocketURL("h", "443", "Alice", true), "wss://h:443/ws/vexlonotifydb/YWxpY2U=/prop/");
}

TEST(WebSocketProtocol, FramesRoundTripAndStrictDecoding) {
  const std::string frame = encodeWebSocketReply("b7", "info", Value("ok"));
  const auto decoded = decodeWebSocketFrame(frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->stringFor("bid"), "b7");
  EXPECT_EQ(decoded->stringFor("channeltype"), "info");
  EXPECT_EQ(decoded->stringFor("content"), "ok");

  struct Case {
    const char* name;
    std::string text;
  };
  const Case bad[] = {
      {"white space", frame.substr(0, 4) + " " + frame.substr(4)},
      {"outside the alphabet", "eyJh*IjoxfQ=="},
      {"incomplete group", "eyJhIjoxfQ="},
      {"data after padding", "eQ==eyJh"},
      {"not JSON", urlEncode::base64EncodeData(std::string_view("hello"))},
      {"not an object", urlEncode::base64EncodeData(std::string_view("[1,2]"))},
      {"too deep", urlEncode::base64EncodeData(std::string(500, '[') + std::string(500, ']'))},
  };
  for (const Case& c : bad) {
    std::string why;
    EXPECT_FALSE(decodeWebSocketFrame(c.text, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST(WebSocketProtocol, HeartbeatPeriod) {
  // A server's value is hostile: no value makes the socket ping without
  // pause (a huge one used to overflow to a negative period) or never.
  const struct {
    Value content;
    double period;
  } cases[] = {
      {Value("30"), 28.0},
      {Value(" 30 "), 28.0},
      {Value("2"), 3.0},
      {Value("1"), 3.0},
      {Value("-5"), 3.0},
      {Value(std::int64_t{10}), 8.0},
      {Value(12.5), 10.5},
      {Value("3602"), 3600.0},
      {Value("3700"), kLongestHeartbeatSeconds},
      {Value("1e10"), kLongestHeartbeatSeconds},
      {Value("1e400"), kDefaultHeartbeatSeconds},
      {Value(std::int64_t{INT64_MAX}), kLongestHeartbeatSeconds},
      {Value(1e300), kLongestHeartbeatSeconds},
      {Value("inf"), kDefaultHeartbeatSeconds},
      {Value("-inf"), kDefaultHeartbeatSeconds},
      {Value("nan"), kDefaultHeartbeatSeconds},
      {Value(std::numeric_limits<double>::infinity()), kDefaultHeartbeatSeconds},
      {Value(std::numeric_limits<double>::quiet_NaN()), kDefaultHeartbeatSeconds},
      {Value("junk"), kDefaultHeartbeatSeconds},
      {Value("30 seconds"), kDefaultHeartbeatSeconds},
      {Value(true), kDefaultHeartbeatSeconds},
      {Value::makeArray(), kDefaultHeartbeatSeconds},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(heartbeatPeriodSeconds(c.content), c.period) << c.content.toJson();
}

}  // namespace
}  // namespace tarsel::remote
