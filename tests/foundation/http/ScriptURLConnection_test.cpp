/*
 * Runs a ScriptURLConnection against a stub server and checks which requests it makes, how its one
 * answer reaches the delegate, and what happens when it is destroyed early. A typical test scripts
 * replies per path, sets the delegate, starts loading and then blocks until the delegate has been
 * called. The delegate has to be set before startLoading, because the answer may come on another
 * thread at any time after that. Later tests move the call to a chosen thread or release the
 * connection before or during it.
 */
#include "foundation/http/ScriptURLConnection.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/foundation/http/HttpTestSupport.h"

namespace tarsel::test {
namespace {

// Records the one answer of a connection and lets the test wait for it.
class RecordingDelegate : public ScriptURLConnectionDelegate {
 public:
  // The record and the count change under one lock, so a waiter that sees the count above zero
  // also sees the record.
  void connectionFailedWithError(const HttpError& error, ScriptURLConnection&) override {
    std::lock_guard lock(mu_);
    errors_.push_back(error);
    ++calls_;
    cv_.notify_all();
  }
  void ConnectionDidReceivedData(const std::string& data, ScriptURLConnection&) override {
    std::lock_guard lock(mu_);
    bodies_.push_back(data);
    ++calls_;
    // Noted for data calls only; after an error it keeps its default value, which names no thread.
    thread_ = std::this_thread::get_id();
    cv_.notify_all();
  }
  // Returns at once if a call has already come, and false after 20 seconds without one. It wakes
  // for the first call, so a test that cares about a second one must look at calls().
  bool waitForCall() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // These three are read without the lock, so a test should touch them only after waitForCall()
  // has returned true.
  std::vector<std::string> bodies_;
  std::vector<HttpError> errors_;
  std::thread::id thread_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts errors and bodies together, so a delegate told of both would show 2.
  int calls_ = 0;
};

class ScriptURLConnectionTest : public HttpTest {};

// Trace: /primary is dropped, /primary answers 500, /retry answers 200. The caller's request is
// thus tried twice before the retry request gets its turn, whereas URLConnection moves to it after
// the first failure.
TEST_F(ScriptURLConnectionTest, TwoFailuresMakeTheThirdAttemptUseTheRetryRequest) {
  StubServer& stub = startStub();
  // Replies are used up in order, one per request to that path.
  stub.script("*", "/primary", Value::makeArray({drop(), reply(500, "again")}));
  stub.script("*", "/retry", Value::makeArray({reply(200, "{\"token\":\"t\"}")}));
  RecordingDelegate delegate;
  ScriptURLConnection connection(HttpRequest(stub.url("/primary")), HttpRequest(stub.url("/retry")));
  connection.setDelegate(&delegate);
  connection.setOutPutFormat("JSONFORMAT");
  connection.startLoading();

  ASSERT_TRUE(delegate.waitForCall());
  EXPECT_EQ(pathsOf(stub.requests()), (std::vector<std::string>{"/primary", "/primary", "/retry"}));
  EXPECT_EQ(delegate.bodies_, std::vector<std::string>{"{\"token\":\"t\"}"});
  EXPECT_TRUE(delegate.errors_.empty());
  EXPECT_TRUE(connection.isOutPutInJSONFormat());
  EXPECT_EQ(connection.response()->statusCode, 200);
  // Three requests were made, but the first is not a retry.
  EXPECT_EQ(connection.retryCount(), 2);
}

// A 503 uses up an attempt just as a dropped connection does, but when the last attempt still
// brings a reply it is delivered as data. The delegate has to read the status from response() to
// tell it from a success.
TEST_F(ScriptURLConnectionTest, LastNon200ReplyArrivesWithItsBody) {
  StubServer& stub = startStub();
  stub.script("*", "/primary", Value::makeArray({reply(503, "a"), reply(503, "b")}));
  stub.script("*", "/retry", Value::makeArray({reply(502, "last")}));
  RecordingDelegate delegate;
  ScriptURLConnection connection(HttpRequest(stub.url("/primary")), HttpRequest(stub.url("/retry")));
  connection.setDelegate(&delegate);
  connection.startLoading();
  ASSERT_TRUE(delegate.waitForCall());
  EXPECT_EQ(delegate.bodies_, std::vector<std::string>{"last"});
  EXPECT_EQ(connection.response()->statusCode, 502);
}

// With the one-argument constructor there is no retry request, so the first failure is final and
// is reported immediately.
TEST_F(ScriptURLConnectionTest, WithoutRetryRequestOneAttemptThenTheError) {
  StubServer& stub = startStub();
  stub.script("*", "/primary", Value::makeArray({drop()}));
  RecordingDelegate delegate;
  ScriptURLConnection connection(HttpRequest(stub.url("/primary")));
  connection.setDelegate(&delegate);
  connection.startLoading();
  ASSERT_TRUE(delegate.waitForCall());
  EXPECT_EQ(stub.requests().size(), 1u);
  ASSERT_EQ(delegate.errors_.size(), 1u);
  EXPECT_TRUE(delegate.bodies_.empty());
}

// The failures of the first two attempts stay inside the connection; the delegate hears once,
// after the third.
TEST_F(ScriptURLConnectionTest, ThreeFailuresEndInOneErrorCall) {
  StubServer& stub = startStub();
  stub.script("*", "/primary", Value::makeArray({drop(), drop()}));
  stub.script("*", "/retry", Value::makeArray({drop()}));
  RecordingDelegate delegate;
  ScriptURLConnection connection(HttpRequest(stub.url("/primary")), HttpRequest(stub.url("/retry")));
  connection.setDelegate(&delegate);
  connection.startLoading();
  ASSERT_TRUE(delegate.waitForCall());
  EXPECT_EQ(pathsOf(stub.requests()), (std::vector<std::string>{"/primary", "/primary", "/retry"}));
  EXPECT_EQ(delegate.errors_.size(), 1u);
  EXPECT_EQ(delegate.calls(), 1);
}

// A program with a run loop hands the delegate calls to it through the poster.
TEST_F(ScriptURLConnectionTest, DelegateRunsWhereThePosterPutsIt) {
  StubServer& stub = startStub();
  // The poster captures these three by reference, so they are declared before the connection and
  // outlive it.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  RecordingDelegate delegate;
  ScriptURLConnection connection(HttpRequest(stub.url("/echo")));
  connection.setDelegate(&delegate);
  connection.setCallbackPoster([&](std::function<void()> work) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(work));
    cv.notify_all();
  });
  connection.startLoading();
  std::function<void()> work;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !queue.empty(); }));
    // The work is taken out and the lock released before it runs, so the delegate call happens
    // without holding the queue's mutex.
    work = std::move(queue.front());
    queue.pop_front();
  }
  // Loading has finished by now, yet the delegate must stay untouched until the posted work is
  // run.
  EXPECT_EQ(delegate.calls(), 0);
  work();  // this thread plays the run loop
  EXPECT_EQ(delegate.calls(), 1);
  EXPECT_EQ(delegate.thread_, std::this_thread::get_id());
}

