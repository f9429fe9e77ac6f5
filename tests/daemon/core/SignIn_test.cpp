// Sign-ins and sign-outs ("AutoLogin", "NormalLogin", "Logout") and stopping
// everything of an account in a profile.
#include <gtest/gtest.h>

#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

using test::ControllerHarness;
using test::dict;

// Sends sign-in and sign-out messages to a started controller and compares the calls they cause,
// which the fake services write to one shared log. Messages run on the main queue and the send
// returns after the handler, so calls made by the handler itself can be checked at once. Delayed
// work follows a virtual clock: a test advances it, then waits for the expected call or drains the
// queues before looking. The log has to be free of start-up calls before a test begins, as several
// tests count calls or compare the whole log.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start();
    // Both start-up calls run on threads of their own: the log is cleared only
    // after the last of them, or it lands in a test's own calls.
    ASSERT_TRUE(h.fakes.log.waitFor("remote.startAdminChannel"));
    ASSERT_TRUE(h.fakes.log.waitFor("remote.startRemoteManage"));
    h.fakes.log.clear();
  }
  // Blocks until the handler has returned. The last argument is null because no socket peer takes
  // part.
  void receive(const char* type, const Value& data) {
    h.mainQueue.sync([&] { h.controller->didReceiveIPCMessage(Value(type), data, nullptr); });
  }
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    // Searching backwards from position 0 can match only at the start of the call, so this is a
    // prefix test; its result adds 0 or 1.
    for (const auto& c : h.fakes.log.calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  ControllerHarness h;
};

TEST_F(SignInTest, AnAutoLoginRepeatedWithin10SecondsSkipsTheRemoteResetButStillSendsProgress) {
  const Value login = dict({{"tarselUserName", "a@example.com"}, {"profileName", "alice"}});
  receive("AutoLogin", login);
  // Five seconds keeps the second sign-in inside the 10-second window of the first.
  h.clock.advance(std::chrono::seconds(5));
  receive("AutoLogin", login);
  EXPECT_EQ(count("remote.resetRemoteOnLoginForUser"), 1u);
  EXPECT_EQ(count("remote.pullLockDetailsForUser"), 1u);
  // The profile has no login details: there is no administrator server to
  // compare, and no parent account is asked about.
  EXPECT_EQ(count("remote.hasAdminOperationForParentWithOtherServer"), 0u);
  EXPECT_EQ(count("core.sendProgressForOngoingCoreOperationToUser(a@example.com,alice)"), 2u);
  EXPECT_TRUE(h.traceHas("AutoLogin less than 10 seconds found for user a@example.com profile alice", "RemoteTrace.log"));
  h.clock.advance(std::chrono::seconds(6));  // 11 s after the first
  receive("AutoLogin", login);
  // The window runs from the first sign-in, 11 s ago. If the skipped one had started it anew, only
  // 6 s would have passed and the count would still be 1.
  EXPECT_EQ(count("remote.resetRemoteOnLoginForUser"), 2u);
  // Continuous protection starts 20 s after each sign-in.
  h.clock.advance(std::chrono::seconds(20));
  EXPECT_TRUE(h.fakes.log.waitFor(R"(cdp.timerCallForInitilazeCDP{"Profile":"alice","UserName":"a@example.com"})"));
}

TEST_F(SignInTest, AnAutoLoginOfTheSecondKindStartsNoContinuousProtection) {
  receive("AutoLogin", dict({{"tarselUserName", "a@example.com"}, {"profileName", "alice"}, {"Time", "Second"}}));
  // 30 s is well past the 20 s after which an ordinary sign-in starts protection. Draining then
  // lets due work finish, so that the missing call means something.
  h.clock.advance(std::chrono::seconds(30));
  h.drain();
  EXPECT_FALSE(h.fakes.log.contains("cdp.timerCallForInitilazeCDP"));
  EXPECT_TRUE(h.fakes.log.contains("remote.sendLastActivityStatusNotificationWithErrorString(a@example.com,alice)"));
}

