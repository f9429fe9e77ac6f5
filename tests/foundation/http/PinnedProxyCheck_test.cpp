// The proxy check: one POST to the ping endpoint that passes only when the
// server's chain verifies against the pinned root alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/http/CurlTransfer.h"
#include "foundation/http/DomainResponseHandler.h"
#include "foundation/http/NSURLSessionPinning.h"
#include "foundation/values/Plist.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/TinyProxy.h"

namespace tarsel::test {
namespace {

// Both helpers use the same credentials, so a test that wants the proxy to refuse has to change
// the settings after proxyFor has built them.
class PinnedProxyCheckTest : public HttpTest {
 protected:
  // Settings for a tinyproxy that wants "tarsel" / "s3cret-pw".
  ProxySettings proxyFor(const TinyProxy& proxy) const {
    ProxySettings s;
    s.type = ProxySettings::Type::Manual;
    s.host = "127.0.0.1";
    s.port = proxy.portText();
    s.userName = "tarsel";
    s.password = "s3cret-pw";
    return s;
  }
  std::unique_ptr<TinyProxy> startProxy() {
    return std::make_unique<TinyProxy>(root_.at("/tmp/proxy"), TinyProxy::Credentials{"tarsel", "s3cret-pw"});
  }
  std::string whitelistFile() const { return root_.at("/var/lib/tarsel/whitelist.plist"); }
};

// Which server chains pass the pinned request (made without a proxy here).
TEST_F(PinnedProxyCheckTest, OnlyAChainEndingInThePinnedRootPasses) {
  struct Case {
    const char* name;
    // A pointer to member lets the table name a chain without an object; the loop applies it to
    // the fixture's own certificates.
    TestPki::Pair TestPki::*chain;
    bool passes;
  } cases[] = {
      {"issued by the pinned root", &TestPki::server, true},
      {"issued by another root the CA file trusts", &TestPki::otherServer, false},
      {"another root's chain with the pinned root appended", &TestPki::appended, false},
      {"pinned root but another host name", &TestPki::wrongHost, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The CA file holds both roots, so ordinary trust would accept the other root's chain. Only
    // the pin can make that case fail.
    StubServer& stub = startStub(pki_.*(c.chain), pki_.bothRootsFile);
    NSURLSessionPinning pinning(ProxySettings{});
    pinning.setRootCertificateData();
    EXPECT_EQ(pinning.synchronousRequest(), c.passes);
    Value records = stub.requests();
    // A refused chain ends the TLS handshake before the POST is sent, so the stub records nothing
    // in the failing cases.
    ASSERT_EQ(records.size(), c.passes ? 1u : 0u);
    if (c.passes) {
      EXPECT_EQ(records.at(0).stringFor("method"), "POST");
      EXPECT_EQ(records.at(0).stringFor("path"), "/");
      EXPECT_EQ(records.at(0).stringFor("body"), "");
      EXPECT_EQ(headerOf(records.at(0), "User-Agent"), "Tarsel Mac:" TARSEL_BUNDLE_VERSION);
      EXPECT_EQ(headerOf(records.at(0), "Content-Type"), "application/x-www-form-urlencoded");
    }
  }
}

TEST_F(PinnedProxyCheckTest, RootCertificateDataIsTheBase64OfTheRootsDer) {
  startStub();
  NSURLSessionPinning pinning(ProxySettings{});
  // The data is empty until setRootCertificateData has been called, so a caller has to load it
  // before relying on it.
  EXPECT_EQ(pinning.rootCertificateData(), "");
  pinning.setRootCertificateData();
  const std::string& pemBody = pki_.rootPem;
  // The PEM body without its armour and line breaks is that same Base64 text.
  std::string expected;
  bool inside = false;
  size_t start = 0;
  while (start < pemBody.size()) {
    size_t end = pemBody.find('\n', start);
    // When the last line has no newline, end is npos and the length is huge; substr cuts it to
    // what is left, and the next step then ends the loop.
    std::string line = pemBody.substr(start, end - start);
    start = end == std::string::npos ? pemBody.size() : end + 1;
    if (line.starts_with("-----BEGIN")) {
      inside = true;
    } else if (line.starts_with("-----END")) {
      // Leaving the block stops the collecting, so text outside the armour lines never gets into
      // the expected value.
      inside = false;
    } else if (inside) {
      expected += line;
    }
  }
  EXPECT_EQ(pinning.rootCertificateData(), expected);
}

TEST_F(PinnedProxyCheckTest, WithoutThePinnedRootFileTheCheckFailsWithoutARequest) {
  StubServer& stub = startStub();
  // Only the pinned root's path is missing while the general CA file stays valid, so the failure
  // can be put down to the pin. This replaces the configuration that startStub has just installed.
  WebServiceConfig config = stub.config(pki_.rootFile, root_.at("/opt/tarsel/share/missing.pem"), whitelistFile());
  WebServiceConfig::setCurrent(config);
  auto proxy = startProxy();
  EXPECT_FALSE(DomainResponseHandler::isValidResponse(proxyFor(*proxy)));
  EXPECT_EQ(stub.requests().size(), 0u);
}

// A proxy that takes the connection and then never says a word: the pinned
// request (same route and trust as the check's) fails at its time-out rather
// than waiting on the peer; nothing reaches the server.
TEST_F(PinnedProxyCheckTest, AProxyThatNeverAnswersFailsAtTheRequestsTimeOut) {
  StubServer& stub = startStub();
  // Listening but never accepting: the kernel completes the connection, nobody answers.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer and writes back the size it used, so it has
  // to be set beforehand.
  socklen_t len = sizeof addr;
  // The port is still zero from the initialisation, which makes the kernel pick a free one;
  // getsockname then tells which.
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  ProxySettings settings;
  settings.type = ProxySettings::Type::Manual;
  settings.host = "127.0.0.1";
  settings.port = std::to_string(ntohs(addr.sin_port));
  // The second argument is the time-out in seconds. Two keeps the test short, as the whole of it
  // is spent waiting.
  HttpRequest request(WebServiceConfig::current().pingURL(), 2);
  request.method = "POST";
  TransferOptions options;
  options.proxy = settings;
  options.trust.pinnedRootPem = pki_.rootPem;
  options.freshConnection = true;
  const TransferResult result = CurlTransfer(request, options).perform();
  // The socket has to stay open until perform returns, or the connection would be refused instead
  // of left unanswered. Closing it before the assertions keeps a failed one from leaking it.
  close(silent);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_FALSE(result.response.has_value());
  EXPECT_EQ(stub.requests().size(), 0u);
}

TEST_F(PinnedProxyCheckTest, NoProxyMeansYesWithoutARequest) {
  StubServer& stub = startStub();
  EXPECT_TRUE(DomainResponseHandler::isValidResponse(ProxySettings{}));
  // Address and credentials are all filled in, so the type alone must decide that no proxy is in
  // use.
  ProxySettings off;
  off.type = ProxySettings::Type::None;
  off.host = "127.0.0.1";
  off.port = "3128";
  off.userName = "u";
  off.password = "p";
  EXPECT_TRUE(DomainResponseHandler::isValidResponse(off));
  EXPECT_EQ(stub.requests().size(), 0u);
  // A yes given for want of a proxy is not recorded; otherwise it could later pass for a proxy
  // that had been checked.
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/whitelist.plist"));
  // One line for each of the two calls above.
  EXPECT_EQ(countOf(appInterfaceTrace(), "TARSEL-DOMAIN-CHEDCK :: No proxy setting enabled"), 2u);
}

TEST_F(PinnedProxyCheckTest, AProxyThatPassesIsRecordedAndNotCheckedAgain) {
  StubServer& stub = startStub();
  auto proxy = startProxy();
  const ProxySettings settings = proxyFor(*proxy);
  EXPECT_TRUE(DomainResponseHandler::isValidResponse(settings));
  EXPECT_EQ(stub.requests().size(), 1u);
  // The log entry proves that the request went through the proxy's tunnel and did not reach the
  // stub directly.
  EXPECT_NE(proxy->log().find("CONNECT 127.0.0.1:" + std::to_string(stub.port())), std::string::npos);

  Result<Value> record = readPlistFile(whitelistFile());
  ASSERT_TRUE(record.isOk());
  EXPECT_EQ(record->stringFor("ProxyAddress"), "127.0.0.1");
  EXPECT_EQ(record->stringFor("ProxyPort"), proxy->portText());
  EXPECT_EQ(record->stringFor("ProxyUserName"), "tarsel");
  EXPECT_FALSE(record->contains("ProxyPassword"));  // the record never holds the secret

  EXPECT_TRUE(DomainResponseHandler::isValidResponse(settings));
  EXPECT_EQ(stub.requests().size(), 1u);  // answered from the record
  const std::string trace = appInterfaceTrace();
  // Two calls were made, but the pinned request and the success line appear once each; the second
  // call left only the line about the earlier check.
  EXPECT_EQ(countOf(trace, "TARSEL-SSL-PINNING :: Successs with statuscode : 200 "), 1u);
  EXPECT_EQ(countOf(trace, "TARSEL-DOMAIN-CHEDCK :: SUCCESSFULL"), 1u);
  EXPECT_EQ(countOf(trace, "TARSEL-DOMAIN-CHEDCK :: Already done for current proxy settings"), 1u);
  EXPECT_EQ(trace.find("s3cret-pw"), std::string::npos);

  // Same address, another port: checked anew (and this proxy is not there).
  ProxySettings moved = settings;
  // Takes the next port, for example 40001 after 40000. Port 65535 has no successor, so 1 is used
  // there.
  moved.port = std::to_string(proxy->port() == 65535 ? 1 : proxy->port() + 1);
  // The record counts only for the port it was made with, even when the address and credentials
  // are unchanged.
  EXPECT_FALSE(DomainResponseHandler::isProxyWhiteListed(moved));
  EXPECT_FALSE(DomainResponseHandler::isValidResponse(moved));
}

TEST_F(PinnedProxyCheckTest, PingAnsweringOtherThan200FailsAndRecordsNothing) {
  StubServer& stub = startStub();
  stub.script("POST", "/", Value::makeArray({reply(500, "down")}));
  auto proxy = startProxy();
  EXPECT_FALSE(DomainResponseHandler::isValidResponse(proxyFor(*proxy)));
  // The ping did arrive, so it is the status that fails the check, not the route or the chain.
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/whitelist.plist"));
}

TEST_F(PinnedProxyCheckTest, WrongProxyCredentialsFailCleanly) {
  StubServer& stub = startStub();
  auto proxy = startProxy();
  ProxySettings settings = proxyFor(*proxy);
  settings.password = "wrong";
  EXPECT_FALSE(DomainResponseHandler::isValidResponse(settings));
  // The second round sends no credentials at all, which the proxy must refuse just as it does a
  // wrong password.
  settings.userName.reset();
  settings.password.reset();
  EXPECT_FALSE(DomainResponseHandler::isValidResponse(settings));
  EXPECT_EQ(stub.requests().size(), 0u);
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/whitelist.plist"));
  const std::string trace = appInterfaceTrace();
  EXPECT_EQ(countOf(trace, "TARSEL-DOMAIN-CHEDCK :: FAILED"), 2u);
  // Status 0 is logged because the proxy refused the tunnel and no reply came from the server.
  EXPECT_EQ(countOf(trace, "TARSEL-SSL-PINNING :: Failed with statuscode : 0 "), 2u);
  EXPECT_EQ(trace.find("s3cret-pw"), std::string::npos);
  // A refused password must stay out of the trace as well, not only the right one.
  EXPECT_EQ(trace.find("wrong"), std::string::npos);
}

// An intercepting proxy presents a chain of its own: here the "server" behind
// the proxy has a certificate from another root that the CA file trusts.
TEST_F(PinnedProxyCheckTest, AnInterceptedChainFailsTheCheck) {
  StubServer& stub = startStub(pki_.otherServer, pki_.bothRootsFile);
  auto proxy = startProxy();
  EXPECT_FALSE(DomainResponseHandler::isValidResponse(proxyFor(*proxy)));
  // The proxy accepts these credentials, so the tunnel is open; the chain is then rejected before
  // the POST goes out.
  EXPECT_EQ(stub.requests().size(), 0u);
}

}  // namespace
}  // namespace tarsel::test
