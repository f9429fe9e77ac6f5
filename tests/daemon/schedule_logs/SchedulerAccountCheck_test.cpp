// The once-a-day account check before scheduled jobs, against the loopback
// stub of the account server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/schedule_logs/SchedulerWorld.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

// Gives each test a temporary root, certificates, a stub server on loopback and a global web
// service configuration pointing to it. The tests sign in, build a scheduler, run jobs on a
// virtual clock, and then read what the stub received and what the job left on disk.
class SchedulerAccountCheck : public ::testing::Test {
 protected:
  SchedulerAccountCheck() : pki(world.root.at("/tmp/pki")) {
    test::StubServer::Options options;
    options.chainFile = pki.server.chainFile;
    options.keyFile = pki.server.keyFile;
    stub = std::make_unique<test::StubServer>(world.root.at("/tmp/stub"), options);
    // The configuration is process-wide state, so it can be set only once the stub exists to
    // supply it.
    WebServiceConfig::setCurrent(
        stub->config(pki.rootFile, pki.rootFile, world.root.at("/var/lib/tarsel/whitelist.plist")));
  }
  // This body runs before the members are destroyed, so the configuration is cleared while the
  // stub still exists, and a later test in the same process doesn't inherit it.
  ~SchedulerAccountCheck() override { WebServiceConfig::setCurrent(std::nullopt); }

  // Takes the world's recording services but swaps in the real account server lookup, so the check
  // travels over HTTP to the stub. The world owns the scheduler, and a second call would replace
  // the first one.
  daemon::TarselSchedulerController& make() {
    auto services = world.schedulerServices();
    services.userDetails = accountServerUserDetails();
    world.scheduler = std::make_unique<daemon::TarselSchedulerController>(std::move(services));
    return *world.scheduler;
  }
  // Overwrites the login file the world created, which has no password entry. The password is
  // stored encrypted, as the scheduler expects to read it.
  void signIn(const std::string& password) {
    world.writeAliceFile(".local/share/tarsel/acct/LoginDetails.plist",
                         "<plist version=\"1.0\"><dict><key>TarselUsername</key><string>acct</string>"
                         "<key>TarselPassword</key><string>" + MervoExtension::encryptedString(password) +
                             "</string></dict></plist>");
  }
  // Runs one job of the account now, to its end.
  void runJob(daemon::TarselSchedulerController& scheduler) {
    // An item dated at the clock's present moment is due at once, so a single read of the schedule
    // starts it.
    world.writeItems({world.item(world.clock->now())});
    scheduler.readSchedulerSettingPlist();
    ASSERT_TRUE(scheduler.isAnyScheduleOperationInProgress()) << scheduler.errorMsg();
    // The start is recorded but no real operation runs, so the helper reports the end itself:
    // first the schedule file, then the in-progress flag. The next runJob needs that flag down to
    // show that its own job started.
    scheduler.resetSchedulerPlistAfterScheduleOperationWithDetails(Value(Value::Dictionary{}));
    scheduler.resetSchedulerFlagOnScheduleOperationCompletion();
  }
  std::vector<Value> checks() const {
    std::vector<Value> out;
    // The named copy keeps the array alive for the whole loop.
    const Value all = stub->requests();
    for (const Value& r : all.array())
      if (r.stringFor("path") == "/cgi-bin/v1/user-details.cgi") out.push_back(r);
    return out;
  }

  // Declaration order matters: the certificates and the stub live in folders under the world's
  // root, so the world is built first and destroyed last.
  test::SchedulerWorld world;
  test::TestPki pki;
  std::unique_ptr<test::StubServer> stub;
};

