// Continuous-protection scheduling: real file-system events on a temporary
// tree through the watcher into the controller, the timer on the virtual
// clock, the deferred-change file while a backup runs, the schedule clash,
// the state file per account type, and the change records' scope.
#include "daemon/enumeration/cdp/TarselVexloCDPBackupController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "platform/FakeAccounts.h"
#include "platform/events/FakeFileSystemEvents.h"
#include "platform/events/RealInotifyEvents.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/enumeration/EnumerationFakes.h"
#include "tests/daemon/enumeration/WatchHarness.h"
#include "tests/support/AccountSettingsFiles.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// A RunLoop on a thread of its own: where the watcher delivers its events.
struct DeliveryThread {
  DeliveryThread() : thread([this] { loop.run(); }) {}
  ~DeliveryThread() {
    loop.stop();
    thread.join();
  }
  RunLoop loop{&test::realClock()};
  std::thread thread;
};

class CDPBackupControllerTest : public ::testing::Test {
 public:
  CDPBackupControllerTest() {
    fs::permissions(root.path(), fs::perms(0755));
    home = root.at("/home/mac");
    w = home + "/W";
    accounts->add("mac", 1000, home);
    fs::create_directories(w);
    fs::create_directories(root.at("/outside"));
    fs::create_directories(root.at("/var/lib/tarsel/shared"));
    backupSet({w});
  }

  void backupSet(const std::vector<std::string>& entries) {
    std::string text = R"(<?xml version="1.0"?><plist version="1.0"><array>)";
    for (const auto& e : entries) text += "<string>" + e + "</string>";
    root.writeFile("/home/mac/.local/share/tarsel/acct/backupReferenceFile.plist", text + "</array></plist>");
  }

  // The account's state file; an absent value is left out.
  void stateFile(const std::string& enabled, const std::string& frequency) {
    std::string text = R"(<?xml version="1.0"?><plist version="1.0"><dict>)";
    if (!enabled.empty()) text += "<key>Enabled</key><string>" + enabled + "</string>";
    if (!frequency.empty()) text += "<key>Frequency</key><string>" + frequency + "</string>";
    text += "<key>Username</key><string>acct</string></dict></plist>";
    ASSERT_FALSE(test::writeAccountSettings("CDPFilePath", "mac", 1000, "acct", text).empty());
  }

  std::unique_ptr<TarselVexloCDPBackupController> make(std::shared_ptr<FileSystemEvents> events) {
    TarselVexloCDPBackupController::Services s;
    s.watch.accounts = accounts;
    s.watch.mounts = std::make_shared<FakeMountTable>();
    s.watch.watcher.events = std::move(events);
    s.watch.watcher.ownPid = 1;  // nothing in these tests is the product's own
    s.watch.watcher.deliveryLoop = &delivery.loop;
    s.clock = &clock;
    auto kinds = std::make_shared<FakeAccountKinds>();
    kinds->type = [this](const std::string&) { return accountType.load(); };
    s.accountKinds = kinds;
    auto operations = std::make_shared<FakeRunningOperations>();
    operations->current = [this](const std::string& user, std::int64_t type,
                                const std::string& profile) -> std::optional<Value> {
      if (!backupRunning || user != "acct" || type != 0 || profile != "mac") return std::nullopt;
      return Value::makeDictionary({{"operationDetailedType", Value(0)}});
    };
    s.operations = operations;
    auto backups = std::make_shared<FakeContinuousBackupStart>();
    backups->start = [this](const Value& details) {
      MutexLock lock(mu);
      starts.push_back(details);
    };
    backups->initiate = [this](const std::string& user, const std::string& profile, bool fromTimer) {
      MutexLock lock(mu);
      initiations.push_back(user + "@" + profile + (fromTimer ? " timer" : ""));
    };
    s.backups = backups;
    auto changes = std::make_shared<FakeEnumerationChanges>();
    changes->forward = [this](const std::string& profile, const std::string& user, const Value& record) {
      MutexLock lock(mu);
      forwarded.push_back(profile + "/" + user + " " + record.stringFor("Type"));
    };
    s.enumerations = changes;
    return std::make_unique<TarselVexloCDPBackupController>(std::move(s));
  }

  static Value record(const std::string& type, const std::string& path, const std::string& newPath = "") {
    Value data = Value::makeDictionary({{"filePath", Value(path)}});
    if (!newPath.empty()) data.set("newPath", Value(newPath));
    return Value::makeDictionary({{"Type", Value(type)}, {"data", data}, {"backUpType", Value("Online")}});
  }

