// The monitor core against the real TarselDaemon in a temporary root (run as
// root; skipped otherwise). The monitor speaks for alice (uid 1000).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/monitor/core/MonitorHarness.h"

namespace tarsel::monitor {
namespace {

namespace fs = std::filesystem;
using test::json;

class RealDaemon {
 public:
  explicit RealDaemon(tarsel::test::TempRoot& root) : root_(root) {
    fs::remove(root_.at("run/tarsel/TCPPort.plist"));
    const std::string program = tarsel::test::buildDir() + "/TarselDaemon";
    pid_ = fork();
    if (pid_ == 0) {
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(121);
    }
  }
  ~RealDaemon() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool published(test::MonitorHarness& h) {
    return h.runUntil([&] { return fs::exists(root_.at("run/tarsel/TCPPort.plist")); }, std::chrono::seconds(30));
  }

 private:
  tarsel::test::TempRoot& root_;
  pid_t pid_ = -1;
};

// Alice signed in, the real daemon running, her monitor registered and a
// scheduled job of hers started as the scheduler would ask for it.
void startWithRunningJob(test::MonitorHarness& h, std::unique_ptr<RealDaemon>& daemon) {
  h.root.setConsoleUser("alice");
  fs::create_directories(h.root.at("var/lib/tarsel/logs"));
  h.writeLoginDetails();
  daemon = std::make_unique<RealDaemon>(h.root);
  ASSERT_TRUE(daemon->published(h));
  h.makeController();
  auto& c = *h.controller;
  // The daemon runs as root: the port file and the socket are root's.
  c.awakeFromNib();
  ASSERT_TRUE(h.runUntil([&] { return c.profileUser().contains("alice"); })) << "no ResetProfileUser";
  EXPECT_EQ(c.profileUser(), json(R"({"alice":"alice@example.com"})"));
  // The scheduler has marked alice's job as running (after the daemon's
  // start-up, which sets a job left running by an earlier daemon back to waiting).
  h.writeSchedule("alice@example.com: alice", 1);

  // A scheduled job started as the scheduler would ask for it.
  ASSERT_TRUE(c.scheduleState().isScheduleBackupInProgress());
  c.sendDataToDaemonForCoreOperationWithDetails(json(R"({"operationDetailedType":0})"), 0);
  ASSERT_TRUE(h.runUntil([&] { return c.scheduleBackupRunning(); })) << "no progress from the daemon";
}

TEST(MonitorWithRealDaemon, RegistersFollowsAScheduledJobPausesResumesAndReconnects) {
  if (::getuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
  test::MonitorHarness h;
  std::unique_ptr<RealDaemon> daemon;
  ASSERT_NO_FATAL_FAILURE(startWithRunningJob(h, daemon));
  auto& c = *h.controller;

  c.SCpauseresume(c.progressWindow().pauseTag);
  const std::string pauseFile = "var/lib/tarsel/users/alice@example.com/pause.txt";
  ASSERT_TRUE(h.runUntil([&] { return h.readOr(pauseFile) == "1"; }));
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt"), "2");
  // The daemon's progress type 4 keeps the paused look.
  h.loop.runFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(c.isSchedulePaused());
  EXPECT_TRUE(c.scheduleBackupRunning());

  c.SCpauseresume(c.progressWindow().pauseTag);
  ASSERT_TRUE(h.runUntil([&] { return h.readOr(pauseFile) == "0"; }));
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt"), "1");
  ASSERT_TRUE(h.runUntil([&] { return !c.scheduleBackupRunning(); })) << "the job never completed";

  // A restarted daemon publishes another port; the monitor finds it and registers again.
  daemon.reset();
  ASSERT_TRUE(h.runUntil([&] { return !c.daemonLink()->isConnected(); }));
  c.socketDidReadMessage(json(R"({"type":"ResetProfileUser","data":{}})"));
  daemon = std::make_unique<RealDaemon>(h.root);
  ASSERT_TRUE(daemon->published(h));
  ASSERT_TRUE(h.runUntil([&] { return c.profileUser().contains("alice"); })) << "no registration after restart";
}

// The status menu's requests reach the real daemon and pass its checks: the
// pause from the scheduler submenu, the status item's resume, and the
// continuous-protection and web-management messages.
TEST(MonitorWithRealDaemon, StatusMenuRequestsReachTheDaemonAndAreNotRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
  test::MonitorHarness h;
  std::unique_ptr<RealDaemon> daemon;
  ASSERT_NO_FATAL_FAILURE(startWithRunningJob(h, daemon));
  auto& c = *h.controller;

  // Pause from item 9122013 of the scheduler submenu.
  c.checkForTotalQuota();
  ASSERT_TRUE(c.menu().itemWithTag(MenuTag::kPauseResumeSchedule)->enabled);
  c.menuAction(MenuTag::kPauseResumeSchedule);
  const std::string pauseFile = "var/lib/tarsel/users/alice@example.com/pause.txt";
  ASSERT_TRUE(h.runUntil([&] { return h.readOr(pauseFile) == "1"; })) << "the daemon did not pause the job";
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt"), "2");

  // The status item's resume: SetResumeState and the scheduler status "1".
  c.statusIconClicked();
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt"), "1");

  // Continuous protection switched on, then web management on.
  ASSERT_EQ(c.previouslyLoggedInUser(), "alice@example.com");
  h.root.writeFile("var/lib/tarsel/user-state/alice/alice@example.com-CDP.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Enabled</key><string>0</string>"
                   "</dict></plist>");
  c.onCDPYesButton();
  h.root.writeFile("var/lib/tarsel/users/alice@example.com/TSVexloUserDetails.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
  c.SendEnableDisableMessageForRemoteManage(true);

  const std::string trace = "var/lib/tarsel/logs/DaemonTrace.log";
  auto traced = [&](const std::string& text) { return h.readOr(trace, "").find(text) != std::string::npos; };
  // Continuous protection receives its settings message; the web management's
  // request reaches remote access, which has no client to send it through.
  EXPECT_TRUE(h.runUntil([&] { return traced("Received CDP update message"); })) << h.readOr(trace);
  const std::string remoteTrace = "var/lib/tarsel/logs/RemoteTrace.log";
  EXPECT_TRUE(h.runUntil([&] {
    return h.readOr(remoteTrace, "").find("invokeConnectedChannels: no remote management client") != std::string::npos;
  })) << h.readOr(remoteTrace, "");
  for (const char* type : {"CDPTimer", "RemoteManage", "SetResumeState", "OpenDesktopNotification",
                           "clientCoreOperation"})
    EXPECT_FALSE(traced(std::string("Message ") + type + " refused")) << type << "\n" << h.readOr(trace);
}

}  // namespace
}  // namespace tarsel::monitor
