// The core operations end to end over the daemon's real socket: a monitor
// sends "clientCoreOperation" and hears the "operationProgress" frames, while
// the current-jobs file follows the operation; the operation's logs tell the
// monitor of its start and its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/daemon/operations/StandInOperationManager.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/schedule_logs/logs/DaemonOperationLogs.h"
#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

using test::ControllerHarness;
using test::dict;
using test::eventually;
using test::Peer;

class CoreOperationsSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "the daemon accepts a profile's messages from root or its user";
    TarselCoreOperations::Services pipeline;
    pipeline.accounts = std::make_shared<RealAccounts>();
    pipeline.makeManager = [this](const CoreOperationManagerInputs& in, const TarselCoreOperationManagerServices& services) {
      auto m = std::make_shared<StandInOperationManager>(in.kind, services, plan);
      m->setUserObject(in.userObject);
      m->setProfile(in.profile);
      m->setOperationData(in.operationData);
      return m;
    };
    DaemonOperationLogsServices logs;
    logs.accounts = pipeline.accounts;
    pipeline.makeLogsController = daemonOperationLogsFactory(logs);
    core = std::make_shared<TarselCoreOperations>(std::move(pipeline));
    h = std::make_unique<ControllerHarness>(true, [this](DaemonServices& s) { s.coreOperations = core; });
    // alice's home is hers: her operations' logs are written there as her.
    ASSERT_EQ(::chown(h->root.at("home/alice").c_str(), 1000, 1000), 0);
    h->start();
    monitor = std::make_unique<Peer>(h->port());
    ASSERT_TRUE(monitor->send("PingFromMonitor",
                              dict({{"profileName", Value("alice")}, {"tarselUserName", Value("a@x.com")}})));
    ASSERT_TRUE(monitor->receiveType("ResetProfileUser"));
  }
  void TearDown() override {
    if (!h) return;
    monitor.reset();
    // Every operation ends before the daemon it reports to goes away.
    stopAll();
    core->waitForIdle();
    h->drain();
    stopAll();
    core->waitForIdle();
    core->setDaemonController(nullptr);
    // The harness's controller holds the last other reference: the core
    // operations (and their run loops, which read the harness's clock) then go
    // with it, before the harness's clock does.
    core.reset();
    h.reset();
  }
  void stopAll() {
    if (auto* c = core->coordinator())
      for (const auto& controller : c->getAllOperationController()) controller->cancelOperationWithDetails(OperationStartRequest{});
  }
  Value request(int action, Value operationData = Value(Value::Dictionary{})) {
    return dict({{"userName", Value("a@x.com")},
                 {"profileName", Value("alice")},
                 {"operationType", Value(0)},
                 {"operationDetailedType", Value(0)},
                 {"operationStartType", Value(1)},
                 {"serverType", Value(0)},
                 {"actionType", Value(action)},
                 {"operationData", operationData}});
  }
  // The next progress frame (skipping other messages).
  Value progress() {
    auto m = monitor->receiveType("operationProgress");
    EXPECT_TRUE(m) << "no operationProgress frame\n" << h->trace("InteractiveTrace.log") << h->trace();
    return m ? *m : Value();
  }
  // The next progress frame other than file progress (which a resumed
  // operation may send before its resume frame).
  Value nonFileProgress() {
    Value m = progress();
    while (m.integerFor("progressType") == 1) m = progress();
    return m;
  }
  // Lets the operation's time run until its next progress frame arrives
  // (other daemon threads wait on the clock too, so time moves in steps).
  Value progressAfterTime() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      h->clock.advance(std::chrono::milliseconds(250));
      if (auto m = monitor->receiveType("operationProgress", std::chrono::milliseconds(20))) return *m;
    }
    ADD_FAILURE() << "no progress frame";
    return Value();
  }
  Value jobs() { return h->controller->currentJobs().read(); }
  // Lets virtual time run by `d` once `waiters` threads wait on the clock.
  void advance(std::chrono::seconds d, std::size_t waiters = 1) {
    ASSERT_TRUE(eventually([&] { return h->clock.waiterCount() >= waiters; }));
    h->clock.advance(d);
  }

  StandInOperationManager::Plan plan{3, std::chrono::seconds(1)};
  std::shared_ptr<TarselCoreOperations> core;
  std::unique_ptr<ControllerHarness> h;
  std::unique_ptr<Peer> monitor;
};

