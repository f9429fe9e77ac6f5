/*
 * Exercises the blocking and the callback way of sending a request, both against the stub server.
 * A reply with any status counts as a result, while a lost connection or a body over the cap gives
 * an error and no data. The callback runs on another thread, so those tests collect its results
 * under a mutex and wait on a condition variable with a time limit. The last test cancels a
 * transfer in flight and makes sure its callback stays silent.
 */
#include "foundation/http/ProxySupportURLConnection.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

class ProxySupportURLConnectionTest : public HttpTest {};

TEST_F(ProxySupportURLConnectionTest, BlockingSendIsOneAttemptAndKeepsAnyReply) {
  StubServer& stub = startStub();
  stub.script("POST", "/push", Value::makeArray({reply(500, "server side trouble")}));
  HttpRequest request(stub.url("/push?cname=a%26b&ps=1"), 100);
  request.method = "POST";
  request.body = "content=x";
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.setHeader("Connection", "close");
  ProxySupportURLConnection connection(request);
  connection.setShouldRetry(false);
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  auto body = connection.sendSynchronousRequest(request, &response, &error);

  EXPECT_EQ(body, "server side trouble");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->statusCode, 500);
  // A status of 500 is not an error here: body and response are both filled, and judging the
  // status is left to the caller.
  EXPECT_FALSE(error.has_value());
  Value records = stub.requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(0).stringFor("method"), "POST");
  EXPECT_EQ(records.at(0).stringFor("path"), "/push");
  // The stub splits the query before decoding it, so %26 arrives as part of the value and not as a
  // separator.
  EXPECT_EQ(records.at(0).get("query_fields")->stringFor("cname"), "a&b");
  EXPECT_EQ(records.at(0).stringFor("body"), "content=x");
  EXPECT_EQ(headerOf(records.at(0), "Connection"), "close");
}

TEST_F(ProxySupportURLConnectionTest, BlockingFailureGivesTheErrorAndNoResponse) {
  StubServer& stub = startStub();
  stub.script("*", "/x", Value::makeArray({drop()}));
  ProxySupportURLConnection connection;
  // Filled in beforehand, so the check below proves that a failed send clears an old response.
  std::optional<HttpResponse> response = HttpResponse{};
  std::optional<HttpError> error;
  EXPECT_EQ(connection.sendSynchronousRequest(HttpRequest(stub.url("/x")), &response, &error), std::nullopt);
  EXPECT_FALSE(response.has_value());
  EXPECT_TRUE(error.has_value());
  // One attempt, although this object was never told not to retry.
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(ProxySupportURLConnectionTest, NonBlockingSendCallsTheHandlerOnce) {
  StubServer& stub = startStub();
  // The first reply closes its connection: a dropped request on a reused
  // connection would be sent again by the transport, as browsers do.
  Value first = reply(200, "event");
  first.set("headers", Value::makeDictionary({{"Connection", "close"}}));
  stub.script("*", "/poll", Value::makeArray({first, drop()}));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::optional<std::string>, std::optional<HttpError>>> calls;
  auto handler = [&](std::optional<std::string> data, std::optional<HttpResponse> response,
                     std::optional<HttpError> error) {
    // The handler runs on another thread, so the list is touched only under the lock that the
    // waiting test also uses.
    std::lock_guard lock(mu);
    if (data) {
      // Relies on data never coming without a response; the optional is read unchecked.
      EXPECT_EQ(response->statusCode, 200);
    }
    calls.emplace_back(std::move(data), std::move(error));
    cv.notify_all();
  };
  {
    // The object need not outlive the call.
    ProxySupportURLConnection connection;
    connection.setShouldRetry(false);
    connection.sendAsynchronousRequest(HttpRequest(stub.url("/poll")), handler);
  }
  std::unique_lock lock(mu);
  // The predicate is tested before sleeping, so a handler that finished before this line is not
  // missed. The limit turns a lost call into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() == 1; }));
  EXPECT_EQ(calls[0].first, "event");
  EXPECT_FALSE(calls[0].second.has_value());
  // Released so that the handler of the next send can take the mutex.
  lock.unlock();

  // The temporary is gone at the end of this statement, while the transfer may still be running.
  ProxySupportURLConnection().sendAsynchronousRequest(HttpRequest(stub.url("/poll")), handler);
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() == 2; }));
  EXPECT_EQ(calls[1].first, std::nullopt);
  EXPECT_TRUE(calls[1].second.has_value());
  EXPECT_EQ(stub.requests().size(), 2u);
}

TEST_F(ProxySupportURLConnectionTest, ABodyCapFailsALongerReplyAndKeepsOneAtTheCap) {
  StubServer& stub = startStub();
  // Both ways of sending: blocking and through the network thread.
  stub.script("*", "/big", Value::makeArray({reply(200, std::string(1000, 'a')), reply(200, std::string(1001, 'a')),
                                             reply(200, std::string(1001, 'a'))}));
  HttpRequest request(stub.url("/big"));
  // The three queued replies are used in order: 1000 bytes for the first blocking send, which just
  // fits, then 1001 bytes for the second and for the callback send, one too many each time.
  request.maxBodyBytes = 1000;
  ProxySupportURLConnection connection;
  connection.setShouldRetry(false);
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  EXPECT_EQ(connection.sendSynchronousRequest(request, &response, &error), std::string(1000, 'a'));
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(connection.sendSynchronousRequest(request, &response, &error), std::nullopt);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->description.find("longer than 1000 bytes"), std::string::npos) << error->description;

  std::mutex mu;
  std::condition_variable cv;
  // The outer optional says whether the handler has run, the inner one whether it was given an
  // error. A single optional could not tell a success from a handler still to come.
  std::optional<std::optional<HttpError>> asyncError;
  std::optional<std::string> asyncData;
  connection.sendAsynchronousRequest(request, [&](std::optional<std::string> data, std::optional<HttpResponse>,
                                                  std::optional<HttpError> e) {
    std::lock_guard lock(mu);
    asyncData = std::move(data);
    asyncError = std::move(e);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return asyncError.has_value(); }));
  EXPECT_TRUE(asyncError->has_value());
  // The part of the body that did fit is not handed over.
  EXPECT_FALSE(asyncData.has_value());
}

}  // namespace
TEST_F(ProxySupportURLConnectionTest, ACancelledTransferNeverCallsItsHandler) {
  StubServer& stub = startStub();
  stub.script("*", "/slow", Value::makeArray({Value::makeDictionary({{"status", 200}, {"body", "late"}, {"delay", 1}})}));
  // Atomic because the handler would add to it on another thread while the test reads it here.
  std::atomic<int> handled{0};
  ProxySupportURLConnection connection;
  connection.setShouldRetry(false);
  const auto transfer = connection.sendAsynchronousRequest(
      HttpRequest(stub.url("/slow")),
      [&](std::optional<std::string>, std::optional<HttpResponse>, std::optional<HttpError>) { ++handled; });
  // Zero is not the id of a started transfer.
  ASSERT_NE(transfer, 0u);
  // Cancelling waits until the stub has recorded the request, so the transfer is really under way
  // and its reply is still being held back.
  ASSERT_TRUE(eventually([&] { return stub.requests().size() == 1; }, std::chrono::seconds(20)));
  connection.cancel(transfer);
  // Past the reply's delay: the handler never ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(handled.load(), 0);
  connection.cancel(transfer);  // a finished transfer's id is ignored
}

}  // namespace tarsel::test
