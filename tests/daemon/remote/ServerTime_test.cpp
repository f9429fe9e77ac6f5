/*
 * Checks how remote access decides whether a start came too soon after the last one, and how it
 * obtains and keeps the server's time. The restart window works from a marker file and a shared
 * run-state flag, and puts a deferred pass on the remote loop. The server clock steps on that same
 * loop from an encoded token. Such a token comes from the requester, which posts the login form to
 * a stub server; a caller asks the request gate first and fetches only if admitted. Pauses run on
 * a virtual clock, so minutes pass at once, while the requests themselves take real time.
 */
#include "daemon/remote/ServerTime.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "daemon/core/RestartRule.h"
#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/remote/RestartWindow.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

using namespace std::chrono_literals;
using remote::RequestGate;
using remote::RestartWindow;
using remote::ServerClock;
using remote::ServerTimeRequester;
using remote::StopSignal;

// Seconds as a double, the form in which the marker file holds its date.
double seconds1970(Clock::WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

TEST(RemoteRestartWindow, AStartWithinTheWindowSkipsAndRunsTheDeferredPassLater) {
  struct Case {
    std::optional<double> markerSecondsAgo;  // nullopt: no marker
    bool within;
  };
  // -3600: a marker an hour ahead of the clock (set back since) is no recent start.
  const Case cases[] = {{std::nullopt, false}, {119, true}, {120, true}, {121, false}, {3600, false}, {-3600, false}};
  // Each case gets its own root, clock and run state, so no marker or flag carries over. The limit
  // of 120 s is itself inside the window; 121 s is the first age outside.
  for (const Case& c : cases) {
    TempRoot root;
    VirtualClock clock;
    DaemonRunState runState;
    const std::string marker = root.at("/var/lib/tarsel/RemoteLoginCount.plist");
    // Creates the folders first, the marker's own among them, which the case without a marker also
    // needs since a start outside the window records its date there.
    root.writeFile("/var/lib/tarsel/logs/.keep", "");
    const double markerDate = seconds1970(clock.now()) - c.markerSecondsAgo.value_or(0);
    if (c.markerSecondsAgo) {
      ASSERT_TRUE(writePlistFile(marker, Value::makeDictionary({{"lastTimeDaemonStarted",
                                                                 Value::dateFromSeconds1970(markerDate)}})));
    }
    DispatchQueue remoteLoop("remote", &clock);
    const auto start = clock.uptime();
    std::atomic<bool> deferredRan{false};
    // Starts as true, so only a deferred pass that finds the flag already cleared can make it
    // false.
    std::atomic<bool> flagWhenDeferred{true};
    Clock::Duration deferredAt{};
    {
      // The window points to the clock, the run state and the loop. The inner block ends it before
      // any of them goes.
      RestartWindow window({&clock, &runState, &remoteLoop.runLoop()}, marker);
      const bool skipped = window.begin([&] {
        // Read inside the callback to pin the order: the flag is cleared before the deferred pass
        // runs, not after it.
        flagWhenDeferred = runState.startedWithinFiveMinutes();
        deferredAt = clock.uptime() - start;
        deferredRan = true;
      });
      const std::string label = c.markerSecondsAgo ? std::to_string(*c.markerSecondsAgo) : "no marker";
      EXPECT_EQ(skipped, c.within) << label;
      EXPECT_EQ(runState.startedWithinFiveMinutes(), c.within) << label;
      const auto recorded = RestartRule::lastStart(marker);
      ASSERT_TRUE(recorded) << label;
      // Inside the window the marker keeps the earlier date; outside it is now.
      EXPECT_DOUBLE_EQ(recorded->secondsSince1970, c.within ? markerDate : seconds1970(clock.now())) << label;
      if (c.within) {
        // The scheduler sees the flag until the deferred pass, 120 s later.
        ASSERT_TRUE(runClockUntil(clock, [&] { return deferredRan.load(); })) << label;
        EXPECT_EQ(deferredAt, std::chrono::duration_cast<Clock::Duration>(120s)) << label;
        EXPECT_FALSE(flagWhenDeferred) << label;
        EXPECT_FALSE(runState.startedWithinFiveMinutes()) << label;
      } else {
        // Outside the window nothing is deferred, so no timer may be left on the loop.
        EXPECT_EQ(remoteLoop.runLoop().timerCount(), 0u) << label;
      }
    }
  }
}

TEST(RemoteRestartWindow, QuickRestartsKeepMeasuringFromTheSameDate) {
  TempRoot root;
  VirtualClock clock;
  DaemonRunState runState;
  root.writeFile("/var/lib/tarsel/logs/.keep", "");
  const std::string marker = root.at("/var/lib/tarsel/RemoteLoginCount.plist");
  DispatchQueue remoteLoop("remote", &clock);
  const double first = seconds1970(clock.now());
  // Each window lives for one statement, as if the daemon had ended and started again; the date of
  // the first start lasts through the marker file.
  EXPECT_FALSE(RestartWindow({&clock, &runState, &remoteLoop.runLoop()}, marker).begin(nullptr));
  // These starts come 60 s and 120 s after the first and both are skipped. If a skipped start
  // renewed the marker, the one at 121 s would measure a single second and be skipped too, and a
  // daemon restarted often would never get its pass.
  for (int i = 0; i < 2; ++i) {
    clock.advance(60s);
    EXPECT_TRUE(RestartWindow({&clock, &runState, &remoteLoop.runLoop()}, marker).begin(nullptr));
  }
  clock.advance(1s);  // 121 s after the first start
  EXPECT_FALSE(RestartWindow({&clock, &runState, &remoteLoop.runLoop()}, marker).begin(nullptr));
  EXPECT_DOUBLE_EQ(RestartRule::lastStart(marker)->secondsSince1970, first + 121);
}

TEST(RemoteServerClock, StepsTenSecondsOnTheRemoteLoopAndTakesATokenAtTheNextStep) {
  VirtualClock clock;
  DispatchQueue remoteLoop("remote", &clock);
  const std::int64_t t0 = 1577836800;
  ServerClock serverClock(remoteLoop.runLoop(), urlEncode::encryptServerTime(t0));
  EXPECT_EQ(serverClock.instant(), t0);
  EXPECT_EQ(serverClock.serverTime(), urlEncode::encryptServerTime(t0));
  // Three steps of ten seconds; the loop's timer follows the virtual clock, which the helper moves
  // on.
  ASSERT_TRUE(runClockUntil(clock, [&] { return serverClock.instant() == t0 + 30; }));
  EXPECT_EQ(serverClock.serverTime(), urlEncode::encryptServerTime(t0 + 30));
  EXPECT_EQ(remote::decodeServerTime(serverClock.serverTime()), t0 + 30);

  // A fresh token moves the instant now and the encoded time at the next step.
  const std::int64_t t1 = 1700000000;
  serverClock.moveTo(urlEncode::encryptServerTime(t1));
  EXPECT_EQ(serverClock.instant(), t1);
  EXPECT_EQ(serverClock.serverTime(), urlEncode::encryptServerTime(t0 + 30));
  // The step adds its ten seconds to the new instant and only then encodes it, so t1 itself never
  // appears as the encoded time.
  ASSERT_TRUE(runClockUntil(clock, [&] { return serverClock.instant() == t1 + 10; }));
  EXPECT_EQ(serverClock.serverTime(), urlEncode::encryptServerTime(t1 + 10));
  // A token that does not decode leaves the clock as it is.
  serverClock.moveTo("abc");
  EXPECT_EQ(serverClock.instant(), t1 + 10);

  serverClock.stop();
  // After the stop no timer is left that could call into a clock already destroyed.
  EXPECT_EQ(remoteLoop.runLoop().timerCount(), 0u);
}

TEST(RemoteRequestGate, OneRequestPerUserAndProfileWithinTheWindow) {
  VirtualClock clock;
  struct Case {
    std::chrono::seconds apart;
    bool second;
  };
  for (const Case& c : {Case{60s, false}, Case{120s, false}, Case{121s, true}}) {
    // A new gate for each case, since an admitted request is remembered and would count against
    // the next one.
    RequestGate gate;
    const auto t = clock.now();
    EXPECT_TRUE(gate.admit("alice", "alice", t));
    EXPECT_EQ(gate.admit("alice", "alice", t + c.apart), c.second) << c.apart.count();
    // Another profile of the same account is counted apart.
    EXPECT_TRUE(gate.admit("alice", "bob", t + c.apart));
  }
}

class RemoteServerTimeRequest : public HttpTest {};

TEST_F(RemoteServerTimeRequest, ATokenComesFromTheLoginFormAndThePasswordIsNeverTraced) {
  StubServer& stub = startStub();
  VirtualClock clock;
  ServerTimeRequester requester({&clock});
  // The "&", "=" and space would split or alter the form if sent unescaped; the stub must read the
  // password back whole.
  auto reply = requester.fetch("alice@example.com", "p&w=1 secret", "alice");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(remote::serverTimeToken(*reply));
  auto records = stub.requestsTo(ServerTimeRequester::kPath);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].get("form")->stringFor("uid"), "alice@example.com");
  EXPECT_EQ(records[0].get("form")->stringFor("pwd"), "p&w=1 secret");
  // Name and password travel in the body only, not in the address of the request.
  EXPECT_TRUE(records[0].stringFor("query").empty());
  const std::string trace = root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log");
  EXPECT_NE(trace.find("Fetching ST data for remote access"), std::string::npos);
  // Looking for one word of the password also catches a trace that holds it in escaped form, where
  // the complete text would not match.
  EXPECT_EQ(trace.find("secret"), std::string::npos);
}