TEST_F(CoreOperationsSocket, StartPauseResumeAndStopOverTheSocket) {
  ASSERT_TRUE(monitor->send("clientCoreOperation", request(0)));
  Value started = progress();
  EXPECT_EQ(started.integerFor("progressType"), 0);
  EXPECT_EQ(started.stringFor("userName"), "a@x.com");
  EXPECT_EQ(started.stringFor("profileName"), "alice");
  EXPECT_EQ(started.integerFor("operationStartType"), 1);
  ASSERT_TRUE(eventually([&] { return jobs().get("a@x.com") != nullptr; }));
  EXPECT_EQ(jobs().get("a@x.com")->at(0).toJson(),
            R"({"operationDetailedType":0,"operationStartType":1,"operationType":0,"profileName":"alice"})");

  // One file moves per second of the operation's time.
  Value file = progressAfterTime();
  EXPECT_EQ(file.integerFor("progressType"), 1);
  EXPECT_EQ(file.get("operationData")->get("progressData")->stringFor("filename"), "/stand-in/file-1");

  ASSERT_TRUE(monitor->send("clientCoreOperation", request(1)));
  EXPECT_EQ(progress().integerFor("progressType"), 4);
  EXPECT_EQ(h->root.readFile("var/lib/tarsel/users/a@x.com/pause.txt"), "1");
  // Paused: time passes, no file moves.
  advance(std::chrono::seconds(5));
  EXPECT_FALSE(monitor->receiveType("operationProgress", std::chrono::milliseconds(200)));
  ASSERT_TRUE(monitor->send("clientCoreOperation", request(2)));
  Value resumed = nonFileProgress();
  EXPECT_EQ(resumed.integerFor("progressType"), 5);
  EXPECT_EQ(h->root.readFile("var/lib/tarsel/users/a@x.com/pause.txt"), "0");

  ASSERT_TRUE(monitor->send("clientCoreOperation", request(3)));
  Value done = nonFileProgress();
  EXPECT_EQ(done.integerFor("progressType"), 6);
  EXPECT_EQ(done.get("operationData")->integerFor("completionStatus"), 2) << done;
  EXPECT_EQ(done.get("operationData")->stringFor("shouldShowDisplaySummary"), "0");
  EXPECT_FALSE(done.get("operationData")->contains("errorData"));
  ASSERT_TRUE(eventually([&] { return jobs().get("a@x.com") == nullptr; }));
  EXPECT_TRUE(h->traceHas("Operation Cancelled", "InteractiveTrace.log"));
}

TEST_F(CoreOperationsSocket, AnOperationThatRunsToItsEndLeavesTheJobsFileEmpty) {
  ASSERT_TRUE(monitor->send("clientCoreOperation", request(0)));
  EXPECT_EQ(progress().integerFor("progressType"), 0);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(progressAfterTime().integerFor("progressType"), 1) << i;
  EXPECT_EQ(progress().integerFor("progressType"), 2);  // all lists written
  Value done = progress();
  EXPECT_EQ(done.integerFor("progressType"), 6);
  EXPECT_EQ(done.get("operationData")->integerFor("completionStatus"), 0);
  // The summary the logs put in: counts as text, the times, no error record.
  const Value* stats = done.get("operationData")->get("statsData");
  ASSERT_NE(stats, nullptr) << done;
  EXPECT_EQ(stats->stringFor("fileCountConsideredForEngine"), "3") << done;
  EXPECT_EQ(stats->stringFor("startTime"), "03-05-2024 21:07:03") << done;
  EXPECT_EQ(done.get("operationData")->stringFor("shouldShowDisplaySummary"), "0");
  ASSERT_TRUE(eventually([&] { return jobs().size() == 0; }));
  EXPECT_TRUE(h->traceHas("---------Operation: Backup Completed and removed from controller for user: a@x.com",
                          "InteractiveTrace.log"));
}

