// The idle timer, reachability and sleep notifications in virtual time, and
// the uninstall watch: the kill flag's owner, the staged uninstaller and the
// install folder moved into a user's trash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "daemon/core/messages/DaemonNotifications.h"
#include "daemon/core/watchers/PowerIdleNetworkWatchers.h"
#include "daemon/core/watchers/UninstallWatcher.h"
#include "foundation/values/Plist.h"
#include "platform/events/FakeFolderMoveWatch.h"
#include "platform/events/FakeIdleTime.h"
#include "platform/events/FakeNetworkEvents.h"
#include "platform/events/FakeSleepEvents.h"
#include "tests/daemon/core/ControllerHarness.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using test::ControllerHarness;
using test::eventually;

// Puts PowerIdleNetworkWatchers on fakes and virtual time. A test sets what a fake reports, moves
// the clock or fires an event, then looks at the watcher's state, the idle file and the two
// records kept here.
struct PowerWorld {
  // The pipeline's side: counts bandwidth re-reads, records sleep and wake.
  class RecordingOperations final : public OperationEventsService {
   public:
    explicit RecordingOperations(PowerWorld& w) : w_(w) {}
    std::vector<std::shared_ptr<VolumeUnmountObserver>> getAllOperationController() override { return {}; }
    void manageSystemSleepForCoreOperations(bool willSleep) override { w_.sleepCalls.push_back(willSleep); }
    void updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation() override { ++w_.bandwidthUpdates; }

   private:
    PowerWorld& w_;
  };

  ControllerHarness h;
  std::shared_ptr<FakeIdleTime> idle = std::make_shared<FakeIdleTime>();
  std::shared_ptr<FakeNetworkEvents> network = std::make_shared<FakeNetworkEvents>();
  std::shared_ptr<FakeSleepEvents> sleep = std::make_shared<FakeSleepEvents>();
  // Atomic, so the test may read the count even while an update runs on another thread.
  std::atomic<int> bandwidthUpdates{0};
  std::vector<bool> sleepCalls;
  std::unique_ptr<PowerIdleNetworkWatchers> power;

  // The body runs after the members are initialised, so the watcher gets the same fakes the tests
  // hold: a value set through idle is what its next check reads.
  PowerWorld() {
    PowerIdleNetworkWatchers::Services services{sleep, idle, network, std::make_shared<RecordingOperations>(*this)};
    power = std::make_unique<PowerIdleNetworkWatchers>(std::move(services));
    power->setDaemonController(h.controller.get());
  }
  // The watcher goes first: it holds a raw controller pointer, and its recorder refers back to
  // this world.
  ~PowerWorld() { power.reset(); }
  bool idleFileExists() const { return h.root.exists("run/tarsel/SystemIdle"); }
  // Moves virtual time and lets the main queue run what fell due.
  void pass(std::chrono::seconds d) {
    h.clock.advance(d);
    // Two rounds, so work queued during the first gets its turn in the second.
    h.drain();
    h.drain();
  }
};

TEST(PowerIdleNetworkWatchers, IdleBeginsAtTheIntervalAndEndsAtOneSecond) {
  PowerWorld w;
  w.idle->seconds = 59;
  w.h.mainQueue.sync([&] { w.power->startIdleTimer(60.0); });
  // The first check comes after the whole interval. It finds 59 s against a limit of 60, so 60 -
  // 59 = 1 s is left, and that is the wait until the next check.
  w.pass(60s);
  EXPECT_FALSE(w.power->mIsSystemInIdleState()) << "59 s is not idle yet; re-checked after 1 s";
  w.idle->seconds = 60;
  w.pass(1s);
  // Polled because the change may finish after the drains; it is an ASSERT because the steps below
  // start from the idle state.
  ASSERT_TRUE(eventually([&] { return w.power->mIsSystemInIdleState(); }));
  EXPECT_TRUE(w.idleFileExists());
  EXPECT_EQ(w.bandwidthUpdates.load(), 1);

  w.idle->seconds = 2;
  w.pass(1s);
  EXPECT_TRUE(w.power->mIsSystemInIdleState()) << "2 s keeps the idle state";
  w.idle->seconds = 1;
  w.pass(1s);
  ASSERT_TRUE(eventually([&] { return !w.power->mIsSystemInIdleState(); }));
  EXPECT_FALSE(w.idleFileExists());
  // One re-read on entering idle and one on leaving make 2; the check at 2 s, which kept the
  // state, added none.
  EXPECT_EQ(w.bandwidthUpdates.load(), 2);

  // Waiting again: a full interval before the next check.
  w.idle->seconds = 600;
  // The idle time is already 600 s, far over the limit, yet nothing changes at 59 s: the timer
  // decides when to look, and 59 + 1 completes its interval.
  w.pass(59s);
  EXPECT_FALSE(w.power->mIsSystemInIdleState());
  w.pass(1s);
  EXPECT_TRUE(eventually([&] { return w.power->mIsSystemInIdleState(); }));
}

