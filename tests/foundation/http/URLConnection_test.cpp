/*
 * Exercises URLConnection's blocking send against a stub server: the exact bytes of a form
 * request, the rule for retries, and the inputs it must refuse. The constructor takes the optional
 * retry request, while the first request is passed to the send itself. Results come back in three
 * places, the returned body, the response and the error, and the tests check how these combine.
 * The stub's records and the application trace show how many attempts were made.
 */
#include "foundation/http/URLConnection.h"

#include "foundation/http/FormEncoding.h"
#include "tests/foundation/http/HttpTestSupport.h"

namespace tarsel::test {
namespace {

class URLConnectionTest : public HttpTest {};

TEST_F(URLConnectionTest, SendsExactlyTheCallersRequest) {
  StubServer& stub = startStub();
  HttpRequest request = makeWebServiceRequest(stub.url("/cgi-bin/not_registered.cgi"),
                                              {{"username", "ann"}, {"password", "p&s=w+o%rd"}, {"size", "12 MB"}});
  // The same request serves as first and as retry request, so all three attempts reach the same
  // path.
  URLConnection connection(request);
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  auto body = connection.sendSynchronousRequest(request, &response, &error);

  ASSERT_TRUE(response.has_value());
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(response->statusCode, 404);  // nothing registered there; a reply all the same
  Value records = stub.requests();
  ASSERT_EQ(records.size(), 3u);  // the reply was not 200: two retries
  const Value& first = records.at(0);
  EXPECT_EQ(first.stringFor("method"), "POST");
  EXPECT_EQ(first.stringFor("path"), "/cgi-bin/not_registered.cgi");
  // Escaping by hand: & becomes %26, = becomes %3D, + becomes %2B, % becomes %25 and a space
  // becomes %20. A plain + would be read back as a space by a form decoder.
  EXPECT_EQ(first.stringFor("body"), "username=ann&password=p%26s%3Dw%2Bo%25rd&size=12%20MB");
  EXPECT_EQ(first.get("form")->stringFor("password"), "p&s=w+o%rd");
  // The version macro must expand to a string literal, since it is joined to the text before it at
  // compile time.
  EXPECT_EQ(headerOf(first, "User-Agent"), "Tarsel Mac:" TARSEL_BUNDLE_VERSION);
  EXPECT_EQ(headerOf(first, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(hasHeader(first, "Proxy-Authorization"));
}

// The attempt rule: caller's request once, then the retry request up to twice.
TEST_F(URLConnectionTest, RetriesAsTheRuleSays) {
  // One row of the table: the set-up, the scripted replies and the expected result. The rows show
  // when a non-200 body is kept: after the last of three attempts ("three"), or when there is no
  // retry request ("boom"). With a retry request present but retries switched off, the 404 arrives
  // without its body.
  struct Case {
    const char* name;
    // When false, the connection gets an empty optional and makes one attempt, even with
    // shouldRetry on.
    bool withRetryRequest;
    bool shouldRetry;
    std::vector<Value> primaryReplies;  // for /primary
    std::vector<Value> retryReplies;    // for /retry
    std::vector<std::string> expectedPaths;
    std::optional<long> expectedStatus;  // empty: the request failed
    // Empty either because the request failed or because a reply came without its body;
    // expectedStatus tells the two apart.
    std::optional<std::string> expectedBody;
  } cases[] = {
      {"no retry request, 500 keeps its body", false, true, {reply(500, "boom")}, {}, {"/primary"}, 500,
       std::string("boom")},
      {"failure, failure, success", true, true, {drop()}, {drop(), reply(200, "third")},
       {"/primary", "/retry", "/retry"}, 200, std::string("third")},
      {"retries switched off, 404 without body", true, false, {reply(404, "gone")}, {}, {"/primary"}, 404,
       std::nullopt},
      {"three 503 keep the last body", true, true, {reply(503, "one")}, {reply(503, "two"), reply(503, "three")},
       {"/primary", "/retry", "/retry"}, 503, std::string("three")},
      {"503 then 200", true, true, {reply(503, "busy")}, {reply(200, "fine")}, {"/primary", "/retry"}, 200,
       std::string("fine")},
      {"three failures", true, true, {drop()}, {drop(), drop()}, {"/primary", "/retry", "/retry"}, std::nullopt,
       std::nullopt},
      {"no retry request, failure", false, true, {drop()}, {}, {"/primary"}, std::nullopt, std::nullopt},
      {"first attempt succeeds", true, true, {reply(200, "ok")}, {}, {"/primary"}, 200, std::string("ok")},
  };
  StubServer& stub = startStub();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.reset();
    stub.script("*", "/primary", Value(Value::Array(c.primaryReplies)));
    stub.script("*", "/retry", Value(Value::Array(c.retryReplies)));
    // The trace keeps growing across the cases, so the lines already there are counted now and
    // subtracted later.
    const size_t failuresBefore = countOf(appInterfaceTrace(), "Connection failed on retry error:");
    std::optional<HttpRequest> retry;
    if (c.withRetryRequest) retry = HttpRequest(stub.url("/retry"));
    URLConnection connection(retry);
    connection.setShouldRetry(c.shouldRetry);
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
    auto body = connection.sendSynchronousRequest(HttpRequest(stub.url("/primary")), &response, &error);

    EXPECT_EQ(pathsOf(stub.requests()), c.expectedPaths);
    EXPECT_EQ(body, c.expectedBody);
    // One trace line per failed attempt.
    size_t drops = 0;
    // Counts the scripted drops, assuming that every scripted reply is used, which the path check
    // above confirms. "failure, failure, success" gives 1 + 1 = 2, while "503 then 200" gives 0,
    // because a bad status is not a failed connection.
    for (const auto* replies : {&c.primaryReplies, &c.retryReplies}) {
      for (const Value& r : *replies) drops += r.stringFor("action") == "drop" ? 1 : 0;
    }
    EXPECT_EQ(countOf(appInterfaceTrace(), "Connection failed on retry error:") - failuresBefore, drops);
    if (c.expectedStatus) {
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->statusCode, *c.expectedStatus);
      EXPECT_FALSE(error.has_value());
    } else {
      // A failed request must leave the response empty, so a caller cannot take an old status for
      // a new one.
      EXPECT_FALSE(response.has_value());
      ASSERT_TRUE(error.has_value());
      EXPECT_FALSE(error->description.empty());
    }
  }
}

TEST_F(URLConnectionTest, RefusesAHeaderThatCouldSmuggleAnother) {
  StubServer& stub = startStub();
  HttpRequest request(stub.url("/echo"));
  // CR LF ends a header line, so sent as it is this value would put a second header, Injected, on
  // the wire.
  request.setHeader("X-Note", "a\r\nInjected: yes");
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  EXPECT_EQ(URLConnection().sendSynchronousRequest(request, &response, &error), std::nullopt);
  EXPECT_TRUE(error.has_value());
  // The whole request is refused before anything is sent, not merely stripped of the bad header.
  EXPECT_EQ(stub.requests().size(), 0u);
}

TEST_F(URLConnectionTest, RefusesSchemesOtherThanHttp) {
  startStub();
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  const std::string file = root_.at("/etc/secret");
  // The file really exists, so the error must come from the scheme and not from a missing file.
  root_.writeFile("/etc/secret", "s3cret");
  EXPECT_EQ(URLConnection().sendSynchronousRequest(HttpRequest("file://" + file), &response, &error), std::nullopt);
  EXPECT_TRUE(error.has_value());
}

TEST_F(URLConnectionTest, NothingListeningIsACleanFailure) {
  startStub();
  // Copied out first, because the stub that supplies the address is destroyed on the next line.
  const std::string address = stub_->url("/");
  stub_.reset();  // stop it: the port is closed now
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  EXPECT_EQ(URLConnection().sendSynchronousRequest(HttpRequest(address), &response, &error), std::nullopt);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, HttpError::kTransportDomain);
}

}  // namespace
}  // namespace tarsel::test