// Destroying the connection before the reply: the delegate hears nothing and
// nothing touches the freed object.
TEST_F(ScriptURLConnectionTest, DestroyedConnectionTellsNobody) {
  StubServer& stub = startStub();
  stub.script("*", "/slow", Value::makeArray({Value::makeDictionary({{"status", 200}, {"body", "late"}, {"delay", 0.3}})}));
  RecordingDelegate delegate;
  {
    // The end of this block destroys the connection while the stub is still holding back its reply
    // for 0.3 seconds. The delegate lives on, so a stray call would be counted.
    ScriptURLConnection connection(HttpRequest(stub.url("/slow")));
    connection.setDelegate(&delegate);
    connection.startLoading();
  }
  // A second request to the same server ends after the slow one would have.
  RecordingDelegate later;
  // This delay of 0.4 seconds starts later and lasts longer than the 0.3 of the slow reply. When
  // this answer arrives, a late call to the first delegate would already have happened.
  stub.script("*", "/after", Value::makeArray({Value::makeDictionary({{"status", 200}, {"delay", 0.4}})}));
  ScriptURLConnection after(HttpRequest(stub.url("/after")));
  after.setDelegate(&later);
  after.startLoading();
  ASSERT_TRUE(later.waitForCall());
  EXPECT_EQ(delegate.calls(), 0);
}

// The delegate owns the connection and lets go of it inside the callback, so the connection must
// not need its own members once the delegate has been called.
TEST_F(ScriptURLConnectionTest, ConnectionMayBeDestroyedFromItsOwnDelegateCall) {
  StubServer& stub = startStub();
  struct Releasing : ScriptURLConnectionDelegate {
    std::unique_ptr<ScriptURLConnection> owned;
    // A separate recorder, because the test thread still needs something to wait on when the
    // connection is gone.
    RecordingDelegate done;
    void connectionFailedWithError(const HttpError& e, ScriptURLConnection& c) override {
      owned.reset();
      done.connectionFailedWithError(e, c);
    }
    void ConnectionDidReceivedData(const std::string& d, ScriptURLConnection& c) override {
      owned.reset();  // the usual pattern: drop the finished connection
      done.ConnectionDidReceivedData(d, c);
    }
  } releasing;
  releasing.owned = std::make_unique<ScriptURLConnection>(HttpRequest(stub.url("/echo")));
  releasing.owned->setDelegate(&releasing);
  releasing.owned->startLoading();
  ASSERT_TRUE(releasing.done.waitForCall());
  EXPECT_EQ(releasing.done.bodies_.size(), 1u);
}

}  // namespace
}  // namespace tarsel::test

namespace tarsel::test {
namespace {

// With nothing to send, startLoading must still produce an error call; staying silent would leave
// a caller waiting forever.
TEST_F(ScriptURLConnectionTest, WithoutARequestTheDelegateHearsOfTheFailure) {
  RecordingDelegate delegate;
  ScriptURLConnection connection;
  connection.setDelegate(&delegate);
  connection.startLoading();
  ASSERT_TRUE(delegate.waitForCall());
  EXPECT_EQ(delegate.errors_.size(), 1u);
}

}  // namespace
}  // namespace tarsel::test