TEST(PowerIdleNetworkWatchers, ReachabilityPostsEveryNoAndTheFirstYes) {
  PowerWorld w;
  std::vector<std::string> posted;
  std::mutex mu;
  // The address of posted is the observer's key, and removeObserver needs the same one.
  w.h.notifications.addObserver(std::string(kNetworkReachabilityNotification), &posted, [&](const Value& v) {
    std::lock_guard lock(mu);
    posted.push_back(v.toJson());
  });
  w.power->constructNWReachablityObject();
  w.network->fire(false);
  w.network->fire(false);
  w.network->fire(true);
  w.network->fire(true);
  // Drained before the lock is taken: the callback locks mu itself, so waiting for it with mu held
  // could block forever.
  w.h.drain();
  std::lock_guard lock(mu);
  EXPECT_EQ(posted, (std::vector<std::string>{R"({"Rechability":0})", R"({"Rechability":0})", R"({"Rechability":1})"}));
  // The callback refers to posted and mu, which are destroyed before w, so it must be gone by the
  // end of the test.
  w.h.notifications.removeObserver(&posted);
}

TEST(PowerIdleNetworkWatchers, SleepAndWakeArePostedAndReachThePipeline) {
  PowerWorld w;
  std::vector<std::string> seen;
  w.h.notifications.addObserver(std::string(kWorkspaceWillSleepNotification), &seen,
                                [&](const Value&) { seen.push_back("sleep"); });
  w.h.notifications.addObserver(std::string(kWorkspaceDidWakeNotification), &seen,
                                [&](const Value&) { seen.push_back("wake"); });
  w.power->startSleepWakeWatch();
  w.sleep->fire(true);
  w.sleep->fire(false);
  w.h.drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "wake"}));
  // The handlers are called directly here. The exact list of one true and one false also shows
  // that the two fired events did not reach the pipeline by themselves; otherwise there would be
  // more entries.
  w.power->sleepEventHandler();
  w.power->wakeEventHandler();
  EXPECT_EQ(w.sleepCalls, (std::vector<bool>{true, false}));
  w.h.notifications.removeObserver(&seen);
}

// ---------------------------------------------------------------------------

struct UninstallWorld {
  ControllerHarness h;
  std::shared_ptr<FakeFolderMoveWatch> moves = std::make_shared<FakeFolderMoveWatch>();
  std::unique_ptr<UninstallWatcher> watcher;

  // flagOwner is the uid whose kill flag the watcher accepts, root unless a test says otherwise.
  explicit UninstallWorld(uid_t flagOwner = 0) {
    UninstallWatcher::Services s;
    s.accounts = h.accounts;
    s.consoleUser = h.console;
    s.moves = moves;
    s.flagOwner = flagOwner;
    // A real spawner, so the uninstaller script runs as a child process and its effects are found
    // on disk.
    s.spawner = &test::realSpawner();
    watcher = std::make_unique<UninstallWatcher>(std::move(s));
    watcher->setDaemonController(h.controller.get());
    h.mainQueue.sync([this] { h.controller->loadAppFilePath(); });
  }
  ~UninstallWorld() { watcher.reset(); }
  std::string flagPath() const { return h.root.at("var/lib/tarsel/Uninstall.plist"); }
  void writeFlag(bool kill, uid_t owner, mode_t mode) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the flag as
    // it is.
    ASSERT_TRUE(writePlistFile(flagPath(), Value::makeDictionary({{"KILLDAEMON", Value(kill)}}), PlistFormat::Xml, mode)
                    .isOk());
    ASSERT_EQ(::chown(flagPath().c_str(), owner, owner), 0);
    // Sets the mode exactly. A umask of 022 could turn 0666 into 0644 at creation, and the case of
    // a flag writable by anyone would then test an acceptable one.
    ASSERT_EQ(::chmod(flagPath().c_str(), mode), 0);
  }
};

