// Requests through an authenticating forward proxy: credentials reach the
// proxy through the proxy mechanism and never the origin server.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "foundation/http/ProxySupportURLConnection.h"
#include "foundation/http/ScriptURLConnection.h"
#include "foundation/http/SynchronousWrapper.h"
#include "foundation/http/URLConnection.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/TinyProxy.h"

namespace tarsel::test {
namespace {

// What one send came to. Each sender fills `replied` from whatever its class offers as proof of a
// reply: a response, a body, or the absence of an error. A wait that times out is turned into no
// reply plus a default HttpError, so a hang reads as a failure and not as an empty outcome.
struct Outcome {
  bool replied = false;
  std::optional<HttpError> error;
};

// Sends `request` with each class through `proxy`, credentials given the way
// the callers give them (SetUserName) when the settings carry them.
struct Sender {
  const char* name;
  std::function<Outcome(const HttpRequest&, const ProxySettings&)> send;
};

// Splits the settings in two: the route goes in with its credentials blanked, and the credentials
// follow through SetUserName. Both must be present for that second step, so a user name without a
// password is sent as if there were none. It is a template because the connection classes are set
// up through the same two calls.
void applyTo(auto& connection, const ProxySettings& proxy) {
  ProxySettings route = proxy;
  route.userName.reset();
  route.password.reset();
  connection.setProxySettings(route);
  if (proxy.userName && proxy.password) connection.SetUserName(*proxy.userName, *proxy.password);
}

// Builds a fresh table on every call, and every entry creates its own connection, so nothing
// carries over from one send to the next. Tests also use senders().size() as the number of
// requests to expect, which holds as long as each entry makes a single attempt.
std::vector<Sender> senders() {
  return {
      {"URLConnection",
       [](const HttpRequest& request, const ProxySettings& proxy) {
         URLConnection c(request);
         // The constructor argument is the retry request, so retries must be switched off here.
         // Otherwise a non-200 reply would be asked for again and the tests that count one request
         // per sender would fail.
         c.setShouldRetry(false);
         applyTo(c, proxy);
         Outcome o;
         std::optional<HttpResponse> r;
         c.sendSynchronousRequest(request, &r, &o.error);
         o.replied = r.has_value();  // a non-200 reply comes without its body here
         return o;
       }},
      {"ProxySupportURLConnection",
       [](const HttpRequest& request, const ProxySettings& proxy) {
         ProxySupportURLConnection c;
         c.setShouldRetry(false);
         applyTo(c, proxy);
         Outcome o;
         std::optional<HttpResponse> r;
         // The returned body is the sign of a reply here; a body that is present but empty still
         // counts.
         o.replied = c.sendSynchronousRequest(request, &r, &o.error).has_value();
         return o;
       }},
      {"ProxySupportURLConnection (non-blocking)",
       [](const HttpRequest& request, const ProxySettings& proxy) {
         struct Shared {
           std::mutex mu;
           std::condition_variable cv;
           std::optional<Outcome> outcome;
         };
         auto shared = std::make_shared<Shared>();  // the handler may outlive a timed-out wait
         ProxySupportURLConnection c;
         c.setShouldRetry(false);
         applyTo(c, proxy);
         c.sendAsynchronousRequest(request, [shared](std::optional<std::string> data, std::optional<HttpResponse>,
                                                     std::optional<HttpError> error) {
           // The handler may run on another thread, so the outcome is written under the lock that
           // the waiter holds when it tests for it.
           std::lock_guard lock(shared->mu);
           shared->outcome = Outcome{data.has_value(), std::move(error)};
           shared->cv.notify_all();
         });
         std::unique_lock lock(shared->mu);
         // The predicate covers a handler that ran before the wait began as well as a spurious
         // wakeup. The lock is declared after the connection, so it is released before the
         // connection is destroyed.
         shared->cv.wait_for(lock, std::chrono::seconds(20), [&] { return shared->outcome.has_value(); });
         return shared->outcome.value_or(Outcome{false, HttpError{}});
       }},
      {"SynchronousWrapper",
       [](const HttpRequest& request, const ProxySettings& proxy) {
         SynchronousWrapper w;
         applyTo(w, proxy);
         Outcome o;
         w.sendSynchronousRequest(request, &o.error);
         // The wrapper returns an empty string on failure, which an empty reply would match too,
         // so the error alone decides.
         o.replied = !o.error.has_value();
         return o;
       }},
      {"ScriptURLConnection",
       [](const HttpRequest& request, const ProxySettings& proxy) {
         // Lives on the stack, unlike the shared state above: it is declared before the
         // connection, so the connection is gone before its delegate is.
         struct Wait : ScriptURLConnectionDelegate {
           std::mutex mu;
           std::condition_variable cv;
           std::optional<Outcome> outcome;
           void connectionFailedWithError(const HttpError& e, ScriptURLConnection&) override { set({false, e}); }
           void ConnectionDidReceivedData(const std::string&, ScriptURLConnection&) override { set({true, {}}); }
           // Both delegate calls end here, so whichever arrives sets the outcome and wakes the
           // waiter in the same way.
           void set(Outcome o) {
             std::lock_guard lock(mu);
             outcome = std::move(o);
             cv.notify_all();
           }
         } wait;
         ScriptURLConnection c{request};  // one attempt
         applyTo(c, proxy);
         c.setDelegate(&wait);
         c.startLoading();
         std::unique_lock lock(wait.mu);
         wait.cv.wait_for(lock, std::chrono::seconds(20), [&] { return wait.outcome.has_value(); });
         return wait.outcome.value_or(Outcome{false, HttpError{}});
       }},
  };
}

class ProxyTest : public HttpTest {
 protected:
  // Describes a proxy on the loopback address. The port is carried as text, which lets a test put
  // in something that is not a number. Passing empty optionals gives a route without credentials.
  ProxySettings through(int port, std::optional<std::string> user, std::optional<std::string> password) const {
    ProxySettings s;
    s.type = ProxySettings::Type::System;
    s.host = "127.0.0.1";
    s.port = std::to_string(port);
    s.userName = std::move(user);
    s.password = std::move(password);
    return s;
  }
  // The two fields come out as the body username=ann&password=pw, which the origin's records are
  // compared with.
  HttpRequest formRequest(const StubServer& stub) const {
    return makeWebServiceRequest(stub.url("/cgi-bin/user-details.cgi"), {{"username", "ann"}, {"password", "pw"}});
  }
};

// Sends the same form through an authenticating proxy with every class, then looks at both ends:
// the origin's records for what arrived, the proxy's log for the way it took.
TEST_F(ProxyTest, TheRightCredentialsGetThrough) {
  StubServer& stub = startStub();
  TinyProxy proxy(root_.at("/tmp/proxy"), TinyProxy::Credentials{"tarsel", "pw-1.ok"});
  const ProxySettings settings = through(proxy.port(), "tarsel", "pw-1.ok");
  for (const auto& s : senders()) {
    Outcome o = s.send(formRequest(stub), settings);
    EXPECT_TRUE(o.replied) << s.name << (o.error ? ": " + o.error->description : "");
  }
  Value records = stub.requests();
  // One record per sender shows that no class asked the origin twice, for instance once before and
  // once after authenticating.
  ASSERT_EQ(records.size(), senders().size());
  for (const Value& r : records.array()) {
    EXPECT_EQ(r.stringFor("path"), "/cgi-bin/user-details.cgi");
    EXPECT_EQ(r.stringFor("body"), "username=ann&password=pw");
    EXPECT_FALSE(hasHeader(r, "Proxy-Authorization"));
  }
  EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(stub.port())), std::string::npos);
}

