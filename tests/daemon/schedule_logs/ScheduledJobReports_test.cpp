// A scheduled online backup through the real coordinator reports everywhere:
// the monitor's desktop notification over the daemon's socket, the e-mail and
// the dashboard summary to the loopback stub of the account server, and the
// session text and day record uploaded to the account's log folder by the
// transfer engine (the stand-in, keeping what it receives in its server
// tree). A network failure of one upload keeps the session text for the next
// one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon/database/EngineSettingsService.h"
#include "tests/daemon/operations/StandInOperationManager.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"
#include "daemon/schedule_logs/logs/DaemonOperationLogs.h"
#include "daemon/schedule_logs/reports/DaemonOperationReports.h"
#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"
#include "daemon/schedule_logs/reports/EngineAuxiliaryUpload.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/process/EngineRetryRule.h"
#include "tests/support/RealTestSpawner.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "platform/mounts/FakeMountTable.h"
#include "platform/power/FakePowerControl.h"
#include "platform/power/FakePowerSources.h"
#include "tests/daemon/core/ControllerHarness.h"
#include "tests/support/Kovra.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"
#include "tests/support/ClockDriver.h"
#include "tests/daemon/schedule_logs/FakeLogsServices.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The network is down at the first engine run; the engine's own retries, on
// the plain port, then lose the connection before the first file.
constexpr const char* kNetworkDown = "network=rsync: connection failed: Network is down (101);drop-after=0";

// Starts each engine with the stand-in's variables. While a fault window is
// open every engine run gets its faults, the engine's own retries included
// (they would otherwise reach the server on the plain port); other programs
// started through it are left as they are.
class StandInSpawner final : public Spawner {
 public:
  void setWorld(const test::KovraWorld* kovra) {
    std::lock_guard lock(mu_);
    kovra_ = kovra;
  }
  void setFaults(std::string faults) {
    std::lock_guard lock(mu_);
    faults_ = std::move(faults);
  }
  Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) override {
    if (fs::path(request.executable).filename().string().find("kovra") == std::string::npos)
      return test::realSpawner().spawn(request);
    std::string faults;
    const test::KovraWorld* kovra;
    {
      std::lock_guard lock(mu_);
      faults = faults_;
      kovra = kovra_;
    }
    SpawnRequest r = request;
    Environment env = r.environment ? *r.environment : Environment::current();
    env.set("KOVRA_SERVER_ROOT", kovra->serverRoot());
    env.set("KOVRA_LOG", kovra->logPath());
    if (faults.empty()) env.unset("KOVRA_FAULTS");
    else env.set("KOVRA_FAULTS", faults);
    r.environment = std::move(env);
    return test::realSpawner().spawn(r);
  }

 private:
  std::mutex mu_;
  const test::KovraWorld* kovra_ = nullptr;
  std::string faults_;
};

// No proxy.
class NoProxySettings final : public EngineSettingsService {
 public:
  std::string proxyArgument() const override { return "--proxy="; }
  int failureType(const std::string&) const override { return 0; }
};

class ScheduledJobReports : public ::testing::Test {
 protected:
  // The session log's uploads wait in `uploads_` until the test runs them.
  class QueuedUploads final : public ThreadStartService {
   public:
    explicit QueuedUploads(ScheduledJobReports& t) : t_(t) {}
    void start(std::function<void()> work) override {
      std::lock_guard lock(t_.mu_);
      t_.uploads_.emplace_back(std::move(work));
    }

   private:
    ScheduledJobReports& t_;
  };
  // The notifications reach the monitors through the harness's controller.
  class HarnessMonitors final : public MonitorMessageService {
   public:
    explicit HarnessMonitors(ScheduledJobReports& t) : t_(t) {}
    void toMonitors(const Value& m, long tag, const std::optional<std::string>& profile) override {
      t_.h->controller->monitorMessages().toMonitors(m, tag, profile);
    }
    void toClientsOfAccount(const Value& m, long tag, const std::string& user) override {
      t_.h->controller->monitorMessages().toClientsOfAccount(m, tag, user);
    }
    void toClientOfProfile(const Value& m, long tag, const std::string& profile, const std::string& user) override {
      t_.h->controller->monitorMessages().toClientOfProfile(m, tag, profile, user);
    }