TEST(UninstallWatcher, OnlyTheOwnersUnwritableKillFlagEndsTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the flag to other owners";
  struct Case {
    bool kill;
    uid_t owner;
    mode_t mode;
    bool ends;
  } cases[] = {
      {true, 0, 0644, true},
      {false, 0, 0644, false},    // asked not to: the plist stays
      {true, 1000, 0644, false},  // a user's file
      {true, 0, 0666, false},     // anyone could have written it
  };
  for (const auto& c : cases) {
    // A new world for each case, so no exit status or flag is carried over from the one before.
    UninstallWorld w;
    std::filesystem::create_directories(w.h.root.at("var/lib/tarsel"));
    w.writeFlag(c.kill, c.owner, c.mode);
    w.watcher->checkKillForUninstall();
    // The harness records the exit status instead of ending the test process; no value means the
    // daemon would have kept running.
    EXPECT_EQ(w.h.exitStatus.has_value(), c.ends) << c.owner << " " << std::oct << c.mode;
    if (c.ends) {
      EXPECT_EQ(*w.h.exitStatus, 0);
      EXPECT_FALSE(std::filesystem::exists(w.flagPath())) << "removed so the next start does not end at once";
      EXPECT_TRUE(w.h.traceHas("cleanupLogFiles2"));
    } else {
      EXPECT_TRUE(std::filesystem::exists(w.flagPath()));
    }
  }
}

TEST(UninstallWatcher, InstallFolderMovedToATrashStartsTheStagedUninstallerOnce) {
  UninstallWorld w;
  // The uninstaller: records its arguments beside itself.
  w.h.root.writeFile("opt/tarsel/libexec/TarselUninstaller",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv.txt\"\n");
  ASSERT_EQ(::chmod(w.h.root.at("opt/tarsel/libexec/TarselUninstaller").c_str(), 0755), 0);
  std::filesystem::create_directories(w.h.root.at("home/alice/.local/share/Trash/files"));
  std::filesystem::create_directories(w.h.root.at("home/bob"));

  // Staging comes before the move: the copy lies outside the install folder, so it is still in
  // place once that folder is in the trash.
  w.watcher->moveTarselAppUninstaller();
  const std::string staged = w.h.root.at("var/lib/tarsel/UninstallerSupport/TarselUninstaller");
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  w.watcher->launchWather();
  const auto folders = w.moves->folders();
  EXPECT_EQ(folders, (std::vector<std::string>{w.h.root.at("opt"), w.h.root.at("home/alice/.local/share/Trash/files")}))
      << "bob has no trash folder";

  const std::string install = w.h.root.at("opt/tarsel");
  // A rename inside the install folder's parent starts nothing.
  w.moves->fire({{install, w.h.root.at("opt/tarsel-old"), true}});
  w.h.drain();
  EXPECT_FALSE(w.watcher->isUninstalCalled());

  const FolderMove toTrash{install, w.h.root.at("home/alice/.local/share/Trash/files/tarsel"), true};
  // The same move is reported twice; after both, the marker file must still read 1.
  w.moves->fire({toTrash});
  w.moves->fire({toTrash});
  w.h.drain();
  EXPECT_TRUE(w.watcher->isUninstalCalled());
  EXPECT_EQ(w.h.root.readFile("var/lib/tarsel/tempUninstallFile.txt"), "1");
  const std::string argv = w.h.root.at("var/lib/tarsel/UninstallerSupport/argv.txt");
  // The child runs on its own time, and the shell creates argv.txt before printf fills it, so
  // existence alone could let the test read an empty file.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(argv) && std::filesystem::file_size(argv) > 0; }));
  // The script prints one argument per line: first the state folder, then the product name.
  EXPECT_EQ(w.h.root.readFile("var/lib/tarsel/UninstallerSupport/argv.txt"),
            w.h.root.at("var/lib/tarsel") + "\nTarsel Backup\n");
}

// Three things must hold together: the source is the install folder, the target lies in a trash
// folder, and the last field is true. Each refused case breaks one of them; the last differs from
// the accepted one in that field alone.
TEST(UninstallWatcher, OnlyAMoveOfTheInstallFolderIntoATrashCounts) {
  const std::string install = "/opt/tarsel";
  EXPECT_TRUE(isInstallFolderMovedToTrash({install, "/home/a/.local/share/Trash/files/tarsel", true}, install));
  EXPECT_FALSE(isInstallFolderMovedToTrash({install, "/home/a/Desktop/tarsel", true}, install));
  EXPECT_FALSE(isInstallFolderMovedToTrash({install, "", true}, install)) << "moved out of sight";
  EXPECT_FALSE(isInstallFolderMovedToTrash({"/opt/other", "/home/a/.local/share/Trash/files/other", true}, install));
  EXPECT_FALSE(isInstallFolderMovedToTrash({install, "/home/a/.local/share/Trash/files/tarsel", false}, install));
}

}  // namespace
}  // namespace tarsel
