// The daemon controller's start-up in a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "daemon/core/messages/DaemonNotifications.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

using test::ControllerHarness;
using test::dict;

// A duration counted in double keeps the fractions of a second, so the age computed from it is not
// rounded to whole seconds.
double seconds1970(Clock::WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Must run before h.start(), since start-up is what reads the record. The age is taken from the
// harness's clock, not the machine's, so it does not depend on how fast the test runs. A failed
// ASSERT leaves only this helper; the calling test goes on.
void writeLastStart(ControllerHarness& h, double secondsAgo) {
  const Value plist = dict({{"lastTimeDaemonStarted", Value::dateFromSeconds1970(seconds1970(h.clock.now()) - secondsAgo)}});
  ASSERT_TRUE(writePlistFile(h.root.at("var/lib/tarsel/RemoteLoginCount.plist"), plist).isOk());
}

TEST(StartUp, AStartWithin301SecondsOfTheLastIsARestartAndTakesTheNetworkAsReachable) {
  struct Case {
    double secondsAgo;
    bool restart;
  };
  // 300 and 301 stand on either side of the limit: a start 301 seconds after the last is no longer
  // a restart, while one in the same second (0) is. Each case builds its own harness, so no record
  // or trace carries over.
  for (const Case c : {Case{300, true}, Case{0, true}, Case{301, false}, Case{3600, false}}) {
    ControllerHarness h;
    h.internetAvailable = false;  // a network test would say "unreachable"
    writeLastStart(h, c.secondsAgo);
    h.start();
    // With the network down, true can come only from the restart rule, and false means that the
    // network test decided. That is why one flag gives both the expected reachability and the
    // expected trace line.
    EXPECT_EQ(h.controller->runState().networkReachable(), c.restart) << c.secondsAgo;
    EXPECT_EQ(h.trace().find("Daemon restarted within 301 seconds") != std::string::npos, c.restart) << c.secondsAgo;
  }
  ControllerHarness noRecord;
  noRecord.internetAvailable = true;
  noRecord.start();
  EXPECT_TRUE(noRecord.controller->runState().networkReachable()) << "no record: the network test decides";
}

TEST(StartUp, AJobLeftByAKilledRunIsLoggedAsInterruptedAndTheFileRemoved) {
  ControllerHarness h;
  // Planted before start() as a killed run would leave it: the account is the outer key, and the
  // inner dictionary maps the kind of job to its user.
  h.root.writeFile("var/lib/tarsel/CurrentJobs.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>alice@example.com</key><dict><key>IntBackup</key><string>alice</string></dict>
</dict></plist>)");
  h.start();
  EXPECT_FALSE(h.root.exists("var/lib/tarsel/CurrentJobs.plist"));
  const std::string trace = h.trace("InteractiveTrace.log");
  const auto at = trace.find("------Daemon quit during operation in progress : ");
  // Fatal, because the next search begins at this position: the job has to be named after the
  // heading, not just anywhere in the trace.
  ASSERT_NE(at, std::string::npos) << trace;
  EXPECT_NE(trace.find("\"IntBackup\": \"alice\"", at), std::string::npos) << trace;
}

TEST(StartUp, AnEmptyOrUnreadableJobsFileIsRemovedWithoutTheInterruptedLine) {
  // The two contents fail in different ways: the first parses to a dictionary without jobs, the
  // second does not parse at all.
  for (const char* content : {R"(<plist version="1.0"><dict/></plist>)", "not a plist"}) {
    ControllerHarness h;
    h.root.writeFile("var/lib/tarsel/CurrentJobs.plist", content);
    h.start();
    EXPECT_FALSE(h.root.exists("var/lib/tarsel/CurrentJobs.plist"));
    EXPECT_EQ(h.trace("InteractiveTrace.log").find("Daemon quit during operation in progress"), std::string::npos);
  }
}

TEST(StartUp, RetainSettingsAreWrittenOnceWithBothFlagsOff) {
  {
    ControllerHarness h;
    h.start();
    auto written = readPlistFile(h.root.at("var/lib/tarsel/RetainDetails.plist"));
    ASSERT_TRUE(written);
    // The flags are stored as the strings "0" and "1", not as booleans.
    EXPECT_EQ(written.value().stringFor("ShouldRetainLogs"), "0");
    EXPECT_EQ(written.value().stringFor("ShouldRetainCoreOperationFiles"), "0");
    struct stat st {};
    ASSERT_EQ(::stat(h.root.at("var/lib/tarsel/RetainDetails.plist").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // A file the user's choices are in is never rewritten at start-up.
  ControllerHarness h;
  // This file has only one of the two keys. Comparing the whole text afterwards shows that
  // start-up neither resets the flag, nor adds the absent key, nor reformats the file.
  const std::string kept = R"(<plist version="1.0"><dict><key>ShouldRetainLogs</key><string>1</string></dict></plist>)";
  h.root.writeFile("var/lib/tarsel/RetainDetails.plist", kept);
  h.start();
  EXPECT_EQ(h.root.readFile("var/lib/tarsel/RetainDetails.plist"), kept);
}

TEST(StartUp, ServicesAreStartedInTheirOrder) {
  // The test keeps its own share of the slot that the services get, so it can see the slot empty
  // before start() and filled afterwards.
  const auto slot = std::make_shared<DaemonControllerSlot>();
  ControllerHarness h(true, [&](DaemonServices& s) { s.controllerSlot = slot; });
  EXPECT_EQ(slot->controller(), nullptr);
  h.start();
  // A copy of the log as it stands when start() returns. Calls logged later are not in it, so work
  // done in the background is waited for separately below.
  const auto calls = h.fakes.log.calls();
  // Gives the place of the first call that matches the whole string, arguments included; the two
  // reStartSizeCalacualtion calls are therefore told apart by NO and YES.
  auto index = [&](const std::string& call) {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i] == call) return static_cast<long>(i);
    // ADD_FAILURE is used because a fatal ASSERT cannot stand in a lambda that returns a value.
    // The -1 also fails the comparison with the call before: a place such as 4 is not less than
    // -1.
    ADD_FAILURE() << "never called: " << call;
    return -1L;
  };
  // Only the relative order counts, so other calls may come in between. The strings must match the
  // recorded names letter for letter, odd spellings included.
  const std::vector<std::string> order = {
      "housekeeping.checkForApplicationSupportFolders",
      "housekeeping.cleanupLogFiles",
      "core.setDaemonController",
      "jobs.createEngineRunners",
      "jobs.killPreviousMervoSchRsyncExcutables",
      "scheduler.inititalizeScheduler",
      "scheduler.startScheduleWatching",
      "scheduler.setDaemonController",
      "scheduler.setIsCDP(NO)",
      "housekeeping.monitorVolumes",
      "housekeeping.startCheckForUpdateTimer",
      "ldb.createCommonDatabaseHandler",
      "housekeeping.checkForStopTransferTimer",
      "jobs.releaseRequiredDictionaryForBackup",
      "power.startIdleTimer(60)",
      "housekeeping.clearSchedulerBackupStatus",
      "jobs.cleanExecutables",
      "ldb.initLDB",
      "housekeeping.startPeriodicCleanupTimer",
      "size.createSizeCalculators",
      "size.reStartSizeCalacualtion(NO)",
      "size.reStartSizeCalacualtion(YES)",
      "housekeeping.deleteProcessFilesForAllAccounts",
      "session.startConsoleUserDetector",
      "remote.setDaemonControllerInstance",
      "enumeration.StartEnumerationForDedupAccounts",
      "power.constructNWReachablityObject",
      "session.updateSchedularPauseState",
      "cdp.initializeCDPControllerForUser(,alice)",
      "cdp.setDaemonController",
      "uninstall.launchWather",
      "uninstall.moveTarselAppUninstaller",
      "serverdb.startAsyncServerDBDownload",
      "serverdb.startAccountDBDownloadTimer",
  };
  // Comparing neighbours is enough: if each call comes before the next, the whole list is in
  // order.
  for (std::size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(index(order[i - 1]), index(order[i])) << order[i - 1] << " before " << order[i];
  // The work that goes to the background queue or to later.
  EXPECT_TRUE(h.fakes.log.waitFor("remote.startRemoteManage"));
  EXPECT_TRUE(h.fakes.log.waitFor("remote.startAdminChannel"));
  // Checked before the clock moves, so that the call found after 60 seconds is known to come from
  // the delay. The quota upload is tested the same way: absent at 60 seconds, present once another
  // 86400 have passed.
  EXPECT_FALSE(h.fakes.log.contains("ldb.performPeriodicCleanupOperation"));
  h.clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(h.fakes.log.waitFor("ldb.performPeriodicCleanupOperation"));
  EXPECT_FALSE(h.fakes.log.contains("usage.uploadLocalBackupQuota"));
  h.clock.advance(std::chrono::seconds(86400));
  EXPECT_TRUE(h.fakes.log.waitFor("usage.uploadLocalBackupQuota"));
  EXPECT_TRUE(h.traceHas("End of awakeFromNib : Daemon"));
  EXPECT_EQ(h.trace().find("not available in this program"), std::string::npos);
  // The services made before the controller reach it from here on.
  EXPECT_EQ(slot->controller(), h.controller.get());
}

TEST(StartUp, WithoutTheOtherLayersEachMissingServiceIsNamedAndTheSocketStillOpens) {
  ControllerHarness h(/*withServices=*/false);
  h.start();
  // A missing service gets one line that lists its skipped calls in start-up order, not one line
  // for each call.
  EXPECT_TRUE(h.traceHas("Start-up: not available in this program: scheduler; skipped: inititalizeScheduler, "
                         "startScheduleWatching, setDaemonController"));
  EXPECT_TRUE(h.traceHas("Start-up: not available in this program: core operation pipeline"));
  EXPECT_TRUE(h.traceHas("Start-up: not available in this program: server file lists"));
  EXPECT_TRUE(h.root.exists("run/tarsel/TCPPort.plist"));
  test::Peer peer(h.port());
  // A message that needs a missing service is still received, and the trace names what was
  // skipped.
  ASSERT_TRUE(peer.send("CalculateSize", dict({{"tarselUserName", "a@example.com"}})));
  EXPECT_TRUE(h.traceHas("Message CalculateSize: not available in this program: size calculation; skipped"));
}

TEST(StartUp, SleepWakeAndReachabilityReachTheirObservers) {
  ControllerHarness h;
  h.start();
  h.notifications.post(kWorkspaceWillSleepNotification);
  h.notifications.post(kWorkspaceDidWakeNotification);
  // The payload reaches the observer unchanged, so the key's spelling here must match the one in
  // the expected call below.
  h.notifications.post(kNetworkReachabilityNotification, dict({{"Rechability", 1}}));
  // Looked up without waiting: the observers must have been called by the time post() returns.
  for (const char* call : {"power.sleepEventHandler", "remote.receiveSleepNotification", "power.wakeEventHandler",
                           "remote.receiveWakeNotification", R"(remote.networkReachability{"Rechability":1})"})
    EXPECT_TRUE(h.fakes.log.contains(call)) << call;
}

TEST(StartUp, TheUserTableLeavesOutTheSystemsOwnAccounts) {
  ControllerHarness h;
  // Opened for appending, because the expected alice and bob are not among the lines added here
  // and must already be in the file.
  std::ofstream passwd(h.root.at("etc/passwd"), std::ios::app);
  // A lower bound on the user number would not be enough: nobody has 65534, _spotlight 1005 and
  // nohome 1006. The last two also differ from the others by a leading underscore and an empty
  // home folder.
  passwd << "root:x:0:0:root:/root:/bin/bash\n"
         << "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
         << "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
         << "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
         << "_spotlight:x:1005:1005::/var/spotlight:/bin/false\n"
         << "nohome:x:1006:1006::::/bin/false\n";
  // Closing flushes the buffered lines; otherwise getMacUsers() could read the file without them.
  passwd.close();
  h.controller->getMacUsers();
  std::map<std::string, std::string> expected = {{h.root.at("home/alice"), "alice"}, {h.root.at("home/bob"), "bob"}};
  EXPECT_EQ(h.controller->homeDirProfile(), expected);
}

TEST(StartUp, AMachineWithoutSerialGetsARandomIdentifierOnceAndReadsItLater) {
  std::string written;
  {
    ControllerHarness h;
    h.start();
    auto info = readPlistFile(h.root.at("var/lib/tarsel/RootMachineInfo.plist"));
    ASSERT_TRUE(info);
    written = info->stringFor("machineId");
    EXPECT_EQ(written.size(), 32u);
    EXPECT_TRUE(h.traceHas("MacSerial number issue found"));
    // Ties the trace to the file: the identifier logged as written is the one read back from the
    // plist.
    EXPECT_TRUE(h.traceHas("Write: " + written + " handling mac serial number issue"));
    // Later start in the same root.
    h.restart();
    // Finding the first run's identifier after "Read: " shows that the second start took it from
    // the file and did not draw a new one.
    EXPECT_TRUE(h.traceHas("Read: " + written + " handling mac serial number issue"));
  }
}

TEST(StartUp, ExitStatusesOfTheWaysTheDaemonEnds) {
  EXPECT_EQ(exitStatusFor(DaemonExitReason::Uninstall), 0);
  EXPECT_EQ(exitStatusFor(DaemonExitReason::SessionSwitch), 0);
  EXPECT_NE(exitStatusFor(DaemonExitReason::TimerException), 0);
  EXPECT_NE(exitStatusFor(DaemonExitReason::SocketUnavailable), 0);
  ControllerHarness h;
  // Called without start(). The harness records the status and the test process lives on.
  h.controller->terminateDaemon(DaemonExitReason::TimerException, "heartbeat body failed");
  // Compared as an optional, so a missing exit fails as well. The checks above ask only for a
  // status other than 0; this one fixes it at 1 for TimerException.
  EXPECT_EQ(h.exitStatus, std::optional<int>(1));
  EXPECT_TRUE(h.traceHas("Daemon exits with status 1: heartbeat body failed"));
}

}  // namespace
}  // namespace tarsel