  static void file(const std::string& path, const std::string& content = "12345") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
  }

  std::vector<Value> takeStarts() {
    MutexLock lock(mu);
    auto out = std::move(starts);
    starts.clear();
    return out;
  }
  std::size_t startCount() {
    MutexLock lock(mu);
    return starts.size();
  }

  static std::vector<std::string> pathsOf(const Value& details) {
    std::vector<std::string> out;
    for (const auto& v : details.get("vexloCDPBackupSet")->array()) out.push_back(v.string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempRoot root;
  std::string home, w;
  VirtualClock clock{VirtualClock::defaultStart()};
  DeliveryThread delivery;
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::atomic<std::int32_t> accountType{0};
  std::atomic<bool> backupRunning{false};
  Mutex mu;
  std::vector<Value> starts TARSEL_GUARDED_BY(mu);
  std::vector<std::string> initiations TARSEL_GUARDED_BY(mu);
  std::vector<std::string> forwarded TARSEL_GUARDED_BY(mu);
};

// Edits made by other processes in the watched tree: after 600 s of the
// virtual clock exactly one start request with those paths; deletions and
// files outside the set are not in it, and a new folder covers its direct
// files but not deeper ones.
TEST_F(CDPBackupControllerTest, EditsStartOneContinuousBackupAfterTheInterval) {
  for (const std::int32_t type : {0, 2}) {
    SCOPED_TRACE("account type " + std::to_string(type));
    accountType = type;
    fs::remove_all(w);
    fs::create_directories(w);
    file(w + "/old.txt");
    file(w + "/gone.txt");
    stateFile("1", "10");
    auto cdp = make(std::make_shared<RealInotifyEvents>());
    cdp->initializeCDPControllerForUser("acct", "mac");
    ASSERT_TRUE(cdp->isCDPRunning());
    // The watcher's pause and the timer thread's 5 s.
    ASSERT_TRUE(clock.waitForWaiters(2));
    clock.advance(seconds(5));
    ASSERT_TRUE(eventually([&] { return cdp->hasTimer(); }));
    ASSERT_TRUE(eventually([&] { return cdp->cdpController()->watcher()->getState() == 0; }));

    // A folder is watched once it exists: each level is made after the one above arrived.
    auto collectedHas = [&](const std::string& p) {
      const auto got = cdp->collectedChanges();
      return std::find(got.begin(), got.end(), p) != got.end();
    };
    child({"mkdir", w + "/dir"});
    ASSERT_TRUE(eventually([&] { return collectedHas(w + "/dir"); }));
    child({"mkdir", w + "/dir/deep"});
    ASSERT_TRUE(eventually([&] { return collectedHas(w + "/dir/deep"); }));
    child({"cp", "/etc/hostname", w + "/new.txt"});
    child({"sh", "-c", "echo more >> " + w + "/old.txt"});
    child({"rm", w + "/gone.txt"});
    child({"cp", "/etc/hostname", w + "/dir/in.txt"});
    child({"cp", "/etc/hostname", w + "/dir/deep/low.txt"});
    child({"cp", "/etc/hostname", root.at("/outside/x.txt")});
    // old.txt and gone.txt were written a moment before the watch was set
    // up: the walk that covers that gap reports them too.
    const std::vector<std::string> collected = {w + "/dir",         w + "/dir/deep", w + "/dir/deep/low.txt",
                                                w + "/dir/in.txt",  w + "/gone.txt", w + "/new.txt",
                                                w + "/old.txt"};
    ASSERT_TRUE(eventually([&] { return cdp->collectedChanges() == collected; }))
        << ::testing::PrintToString(cdp->collectedChanges());

    ASSERT_TRUE(clock.waitForWaiters(1));  // the timer's loop
    clock.advance(seconds(599));
    ASSERT_TRUE(clock.waitForWaiters(1));
    EXPECT_EQ(startCount(), 0u);
    clock.advance(seconds(1));
    ASSERT_TRUE(eventually([&] { return startCount() == 1; }));
    const Value details = takeStarts().front();
    // The new folder's backup takes what lies in it.
    EXPECT_EQ(pathsOf(details), (std::vector<std::string>{w + "/dir", w + "/new.txt", w + "/old.txt"}));
    EXPECT_EQ(details.integerFor("operationStartType"), 2);
    EXPECT_EQ(details.integerFor("operationType"), 0);
    EXPECT_EQ(details.integerFor("operationDetailedType"), 0);
    EXPECT_EQ(details.integerFor("serverType"), type == 0 ? 0 : 1);
    EXPECT_EQ(details.stringFor("userName"), "acct");
    EXPECT_EQ(details.stringFor("profileName"), "mac");
    EXPECT_TRUE(cdp->collectedChanges().empty());
    // Nothing new: the next interval starts nothing.
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(seconds(600));
    ASSERT_TRUE(clock.waitForWaiters(1));
    EXPECT_EQ(startCount(), 0u);
    cdp->stopCDPController();
    EXPECT_FALSE(cdp->hasTimer());
    EXPECT_FALSE(cdp->hasRunningWatcher());
  }
}

// While the account's backup runs, 999 paths stay in memory; the 1,000th
// moves them to the deferred-change file (root's, 0600, folder 0700); a second
// batch is appended line by line; after the backup they all come back in one
// start request and the file is gone. A line that is no longer in scope is
// dropped when it comes back.
TEST_F(CDPBackupControllerTest, ChangesDuringARunningBackupWaitInTheDeferredFile) {
  stateFile("1", "10");
  auto cdp = make(std::make_shared<FakeFileSystemEvents>());
  cdp->initializeCDPControllerForUser("acct", "mac");
  ASSERT_TRUE(clock.waitForWaiters(2));
  clock.advance(seconds(5));
  ASSERT_TRUE(eventually([&] { return cdp->hasTimer(); }));
  const std::string deferred = cdp->deferredChangeFilePath();
  EXPECT_EQ(deferred, root.at("/var/lib/tarsel/users/acct/CDP/CDPTemp.txt"));

  std::vector<std::string> all;
  auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string p = w + "/f" + std::to_string(i) + ".txt";
      file(p);
      all.push_back(p);
      cdp->updateCDP(record("Creation", p));
    }
  };
  backupRunning = true;
  add(0, 999);
  cdp->checkCDP();
  EXPECT_EQ(cdp->collectedChanges().size(), 999u);
  EXPECT_FALSE(fs::exists(deferred));
  add(999, 1000);
  cdp->checkCDP();
  EXPECT_TRUE(cdp->collectedChanges().empty());
  ASSERT_TRUE(fs::exists(deferred));
  struct stat st {};
  ASSERT_EQ(::stat(deferred.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(fs::path(deferred).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  add(1000, 2000);
  cdp->checkCDP();
  {
    std::ifstream in(deferred);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::string> sorted = all;
    std::sort(lines.begin(), lines.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(lines, sorted);  // one path a line, none merged
  }
  std::ofstream(deferred, std::ios::app) << "\n" << root.at("/outside/stray.txt");
  add(2000, 2001);
  cdp->checkCDP();  // below 1,000 while the backup runs: stays collected
  EXPECT_EQ(cdp->collectedChanges().size(), 1u);
  EXPECT_EQ(startCount(), 0u);

  backupRunning = false;
  cdp->checkCDP();
  EXPECT_FALSE(fs::exists(deferred));
  auto got = takeStarts();
  ASSERT_EQ(got.size(), 1u);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(pathsOf(got[0]), all);
  EXPECT_TRUE(cdp->collectedChanges().empty());
}

// A backup schedule due in 1 to 4 whole minutes, or running, holds the
// continuous backup back and keeps the paths; one due in 5 minutes does not.
TEST_F(CDPBackupControllerTest, AScheduledBackupAboutToStartDelaysTheContinuousBackup) {
  // The schedule of another local user of the machine, in that user's folder.
  ASSERT_TRUE(UserStateFolder::ensure("other", 1001, 1001).isOk());
  const std::string schedules = UserScheduleFiles::pathFor("other");
  struct Case {
    const char* name;
    Clock::Duration dueIn;
    std::int32_t status;
    bool delays;
  };
  const Case cases[] = {
      {"due in 3 min", minutes(3), TarselScheduleItem::Waiting, true},
      {"due in 1 min", minutes(1) + seconds(10), TarselScheduleItem::Waiting, true},
      {"due in 5 min", minutes(5), TarselScheduleItem::Waiting, false},
      {"due in 30 s", seconds(30), TarselScheduleItem::Waiting, false},
      {"running", -minutes(20), TarselScheduleItem::InProgress, true},
  };
  stateFile("1", "10");
  auto cdp = make(std::make_shared<FakeFileSystemEvents>());
  cdp->initializeCDPControllerForUser("acct", "mac");
  file(w + "/a.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarselScheduleItem item(clock.now() + c.dueIn);
    item.profileName = "other";
    item.TarselUserName = "someone: other";  // any account's backup counts
    item.status = c.status;
    item.setScheduleTime(clock.now() + c.dueIn);
    ASSERT_TRUE(ScheduleFile(schedules).write({item}).isOk());
    cdp->updateCDP(record("Content_Modified", w + "/a.txt"));
    cdp->checkCDP();
    EXPECT_EQ(startCount(), c.delays ? 0u : 1u);
    EXPECT_EQ(cdp->collectedChanges().size(), c.delays ? 1u : 0u);
    takeStarts();
    fs::remove(schedules);
    cdp->checkCDP();  // no schedule: the held paths go now
    EXPECT_EQ(takeStarts().size(), c.delays ? 1u : 0u);
  }
}

// The state file and the account type decide the watcher, the running flag
// and the timer, at binding and on a later settings message.
TEST_F(CDPBackupControllerTest, StateFileAndAccountTypeDecideWatcherAndTimer) {
  struct Case {
    const char* name;
    std::int32_t type;
    const char* enabled;
    const char* frequency;
    bool watcher, running, timer;                 // after binding
    bool watcherAfter, runningAfter, timerAfter;  // after a settings message with the same file
  };
  const Case cases[] = {
      {"type 0 every 10 min", 0, "1", "10", true, true, true, true, true, true},
      {"type 0 off", 0, "0", "10", false, false, false, false, false, false},
      {"type 0 on without frequency", 0, "1", "", false, false, false, false, false, false},
      {"type 0 every 120 min: only binding takes it", 0, "1", "120", true, true, true, false, false, false},
      {"type 0 no state file", 0, "", "", false, false, false, false, false, false},
      {"type 2 off: the filter still runs", 2, "0", "10", true, false, false, true, false, false},
      {"type 2 every 60 min", 2, "1", "60", true, true, true, true, true, true},
      {"type 2 every 120 min", 2, "1", "120", true, false, false, true, false, false},
      {"type 1 real time: no timer", 1, "1", "1", true, true, false, true, true, false},
      {"type 1 every 30 min", 1, "1", "30", true, true, true, true, true, true},
      {"type 3: nothing", 3, "1", "10", false, false, false, false, false, false},
  };
  // Moves virtual time on in steps of 1 s until `done` (the threads under
  // test take their waits one after the other).
  auto advanceUntil = [&](auto done) {
    return eventually([&] {
      clock.advance(seconds(1));
      return done();
    });
  };
  auto settle = [&] {
    for (int i = 0; i < 10; ++i) {
      clock.advance(seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto watching = [](TarselVexloCDPBackupController& cdp) {
    return cdp.cdpController() != nullptr && cdp.cdpController()->watcher() != nullptr;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accountType = c.type;
    fs::remove(UserStateFolder::keyPath("CDPFilePath", "mac", {"acct"}));
    if (*c.enabled) stateFile(c.enabled, c.frequency);
    auto cdp = make(std::make_shared<FakeFileSystemEvents>());
    cdp->initializeCDPControllerForUser("acct", "mac");
    EXPECT_EQ(cdp->isCDPRunning(), c.running);
    EXPECT_EQ(watching(*cdp), c.watcher);
    if (c.timer) {
      EXPECT_TRUE(advanceUntil([&] { return cdp->hasTimer(); }));
    }
    settle();
    EXPECT_EQ(cdp->hasTimer(), c.timer);

    // A message for another account or profile changes nothing.
    cdp->receivedCDPUpdateMessageWithDetails(
        Value::makeDictionary({{"userName", Value("other")}, {"profileName", Value("mac")}}));
    EXPECT_EQ(cdp->isCDPRunning(), c.running);
    if (c.type == 3) continue;

    std::atomic<bool> handled{false};
    std::thread message([&] {
      cdp->receivedCDPUpdateMessageWithDetails(
          Value::makeDictionary({{"userName", Value("acct")}, {"profileName", Value("mac")}}));
      handled = true;
    });
    EXPECT_TRUE(advanceUntil([&] { return handled.load(); }));  // type 0 waits 1 s before a new watcher
    message.join();
    EXPECT_EQ(cdp->isCDPRunning(), c.runningAfter);
    EXPECT_EQ(watching(*cdp), c.watcherAfter);
    if (c.timerAfter) {
      EXPECT_TRUE(advanceUntil([&] { return cdp->hasTimer(); }));
    }
    settle();
    EXPECT_EQ(cdp->hasTimer(), c.timerAfter);
  }
}

// A collected folder takes the files directly in it; vanished paths fall out.
TEST_F(CDPBackupControllerTest, FilteringBeforeABackup) {
  file(w + "/dir/a.txt");
  file(w + "/dir/deep/b.txt");
  file(w + "/c.txt");
  auto cdp = make(std::make_shared<FakeFileSystemEvents>());
  EXPECT_EQ(cdp->filterBackupSetForCDP({w + "/dir/a.txt", w + "/dir", w + "/dir/deep/b.txt", w + "/gone.txt",
                                        w + "/c.txt"}),
            (std::vector<std::string>{w + "/dir", w + "/dir/deep/b.txt", w + "/c.txt"}));
}

// The type-1 timer asks the daemon's start decision, it never starts a backup
// from its own paths.
TEST_F(CDPBackupControllerTest, TypeOneTimerAsksTheStartDecision) {
  accountType = 1;
  stateFile("1", "10");
  auto cdp = make(std::make_shared<FakeFileSystemEvents>());
  cdp->initializeCDPControllerForUser("acct", "mac");
  ASSERT_TRUE(clock.waitForWaiters(2));
  clock.advance(seconds(5));
  ASSERT_TRUE(eventually([&] { return cdp->hasTimer(); }));
  file(w + "/a.txt");
  cdp->updateCDP(record("Creation", w + "/a.txt"));
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(seconds(600));
  ASSERT_TRUE(eventually([&] {
    MutexLock lock(mu);
    return initiations.size() == 1;
  }));
  MutexLock lock(mu);
  EXPECT_EQ(initiations[0], "acct@mac timer");
  EXPECT_TRUE(starts.empty());
}

// Which change records collect which path, and which reach the enumeration.
TEST_F(CDPBackupControllerTest, ChangeRecordsCollectTheirPathInScope) {
  file(w + "/a.txt");
  file(w + "/b.txt");
  file(root.at("/home/mac/W2/c.txt"));
  fs::create_directories(w + "/sub");
  fs::create_symlink(w + "/a.txt", w + "/link");
  fs::create_directories(w + "/Backups.backupdb");
  file(w + "/Backups.backupdb/x");
  struct Case {
    const char* name;
    std::int32_t type;
    const char* enabled;
    Value record;
    std::vector<std::string> collected;
    bool forwarded;
  };
  const std::string r = root.path();
  const Case cases[] = {
      {"creation", 0, "1", record("Creation", w + "/a.txt"), {w + "/a.txt"}, false},
      {"deletion", 0, "1", record("Delete", w + "/a.txt"), {}, false},
      {"rename: the new path", 0, "1", record("Rename", w + "/old.txt", w + "/b.txt"), {w + "/b.txt"}, false},
      {"folder move: the new path", 0, "1", record("FolderMove", w + "/x", w + "/sub"), {w + "/sub"}, false},
      {"a sibling folder with the same beginning", 0, "1", record("Creation", r + "/home/mac/W2/c.txt"), {}, false},
      {"a link", 0, "1", record("Creation", w + "/link"), {}, false},
      {"a system backup folder", 0, "1", record("Creation", w + "/Backups.backupdb/x"), {}, false},
      {"type 0 not running", 0, "0", record("Creation", w + "/a.txt"), {}, false},
      {"type 2 collects and forwards", 2, "1", record("Creation", w + "/a.txt"), {w + "/a.txt"}, true},
      {"type 2 forwards a deletion", 2, "1", record("Delete", w + "/a.txt"), {}, true},
      {"type 2 off: forwarded only", 2, "0", record("Creation", w + "/a.txt"), {}, true},
      {"type 1 collects and forwards", 1, "1", record("Content_Modified", w + "/a.txt"), {w + "/a.txt"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accountType = c.type;
    stateFile(c.enabled, "10");
    auto cdp = make(std::make_shared<FakeFileSystemEvents>());
    cdp->initializeCDPControllerForUser("acct", "mac");
    {
      MutexLock lock(mu);
      forwarded.clear();
    }
    cdp->updateCDP(c.record);
    EXPECT_EQ(cdp->collectedChanges(), c.collected);
    MutexLock lock(mu);
    EXPECT_EQ(forwarded.size(), c.forwarded ? 1u : 0u);
    if (c.forwarded && !forwarded.empty()) {
      EXPECT_EQ(forwarded[0], "mac/acct " + c.record.stringFor("Type"));
    }
  }
}

}  // namespace
}  // namespace tarsel::test