TEST_F(SignInTest, ASignInOfAnotherAccountRemovesTheLastOperationStatusAfterFiveSeconds) {
  const char* status = "var/lib/tarsel/remote/alice/lastOperationStatus.plist";
  h.root.writeFile(status, "<plist/>");
  // The channel of the old account already in the profile is what makes the next sign-in one of
  // another account.
  h.registry->addConnChannel(std::make_shared<test::FakeChannel>("old@example.com"), "alice");
  receive("NormalLogin", dict({{"tarselUserName", "new@example.com"}, {"profileName", "alice"}}));
  // Stopping the old account's channel happens within the handler, while removing the status file
  // and restarting the administrator channel are left for 5 s later.
  EXPECT_TRUE(h.fakes.log.contains("remote.stopPropagationChannelforUser(old@example.com,alice)"));
  h.drain();
  EXPECT_TRUE(h.root.exists(status)) << "not before 5 seconds";
  h.clock.advance(std::chrono::seconds(5));
  // Waiting for this call first gives the delayed work time to run before the file is looked for.
  EXPECT_TRUE(h.fakes.log.waitFor("remote.stopAndStartAdminChannelforUser(new@example.com,alice,old@example.com)"));
  EXPECT_FALSE(h.root.exists(status));
}

TEST_F(SignInTest, ASignInOfTheSameAccountKeepsTheLastOperationStatus) {
  const char* status = "var/lib/tarsel/remote/alice/lastOperationStatus.plist";
  h.root.writeFile(status, "<plist/>");
  h.registry->addConnChannel(std::make_shared<test::FakeChannel>("a@example.com"), "alice");
  receive("NormalLogin", dict({{"tarselUserName", "a@example.com"}, {"profileName", "alice"}}));
  // Twice the 5-second delay: a removal or restart scheduled by mistake would have come due by
  // now.
  h.clock.advance(std::chrono::seconds(10));
  h.drain();
  EXPECT_TRUE(h.root.exists(status));
  EXPECT_FALSE(h.fakes.log.contains("remote.stopPropagationChannelforUser"));
  EXPECT_FALSE(h.fakes.log.contains("remote.stopAndStartAdminChannelforUser"));
}

TEST_F(SignInTest, ANormalLoginOfADedupAccountStartsItsEnumerationAndLaterTheSyncCheck) {
  receive("NormalLogin", dict({{"tarselUserName", "a@example.com"}, {"profileName", "alice"}}));
  EXPECT_TRUE(h.fakes.log.contains(
      R"(enumeration.startEnumeration{"BackupsetType":"Online","profileName":"alice","tarselUserName":"a@example.com"})"));
  // The enumeration has started within the handler, but the sync check must not have; it comes due
  // once the clock has moved by 2 s.
  EXPECT_FALSE(h.fakes.log.contains("enumeration.callForPerformSyncCheck"));
  h.clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(h.fakes.log.waitFor("enumeration.callForPerformSyncCheck"));
}

// The type stored at start-up (or at an earlier sign-in) is replaced by the
// one a later sign-in tells, so the account's next job runs with the manager
// of its kind without a restart.
TEST_F(SignInTest, ASignInReplacesTheAccountTypeStoredBefore) {
  h.registry->setUserType(0, "a@example.com");
  // The cases run in order on one account, and each expects a type other than the one before it:
  // 0, then 1, 2, 0 and 2. A sign-in that left the stored type alone would therefore fail. For
  // userType 1, dedup_enabled true gives 1 and false gives 2, and an AutoLogin without that field
  // gives 2 as well.
  struct Case {
    const char* message;
    Value data;
    std::int32_t type;
  } cases[] = {
      {"NormalLogin", dict({{"tarselUserName", "a@example.com"}, {"profileName", "alice"}, {"userType", 1},
                            {"dedup_enabled", true}}), 1},
      {"NormalLogin", dict({{"tarselUserName", "a@example.com"}, {"profileName", "alice"}, {"userType", 1},
                            {"dedup_enabled", false}}), 2},
      {"AutoLogin", dict({{"tarselUserName", "a@example.com"}, {"profileName", "alice"}, {"userType", 0}}), 0},
      {"AutoLogin", dict({{"tarselUserName", "a@example.com"}, {"profileName", "alice"}, {"userType", 1}}), 2},
  };
  for (const Case& k : cases) {
    receive(k.message, k.data);
    EXPECT_EQ(h.registry->typeOfUser("a@example.com"), k.type) << k.message << " " << k.data.toJson();
  }
  EXPECT_FALSE(h.registry->shouldUpdateDedupType());
}