TEST_F(SchedulerAccountCheck, OncePerDayAndTheReplyUpdatesQuotaAndJobs) {
  signIn("pa&ss=1");
  // A leftover cancellation mark, put here so that its absence later proves the check removed it.
  world.root.writeFile("var/lib/tarsel/users/acct/AccountCanceled.txt", "");
  auto& scheduler = make();
  runJob(scheduler);
  auto requests = checks();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get("form")->stringFor("username"), "acct");
  // The password holds both form separators. Encoded as one piece with the rest of the body, it
  // would arrive as password "pa" plus a stray field "ss" with value "1".
  EXPECT_EQ(requests[0].get("form")->stringFor("password"), "pa&ss=1") << "each value encoded on its own";
  const auto details = readPlistFile(world.root.at("var/lib/tarsel/users/acct/UserDetails.plist"));
  ASSERT_TRUE(details.isOk());
  // The quota figures are stored encrypted, as text with six decimals, so they are decrypted
  // before the comparison.
  EXPECT_EQ(MervoExtension::decryptedString(details->stringFor("TOTALQUOTASIZE")), "1024.000000");
  EXPECT_EQ(MervoExtension::decryptedString(details->stringFor("USEDQUOTASIZE")), "512.000000");
  EXPECT_FALSE(world.root.exists("var/lib/tarsel/users/acct/AccountCanceled.txt")) << "an active account";
  const auto items = world.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].serverName, "backup.example.test");
  EXPECT_EQ(items[0].quotaServerName, "quota.example.test");
  EXPECT_EQ(items[0].userAtServer, "acct@localhost::mervo");

  // The login files name the account's servers and stay private to alice.
  const std::string login = world.root.at("home/alice/.local/share/tarsel/acct/LoginDetails.plist");
  const auto details2 = readPlistFile(login);
  ASSERT_TRUE(details2.isOk());
  EXPECT_EQ(details2->stringFor("UserAtServer"), "acct@backup.example.test::mervo");
  EXPECT_EQ(details2->stringFor("acct"), "backup.example.test");
  struct stat st {};
  ASSERT_EQ(::stat(login.c_str(), &st), 0);
  // The mask 07777 covers the set-id and sticky bits too, so the mode must be exactly 0600.
  // Rewriting the file must also leave it with uid 1000, alice, and not with the daemon's user.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1000u);

  world.clock->advance(2h);
  runJob(scheduler);
  EXPECT_EQ(checks().size(), 1u) << "the second job of the day asks nothing";
  // 1441 minutes is one minute more than 24 hours. The third job thus runs 26 hours and 1 minute
  // after the first check, and over a day after the second job as well.
  world.clock->advance(1441min);
  runJob(scheduler);
  EXPECT_EQ(checks().size(), 2u) << "a day later it asks again";
}

// The account check goes through the proxy of the proxy settings, after the
// proxy check: with a proxy that fails the check nothing is sent, in
// particular not straight to the server past the proxy.
TEST_F(SchedulerAccountCheck, AProxyThatFailsItsCheckSendsNothing) {
  signIn("pw");
  world.root.writeFile("var/lib/tarsel/shared/Proxy-setting.plist",
                       "<plist version=\"1.0\"><dict><key>ProxyEnable</key><integer>1</integer>"
                       "<key>ProxyAddress</key><string>127.0.0.1</string><key>ProxyPort</key><string>9</string>"
                       "</dict></plist>");
  auto& scheduler = make();
  runJob(scheduler);
  // The stub is listening and could be reached directly, so an empty list shows there was no
  // fallback. runJob has already asserted that the job itself started.
  EXPECT_TRUE(checks().empty());
  EXPECT_FALSE(world.root.exists("var/lib/tarsel/users/acct/UserDetails.plist"));
}

TEST_F(SchedulerAccountCheck, AFailedLoginChangesNothingAndIsTriedAgainAtTheNextJob) {
  signIn("");  // the stub refuses a login without a password
  auto& scheduler = make();
  runJob(scheduler);
  // The request did reach the stub, so what follows is the handling of a refusal and not of a
  // missing connection.
  EXPECT_EQ(checks().size(), 1u);
  EXPECT_FALSE(world.root.exists("var/lib/tarsel/users/acct/UserDetails.plist"));
  EXPECT_TRUE(world.items().at(0).serverName.empty());
  EXPECT_NE(world.scheduleTrace().find("Login failed. Error: password do not match"), std::string::npos);
  EXPECT_EQ(world.startsSnapshot().size(), 1u) << "the job starts whatever the check says";
  world.clock->advance(1h);
  runJob(scheduler);
  // One hour is well within the day, yet a second request goes out: a refused login doesn't count
  // as the day's check.
  EXPECT_EQ(checks().size(), 2u);
}