TEST_F(RemoteServerTimeRequest, ThreeTriesOneHundredTwentySecondsApartUntilADigitToken) {
  struct Case {
    std::vector<std::string> bodies;  // scripted replies, in order
    std::size_t requests;
    bool token;
  };
  // No token, an empty one and one with letters all count as failures and use up the three tries.
  // A body that is not JSON costs a try as well, and the first token of digits ends the series.
  const Case cases[] = {
      {{"{}", R"({"token":""})", R"({"token":"abc123"})"}, 3, false},
      {{"not json", R"({"token":"7715688300000000"})"}, 2, true},
      {{R"({"token":"7715688300000000"})"}, 1, true},
  };
  for (const Case& c : cases) {
    StubServer& stub = startStub();
    Value replies = Value::makeArray();
    for (const std::string& b : c.bodies) replies.push(reply(200, b));
    stub.script("POST", ServerTimeRequester::kPath, replies);
    VirtualClock clock;
    ServerTimeRequester requester({&clock});
    const auto start = clock.uptime();
    // The call blocks in its pauses, so the helper runs it and moves the virtual clock on
    // meanwhile.
    auto result = driven(clock, [&] { return requester.fetchWithRetry("alice", "pw", "alice"); });
    EXPECT_EQ(stub.requestsTo(ServerTimeRequester::kPath).size(), c.requests) << c.bodies.front();
    // Pauses lie only between tries: three requests take 240 s, two take 120 s and a single one
    // takes none.
    EXPECT_EQ(clock.uptime() - start, std::chrono::duration_cast<Clock::Duration>(120s) * (c.requests - 1))
        << c.bodies.front();
    EXPECT_EQ(result && remote::serverTimeToken(*result).has_value(), c.token) << c.bodies.front();
    // The next case starts a new stub, with an empty request list and only its own scripted
    // replies.
    stub_.reset();
  }
}

