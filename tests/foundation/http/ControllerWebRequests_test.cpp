/*
 * Drives a request sender whose proxy settings come from a callback handed to its constructor, and
 * compares its results with what a local stub server saw. A typical test starts the stub, queues
 * replies for a path, makes a call, then checks the returned body, the optional error and the
 * recorded requests. The error stays empty both on success and when there was nothing to send, so
 * the tests look at it together with the body. The last test puts an authenticating proxy between
 * sender and stub and changes the settings between calls.
 */
#include "foundation/http/ControllerWebRequests.h"

#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/TinyProxy.h"

namespace tarsel::test {
namespace {

// User and password are separate optionals so that a case can supply just one of them. The default
// port only fills the field for cases that never connect; the test with a real proxy passes that
// proxy's own port.
ProxySettings settings(ProxySettings::Type type, std::optional<std::string> user, std::optional<std::string> password,
                       std::string port = "3128") {
  ProxySettings s;
  s.type = type;
  s.host = "127.0.0.1";
  s.port = std::move(port);
  s.userName = std::move(user);
  s.password = std::move(password);
  return s;
}

class ControllerWebRequestsTest : public HttpTest {};

TEST_F(ControllerWebRequestsTest, ProxyCredentialsApplyOnlyWithAProxyAndBothCredentials) {
  using T = ProxySettings::Type;
  struct Case {
    const char* name;
    ProxySettings proxy;
    bool enabled;
  } cases[] = {
      {"system proxy with credentials", settings(T::System, "ann", "p&s=w"), true},
      {"user proxy with credentials", settings(T::Manual, "ann", "pw"), true},
      {"user proxy without authentication", settings(T::Manual, std::nullopt, std::nullopt), false},
      {"proxy switched off, credentials left", settings(T::None, "ann", "pw"), false},
      {"only a password", settings(T::Manual, std::nullopt, "pw"), false},
      {"no settings at all", ProxySettings{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback holds a reference to the current case, so the object must not outlive this turn
    // of the loop.
    ControllerWebRequests requests([&] { return c.proxy; });
    // The marker text shows whether the outputs were written: when the answer is false, both must
    // still hold it.
    std::string user = "untouched", password = "untouched";
    EXPECT_EQ(requests.isProxyEnabled(&user, &password), c.enabled);
    // The optional is dereferenced only when the case expects true, so cases without a user name
    // never read an empty optional.
    EXPECT_EQ(user, c.enabled ? *c.proxy.userName : "untouched");
    EXPECT_EQ(password, c.enabled ? *c.proxy.password : "untouched");
    // Null outputs are allowed, and the answer must not depend on whether the caller wants the
    // credentials.
    EXPECT_EQ(requests.isProxyEnabled(nullptr, nullptr), c.enabled);
  }
}

TEST_F(ControllerWebRequestsTest, ScriptIsAPlainGetAndReturnsTheBody) {
  StubServer& stub = startStub();
  // The leading blank and the trailing newline are there to show that the body comes back
  // untrimmed.
  stub.script("GET", "/cgi-bin/ldb_list.cgi", Value::makeArray({reply(200, " 12:files:list \n")}));
  ControllerWebRequests requests([] { return ProxySettings{}; });
  std::optional<HttpError> error;
  EXPECT_EQ(requests.executeAsynchronousScript(stub.url("/cgi-bin/ldb_list.cgi?user=ann&id=7"), &error),
            " 12:files:list \n");
  EXPECT_FALSE(error.has_value());
  Value records = stub.requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(0).stringFor("method"), "GET");
  EXPECT_EQ(records.at(0).stringFor("query"), "user=ann&id=7");
  EXPECT_EQ(records.at(0).stringFor("body"), "");
}

TEST_F(ControllerWebRequestsTest, RequestIsSentAsTheCallerBuiltIt) {
  StubServer& stub = startStub();
  ControllerWebRequests requests([] { return ProxySettings{}; });
  // The value holds a blank, slashes and an ampersand. It must reach the stub as one field, which
  // the decoded form shows further down.
  HttpRequest request = makeWebServiceRequest(stub.url("/cgi-bin/delete_files.cgi"), {{"files", "/a b/c&d"}});
  request.setHeader("X-Batch", "3");
  std::optional<HttpError> error;
  EXPECT_TRUE(requests.executeAsynchronousRequest(request, &error).has_value());
  Value records = stub.requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(0).stringFor("method"), "POST");
  EXPECT_EQ(records.at(0).stringFor("path"), "/cgi-bin/delete_files.cgi");
  EXPECT_EQ(records.at(0).get("form")->stringFor("files"), "/a b/c&d");
  EXPECT_EQ(headerOf(records.at(0), "X-Batch"), "3");
}

TEST_F(ControllerWebRequestsTest, MissingAddressOrRequestSendsNothing) {
  StubServer& stub = startStub();
  // Set by the settings callback, so the test can tell that an empty call stops before the proxy
  // settings are even read.
  bool asked = false;
  ControllerWebRequests requests([&] {
    asked = true;
    return ProxySettings{};
  });
  std::optional<HttpError> error;
  EXPECT_EQ(requests.executeAsynchronousScript("", &error), std::nullopt);
  // A usable second address does not help when the first is empty: the retry belongs to a failed
  // attempt, and none was made.
  EXPECT_EQ(requests.executeAsynchronousScriptWithUrlConnection("", &error, stub.url("/retry")), std::nullopt);
  EXPECT_EQ(requests.executeAsynchronousRequest(std::nullopt, &error), std::nullopt);
  // An empty result without an error means that nothing was attempted.
  EXPECT_FALSE(error.has_value());
  EXPECT_FALSE(asked);
  EXPECT_EQ(stub.requests().size(), 0u);
}

TEST_F(ControllerWebRequestsTest, UrlConnectionVariantRetriesWithTheSecondAddress) {
  StubServer& stub = startStub();
  stub.script("*", "/first", Value::makeArray({drop()}));
  stub.script("*", "/second", Value::makeArray({reply(200, "5:ok")}));
  ControllerWebRequests requests([] { return ProxySettings{}; });
  std::optional<HttpError> error;
  EXPECT_EQ(requests.executeAsynchronousScriptWithUrlConnection(stub.url("/first"), &error, stub.url("/second")),
            "5:ok");
  EXPECT_FALSE(error.has_value());
  // The exact list shows one attempt for each address, in this order.
  EXPECT_EQ(pathsOf(stub.requests()), (std::vector<std::string>{"/first", "/second"}));

  // No reply at all: nothing, and the error.
  stub.reset();
  stub.script("*", "/first", Value::makeArray({drop()}));
  stub.script("*", "/second", Value::makeArray({drop(), drop()}));
  EXPECT_EQ(requests.executeAsynchronousScriptWithUrlConnection(stub.url("/first"), &error, stub.url("/second")),
            std::nullopt);
  // The error was empty after the successful call above, so this value comes from the second call.
  EXPECT_TRUE(error.has_value());
}

TEST_F(ControllerWebRequestsTest, ReachesTheServerThroughAnAuthenticatingProxy) {
  StubServer& stub = startStub();
  TinyProxy proxy(root_.at("/tmp/proxy"), TinyProxy::Credentials{"ann", "pw-2"});
  ProxySettings current = settings(ProxySettings::Type::System, "ann", "pw-2", proxy.portText());
  // Captured by reference, so the changes made to the settings further down are seen by the same
  // object.
  ControllerWebRequests requests([&] { return current; });
  std::optional<HttpError> error;
  EXPECT_TRUE(requests.executeAsynchronousScript(stub.url("/echo"), &error).has_value());
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(requests.executeAsynchronousScriptWithUrlConnection(stub.url("/echo"), &error, stub.url("/echo"))
                .has_value(),
            true);
  // One request for each call: the second call was given the same address twice, but its first
  // attempt succeeded and no retry followed.
  EXPECT_EQ(stub.requests().size(), 2u);

  // The settings are read for every call: authentication switched off now.
  current.userName.reset();
  current.password.reset();
  // With the proxy still set but no credentials, the result is an empty string plus an error, not
  // an empty optional as for a dropped reply. A caller has to look at the error to tell this from
  // an empty body.
  EXPECT_EQ(requests.executeAsynchronousScript(stub.url("/echo"), &error), "");
  EXPECT_TRUE(error.has_value());
  EXPECT_EQ(stub.requests().size(), 2u);
}

}  // namespace
}  // namespace tarsel::test