TEST_F(SchedulerAccountCheck, MaintenanceAndNewRemoteManagementAddresses) {
  signIn("pw");
  // The account starts out as active, so the later "M" can only come from the reply.
  world.root.writeFile("var/lib/tarsel/users/acct/UserInfo.plist",
                       "<plist version=\"1.0\"><dict><key>accstat</key><string>Y</string></dict></plist>");
  world.writeAliceFile(".local/share/tarsel/LastUserLoginDetails.plist",
                       "<plist version=\"1.0\"><dict><key>TarselUsername</key><string>acct</string></dict></plist>");
  std::vector<std::pair<Value, std::string>> restarts;
  // Remote management: its address checks are recorded, its notices dropped.
  class Remote final : public RemoteNoticeService {
   public:
    explicit Remote(std::vector<std::pair<Value, std::string>>& restarts) : restarts_(restarts) {}
    void invokeConnectedChannels(const std::string&, const Value&) override {}
    void checkForRemoteManageIpChange(const Value& lastLogin, const std::string& profile) override {
      restarts_.emplace_back(lastLogin, profile);
    }

   private:
    std::vector<std::pair<Value, std::string>>& restarts_;
  };
  // The services are moved into the controller, so the remote service has to be set beforehand;
  // that is why make() isn't used here.
  auto services = world.schedulerServices();
  services.userDetails = accountServerUserDetails();
  services.remote = std::make_shared<Remote>(restarts);
  world.scheduler = std::make_unique<daemon::TarselSchedulerController>(std::move(services));
  auto& scheduler = *world.scheduler;
  auto reply = [](const std::string& attributes) {
    return Value::makeArray({Value::makeDictionary(
        {{"status", Value(200)}, {"body", Value("<?xml version=\"1.0\"?><root " + attributes + "/>")}})});
  };
  // The reply carries two statuses that disagree, accstat "Y" and cnfgstatus "M". The maintenance
  // one wins and is stored under both keys.
  stub->script("POST", "/cgi-bin/v1/user-details.cgi", reply(R"(message="SUCCESS" accstat="Y" cnfgstatus="M")"));
  runJob(scheduler);
  auto info = readPlistFile(world.root.at("var/lib/tarsel/users/acct/UserInfo.plist"));
  ASSERT_TRUE(info.isOk());
  EXPECT_EQ(info->stringFor("cnfgstatus"), "M");
  EXPECT_EQ(info->stringFor("accstat"), "M") << "treated as under maintenance";
  EXPECT_TRUE(restarts.empty());

  world.clock->advance(1h);
  stub->script("POST", "/cgi-bin/v1/user-details.cgi",
               reply(R"(message="SUCCESS" accstat="Y" acctype="TARSEL" server2="b.example.test" )"
                     R"(remote_manage_server_https="rm.example.test" remote_manage_server="rm-old.example.test")"));
  // Only an hour has passed since a successful reply, and the check is still made again: an answer
  // of maintenance doesn't use up the day.
  runJob(scheduler);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].second, "alice");
  // The two addresses differ so that a mix-up would show. The plain one is handed on under the key
  // remotemanageServer, but saved in UserInfo.plist as remote_manage_server.
  EXPECT_EQ(restarts[0].first.stringFor("remote_manage_server_https"), "rm.example.test");
  EXPECT_EQ(restarts[0].first.stringFor("remotemanageServer"), "rm-old.example.test");
  info = readPlistFile(world.root.at("var/lib/tarsel/users/acct/UserInfo.plist"));
  EXPECT_EQ(info->stringFor("remote_manage_server"), "rm-old.example.test");
}

}  // namespace
}  // namespace tarsel