   private:
    ScheduledJobReports& t_;
  };

  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "operation logs are written in the profile's home as its user";
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    TarselCoreOperations::Services pipeline;
    pipeline.accounts = std::make_shared<RealAccounts>();
    pipeline.makeManager = [](const CoreOperationManagerInputs& in, const TarselCoreOperationManagerServices& services) {
      auto m = std::make_shared<StandInOperationManager>(in.kind, services, StandInOperationManager::Plan{3, 1s});
      m->setUserObject(in.userObject);
      m->setProfile(in.profile);
      m->setOperationData(in.operationData);
      return m;
    };
    DaemonOperationLogsServices logs;
    logs.accounts = pipeline.accounts;
    DaemonOperationReports::Services reports;
    reports.center = &reportCenter_;
    reports.sessionLog.clock = &tarsel::test::realClock();
    reports.scheduleLogs.clock = &tarsel::test::realClock();
    Backup::Services engineServices;
    engineServices.clock = &tarsel::test::realClock();
    engineServices.spawner = &spawner_;
    engineServices.engineSettings = std::make_shared<NoProxySettings>();
    // The first upload meets a network that is down on every engine run.
    auto engine = engineAuxiliaryUpload(engineServices);
    reports.sessionLog.upload = std::make_shared<test::FakeAuxiliaryUpload>([this, engine](const AuxiliaryUploadRequest& r) {
      bool first;
      {
        std::lock_guard lock(mu_);
        lists_.push_back(h->root.readFile(r.listFile.substr(h->root.path().size())));
        first = lists_.size() == 1;
      }
      if (first) spawner_.setFaults(kNetworkDown);
      const AuxiliaryUploadResult result = engine->upload(r);
      spawner_.setFaults("");
      std::lock_guard lock(mu_);
      results_.push_back(result);
      return result;
    });
    reports.sessionLog.threads = std::make_shared<QueuedUploads>(*this);
    reports.scheduleLogs.accounts = pipeline.accounts;
    reportsAccounts_ = std::make_shared<RealAccounts>();
    reports.scheduleLogs.consoleUser = std::make_shared<RealConsoleUser>(*reportsAccounts_);
    auto computer = std::make_shared<test::FakeComputerFacts>();
    computer->currentName = "Alice's Mac";
    reports.scheduleLogs.computer = computer;
    reports.scheduleLogs.monitors = std::make_shared<HarnessMonitors>(*this);
    reports.scheduleLogs.forms = std::make_shared<PostedReportForm>();  // to the stub server
    logs.reports = std::make_shared<DaemonOperationReports>(std::move(reports));
    pipeline.makeLogsController = daemonOperationLogsFactory(logs);
    DaemonScheduler::Services schedulerServices;
    schedulerServices.accounts = pipeline.accounts;
    schedulerServices.mounts = std::make_shared<FakeMountTable>();
    schedulerServices.powerSources = std::make_shared<FakePowerSources>();
    schedulerServices.logs = logs;
    schedulerServices.userDetails = std::make_shared<test::SilentAccountServer>();
    schedulerServices.sessionLogs = onlineLogs.get();
    scheduler = std::make_shared<DaemonScheduler>(std::move(schedulerServices));
    pipeline.scheduler = scheduler->coordinatorServices();
    core = std::make_shared<TarselCoreOperations>(std::move(pipeline));
    h = std::make_unique<test::ControllerHarness>(true, [this](DaemonServices& s) {
      test::recordBoundAccount("alice", "acct");
      s.coreOperations = core;
      s.scheduler = scheduler;
    });
    ::chmod(h->root.path().c_str(), 0755);
    test::installKovra(h->root.path());
    fs::create_directories(h->root.at("kovra"));
    kovra_ = std::make_unique<test::KovraWorld>(h->root.at("kovra"));
    spawner_.setWorld(kovra_.get());
    // The account's stored private key, which the engine gets a private copy of.
    h->root.writeFile("var/lib/tarsel/acct/" + std::string(MVUtility::kPrivateKeyFileName),
                      MervoExtension::encryptedString("the-key"));
    pki = std::make_unique<test::TestPki>(h->root.at("/tmp/pki"));
    test::StubServer::Options options;
    options.chainFile = pki->server.chainFile;
    options.keyFile = pki->server.keyFile;
    stub = std::make_unique<test::StubServer>(h->root.at("/tmp/stub"), options);
    WebServiceConfig::setCurrent(
        stub->config(pki->rootFile, pki->rootFile, h->root.at("/var/lib/tarsel/whitelist.plist")));
    h->root.writeFile("home/alice/.local/share/tarsel/acct/LoginDetails.plist",
                      "<plist version=\"1.0\"><dict><key>TarselUsername</key><string>acct</string>"
                      "<key>Username</key><string>acct</string><key>serverName</key><string>backup.example</string>"
                      "<key>EPassword</key><string>" + MervoExtension::encryptedString("session-pw") + "</string>"
                      "<key>Password</key><string>" +
                          MervoExtension::encryptedString("pw&=1") + "</string></dict></plist>");
    h->root.writeFile("home/alice/.local/share/tarsel/acct/NotificationDetails.plist",
                      "<plist version=\"1.0\"><dict><key>desktopNotfnState</key><true/>"
                      "<key>notifyMe</key><integer>0</integer><key>emailEnableState</key><integer>1</integer>"
                      "<key>emailIDs</key><string>alice@x.test</string></dict></plist>");
    for (const auto& e : fs::recursive_directory_iterator(h->root.at("home/alice")))
      ::lchown(e.path().c_str(), 1000, 1000);
    ::lchown(h->root.at("home/alice").c_str(), 1000, 1000);
    fs::create_directories(h->root.at("var/lib/tarsel/shared"));
    ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  }
  void TearDown() override {
    if (h) {
      scheduler->stop();
      if (auto* c = core->coordinator())
        for (const auto& controller : c->getAllOperationController()) controller->cancelOperationWithDetails(OperationStartRequest{});
      core->waitForIdle();
      h->drain();
      runUploads();
      core->setDaemonController(nullptr);
      monitor.reset();
      h.reset();
    }
    WebServiceConfig::setCurrent(std::nullopt);
    if (oldTz_) ::setenv("TZ", oldTz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  // Uploads run on threads of their own in the daemon; here the test runs them.
  void runUploads() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(uploads_);
    }
    for (auto& w : work) w();
  }
  TarselScheduleItem item(Clock::WallTime t) {
    TarselScheduleItem i(t);
    i.username = "acct: alice";
    i.TarselUserName = "acct";
    i.profileName = "alice";
    return i;
  }
  // Time moves from one deadline of the daemon's threads to the next and
  // stands still while they work, so each pass sees its own time.
  // Steps of a second at the most, as in the scheduled-job test.
  bool runUntil(const std::function<bool()>& done) {
    return test::runClockUntil(h->clock, done, std::chrono::seconds(120), std::chrono::seconds(2), nullptr,
                               std::chrono::seconds(1));
  }
  // The job due at `due` ran and its item was re-timed.
  bool jobDone(Clock::WallTime due) {
    auto items = ScheduleFile(h->root.at("var/lib/tarsel/user-state/alice/Schedules.plist")).read();
    return items && !items->empty() && items->front().status == 0 && items->front().scheduleTime != due &&
           !scheduler->controller()->isAnyScheduleOperationInProgress();
  }

  std::vector<std::string> lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }

  std::optional<std::string> oldTz_;
  NotificationCenter reportCenter_;  // the admin-console notices of the reports
  std::shared_ptr<OnlineLogController> onlineLogs = test::quietSessionLogs(test::realClock());
  std::shared_ptr<TarselCoreOperations> core;
  std::shared_ptr<DaemonScheduler> scheduler;
  std::unique_ptr<test::ControllerHarness> h;
  std::shared_ptr<RealAccounts> reportsAccounts_;
  std::unique_ptr<test::TestPki> pki;
  std::unique_ptr<test::StubServer> stub;
  std::unique_ptr<test::Peer> monitor;
  std::unique_ptr<test::KovraWorld> kovra_;
  StandInSpawner spawner_;
  std::mutex mu_;
  std::vector<std::string> lists_;
  std::vector<AuxiliaryUploadResult> results_;
  std::vector<std::function<void()>> uploads_;
};

