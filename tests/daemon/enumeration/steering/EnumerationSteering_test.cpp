// Enumeration steering over real parts: a temporary root with the profile
// "anna" signed in to the de-duplicating account "alice", real backup
// database, real enumerations walking with the stand-in engine, the settings
// files as the monitor writes them, the virtual clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "daemon/enumeration/steering/DaemonEnumerationService.h"
#include "daemon/enumeration/steering/VerifySelectionSchedule.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/enumeration/dedup/DedupWorld.h"
#include "tests/support/AccountSettingsFiles.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// UTC wall time of 2024-03-<day> hh:mm:ss.
Clock::WallTime at(int day, int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return Clock::WallTime(seconds(timegm(&t)));
}

double secondsOf(Clock::WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

class UtcZone {
 public:
  UtcZone() {
    const char* old = ::getenv("TZ");
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcZone() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(VerifySelectionSchedule, DueMomentsPerUnit) {
  UtcZone utc;
  struct Case {
    const char* name;
    const char* frequency;
    std::int64_t count;
    Clock::WallTime last, now;
    std::optional<bool> due;
  };
  const Clock::WallTime nine = at(1, 9, 0);  // only its time of day counts
  const Case cases[] = {
      {"days: ran at 08:00, 08:59:59 the same day", "Days", 1, at(5, 8, 0), at(5, 8, 59, 59), false},
      {"days: ran at 08:00, 09:00 the same day", "Days", 1, at(5, 8, 0), at(5, 9, 0), true},
      {"days: ran at 10:00, 09:00 the same day", "Days", 1, at(5, 10, 0), at(5, 23, 0), false},
      {"days: ran at 10:00, 08:59:59 the next day", "Days", 1, at(5, 10, 0), at(6, 8, 59, 59), false},
      {"days: ran at 10:00, 09:00 the next day", "Days", 1, at(5, 10, 0), at(6, 9, 0), true},
      {"every 2 days: ran at 10:00, 09:00 the next day", "Days", 2, at(5, 10, 0), at(6, 9, 0), false},
      {"every 2 days: ran at 10:00, 09:00 two days on", "Days", 2, at(5, 10, 0), at(7, 9, 0), true},
      {"hours 0 counts as 1: 59 min", "Hours", 0, at(5, 8, 0), at(5, 8, 59), false},
      {"hours 0 counts as 1: 60 min", "Hours", 0, at(5, 8, 0), at(5, 9, 0), true},
      {"hours 3: 2 h", "Hours", 3, at(5, 8, 0), at(5, 10, 0), false},
      {"minutes 5", "Minutes", 5, at(5, 8, 0), at(5, 8, 5), true},
      {"unknown unit", "Weeks", 1, at(5, 8, 0), at(30, 8, 0), std::nullopt},
      {"no unit", "", 1, at(5, 8, 0), at(30, 8, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isVerifySelectionDue(c.frequency, c.count, nine, c.last, c.now), c.due);
  }
}

class RecordingCDP final : public ContinuousProtectionControl {
 public:
  void setDaemonController(TarselDaemonController*) override {}
  void initializeCDPControllerForUser(const std::string&, const std::string&) override {}
  std::string userName() const override { return user; }
  std::string profileName() const override { return profile; }
  bool isCDPRunning() const override { return running; }
  bool hasRunningWatcher() const override { return running; }
  void stopCDPController() override {}
  void changeBackupSetArray() override { ++backupSetRereads; }
  void timerCallForInitilazeCDP(const Value&) override {}
  void receivedCDPUpdateMessageWithDetails(const Value& details) override {
    MutexLock lock(mu);
    settingsReloads.push_back(details.toJson());
  }
  std::vector<std::string> takeSettingsReloads() {
    MutexLock lock(mu);
    return std::exchange(settingsReloads, {});
  }
  void excludeChanged() override { ++excludeChanges; }
  void startCDPBackup(const std::vector<std::string>& paths) override {
    ++starts;
    EXPECT_TRUE(paths.empty());
  }
  std::string user = "alice", profile = "anna";
  bool running = true;
  std::atomic<int> starts{0}, excludeChanges{0}, backupSetRereads{0};
  Mutex mu;
  std::vector<std::string> settingsReloads TARSEL_GUARDED_BY(mu);
};

class Steering : public ::testing::Test {
 public:
  Steering() {
    a = w.file("data/a.txt", "hello");
    b = w.file("data/b.txt", "second file");
    w.openFolders();
    w.setBackupSet({w.home() + "/data"});
    EXPECT_TRUE(writePlistFile(AccountFiles::lastLoginDetailsPath(w.home()),
                               Value::makeDictionary({{"Username", Value("alice")}, {"isVexlo", Value(true)}})));
    service = std::make_unique<DaemonEnumerationService>(services());
  }
  ~Steering() override { service.reset(); }

  DaemonEnumerationService::Services services() {
    DaemonEnumerationService::Services s;
    s.sync.accounts = std::make_shared<RealAccounts>();
    s.sync.clock = &w.clock();
    s.sync.spawner = &test::realSpawner();
    s.sync.registry = &w.registry();
    s.sync.objects = std::make_shared<FakeProfileObjects>(w.dbPtr());
    auto clientService = std::make_shared<FakeEnumerationClient>();
    clientService->sent = [this](const Value& message, const std::string& profile) {
      MutexLock lock(mu);
      client.push_back(profile + " " + message.toJson());
    };
    s.sync.client = clientService;
    auto enumerations = std::make_shared<FakeProfileEnumerations>();
    enumerations->profilesOf = [] { return std::vector<std::string>{"anna"}; };
    enumerations->make = [this](const std::string&, const std::string&, const std::string&) { return w.make(); };
    enumerations->cdp = [this]() -> std::shared_ptr<ContinuousProtectionControl> { return cdp; };
    s.enumerations = enumerations;
    auto operations = std::make_shared<FakeRunningOperations>();
    operations->current = [this](const std::string&, std::int64_t, const std::string&) -> std::optional<Value> {
      if (runningDetailedType < 0) return std::nullopt;
      return Value::makeDictionary({{"operationDetailedType", Value(runningDetailedType.load())}});
    };
    s.operations = operations;
    auto pipeline = std::make_shared<FakeBackupPipeline>();
    pipeline->scheduleRuns = [this](const std::string&, const std::string&) { return scheduleRuns.load(); };
    pipeline->restart = [this](const Value& details) {
      MutexLock lock(mu);
      restarts.push_back(details.toJson());
    };
    pipeline->dedupStateChanged = [this] { return dedupStateChanged.load(); };
    pipeline->cacheSkip = [this](const std::string& user, const std::string& profile) {
      MutexLock lock(mu);
      cacheSkips.push_back(user + "/" + profile);
    };
    s.pipeline = pipeline;
    s.currentJobsPath = jobsPath();
    s.mounts = mounts;
    return s;
  }

  std::string jobsPath() const { return w.root().at("/var/lib/tarsel/CurrentJobs.plist"); }
  std::string settingsPath() const {
    return fillPlaceholders(MVLocalizedString("EnumerationVerifySelectionSettings"), {w.home()});
  }
  std::shared_ptr<DedupFileEnumeration> registered() const {
    return service->enumerationFor("anna", "alice", "Online");
  }
  // A full walk of the backup set, finished with its checksums. Its change
  // timer is ended: virtual time then moves only when the test moves it or
  // the steering waits.
  std::shared_ptr<DedupFileEnumeration> walked() {
    service->waitForSteeringWork();
    auto e = registered();
    if (!e) return nullptr;
    EXPECT_TRUE(eventually([&] { return e->checksumCreationStatus() == 2; }));
    e->endCDPTimer();
    return e;
  }
  std::vector<std::string> takeClient() {
    MutexLock lock(mu);
    auto out = std::move(client);
    client.clear();
    return out;
  }

  DedupWorld w{2, &test::realClock()};  // the database waits for its work in real time
  std::string a, b;
  std::shared_ptr<RecordingCDP> cdp = std::make_shared<RecordingCDP>();
  std::atomic<std::int64_t> runningDetailedType{-1};
  std::atomic<bool> scheduleRuns{false};
  Mutex mu;
  std::vector<std::string> client TARSEL_GUARDED_BY(mu);
  std::vector<std::string> restarts TARSEL_GUARDED_BY(mu);
  std::vector<std::string> cacheSkips TARSEL_GUARDED_BY(mu);
  std::atomic<bool> dedupStateChanged{false};
  std::shared_ptr<FakeMountTable> mounts = std::make_shared<FakeMountTable>();
  std::unique_ptr<DaemonEnumerationService> service;
};

// The heartbeat's pass: a due entry replaces the enumeration (and moves
// "LastEnumeratedTime" to now), a running online backup only moves the time,
// an entry that is not due or has no known unit changes nothing.
TEST_F(Steering, HeartbeatRunsDueVerifySelectionsOnly) {
  UtcZone utc;
  service->startEnumeration(
      Value::makeDictionary({{"Username", Value("alice")}, {"Profile", Value("anna")}, {"BackupsetType", Value("Online")}}));
  ASSERT_TRUE(walked());
  struct Case {
    const char* name;
    const char* frequency;
    const char* count;
    Clock::WallTime last, now;
    bool backupRuns, scheduledRuns;
    bool starts, moves;
  };
  const Case cases[] = {
      {"days 09:00, ran 08:00, now 08:59", "Days", "1", at(5, 8, 0), at(5, 8, 59), false, false, false, false},
      {"days 09:00, ran 08:00, now 09:00", "Days", "1", at(5, 8, 0), at(5, 9, 0), false, false, true, true},
      {"days 09:00, ran 10:00, now 23:00", "Days", "1", at(5, 10, 0), at(5, 23, 0), false, false, false, false},
      {"days 09:00, ran 10:00, now 09:00 next day", "Days", "1", at(5, 10, 0), at(6, 9, 0), false, false, true, true},
      {"hours 0, 59 min on", "Hours", "0", at(5, 8, 0), at(5, 8, 59), false, false, false, false},
      {"hours 0, 1 h on", "Hours", "0", at(5, 8, 0), at(5, 9, 0), false, false, true, true},
      {"unknown unit, a month on", "Fortnights", "1", at(5, 8, 0), at(30, 8, 0), false, false, false, false},
      {"due while the online backup runs", "Hours", "1", at(5, 8, 0), at(5, 9, 0), true, false, false, true},
      {"due while a scheduled backup runs", "Hours", "1", at(5, 8, 0), at(5, 9, 0), false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.clock().setNow(c.now);
    Value entry = Value::makeDictionary({{"EnumerationFrequency", Value(c.frequency)},
                                         {"VerifySelection", Value(c.count)},
                                         {"EnumerationTime", Value::dateFromSeconds1970(secondsOf(at(1, 9, 0)))},
                                         {"LastEnumeratedTime", Value::dateFromSeconds1970(secondsOf(c.last))}});
    ASSERT_TRUE(writePlistFile(settingsPath(), Value::makeDictionary({{"alice", entry}})));
    fs::remove(jobsPath());
    if (c.backupRuns) {
      ASSERT_TRUE(writePlistFile(jobsPath(), Value::makeDictionary({{"alice", Value::makeArray({Value::makeDictionary(
                                                                                  {{"operationDetailedType", Value(0)}})})}})));
    }
    scheduleRuns = c.scheduledRuns;
    auto before = registered();

    service->checkForEnumeration();
    auto after = walked();

    EXPECT_EQ(after != before, c.starts);
    const auto file = readPlistFile(settingsPath());
    ASSERT_TRUE(file);
    const Value* last = file.value().get("alice")->get("LastEnumeratedTime");
    ASSERT_TRUE(last && last->isDate());
    // The pass writes at once; the walk's waits move the clock on only after.
    if (c.moves) {
      EXPECT_GE(last->date().secondsSince1970, secondsOf(c.now));
      EXPECT_LE(last->date().secondsSince1970, secondsOf(c.now) + 2);
    } else {
      EXPECT_DOUBLE_EQ(last->date().secondsSince1970, secondsOf(c.last));
    }
    if (c.starts) {  // rebuilt from the walk
      EXPECT_EQ(w.fileRows().size(), 2u);
    }
  }
}

// A deletion without a registered enumeration: the client hears the count
// changed by a deletion and a full enumeration rebuilds the database. With
// one, the rows go and the count message carries the deletion once.
TEST_F(Steering, DeletedItemsWithAndWithoutAnEnumeration) {
  const Value request = Value::makeDictionary({{"Profile", Value("anna")},
                                               {"UserName", Value("alice")},
                                               {"BackupsetType", Value("Online")},
                                               {"Delete", Value::makeArray({Value(a)})}});
  ASSERT_EQ(registered(), nullptr);
  service->deleteFilesDB(request);
  ASSERT_TRUE(walked());
  auto sent = takeClient();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"type\":\"UpdateFileCount\""), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("\"deleteAction\":\"deleteAction\""), std::string::npos) << sent[0];
  EXPECT_EQ(w.fileRows().size(), 2u);

  fs::remove(a);
  service->deleteFilesDB(request);
  service->waitForSteeringWork();
  EXPECT_EQ(w.fileRows().size(), 1u);
  sent = takeClient();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"fileCount\":0"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("\"deleteAction\":\"deleteAction\""), std::string::npos) << sent[0];
  EXPECT_FALSE(service->isDeleteAction());
  // The next count message no longer carries it.
  service->updateFileDetailsClient("anna", "alice", "Online", false);
  sent = takeClient();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("deleteAction"), std::string::npos) << sent[0];
}

// A first sign-in keeps an enumeration with a valid backup set; any other
// request replaces it over an emptied table.
TEST_F(Steering, FirstSignInKeepsAValidEnumeration) {
  const Value request =
      Value::makeDictionary({{"Username", Value("alice")}, {"Profile", Value("anna")}, {"BackupsetType", Value("Online")}});
  service->startEnumeration(request);
  auto first = walked();
  ASSERT_TRUE(first);
  Value firstLogin = request;
  firstLogin.set("FirstTimeLogin", Value("1"));
  service->startEnumeration(firstLogin);
  EXPECT_EQ(walked(), first);
  service->startEnumeration(request);
  auto second = walked();
  EXPECT_NE(second, first);
  EXPECT_EQ(w.fileRows().size(), 2u);
  // A name that is no path component is refused.
  Value odd = request;
  odd.set("Username", Value("../x"));
  service->startEnumeration(odd);
  EXPECT_EQ(walked(), second);
}

// The start decision of a continuous backup: the state file, real time or a
// period, the caller, pending changes in the database, running operations,
// and whom continuous protection watches.
TEST_F(Steering, ContinuousBackupStartDecision) {
  service->startEnumeration(
      Value::makeDictionary({{"Username", Value("alice")}, {"Profile", Value("anna")}, {"BackupsetType", Value("Online")}}));
  ASSERT_TRUE(walked());
  struct Case {
    const char* name;
    const char* enabled;
    const char* username;
    const char* frequency;
    bool fromTimer, pending;
    std::int64_t running;  // detailed type of a running online operation, -1: none
    const char* watched;   // the account continuous protection is bound to
    bool starts;
  };
  const Case cases[] = {
      {"real time, a change", "1", "alice", "1", false, false, -1, "alice", true},
      {"off", "0", "alice", "1", false, false, -1, "alice", false},
      {"another account's file", "1", "bob", "1", false, false, -1, "alice", false},
      {"real time, the timer", "1", "alice", "1", true, true, -1, "alice", false},
      {"periodic, a change", "1", "alice", "10", false, true, -1, "alice", false},
      {"periodic, the timer, nothing pending", "1", "alice", "10", true, false, -1, "alice", false},
      {"periodic, the timer, changes pending", "1", "alice", "10", true, true, -1, "alice", true},
      {"an online backup runs", "1", "alice", "1", false, false, 0, "alice", false},
      {"a local backup runs", "1", "alice", "1", false, false, 8, "alice", true},
      {"a network-drive backup runs", "1", "alice", "1", false, false, 1, "alice", true},
      {"continuous protection watches another account", "1", "alice", "1", false, false, -1, "bob", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = serializePlist(Value::makeDictionary(
        {{"Enabled", Value(c.enabled)}, {"Username", Value(c.username)}, {"Frequency", Value(c.frequency)}}));
    ASSERT_TRUE(state);
    ASSERT_FALSE(writeAccountSettings("CDPFilePath", "anna", 1000, "alice", *state).empty());
    ASSERT_TRUE(w.db().updateCDPStatusinDBForFilePaths({a}, "anna", "Online", c.pending));
    runningDetailedType = c.running;
    cdp->user = c.watched;
    cdp->starts = 0;
    service->initiateCDPBackup("alice", "anna", c.fromTimer);
    EXPECT_EQ(cdp->starts.load(), c.starts ? 1 : 0);
  }
}

// An exclusion change reaches continuous protection only when it watches that
// account and runs.
TEST_F(Steering, ExclusionChangeResetsTheWatcherOfThatAccountOnly) {
  struct Case {
    const char* user;
    bool running;
    int resets;
  };
  for (const Case c : {Case{"alice", true, 1}, Case{"bob", true, 0}, Case{"alice", false, 0}}) {
    cdp->excludeChanges = 0;
    cdp->running = c.running;
    service->excludeSettingsChanged(Value::makeDictionary({{"UserName", Value(c.user)}}));
    service->waitForSteeringWork();
    EXPECT_EQ(cdp->excludeChanges.load(), c.resets) << c.user << " running " << c.running;
  }
}

// A restart after the de-duplication setting changed enumerates every
// profile signed in with that account and has continuous protection re-read
// its settings for it; another account or an odd name starts nothing.
TEST_F(Steering, RestartAfterADedupSettingChange) {
  service->reStartEnumerationForUser("alice");
  auto first = walked();
  ASSERT_TRUE(first);
  EXPECT_EQ(w.fileRows().size(), 2u);
  EXPECT_EQ(cdp->takeSettingsReloads(), (std::vector<std::string>{R"({"profileName":"anna","userName":"alice"})"}));

  service->reStartEnumerationForUser("alice");
  auto second = walked();
  EXPECT_NE(second, first);  // replaced over an emptied table, rebuilt by the walk
  EXPECT_EQ(w.fileRows().size(), 2u);
  EXPECT_EQ(cdp->takeSettingsReloads().size(), 1u);

  for (const char* other : {"bob", "../alice", ""}) {
    SCOPED_TRACE(other);
    service->reStartEnumerationForUser(other);
    EXPECT_EQ(walked(), second);
    EXPECT_TRUE(cdp->takeSettingsReloads().empty());
  }
}

// "Enumerate now" stops the running backup for a restart: after a change of
// the de-duplication setting with the reason that restarts all the
// account's profiles, else with the plain re-enumeration reason.
TEST_F(Steering, EnumerateNowRestartReasonFollowsTheDedupSettingFlag) {
  UtcZone utc;
  const Value entry = Value::makeDictionary({{"EnumerationFrequency", Value("Days")},
                                             {"VerifySelection", Value("1")},
                                             {"EnumerationTime", Value::dateFromSeconds1970(secondsOf(at(1, 9, 0)))},
                                             {"LastEnumeratedTime", Value::dateFromSeconds1970(secondsOf(at(1, 9, 0)))}});
  ASSERT_TRUE(writePlistFile(settingsPath(), Value::makeDictionary({{"alice", entry}})));
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    dedupStateChanged = changed;
    service->enumerationNowFromSetting("alice", "anna");
    MutexLock lock(mu);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(Value::fromJson(restarts[0]).value().integerFor("cancelType", -1), changed ? 9 : 3) << restarts[0];
    restarts.clear();
  }
}

// An exclusion change seen on the server: the cache database is skipped,
// continuous protection re-reads the backup set, and enumeration and backup
// restart for the exclusion reason. Odd names change nothing.
TEST_F(Steering, ExclusionChangeFromRemoteRestartsEnumerationAndBackup) {
  service->excludeSettingsChangesObservedForDedupUserFromRemote(
      Value::makeDictionary({{"UserName", Value("alice")}, {"Profile", Value("anna")}}));
  service->waitForSteeringWork();
  {
    MutexLock lock(mu);
    EXPECT_EQ(cacheSkips, (std::vector<std::string>{"alice/anna"}));
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0], R"({"cancelType":4,"profileName":"anna","userName":"alice"})");
    cacheSkips.clear();
    restarts.clear();
  }
  EXPECT_EQ(cdp->backupSetRereads.load(), 1);

  for (const auto& [user, profile] : {std::pair{"../alice", "anna"}, std::pair{"alice", ""}}) {
    service->excludeSettingsChangesObservedForDedupUserFromRemote(
        Value::makeDictionary({{"UserName", Value(user)}, {"Profile", Value(profile)}}));
  }
  service->waitForSteeringWork();
  MutexLock lock(mu);
  EXPECT_TRUE(cacheSkips.empty());
  EXPECT_TRUE(restarts.empty());
  EXPECT_EQ(cdp->backupSetRereads.load(), 1);
}

// Each full enumeration first records the mount points of the machine's
// local disk partitions (not the start-up volume, not network shares).
TEST_F(Steering, FullEnumerationRecordsThePartitionMountPoints) {
  mounts->add("/", "ext4", "/dev/vda1");
  mounts->add("/home", "ext4", "/dev/vda2");
  mounts->add("/media/alice/Backup", "exfat", "/dev/sdb1");
  mounts->add("/mnt/nas", "nfs", "nas:/share", MountEntry::Kind::Network);
  const std::string list = w.root().at("/var/lib/tarsel/SystemDiskPartitions.plist");
  ASSERT_FALSE(fs::exists(list));
  service->startEnumeration(
      Value::makeDictionary({{"Username", Value("alice")}, {"Profile", Value("anna")}, {"BackupsetType", Value("Online")}}));
  ASSERT_TRUE(walked());
  auto recorded = readPlistFile(list);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, Value::makeArray({"/home", "/media/alice/Backup"}));
}

}  // namespace
}  // namespace tarsel::test
