// The console-user watch: the logout-state file across session switches, the
// exit when a user recorded as logged out is back, and console-user changes
// reported by the session monitor.
#include <gtest/gtest.h>

#include "daemon/core/watchers/ConsoleUserWatcher.h"
#include "foundation/values/Plist.h"
#include "platform/events/FakeSessionMonitor.h"
#include "platform/processes/FakeProcessTable.h"
#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

using test::ControllerHarness;
using test::eventually;

// Runs a ConsoleUserWatcher with a real controller from the harness, over a fake session monitor
// and a fake process table, and checks what a session switch leaves behind. A test first changes
// the fakes, the login records or files under the harness root. It then calls switchSession or
// fires the monitor, and reads the result through entry, the recorded exit status, the
// controller's console user or the trace. Before any switch the controller has its file paths and
// alice as the present user, but it has not gone through the whole start-up.
struct SessionWorld {
  // The login records as the test sets them.
  class Records final : public LoginRecordsService {
   public:
    explicit Records(const SessionWorld& w) : w_(w) {}
    // Read from the world at each call, so a test can replace loginRecords after the watcher is
    // built.
    std::vector<std::string> loggedInUsers() const override { return w_.loginRecords; }

   private:
    const SessionWorld& w_;
  };

  ControllerHarness h;
  std::shared_ptr<FakeProcessTable> processes = std::make_shared<FakeProcessTable>();
  std::shared_ptr<FakeSessionMonitor> sessions = std::make_shared<FakeSessionMonitor>();
  std::vector<std::string> loginRecords = {"alice"};
  std::unique_ptr<ConsoleUserWatcher> watcher;

  SessionWorld() {
    ConsoleUserWatcher::Services s;
    s.consoleUser = h.console;
    s.accounts = h.accounts;
    s.processes = processes;
    s.sessions = sessions;
    s.loginRecords = std::make_shared<Records>(*this);
    watcher = std::make_unique<ConsoleUserWatcher>(std::move(s));
    watcher->setDaemonController(h.controller.get());
    h.mainQueue.sync([this] { h.controller->loadAppFilePath(); });
    h.controller->setPresentConsoleUserName("alice");
  }
  // The watcher was given a plain pointer to the harness's controller, so it goes while the
  // controller still exists.
  ~SessionWorld() { watcher.reset(); }

  // The user's session manager runs (the user has a session).
  void sessionRuns(uid_t uid) { processes->add(100 + static_cast<pid_t>(uid), "systemd", "/usr/lib/systemd/systemd").uid = uid; }
  // Returns only after the handler has run on the main queue, so a test can check the state file
  // right away.
  void switchSession() {
    h.mainQueue.sync([this] { watcher->profileSwitchHandler(); });
  }
  // Gives an empty Value when the file is absent, is no plist array or has no entry for the user;
  // isDictionary tells a found entry from none.
  Value entry(const std::string& user) const {
    auto list = readPlistFile(h.root.at("var/lib/tarsel/LogoutState.plist"));
    if (!list || !list->isArray()) return Value();
    for (const auto& e : list->array())
      if (e.stringFor("UserName") == user) return e;
    return Value();
  }
};

TEST(ConsoleUserWatcher, UserLoggedOutAtOneSwitchAndBackAtTheNextEndsTheDaemonWithStatusZero) {
  SessionWorld w;
  w.switchSession();  // no session process for alice: recorded as logged out
  Value e = w.entry("alice");
  ASSERT_TRUE(e.isDictionary());
  EXPECT_TRUE(e.boolFor("LogoutState"));
  EXPECT_FALSE(e.boolFor("LoginState"));
  EXPECT_FALSE(e.boolFor("BackupProgressState"));
  EXPECT_FALSE(w.h.exitStatus.has_value());

  // The fake process gets uid 1000, which is alice's in the harness, and pid 1100 (100 + 1000).
  w.sessionRuns(1000);
  w.switchSession();
  ASSERT_TRUE(w.h.exitStatus.has_value());
  EXPECT_EQ(*w.h.exitStatus, 0);
  e = w.entry("alice");
  EXPECT_FALSE(e.boolFor("LogoutState"));
  EXPECT_FALSE(e.boolFor("LoginState"));
  EXPECT_TRUE(w.h.traceHas("[LMode]: Statement 9"));
}