TEST_F(ScheduledJobReports, AScheduledOnlineBackupReportsToTheMonitorTheServerAndTheAccount) {
  const auto start = h->clock.now();
  ASSERT_TRUE(ScheduleFile(h->root.at("var/lib/tarsel/user-state/alice/Schedules.plist")).write({item(start + 10s)}));
  h->start();
  monitor = std::make_unique<test::Peer>(h->port());
  ASSERT_TRUE(monitor->send("PingFromMonitor", Value::makeDictionary({{"profileName", Value("alice")},
                                                                      {"tarselUserName", Value("acct")}})));
  ASSERT_TRUE(runUntil([&] { return jobDone(start + 10s); })) << h->trace("ScheduleTrace.log");
  runUploads();

  // The monitor hears of the finished job.
  auto shown = monitor->receiveType("ShowDesktopNotification", 10s);
  if (!shown)
    for (const auto& e : fs::directory_iterator(h->root.at("var/lib/tarsel/logs")))
      std::cerr << "==== " << e.path() << "\n" << h->root.readFile("var/lib/tarsel/logs/" + e.path().filename().string()).substr(0, 6000) << "\n";
  EXPECT_TRUE(shown);
  if (shown) {
    const Value* data = shown->get("data");
    EXPECT_EQ(data->stringFor("Username"), "acct");
    EXPECT_EQ(data->stringFor("TotalCount"), "3");
    EXPECT_EQ(*data->get("ShowDisableOption"), Value(true));
  }

  // The account server got the mail and the dashboard summary.
  const auto mails = stub->requestsTo("/cgi-bin/Notify_email_tarsel");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].get("form")->stringFor("EMAIL"), "alice@x.test");
  EXPECT_EQ(mails[0].get("form")->stringFor("SUBJECT"),
            "Backup Status Report [acct] [Backed up file(s): 3 of 3] [Successful Backup]");
  const auto summaries = stub->requestsTo("/cgi-bin/tarsel_backup_summary.cgi");
  ASSERT_EQ(summaries.size(), 1u);
  const Value* form = summaries[0].get("form");
  EXPECT_EQ(form->stringFor("username"), "acct");
  EXPECT_EQ(form->stringFor("backup_status"), "S");
  EXPECT_EQ(form->stringFor("backup_type"), "1");
  EXPECT_EQ(form->stringFor("backup_file_count"), "3");
  EXPECT_EQ(form->stringFor("device_type"), "2");

  // The first upload failed for a network reason: its session text waits.
  ASSERT_EQ(lists().size(), 1u);
  const std::string folder = lists()[0].substr(1, lists()[0].find('/', 1) - 1);
  ASSERT_FALSE(folder.empty());
  const std::string failed = "var/lib/tarsel/users/acct/SessionUpload/" + folder + "/FailedUploads";
  ASSERT_TRUE(h->root.exists(failed)) << lists()[0];
  std::string firstSession;
  for (const auto& e : fs::directory_iterator(h->root.at(failed))) firstSession = e.path().filename();
  ASSERT_FALSE(firstSession.empty());
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].code, -1);
    EXPECT_TRUE(ClientOnlineLogController::isNetworkError(results_[0].errorText)) << results_[0].errorText;
  }
  // Every engine run of that upload failed: the first on the account's port
  // (the network that is down), the engine's retries on the plain port.
  const auto failedRuns = kovra_->invocations();
  ASSERT_EQ(failedRuns.size(), 1u + EngineRetryRule::kMaxRetries) << "the engine retries a network failure";
  EXPECT_EQ(test::listOf(failedRuns.front()), test::listOf(failedRuns.back()));
  EXPECT_NE(test::optionsOf(failedRuns.front()).end()[-2], EngineRetryRule::kPlainPortOption);
  for (std::size_t i = 1; i < failedRuns.size(); ++i)
    EXPECT_EQ(test::optionsOf(failedRuns[i]).end()[-2], EngineRetryRule::kPlainPortOption) << "retry " << i;
  EXPECT_FALSE(fs::exists(kovra_->serverRoot() + "/acct/mervo/backup_restore_logs_do_not_delete/" + folder))
      << "nothing of the failed upload reached the server";

  // The next job's upload sends it along with its own.
  auto items = ScheduleFile(h->root.at("var/lib/tarsel/user-state/alice/Schedules.plist")).read();
  ASSERT_TRUE(items);
  auto next = items->front();
  const auto secondDue = h->clock.now() + 10s;
  next.scheduleTime = secondDue;
  ASSERT_TRUE(ScheduleFile(h->root.at("var/lib/tarsel/user-state/alice/Schedules.plist")).write({next}));
  ASSERT_TRUE(runUntil([&] {
    runUploads();
    return lists().size() == 2 && jobDone(secondDue);
  })) << h->trace("ScheduleTrace.log");
  const std::string second = lists()[1];
  EXPECT_NE(second.find("/" + folder + "/log/" + firstSession + "\n"), std::string::npos) << second;
  // The account speaks the rsync protocol: its logs go to the "mervo" module.
  const std::string server = kovra_->serverRoot() + "/acct/mervo/backup_restore_logs_do_not_delete/" + folder + "/";
  EXPECT_TRUE(fs::exists(server + "log/" + firstSession)) << server;
  std::size_t records = 0, logs = 0;
  for (const auto& e : fs::directory_iterator(server))
    if (e.path().extension() == ".xml") {
      std::ifstream in(e.path());
      const std::string day((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto at = day.find("<record>"); at != std::string::npos; at = day.find("<record>", at + 1)) ++records;
    }
  for (const auto& e : fs::directory_iterator(server + "log")) logs += e.is_regular_file();
  EXPECT_EQ(records, 2u) << "the day's file holds both jobs' records";
  EXPECT_EQ(logs, 2u) << "both session texts arrived";
  EXPECT_FALSE(h->root.exists(failed));
  // The engine got the account's password in its environment, never as an argument.
  const auto runs = kovra_->invocations();
  ASSERT_EQ(runs.size(), failedRuns.size() + 1);
  EXPECT_EQ(runs.back()["env"].value("RSYNC_PASSWORD", ""), "session-pw");
  EXPECT_EQ(runs.back()["argv"].dump().find("session-pw"), std::string::npos);
}

}  // namespace
}  // namespace tarsel
