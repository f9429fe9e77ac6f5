// Server trust is never taken as presented: the chain must verify against the
// configured roots and name the host we asked for, in every request class.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "foundation/http/ProxySupportURLConnection.h"
#include "foundation/http/ScriptURLConnection.h"
#include "foundation/http/SynchronousWrapper.h"
#include "foundation/http/URLConnection.h"
#include "tests/foundation/http/HttpTestSupport.h"

namespace tarsel::test {
namespace {

// Sends one GET of `url` with each class; true when a reply came back.
struct TrustSender {
  const char* name;
  std::function<bool(const std::string& url)> send;
};

std::vector<TrustSender> trustSenders() {
  return {
      {"URLConnection",
       [](const std::string& url) {
         URLConnection c;
         c.setShouldHAndleServerTrust(true);  // asks to accept anything: must change nothing
         std::optional<HttpResponse> r;
         std::optional<HttpError> e;
         c.sendSynchronousRequest(HttpRequest(url), &r, &e);
         return r.has_value() && !e.has_value();
       }},
      {"ProxySupportURLConnection",
       [](const std::string& url) {
         std::optional<HttpResponse> r;
         std::optional<HttpError> e;
         ProxySupportURLConnection().sendSynchronousRequest(HttpRequest(url), &r, &e);
         return r.has_value() && !e.has_value();
       }},
      {"SynchronousWrapper",
       [](const std::string& url) {
         SynchronousWrapper w;
         w.setShouldHAndleServerTrust(true);
         std::optional<HttpError> e;
         w.sendSynchronousRequest(HttpRequest(url), &e);
         return !e.has_value();
       }},
      {"ScriptURLConnection",
       [](const std::string& url) {
         struct Wait : ScriptURLConnectionDelegate {
           std::mutex mu;
           std::condition_variable cv;
           std::optional<bool> ok;
           void connectionFailedWithError(const HttpError&, ScriptURLConnection&) override { set(false); }
           void ConnectionDidReceivedData(const std::string&, ScriptURLConnection&) override { set(true); }
           void set(bool v) {
             std::lock_guard lock(mu);
             ok = v;
             cv.notify_all();
           }
         } wait;
         ScriptURLConnection c{HttpRequest(url)};
         c.setShouldHAndleServerTrust(true);
         c.setDelegate(&wait);
         c.startLoading();
         std::unique_lock lock(wait.mu);
         wait.cv.wait_for(lock, std::chrono::seconds(20), [&] { return wait.ok.has_value(); });
         return wait.ok.value_or(false);
       }},
  };
}

class ServerTrustTest : public HttpTest {};

TEST_F(ServerTrustTest, TheServiceCertificatePasses) {
  StubServer& stub = startStub(pki_.server);
  for (const auto& s : trustSenders()) EXPECT_TRUE(s.send(stub.url("/echo"))) << s.name;
  EXPECT_EQ(stub.requests().size(), trustSenders().size());
}

TEST_F(ServerTrustTest, ACertificateFromAnotherAuthorityIsRefused) {
  StubServer& stub = startStub(pki_.otherServer);
  for (const auto& s : trustSenders()) EXPECT_FALSE(s.send(stub.url("/echo"))) << s.name;
  EXPECT_EQ(stub.requests().size(), 0u);
}

TEST_F(ServerTrustTest, ACertificateForAnotherHostIsRefused) {
  StubServer& stub = startStub(pki_.wrongHost);
  for (const auto& s : trustSenders()) EXPECT_FALSE(s.send(stub.url("/echo"))) << s.name;
  EXPECT_EQ(stub.requests().size(), 0u);
}

// A chain from another authority with the trusted root appended at its end.
TEST_F(ServerTrustTest, AnAppendedTrustedRootIsRefused) {
  StubServer& stub = startStub(pki_.appended);
  for (const auto& s : trustSenders()) EXPECT_FALSE(s.send(stub.url("/echo"))) << s.name;
  EXPECT_EQ(stub.requests().size(), 0u);
}

// Without a CA file of our own the system's store decides, and the test root
// is not in it.
TEST_F(ServerTrustTest, TheSystemStoreDoesNotKnowTheTestRoot) {
  StubServer& stub = startStub(pki_.server);
  WebServiceConfig config = stub.config("");
  WebServiceConfig::setCurrent(config);
  for (const auto& s : trustSenders()) EXPECT_FALSE(s.send(stub.url("/echo"))) << s.name;
}

TEST_F(ServerTrustTest, ClientCertificateIsOfferedWhenTheServerAsks) {
  StubServer::Options options;
  options.clientCaFile = pki_.rootFile;
  StubServer& stub = startStub(pki_.server, "", options);
  auto made = ClientIdentity::fromPem(pki_.clientCertPem, pki_.clientKeyPem);
  ASSERT_TRUE(made.isOk()) << made.status().message();
  ClientIdentity identity = *made;
  int asked = 0;
  auto provider = [&]() -> std::optional<ClientIdentity> {
    ++asked;
    return identity;
  };

  URLConnection with;
  with.setClientIdentityProvider(provider);
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  EXPECT_EQ(with.sendSynchronousRequest(HttpRequest(stub.url("/echo")), &response, &error).has_value(), true);
  EXPECT_EQ(asked, 1);

  // Without an identity the server refuses the handshake; the wrapper reports
  // that as refused authentication.
  SynchronousWrapper without;
  without.setClientIdentityProvider([] { return std::optional<ClientIdentity>(); });
  without.sendSynchronousRequest(HttpRequest(stub.url("/echo")), &error);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, HttpError::kAuthDomain);
  EXPECT_EQ(error->code, HttpError::kAuthErrorCode);

  // The process-wide provider is the default.
  setProcessClientIdentityProvider(provider);
  SynchronousWrapper byDefault;
  byDefault.sendSynchronousRequest(HttpRequest(stub.url("/echo")), &error);
  setProcessClientIdentityProvider(nullptr);
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(stub.requests().size(), 2u);
}

}  // namespace
}  // namespace tarsel::test