// Three settings (no credentials, wrong password, wrong user) times five senders makes fifteen
// sends, and each must end with an error and without a reply.
TEST_F(ProxyTest, MissingOrWrongCredentialsFailCleanly) {
  StubServer& stub = startStub();
  TinyProxy proxy(root_.at("/tmp/proxy"), TinyProxy::Credentials{"tarsel", "pw-1.ok"});
  for (const auto& settings : {through(proxy.port(), std::nullopt, std::nullopt),
                               through(proxy.port(), "tarsel", "wrong"), through(proxy.port(), "someone", "pw-1.ok")}) {
    for (const auto& s : senders()) {
      Outcome o = s.send(formRequest(stub), settings);
      EXPECT_FALSE(o.replied) << s.name;
      EXPECT_TRUE(o.error.has_value()) << s.name;
    }
  }
  // The proxy refuses before any tunnel exists, so the origin sees nothing, not even from a class
  // that might fall back to a direct route.
  EXPECT_EQ(stub.requests().size(), 0u);
  const std::string trace = appInterfaceTrace();
  // Checked first because an empty trace would pass the next check without proving anything. The
  // password searched for was really in use: the settings with the wrong user carry it.
  EXPECT_NE(trace.find("Connection failed on retry"), std::string::npos);
  EXPECT_EQ(trace.find("pw-1.ok"), std::string::npos);  // no secret in the trace
}

// Here the credentials stay inside the settings and do not go through SetUserName, so this covers
// the other way of supplying them. The refusal must be reported as an authentication error and not
// as a transport one.
TEST_F(ProxyTest, WrongCredentialsAreRefusedAuthenticationForTheWrapper) {
  startStub();
  TinyProxy proxy(root_.at("/tmp/proxy"), TinyProxy::Credentials{"tarsel", "pw-1.ok"});
  SynchronousWrapper w;
  w.setProxySettings(through(proxy.port(), "tarsel", "wrong"));
  std::optional<HttpError> error;
  w.sendSynchronousRequest(HttpRequest(stub_->url("/echo")), &error);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, HttpError::kAuthDomain);
  EXPECT_EQ(error->code, HttpError::kAuthErrorCode);
}

