/*
 * Tests the yes-or-no question whether the web site can be reached, directly or through a proxy,
 * with the stub server standing for the site. The rule differs by route: without a proxy a 503
 * still counts as a connection, while through one it does not. Request counts show how often the
 * site was asked.
 */
#include "foundation/http/InternetCheck.h"

#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/TinyProxy.h"

namespace tarsel::test {
namespace {

class InternetCheckTest : public HttpTest {
 protected:
  // Without a password the user name is left out too, giving a proxy with no authentication.
  ProxySettings through(const TinyProxy& proxy, std::optional<std::string> password) const {
    ProxySettings s;
    s.type = ProxySettings::Type::Manual;
    s.host = "127.0.0.1";
    s.port = proxy.portText();
    if (password) {
      s.userName = "ann";
      s.password = password;
    }
    return s;
  }
};

TEST_F(InternetCheckTest, DirectlyAnyReplyFromTheWebSiteCounts) {
  StubServer& stub = startStub();
  EXPECT_TRUE(isActiveInternetAvailable(ProxySettings{}));
  stub.script("GET", "/", Value::makeArray({reply(503, "maintenance")}));
  EXPECT_TRUE(isActiveInternetAvailable(ProxySettings{}));
  Value records = stub.requests();
  ASSERT_EQ(records.size(), 2u);  // one attempt each
  EXPECT_EQ(records.at(0).stringFor("method"), "GET");
  EXPECT_EQ(records.at(0).stringFor("path"), "/");
}

TEST_F(InternetCheckTest, NoReplyMeansNoInternet) {
  StubServer& stub = startStub();
  stub.script("GET", "/", Value::makeArray({drop()}));
  // The empty settings mean a direct connection, so the dropped request alone decides the answer.
  EXPECT_FALSE(isActiveInternetAvailable(ProxySettings{}));
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(InternetCheckTest, ThroughAProxyOnlyStatus200Counts) {
  StubServer& stub = startStub();
  TinyProxy proxy(root_.at("/tmp/proxy"), TinyProxy::Credentials{"ann", "pw-3"});
  EXPECT_TRUE(isActiveInternetAvailable(through(proxy, "pw-3")));
  stub.script("GET", "/", Value::makeArray({reply(503, "maintenance")}));
  EXPECT_FALSE(isActiveInternetAvailable(through(proxy, "pw-3")));
  EXPECT_EQ(stub.requests().size(), 2u);  // retries are off
  EXPECT_FALSE(isActiveInternetAvailable(through(proxy, "wrong")));
  EXPECT_FALSE(isActiveInternetAvailable(through(proxy, std::nullopt)));
  // Still two: the calls with a wrong password and with none were stopped at the proxy.
  EXPECT_EQ(stub.requests().size(), 2u);
}

}  // namespace
}  // namespace tarsel::test
