/*
 * Checks the blocking wrapper in its two forms: a plain send that returns the body, and
 * ConnectRequest, which reports to a delegate as well. Both make a single attempt and hand
 * failures back through the error argument. The stub's scripted replies decide the outcome, and
 * its records show what was really sent.
 */
#include "foundation/http/SynchronousWrapper.h"

#include "tests/foundation/http/HttpTestSupport.h"

namespace tarsel::test {
namespace {

class SynchronousWrapperTest : public HttpTest {};

TEST_F(SynchronousWrapperTest, ReturnsTheBodyWhateverTheStatus) {
  StubServer& stub = startStub();
  stub.script("*", "/cgi-bin/list.cgi", Value::makeArray({reply(403, "denied:1")}));
  SynchronousWrapper wrapper;
  std::optional<HttpError> error;
  HttpRequest request(stub.url("/cgi-bin/list.cgi?user=ann"), 900);
  // A 403 is still a reply, so its body is returned and no error is set. The caller does not learn
  // the status from this call.
  EXPECT_EQ(wrapper.sendSynchronousRequest(request, &error), "denied:1");
  EXPECT_FALSE(error.has_value());
  Value records = stub.requests();
  ASSERT_EQ(records.size(), 1u);  // one attempt, no retry
  EXPECT_EQ(records.at(0).stringFor("method"), "GET");
  // The stub records the query apart from the path and without its question mark.
  EXPECT_EQ(records.at(0).stringFor("query"), "user=ann");
}

TEST_F(SynchronousWrapperTest, FailureGivesAnEmptyBodyAndTheError) {
  StubServer& stub = startStub();
  stub.script("*", "/x", Value::makeArray({drop()}));
  SynchronousWrapper wrapper;
  std::optional<HttpError> error;
  // An empty reply would return the same string, so callers must look at the error to know that
  // the send failed.
  EXPECT_EQ(wrapper.sendSynchronousRequest(HttpRequest(stub.url("/x")), &error), "");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, HttpError::kTransportDomain);
}

TEST_F(SynchronousWrapperTest, ConnectRequestHandsEventsToTheDelegateInOrder) {
  StubServer& stub = startStub();
  // One reply for each of the two ConnectRequest calls below: the first succeeds, the second is
  // dropped.
  stub.script("*", "/report", Value::makeArray({reply(200, "received"), drop()}));
  struct Events : SynchronousWrapperDelegate {
    std::vector<std::string> seen;
    std::string body;
    void didReceiveResponse(const HttpResponse& r) override { seen.push_back("response " + std::to_string(r.statusCode)); }
    void didReceiveData(std::string_view d) override {
      // A body may arrive in pieces. Consecutive ones are noted once, so "rece" and "ived" would
      // still give a single "data" entry while the body is joined in full.
      if (seen.empty() || seen.back() != "data") seen.push_back("data");
      body += d;
    }
    void connectionDidFinishLoading() override { seen.push_back("finish"); }
    void didFailWithError(const HttpError&) override { seen.push_back("fail"); }
  } events;
  SynchronousWrapper wrapper(&events);
  wrapper.setIsCertificateRequired(true);
  EXPECT_TRUE(wrapper.isCertificateRequired());
  HttpRequest request(stub.url("/report"));
  request.method = "POST";
  request.body = "errorreport=1";
  std::optional<HttpError> error;
  wrapper.ConnectRequest(request, &error);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"response 200", "data", "finish"}));
  EXPECT_EQ(events.body, "received");
  EXPECT_FALSE(error.has_value());

  // Cleared so that the next list shows the second call alone: a dropped connection gives "fail"
  // with no response before it and no finish after it.
  events.seen.clear();
  wrapper.ConnectRequest(request, &error);
  EXPECT_EQ(events.seen, std::vector<std::string>{"fail"});
  EXPECT_TRUE(error.has_value());

  // The plain send tells the delegate nothing.
  events.seen.clear();
  wrapper.sendSynchronousRequest(HttpRequest(stub.url("/echo")), &error);
  EXPECT_TRUE(events.seen.empty());
}

}  // namespace
}  // namespace tarsel::test
