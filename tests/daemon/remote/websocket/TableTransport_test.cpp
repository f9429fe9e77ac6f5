// The attempts of the table writes and reads, over a fake exchange and
// virtual time.

#include <gtest/gtest.h>

#include <mutex>

#include "daemon/remote/websocket/TableTransport.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/urlEncode.h"
#include "tests/support/ClockDriver.h"

namespace tarsel::test {
namespace {

using remote::TableTransport;
using namespace std::chrono_literals;

// Each exchange takes the next scripted outcome (the last one repeats) and
// records the server time it was given and when.
struct FakeExchange : remote::TableExchange {
  // An empty reply stands for a socket that ended without an answer. A closeCode of 0 then means
  // that the server did not close it.
  struct Outcome {
    std::optional<std::string> reply;
    int closeCode = 0;
  };
  explicit FakeExchange(Clock& c, std::vector<Outcome> o) : clock(c), outcomes(std::move(o)) {}
  std::optional<std::string> exchange(const std::string&, const Value&, const std::string&, int,
                                      const std::string& serverTime, WebSocketEnd* end) override {
    // The lock covers this method alone. The tests read tokens and times without it, so they must
    // do that after the call under test has returned.
    std::lock_guard l(mu);
    tokens.push_back(serverTime);
    times.push_back(clock.uptime());
    // The token was pushed just above, so size() - 1 is this attempt's index, capped at the last
    // outcome. With one outcome, the third attempt takes min(2, 0) = 0. The list must not be
    // empty, or the subtraction would wrap around.
    const Outcome& o = outcomes[std::min(tokens.size() - 1, outcomes.size() - 1)];
    // The end is filled in only when there is no reply, so a caller cannot find a stale close code
    // beside an answer.
    if (!o.reply && end) *end = WebSocketEnd{o.closeCode, "closed", o.closeCode != 0};
    return o.reply;
  }
  Clock& clock;
  std::vector<Outcome> outcomes;
  std::mutex mu;
  std::vector<std::string> tokens;
  std::vector<Clock::Duration> times;
};

class TableTransportTest : public ::testing::Test {
 protected:
  // Replaces exchange_, so tokens and times start afresh, but leaves resets_ as it was. No
  // background runner is set, which matters for asynchronous calls.
  TableTransport make(std::vector<FakeExchange::Outcome> outcomes) {
    exchange_ = std::make_shared<FakeExchange>(clock_, std::move(outcomes));
    TableTransport::Services s;
    s.clock = &clock_;
    s.exchange = exchange_;
    s.resetServerTime = [this](const std::string& user, const std::string& profile) -> std::optional<std::string> {
      resets_.push_back({user, profile, clock_.uptime()});
      // The entry is recorded first, so the numbering starts at "NEW1" and tells the tests which
      // reset produced a token.
      return "NEW" + std::to_string(resets_.size());
    };
    return TableTransport(s);
  }
  // With the flag set, "profile" differs from pname, which makes visible which of the two a call
  // passes on when it renews the server time.
  static Value content(bool withProfile = false) {
    Value c = Value::makeDictionary({{"cname", "alice"}, {"aname", "alice"}, {"pname", "alice"}, {"mid", "M"}});
    if (withProfile) c.set("profile", Value("adopted"));
    return c;
  }
  struct Reset {
    std::string user, profile;
    Clock::Duration at;
  };
  VirtualClock clock_;
  std::shared_ptr<FakeExchange> exchange_;
  std::vector<Reset> resets_;
};

std::string encoded(const std::string& json) { return urlEncode::base64EncodeData(std::string_view(json)); }

TEST_F(TableTransportTest, ParsedReplyOnTheFirstAttempt) {
  auto t = make({{encoded(R"({"status":"success"})")}});
  const auto v = t.writeToDB("wss://h/", content(), "settings", std::string("ST"), true);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->stringFor("status"), "success");
  EXPECT_EQ(exchange_->tokens, (std::vector<std::string>{"ST"}));
}

TEST_F(TableTransportTest, Renewals4009OnEveryAttempt) {
  // The times are offsets from the start of the call, because the virtual clock keeps running from
  // one case to the next.
  struct Case {
    const char* name;
    bool write;
    std::vector<Clock::Duration> attemptsAt;
    std::vector<Clock::Duration> resetsAt;
  };
  // After a 4009 both calls renew the time and try again 2 s later, but they differ in when a 120
  // s wait comes before the renewal. A write waits before the second and third: attempt at 2 s,
  // reset at 122 s, attempt at 124 s, reset at 244 s. A read waits before the third alone:
  // attempts at 0, 2 and 4 s, last reset at 124 s.
  const Case cases[] = {
      {"write", true, {0s, 2s, 124s}, {0s, 122s, 244s}},
      {"read", false, {0s, 2s, 4s}, {0s, 2s, 124s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // make() does not clear the resets, so those of the previous case would otherwise be counted
    // again.
    resets_.clear();
    auto t = make({{std::nullopt, 4009}});
    const auto start = clock_.uptime();
    const auto v = driven(clock_, [&] {
      return c.write ? t.writeToDB("wss://h/", content(true), "settings", std::string("ST"), true)
                     : t.readFromDB("wss://h/", content(true), "all", std::string("ST"), true);
    });
    EXPECT_FALSE(v);
    std::vector<Clock::Duration> at, resetAt;
    for (auto d : exchange_->times) at.push_back(d - start);
    for (auto& r : resets_) resetAt.push_back(r.at - start);
    EXPECT_EQ(at, c.attemptsAt);
    EXPECT_EQ(resetAt, c.resetsAt);
    // Each renewed time is used by the next attempt. The third reset follows the last attempt, so
    // "NEW3" is fetched but not sent in this call.
    EXPECT_EQ(exchange_->tokens, (std::vector<std::string>{"ST", "NEW1", "NEW2"}));
    ASSERT_EQ(resets_.size(), 3u);
    // A write renews for the pname, a read for the content's "profile" value.
    EXPECT_EQ(resets_[0].profile, c.write ? "alice" : "adopted");
    // The call returns right after its last reset, with no further pause.
    EXPECT_EQ(clock_.uptime() - start, c.resetsAt.back());
  }
}

TEST_F(TableTransportTest, RepliesThatAreNotBase64AreTriedAgain) {
  auto t = make({{std::string("not base64!")}});
  EXPECT_FALSE(driven(clock_, [&] { return t.writeToDB("wss://h/", content(), "settings", std::string("ST"), true); }));
  // A write repeats the same server time on all three attempts. An undecodable reply says nothing
  // about the time, so none is renewed.
  EXPECT_EQ(exchange_->tokens, (std::vector<std::string>{"ST", "ST", "ST"}));
  EXPECT_TRUE(resets_.empty());

  auto r = make({{std::string("not base64!")}});
  EXPECT_FALSE(driven(clock_, [&] { return r.readFromDB("wss://h/", content(), "all", std::string("ST"), true); }));
  // A read passes the given time once and an empty one on its two repeats, unlike the write above.
  EXPECT_EQ(exchange_->tokens, (std::vector<std::string>{"ST", "", ""}));
}

TEST_F(TableTransportTest, AReplyThatIsNotJsonIsNotTriedAgain) {
  // This decodes as Base64 and fails only as JSON. That ends the call after one attempt, while a
  // reply that fails to decode gets three.
  auto t = make({{encoded("plain words")}});
  EXPECT_FALSE(t.writeToDB("wss://h/", content(), "settings", std::string("ST"), true));
  EXPECT_EQ(exchange_->tokens.size(), 1u);
}

TEST_F(TableTransportTest, NoServerTimeSendsNothing) {
  auto t = make({{encoded("{}")}});
  // Without a server time the call neither connects nor asks for a new one; the caller has to
  // supply it.
  EXPECT_FALSE(driven(clock_, [&] { return t.writeToDB("wss://h/", content(), "settings", std::nullopt, true); }));
  EXPECT_TRUE(exchange_->tokens.empty());
  EXPECT_TRUE(resets_.empty());
  // Here a server time is given, but starting at 3 leaves no attempt to make, so again nothing is
  // sent.
  EXPECT_FALSE(t.writeToDBwithRetry("wss://h/", content(), "settings", std::string("ST"), 3));
  EXPECT_TRUE(exchange_->tokens.empty());
}

TEST_F(TableTransportTest, AsynchronousCallsReturnAtOnce) {
  auto t = make({{encoded("{}")}});
  EXPECT_FALSE(t.writeToDB("wss://h/", content(), "settings", std::string("ST"), false));  // no background: dropped
  EXPECT_TRUE(exchange_->tokens.empty());

  std::vector<std::function<void()>> queued;
  TableTransport::Services s;
  s.clock = &clock_;
  // Shares the fake that make() created above, so its empty token list carries over and the counts
  // below cover both transports.
  s.exchange = exchange_;
  s.resetServerTime = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
  s.background = [&](std::function<void()> work) { queued.push_back(std::move(work)); };
  TableTransport async(s);
  // The empty result says nothing about success: the work has merely been handed to the background
  // runner.
  EXPECT_FALSE(async.writeToDB("wss://h/", content(), "settings", std::string("ST"), false));
  EXPECT_TRUE(exchange_->tokens.empty());
  ASSERT_EQ(queued.size(), 1u);
  // Running the queued work by hand makes the one exchange, which shows that the call itself did
  // not send.
  queued[0]();
  EXPECT_EQ(exchange_->tokens.size(), 1u);
}

}  // namespace
}  // namespace tarsel::test