TEST_F(RemoteServerTimeRequest, AStopEndsTheWaitBetweenTries) {
  StubServer& stub = startStub();
  stub.script("POST", ServerTimeRequester::kPath, Value::makeArray({reply(200, "{}"), reply(200, "{}")}));
  VirtualClock clock;
  ServerTimeRequester requester({&clock});
  StopSignal stop;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    (void)requester.fetchWithRetry("alice", "pw", "alice", &stop);
    done = true;
  });
  // The worker is now in the pause after its first try. Nobody advances the clock, so only the
  // stop can end the wait.
  ASSERT_TRUE(clock.waitForWaiters(1));
  stop.stop();
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(stub.requestsTo(ServerTimeRequester::kPath).size(), 1u);
}

// A stopping daemon does not wait out a server that never answers: the stop
// ends the request under way, whichever of the server-time requests it is.
TEST_F(RemoteServerTimeRequest, AStopEndsARequestTheServerNeverAnswers) {
  using Fetch = std::function<std::optional<Value>(ServerTimeRequester&, StopSignal&)>;
  const std::vector<std::pair<const char*, Fetch>> cases = {
      {"with retry", [](auto& r, auto& stop) { return r.fetchWithRetry("alice", "pw", "alice", &stop); }},
      {"once", [](auto& r, auto& stop) { return r.fetch("alice", "pw", "alice", &stop); }},
      {"admin", [](auto& r, auto& stop) { return r.fetchAdminToken("alice", "pw", "alice", "alice", "ST:", &stop); }},
  };
  for (const auto& [name, fetch] : cases) {
    StubServer& stub = startStub();
    // The reply held back carries a good token, so an empty result can only come from the stop and
    // not from a bad answer.
    Value silent = reply(200, R"({"token":"7715688300000000"})");
    silent.set("delay", 600);  // far beyond the request's own 60 s time-out
    stub.script("POST", ServerTimeRequester::kPath, Value::makeArray({silent}));
    VirtualClock clock;
    ServerTimeRequester requester({&clock});
    StopSignal stop;
    // The init-capture makes a copy of the structured binding, which a plain capture does not
    // allow in C++17.
    auto pending = std::async(std::launch::async, [&, fetch = fetch] { return fetch(requester, stop); });
    // The stop has to meet a request under way. Given earlier, it would only show that a stopped
    // signal sends nothing.
    ASSERT_TRUE(eventually([&] { return stub.requestsTo(ServerTimeRequester::kPath).size() == 1; })) << name;
    stop.stop();
    // These 20 s are real time and shorter than the request's own 60 s time-out, so an end within
    // them is the work of the stop.
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << name << ": the stop left the request waiting";
    EXPECT_FALSE(pending.get()) << name;
    EXPECT_EQ(stub.requestsTo(ServerTimeRequester::kPath).size(), 1u) << name;
    // A stopped signal sends nothing more.
    EXPECT_FALSE(fetch(requester, stop)) << name;
    EXPECT_EQ(stub.requestsTo(ServerTimeRequester::kPath).size(), 1u) << name;
    stub_.reset();
  }
}

TEST_F(RemoteServerTimeRequest, WebSocketResetsSixtySecondsApartMakeOneRequest) {
  struct Case {
    std::chrono::seconds apart;
    std::size_t requests;
  };
  for (const Case& c : {Case{60s, 1}, Case{121s, 2}}) {
    StubServer& stub = startStub();
    VirtualClock clock;
    ServerTimeRequester requester({&clock});
    RequestGate gate;
    for (int i = 0; i < 2; ++i) {
      if (i > 0) clock.advance(c.apart);
      // The gate is asked first and a refusal skips the fetch: resets 60 s apart give one request,
      // while 121 s apart both are admitted.
      if (gate.admit("alice", "alice", clock.now())) (void)requester.fetch("alice", "pw", "alice");
    }
    EXPECT_EQ(stub.requestsTo(ServerTimeRequester::kPath).size(), c.requests) << c.apart.count();
    stub_.reset();
  }
}

}  // namespace
}  // namespace tarsel::test