TEST_F(ProxyTest, AProxyWithoutAuthenticationNeedsNoCredentials) {
  StubServer& stub = startStub();
  TinyProxy proxy(root_.at("/tmp/proxy"), std::nullopt);
  // Empty optionals make applyTo skip SetUserName, so no class is given credentials at all.
  for (const auto& s : senders()) EXPECT_TRUE(s.send(formRequest(stub), through(proxy.port(), {}, {})).replied) << s.name;
  EXPECT_EQ(stub.requests().size(), senders().size());
}

TEST_F(ProxyTest, NothingAtTheProxyAddressIsACleanFailure) {
  StubServer& stub = startStub();
  // Holds the port of a proxy that has already stopped. The inner block ends its lifetime, which
  // leaves an address where nothing is expected to listen.
  int unused;
  {
    TinyProxy gone(root_.at("/tmp/gone"), std::nullopt);
    unused = gone.port();
  }
  for (const auto& s : senders()) EXPECT_FALSE(s.send(formRequest(stub), through(unused, {}, {})).replied) << s.name;
  ProxySettings badPort = through(0, {}, {});
  // Replaces the "0" that through() produced. The text starts with digits on purpose: a parser
  // that stops at the first bad character would read 80 and try that port.
  badPort.port = "80a";
  for (const auto& s : senders()) EXPECT_FALSE(s.send(formRequest(stub), badPort).replied) << s.name;
  // Covers both rounds: neither a dead proxy nor an unusable port may lead to a direct connection
  // to the origin.
  EXPECT_EQ(stub.requests().size(), 0u);
}

// tinyproxy cannot hold such a password; the stub server's own recording proxy can.
TEST_F(ProxyTest, APasswordWithFormCharactersArrivesIntact) {
  // Holds the separators of form encoding (& = + %) and the colon that divides user and password
  // in Basic credentials. A missing or doubled escaping step would change the value.
  const std::string password = "p&s=w+o%rd:x";
  StubServer::Options options;
  options.proxyUser = "ann";
  options.proxyPassword = password;
  StubServer& stub = startStub(pki_.server, "", options);
  const ProxySettings settings = through(stub.proxyPort(), "ann", password);
  for (const auto& s : senders()) EXPECT_TRUE(s.send(formRequest(stub), settings).replied) << s.name;

  const Value asked = stub.proxyRequests();
  // A lower bound, since a client may first ask without credentials and repeat the request with
  // them. Five senders can therefore leave more than five records.
  EXPECT_GE(asked.size(), senders().size());
  for (const Value& r : asked.array()) {
    if (r.stringFor("proxy_password").empty()) continue;  // the first, unanswered ask
    EXPECT_EQ(r.stringFor("proxy_user"), "ann");
    EXPECT_EQ(r.stringFor("proxy_password"), password);
  }
  const Value received = stub.requests();
  // The origin, unlike the proxy, must see exactly one request per sender.
  EXPECT_EQ(received.size(), senders().size());
  for (const Value& r : received.array()) EXPECT_FALSE(hasHeader(r, "Proxy-Authorization"));
}

// No proxy is set here, so the request goes straight to the stub and any such header would land in
// its records.
TEST_F(ProxyTest, ACallersProxyAuthorizationHeaderNeverLeaves) {
  StubServer& stub = startStub();
  HttpRequest request(stub.url("/echo"));
  request.setHeader("Proxy-Authorization", "Basic dXNlcjpwYXNz");
  std::optional<HttpError> error;
  SynchronousWrapper().sendSynchronousRequest(request, &error);
  // The header is dropped quietly: the request still succeeds and is not refused because of it.
  EXPECT_FALSE(error.has_value());
  Value records = stub.requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(hasHeader(records.at(0), "Proxy-Authorization"));
}

// The environment's proxy variables play no part: the route is the settings.
TEST_F(ProxyTest, EnvironmentProxyVariablesAreIgnored) {
  StubServer& stub = startStub();
  // Both spellings are set because programs differ in which one they read. Honouring either would
  // send the request to port 1 in place of the stub.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  auto body = URLConnection().sendSynchronousRequest(HttpRequest(stub.url("/echo")), &response, &error);
  // The environment belongs to the whole process, so the variables are removed before the checks
  // and do not reach later tests.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  EXPECT_TRUE(body.has_value());
  EXPECT_FALSE(error.has_value());
}

}  // namespace
}  // namespace tarsel::test