TEST_F(SignInTest, StoppingAnAccountInAProfileStopsItsEnumerationProtectionSchedulesAndOperations) {
  auto enumeration = std::make_shared<test::FakeEnumerationControl>(h.fakes.log, "a@example.com");
  h.registry->addEnumerationController(enumeration, "alice", "a@example.com", "Online");
  // The fake protection must be running for this very account and profile, so that stopping the
  // account has something of its own to stop.
  h.fakes.cdp->user = "a@example.com";
  h.fakes.cdp->profile = "alice";
  h.fakes.cdp->running = true;
  h.controller->stopAllOperationsForUser("a@example.com", "alice");
  const std::vector<std::string> expected = {"enumeration[a@example.com].stopEnumeration", "cdp.stopCDPController",
                                             "scheduler.removeAllSchJobFromAllProfileForAUserFromPlist(a@example.com,alice)",
                                             "core.stopAllCoreOperationsForUser(a@example.com,alice)"};
  // The whole log is compared, so both the order and the absence of further calls count:
  // enumeration first, core operations last.
  EXPECT_EQ(h.fakes.log.calls(), expected);
  EXPECT_FALSE(h.registry->getEnumerationControllerForProfile("alice", "a@example.com", "Online"));
}

TEST_F(SignInTest, ALogoutForgetsTheClientOfTheProfile) {
  // The descriptor is -1 because no traffic is needed; the registry only has to hold a connection
  // that the logout can drop.
  auto connection = std::make_shared<LocalSocketConnection>(-1, 1, 2, 0, LocalSocketConnection::ServerLink{});
  h.registry->addEntryForUser("a@example.com", "alice", connection, true);
  ASSERT_TRUE(h.registry->socketOnProfile("alice"));
  receive("Logout", dict({{"tarselUserName", "a@example.com"}, {"profileName", "alice"}}));
  EXPECT_FALSE(h.registry->socketOnProfile("alice"));
  EXPECT_TRUE(h.fakes.log.contains("size.StopSizeCalculationOfUIDisplay"));
}

TEST_F(SignInTest, TheJobsLogMessageGoesToEveryMonitor) {
  if (::getuid() != 0) GTEST_SKIP() << "the test peer must be root";
  test::Peer monitor(h.port());
  ASSERT_TRUE(monitor.send("PingFromMonitor", dict({{"profileName", "alice"}, {"tarselUserName", "a@example.com"}})));
  ASSERT_TRUE(monitor.receiveType("ResetProfileUser"));
  h.controller->setUserData(dict({{"TarselUsername", "a@example.com"}}));
  // The expected message shows what becomes of these values: the double slash in the path is
  // reduced to one, and the short name loses its spaces, the time part and the extension, giving
  // Backup03-5-2024. The count 12 is sent as text.
  h.controller->setJobLogDetails(12, "/var/lib/tarsel/logs//Backup03 - 5-2024-21-7-3.log");
  h.fakes.scheduler->startTime = "03-05-2024 21:07:03";
  // From 21:07:03 to 21:08:05 is 62 s, sent as 00:01:02. The second argument appears nowhere in
  // the message.
  h.controller->postLogMsgToMonitor("Backup", "ignored", "Inprogress", std::string("03-05-2024 21:07:03"),
                                    "03-05-2024 21:08:05");
  auto log = monitor.receiveType("InProgressLog");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->get("data")->toJson(),
            R"({"StartTime":"03-05-2024 21:07:03","Status":"Inprogress","SyncFileCount":"0","TotalFileCount":"12",)"
            R"("duration":"00:01:02","logFilePath":"/var/lib/tarsel/logs/Backup03 - 5-2024-21-7-3.log",)"
            R"("logfile":"Backup03-5-2024","opType":"Backup","tarselUserName":"a@example.com"})");
}

}  // namespace
}  // namespace tarsel