// The session process is there before the first switch, so no logout is ever recorded and alice's
// presence at the second switch is no return.
TEST(ConsoleUserWatcher, SwitchesWhileTheUserKeepsASessionChangeNothing) {
  SessionWorld w;
  w.sessionRuns(1000);
  w.switchSession();
  w.switchSession();
  const Value e = w.entry("alice");
  ASSERT_TRUE(e.isDictionary()) << "the entry is created at the first switch";
  EXPECT_FALSE(e.boolFor("LogoutState"));
  EXPECT_FALSE(e.boolFor("LoginState"));
  EXPECT_FALSE(w.h.exitStatus.has_value());
}

TEST(ConsoleUserWatcher, ASessionProcessOfAnotherUserDoesNotCount) {
  SessionWorld w;
  w.switchSession();
  // Same program name and path as alice's would have; only the uid 1001 (and so pid 1101) differs.
  w.sessionRuns(1001);  // bob's, not alice's
  w.switchSession();
  EXPECT_TRUE(w.entry("alice").boolFor("LogoutState"));
  EXPECT_FALSE(w.h.exitStatus.has_value());
}

TEST(ConsoleUserWatcher, AProfileWithoutLoginRecordCountsAsNotRunning) {
  SessionWorld w;
  w.h.root.setConsoleUser("bob");  // the console names someone else
  w.loginRecords = {"bob"};         // and alice has no login record
  // A session process of alice does run, so the recorded logout can't come from a missing process.
  w.sessionRuns(1000);
  w.switchSession();
  EXPECT_TRUE(w.entry("alice").boolFor("LogoutState"));
  EXPECT_FALSE(w.h.exitStatus.has_value());
}

TEST(ConsoleUserWatcher, AnUnreadableStateFileIsStartedAfresh) {
  SessionWorld w;
  // entry finds nothing in a file that is no array, so the check below passes only if the switch
  // replaced this text.
  w.h.root.writeFile("var/lib/tarsel/LogoutState.plist", "not a plist");
  w.switchSession();
  EXPECT_TRUE(w.entry("alice").boolFor("LogoutState"));
}

TEST(ConsoleUserWatcher, SessionMonitorChangesReachTheControllerAndTheSwitchHandler) {
  SessionWorld w;
  w.sessions->setActiveSession("c1");
  w.watcher->startConsoleUserDetector();
  ASSERT_TRUE(w.sessions->started());
  EXPECT_EQ(w.h.controller->mConsoleUserName(), "alice");

  // Nobody at the console: the last real user stays, no switch.
  w.h.root.writeFile("run/tarsel/console-user", "");
  w.sessions->fire();
  // Work already on the main queue finishes first, so an unwanted change of name queued there
  // would show in the next check.
  w.h.drain();
  EXPECT_EQ(w.h.controller->mConsoleUserName(), "alice");

  w.h.root.setConsoleUser("bob");
  w.sessions->setActiveSession("c2");
  w.sessions->fire();
  ASSERT_TRUE(eventually([&] { return w.h.controller->mConsoleUserName() == "bob"; }));
  // The map goes from home folder to profile; bob must be listed under his own home, and may
  // appear there only after a while.
  ASSERT_TRUE(eventually([&] {
    for (const auto& [home, profile] : w.h.controller->homeDirProfile())
      if (profile == "bob") return home == w.h.root.at("home/bob");
    return false;
  }));
  EXPECT_TRUE(w.h.traceHas("Profile switch found"));
  EXPECT_TRUE(eventually([&] { return w.entry("bob").isDictionary(); }));
}

TEST(ConsoleUserWatcher, PauseStateOfTheSchedulerUserIsZero) {
  SessionWorld w;
  w.h.controller->setCurrentSchedulerUser("acct1");
  w.watcher->updateSchedularPauseState();
  EXPECT_EQ(w.h.root.readFile("var/lib/tarsel/users/acct1/pause.txt"), "0");
}

TEST(ConsoleUserWatcher, NoSchedulerUserWritesNoPauseFile) {
  SessionWorld w;
  w.h.controller->setCurrentSchedulerUser("");
  w.watcher->updateSchedularPauseState();
  // With an empty user name the path users/<name>/pause.txt would shrink to this one, where a
  // stray file would land.
  EXPECT_FALSE(w.h.root.exists("var/lib/tarsel/users/pause.txt"));
}

}  // namespace
}  // namespace tarsel