TEST_F(CoreOperationsSocket, ASecondBackupWaitsThenIsRefusedOrParksBehindTheOneItStops) {
  plan = {3, std::chrono::hours(1)};
  ASSERT_TRUE(monitor->send("clientCoreOperation", request(0)));
  EXPECT_EQ(progress().integerFor("progressType"), 0);
  // Same account, same slot: the main queue waits three seconds of its time.
  ASSERT_TRUE(monitor->send("clientCoreOperation", request(0)));
  // (Other threads of the daemon wait on the clock too: time moves in steps
  // until the waiting request gives up.)
  ASSERT_TRUE(eventually([&] {
    h->clock.advance(std::chrono::milliseconds(100));
    return h->trace("InteractiveTrace.log").find("as already an operation exist") != std::string::npos;
  }));
  h->drain();
  EXPECT_EQ(jobs().get("a@x.com")->size(), 1u);

  // Asked to replace the running backup: it is stopped and the request parks.
  ASSERT_TRUE(monitor->send("clientCoreOperation",
                            request(0, dict({{"extraOperationSetting", Value(Value::Array{Value(0)})}}))));
  Value done = progress();
  EXPECT_EQ(done.integerFor("progressType"), 6);
  EXPECT_EQ(done.get("operationData")->integerFor("completionStatus"), 2);
  // The parked backup starts once the stopped one has completed.
  EXPECT_EQ(progress().integerFor("progressType"), 0);
  EXPECT_TRUE(h->traceHas("adding into pending operation", "InteractiveTrace.log"));
  ASSERT_TRUE(eventually([&] { return core->coordinator()->doesOperationExistForUser("a@x.com", 0); }));
  EXPECT_EQ(jobs().get("a@x.com")->size(), 1u);
}

TEST_F(CoreOperationsSocket, ABandwidthChangeAndARegistrationReachTheRunningBackup) {
  ASSERT_TRUE(monitor->send("clientCoreOperation", request(0)));
  EXPECT_EQ(progress().integerFor("progressType"), 0);
  EXPECT_EQ(progressAfterTime().integerFor("progressType"), 1);
  // A second monitor registering for the profile gets the last progress again.
  ASSERT_TRUE(monitor->send("PingFromMonitor",
                            dict({{"profileName", Value("alice")}, {"tarselUserName", Value("a@x.com")}})));
  Value again = progress();
  EXPECT_EQ(again.integerFor("progressType"), 1);
  EXPECT_EQ(again.get("operationData")->get("progressData")->stringFor("filename"), "/stand-in/file-1");
  ASSERT_TRUE(monitor->send("bandwidthThrottleChanged",
                            dict({{"userName", Value("a@x.com")}, {"profileName", Value("alice")}})));
  h->drain();
}

TEST_F(CoreOperationsSocket, TheMonitorHearsTheInProgressEntryAtTheStartAndAtTheEnd) {
  ASSERT_TRUE(monitor->send("clientCoreOperation", request(0)));
  auto first = monitor->receiveType("InProgressLog");
  ASSERT_TRUE(first) << h->trace("InteractiveTrace.log");
  EXPECT_EQ(first->get("data")->stringFor("Status"), "Inprogress") << *first;
  EXPECT_EQ(first->get("data")->stringFor("OperationCode"), "2");
  EXPECT_EQ(first->get("data")->stringFor("opType"), "Backup");
  EXPECT_EQ(first->get("data")->stringFor("username"), "a@x.com");
  EXPECT_EQ(progress().integerFor("progressType"), 0);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(progressAfterTime().integerFor("progressType"), 1) << i;
  auto last = monitor->receiveType("InProgressLog");
  ASSERT_TRUE(last);
  EXPECT_NE(last->get("data")->stringFor("Status"), "Inprogress");
  EXPECT_EQ(last->get("data")->stringFor("logfile"), "03-05-2024");
  EXPECT_FALSE(monitor->receiveType("InProgressLog", std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace tarsel
