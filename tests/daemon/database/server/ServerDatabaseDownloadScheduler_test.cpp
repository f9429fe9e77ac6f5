/*
 * Checks when the account and repository databases are downloaded, held back, retried, cancelled
 * or deleted. A test usually writes the dedup setting, builds a scheduler with makeScheduler() and
 * then calls one of its start or check methods; runs() shows the engine launches that follow and
 * idle() tells whether a download is under way. FixtureRegistry serves the scheduler as registry
 * and as daemon, and its calls end in the fixture's map, lists and flags, where tests read them.
 * Much of this depends on time, which comes from a virtual clock that tests can advance or stop.
 */
#include "daemon/database/server/ServerDatabaseDownloadScheduler.h"

#include <unistd.h>

#include <cmath>

#include "tests/daemon/database/server/ServerDatabaseDownloadTestSupport.h"

namespace tarsel::test {
namespace {

using Rows = std::vector<std::string>;

// Keeps the state that the scheduler's services read and change, so a test can set it beforehand
// and look at it afterwards. The setting file is read at start-up, so enableDedup() comes before
// the start call.
class Scheduling : public SignedInAccount {
 protected:
  // The registry and the daemon as the fixture keeps them: one database of
  // each kind, made on demand; the fixture's account type, backup and
  // recorded events.
  class FixtureRegistry final : public ServerDatabaseRegistryService, public ServerDatabaseHostService {
   public:
    // Holds a plain reference to the fixture, so a scheduler that owns this registry must be gone
    // before the fixture is.
    explicit FixtureRegistry(Scheduling& f) : f_(f) {}
    // The first two arguments are ignored: there is one slot for each type. An empty slot is
    // filled under the lock, so two callers asking at once receive the same controller.
    std::shared_ptr<TSServerDatabaseController> database(const std::string&, const std::string&,
                                                         ServerDatabaseType type) override {
      std::lock_guard<std::mutex> g(f_.mu_);
      auto& slot = f_.databases_[type];
      if (!slot) slot = f_.database(type);
      return slot;
    }
    void markForReopening(ServerDatabaseType type) override {
      std::lock_guard<std::mutex> g(f_.mu_);
      // Drops only the map's share. Whoever still holds the controller keeps it, and the next
      // database() call makes a new one.
      f_.databases_.erase(type);
    }
    std::optional<std::string> userLoggedInProfile(const std::string& p) override {
      // Only anna has a logged-in user; any other profile gets no value.
      return p == "anna" ? std::optional<std::string>("alice") : std::nullopt;
    }
    int typeOfUser(const std::string&) override { return f_.type_.load(); }
    void setUserType(int type, const std::string&) override { f_.type_ = type; }
    std::vector<std::string> profiles() override { return {"anna"}; }
    bool isAnyBackupRunning(const std::string&, const std::string&) override { return f_.backupRunning_.load(); }
    void enumerationNow(const std::string& user, const std::string& profile) override {
      std::lock_guard<std::mutex> g(f_.mu_);
      // Written to both lists: enumerations_ shows which account was asked for, events_ shows the
      // order relative to the raised flags.
      f_.enumerations_.push_back(user + "/" + profile);
      f_.events_.push_back("enumerate " + user + "/" + profile);
    }
    void dedupStateChanged(bool shouldUpdateUserType) override {
      std::lock_guard<std::mutex> g(f_.mu_);
      f_.events_.push_back(shouldUpdateUserType ? "setting and type changed" : "setting changed");
    }

   private:
    Scheduling& f_;
  };

  void TearDown() override {
    // The scheduler goes first, because its services refer to this fixture and to its clock, which
    // the base class may take down.
    scheduler_.reset();
    SignedInAccount::TearDown();
  }
  void makeScheduler(const std::string& faults = "") {
    ServerDatabaseSchedulerServices s;
    s.download = services(nullptr, faults);
    // One object fills both roles, so registry calls and daemon calls work on the same fixture
    // state.
    auto registry = std::make_shared<FixtureRegistry>(*this);
    s.registry = registry;
    s.host = registry;
    s.clock = &clock_.inner();
    scheduler_ = std::make_unique<ServerDatabaseDownloadScheduler>(std::move(s));
  }
  void enableDedup(bool on) {
    const std::string path = AccountFiles::deduplicationSettingPath("alice");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A failed ASSERT leaves only this helper and not the test that called it, which then goes on
    // without the setting.
    ASSERT_TRUE(writePlistFile(path, Value::makeDictionary({{"deduplicationEnabled", on}})).isOk());
  }
  int runsOf(const std::string& option) const {
    int n = 0;
    // has() must match a whole option. The start-up test expects 2 runs with --dedup-search and 2
    // with --dedup-search2; a prefix match would add the second pair to the first.
    for (const auto& o : runs()) n += has(o, option) ? 1 : 0;
    return n;
  }
  // Looks at the running downloads of alice only. A retry that waits for its time does not show
  // here and has to be asked for with isRetryPending().
  bool idle() const {
    return !scheduler_->isDownloading("alice", ServerDatabaseType::Account) &&
           !scheduler_->isDownloading("alice", ServerDatabaseType::Repository);
  }
  std::string folder(const std::string& name = "") const { return root_.at("/var/lib/tarsel/users/alice/ServerDB/" + name); }

  // Guards the map and the two lists. The registry's methods lock it themselves and it is not
  // recursive, so a test must not hold it while it calls the scheduler.
  std::mutex mu_;
  std::map<ServerDatabaseType, std::shared_ptr<TSServerDatabaseController>> databases_;
  std::vector<std::string> enumerations_;
  std::vector<std::string> events_;  // flags raised for the pipeline, enumerations asked
  // Starts at 2, so the value 1 that the start-up test finds can only have been written through
  // setUserType().
  std::atomic<int> type_{2};
  std::atomic<bool> backupRunning_{false};
  std::unique_ptr<ServerDatabaseDownloadScheduler> scheduler_;
};

TEST_F(Scheduling, StartUpDownloadsBothDatabasesOfADeduplicatingAccount) {
  enableDedup(true);
  addServerFiles(3);
  makeScheduler();
  scheduler_->startAsyncServerDBDownload();
  EXPECT_EQ(type_.load(), 1);  // recorded from the settings file
  // Both conditions are needed: four runs may be logged while the last is still working, and
  // idle() alone can be true between steps.
  ASSERT_TRUE(eventually([&] { return runs().size() >= 4 && idle(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(MVUtility::isAccountDBDownloadedForUser("alice"));
  EXPECT_TRUE(MVUtility::isRepoDBDownloadedForUser("alice"));
  EXPECT_EQ(runsOf("--dedup-search"), 2);
  EXPECT_EQ(runsOf("--dedup-search2"), 2);
  // The count equals the three files added to the server, so the rows really reached the database
  // file.
  EXPECT_EQ(rows(folder("alice_account.mv"), "SELECT count(*) FROM mvfile")[0], "3");
  // Both there: a later start-up queues nothing.
  scheduler_->startAsyncServerDBDownload();
  EXPECT_TRUE(idle());
}

// enableDedup() is not called, so no setting file says that this account deduplicates. The files
// are checked directly after the call, without waiting, which means that the removal has to be
// finished when it returns.
TEST_F(Scheduling, AnAccountThatIsNotDeduplicatingLosesItsDatabasesAndBookkeeping) {
  makeScheduler();
  for (const char* f : {"/var/lib/tarsel/users/alice/ServerDB/alice_account.mv",
                        "/var/lib/tarsel/users/alice/ServerDB/alice_repo.mv",
                        "/var/lib/tarsel/users/alice/AccountDBLastRowID.txt",
                        "/var/lib/tarsel/users/alice/RepoDBLastRowID.txt",
                        "/var/lib/tarsel/users/alice/AccountDBDownloadError.plist"})
    root_.writeFile(f, "x");
  scheduler_->startAsyncServerDBDownload();
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/ServerDB/alice_account.mv"));
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/ServerDB/alice_repo.mv"));
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/AccountDBLastRowID.txt"));
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/RepoDBLastRowID.txt"));
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/AccountDBDownloadError.plist"));
  EXPECT_TRUE(idle());
}

TEST_F(Scheduling, AConnectionLimitHoldsStartUpDownloadsForAnHour) {
  enableDedup(true);
  // The two values sit on either side of the limit: a download time 3600 seconds old still holds
  // the start-up back, one second more releases it.
  for (const int ago : {3600, 3601}) {
    SCOPED_TRACE(ago);
    const std::string hold = root_.at("/var/lib/tarsel/ServerDatabaseLastDownload.plist");
    std::filesystem::create_directories(std::filesystem::path(hold).parent_path());
    const double t = clock_.inner().secondsSince1970() - ago;
    ASSERT_TRUE(writePlistFile(hold, Value::makeDictionary({{"lastServerDownloadTime", Value::dateFromSeconds1970(t)}})).isOk());
    makeScheduler();
    scheduler_->startAsyncServerDBDownload();
    if (ago == 3600) {
      EXPECT_TRUE(idle());
    } else {
      // Two runs are the least to expect, one for each of the two databases.
      EXPECT_TRUE(eventually([&] { return runs().size() >= 2; }, std::chrono::seconds(30)));
    }
    scheduler_.reset();
  }
}

// A stored time is read from a file, which holds whole seconds in 32 bits
// from 2001: NaN, 1e300 and -1e300 written there come back as the format's
// ends (2001 itself, 2069, 1933). Each decides without an undefined
// conversion: a time long ago holds nothing back, a time ahead of now holds,
// as a recent one does. Each case: the start-up's connection-limit hold (an
// hour) and the restart timer's retry of a failure (half an hour).
struct StoredTime {
  const char* name;
  double offset;  // from now; NaN and the huge ones stand for themselves
  bool absolute;
  // One flag serves both tests although their limits differ, because no case lies between them: 10
  // seconds is inside both half an hour and an hour, and 7200 seconds is outside both.
  bool held;
};

class StoredTimes : public Scheduling, public ::testing::WithParamInterface<StoredTime> {
 protected:
  // An absolute case is used as it stands, so FarPast gives -1e300. The others are added to the
  // present: TenSecondsAgo gives now minus 10.
  double stored() {
    const StoredTime& c = GetParam();
    return c.absolute ? c.offset : clock_.inner().secondsSince1970() + c.offset;
  }
  void writeTime(const std::string& path, double t) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, Value::makeDictionary({{"lastServerDownloadTime", Value::dateFromSeconds1970(t)}}),
                               PlistFormat::Binary)
                    .isOk());
    // Reading the time back shows that the case reaches the scheduler as a finite number. A file
    // that could not be read would give no time at all, and the test would then check something
    // else.
    const auto back = ServerDatabaseFiles::readDownloadTime(path);
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(std::isfinite(*back));
  }
};

TEST_P(StoredTimes, TheStartUpHoldDecidesWithoutAnUndefinedConversion) {
  enableDedup(true);
  writeTime(root_.at("/var/lib/tarsel/ServerDatabaseLastDownload.plist"), stored());
  makeScheduler();
  scheduler_->startAsyncServerDBDownload();
  // A held start is judged at once, since nothing may be queued by the time the call returns. A
  // released one needs waiting, because the engine starts later.
  if (GetParam().held) {
    EXPECT_TRUE(idle());
    EXPECT_TRUE(runs().empty());
  } else {
    EXPECT_TRUE(eventually([&] { return runs().size() >= 2; }, std::chrono::seconds(30)));
  }
}

TEST_P(StoredTimes, TheRestartRetryDecidesWithoutAnUndefinedConversion) {
  enableDedup(true);
  addServerFiles(1);
  makeScheduler();
  (void)database(ServerDatabaseType::Account);
  (void)database(ServerDatabaseType::Repository);
  scheduler_->startServerDBAsyncOperationWithProfilename("anna");  // both there: kept for the timer
  ASSERT_TRUE(idle());
  // Written after the first call, so the account is already known to the scheduler when this
  // failure time is looked at.
  writeTime(ServerDatabaseFiles::accountErrorTimePath("alice"), stored());
  // Calls the timer's step directly, so the decision does not depend on when a timer fires.
  scheduler_->startAccountDBDownloadForDaemonRestart();
  if (GetParam().held) {
    EXPECT_TRUE(idle());
    EXPECT_EQ(runsOf("--dedup-search"), 0);
  } else {
    EXPECT_TRUE(eventually([&] { return runsOf("--dedup-search") >= 1; }, std::chrono::seconds(60)));
  }
}

// NaN comes back as 2001 and -1e300 as 1933, both long past and so not held; 1e300 comes back as
// 2069, which lies ahead and holds. The names become part of the test names, so they must be
// unique and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, StoredTimes,
                         ::testing::Values(StoredTime{"NotANumber", std::nan(""), true, false},
                                           StoredTime{"FarPast", -1e300, true, false},
                                           StoredTime{"FarFuture", 1e300, true, true},
                                           StoredTime{"AnHourAhead", 3600, false, true},
                                           StoredTime{"TenSecondsAgo", -10, false, true},
                                           StoredTime{"TwoHoursAgo", -7200, false, false}),
                         [](const ::testing::TestParamInfo<StoredTime>& i) { return std::string(i.param.name); });

TEST_F(Scheduling, AFailedAccountDownloadIsRetriedAfterHalfAnHour) {
  enableDedup(true);
  addServerFiles(1);
  makeScheduler("critical=kovra error: invalid device id");
  // Taken before the failure happens. A retry half an hour after the failure can therefore not
  // come less than 1800 seconds after this moment.
  const double started = clock_.inner().secondsSince1970();
  // Time moves here step by step, and stands still once the retry is pending,
  // so that the first run is seen alone.
  driver_.stop();
  scheduler_->startAsyncServerDBDownload();
  // Moves time only until the retry is pending. Were the clock to run on by itself, the retry
  // could start before the single run is counted below.
  ASSERT_TRUE(runClockUntil(clock_.inner(), [&] { return scheduler_->isRetryPending("alice"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(root_.exists("/var/lib/tarsel/users/alice/AccountDBDownloadError.plist"));
  EXPECT_EQ(runsOf("--dedup-search"), 1);
  // The virtual clock runs on to the retry.
  driver_.start();
  // The second run is the retry itself. The fault is still set, so it is counted by its launch and
  // not by its success.
  ASSERT_TRUE(eventually([&] { return runsOf("--dedup-search") >= 2; }, std::chrono::seconds(60)))
      << "downloading " << scheduler_->isDownloading("alice", ServerDatabaseType::Account) << " retry "
      << scheduler_->isRetryPending("alice") << " elapsed " << clock_.inner().secondsSince1970() - started
      << " waiters " << clock_.inner().waiterCount();
  EXPECT_GE(clock_.inner().secondsSince1970() - started, 1800.0);
}

// A due retry finds a backup running: it must start no download, but write the failure time anew
// so that the restart timer counts from now.
TEST_F(Scheduling, ARetryWhileABackupRunsWaitsForTheRestartTimer) {
  enableDedup(true);
  makeScheduler();
  root_.writeFile("/var/lib/tarsel/users/alice/AccountDBDownloadError.plist", "");
  ASSERT_TRUE(ServerDatabaseFiles::writeDownloadTime(ServerDatabaseFiles::accountErrorTimePath("alice"), clock_.inner()).isOk());
  const double before = *ServerDatabaseFiles::readDownloadTime(ServerDatabaseFiles::accountErrorTimePath("alice"));
  backupRunning_ = true;
  // Ten seconds are enough to tell the rewritten time from the first one, as the file keeps whole
  // seconds.
  clock_.inner().advance(std::chrono::seconds(10));
  scheduler_->startScheduledAccountDBDownload("alice", "anna");
  EXPECT_TRUE(idle());
  EXPECT_GT(*ServerDatabaseFiles::readDownloadTime(ServerDatabaseFiles::accountErrorTimePath("alice")), before);
}

TEST_F(Scheduling, TheRestartTimerRetriesAnOldFailureOnceAndStops) {
  enableDedup(true);
  addServerFiles(1);
  makeScheduler();
  // Both databases there: nothing queued, the account is kept for the timer.
  auto account = database(ServerDatabaseType::Account);
  auto repo = database(ServerDatabaseType::Repository);
  scheduler_->startServerDBAsyncOperationWithProfilename("anna");
  EXPECT_TRUE(idle());
  // The failure is dated now and not in the past, so the timer has to wait through the half hour
  // on the virtual clock before it retries.
  ASSERT_TRUE(ServerDatabaseFiles::writeDownloadTime(ServerDatabaseFiles::accountErrorTimePath("alice"), clock_.inner()).isOk());
  scheduler_->startAccountDBDownloadTimer();
  ASSERT_TRUE(eventually([&] { return runsOf("--dedup-search") >= 1; }, std::chrono::seconds(60)));
  // After its one retry the timer ends by itself. That happens a little after the run is logged,
  // hence the wait.
  EXPECT_TRUE(eventually([&] { return !scheduler_->isRestartTimerRunning(); }));
}

TEST_F(Scheduling, DeduplicationSwitchedOffEmptiesTheFolder) {
  makeScheduler();
  // Besides the two databases and a marker there is stray.mv, a name with no account in it. The
  // empty folder below shows that the whole content goes and not just a list of known files.
  for (const char* f : {"alice_account.mv", "alice_repo.mv", "AccountDownload.txt", "stray.mv"})
    root_.writeFile("/var/lib/tarsel/users/alice/ServerDB/" + std::string(f), "x");
  root_.writeFile("/var/lib/tarsel/users/alice/AccountDBLastRowID.txt", "9");
  root_.writeFile("/var/lib/tarsel/users/alice/RepoDBLastRowID.txt", "9");
  // The message names the account, the profile and the new setting, and its work is complete on
  // return: files, row counters, flags and the enumeration request are checked without waiting.
  scheduler_->deduplicationCheckMethodWithDetails(
      Value::makeDictionary({{"UserName", "alice"}, {"Profile", "anna"}, {"Deduplication", false}}));
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/AccountDBLastRowID.txt"));
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/RepoDBLastRowID.txt"));
  EXPECT_TRUE(scheduler_->isDedupStateChanged());
  EXPECT_TRUE(scheduler_->shouldUpdateUserType());
  EXPECT_EQ(enumerations_, (Rows{"alice/anna"}));
  // An account name that is no single path component touches nothing.
  root_.writeFile("/var/lib/tarsel/users/keep.txt", "x");
  scheduler_->deduplicationCheckMethodWithDetails(
      Value::makeDictionary({{"UserName", ".."}, {"Profile", "anna"}, {"Deduplication", false}}));
  EXPECT_TRUE(root_.exists("/var/lib/tarsel/users/keep.txt"));
}

TEST_F(Scheduling, LeftoversGoButTheDatabasesMarkersAndJournalsStay) {
  makeScheduler();
  const Rows kept{"alice_account.mv", "alice_repo.mv", "AccountDownload.txt", "RepoDownload.txt",
                  "alice_account.mv-journal"};
  for (const auto& f : kept) root_.writeFile("/var/lib/tarsel/users/alice/ServerDB/" + f, "x");
  // Contains a database's full name and still has to go, so the names to keep must be compared
  // from their beginning and not searched for anywhere in the text.
  root_.writeFile("/var/lib/tarsel/users/alice/ServerDB/copy of alice_account.mv", "x");
  root_.writeFile("/outside/precious.txt", "x");
  // Sets a link inside the folder that leads to a directory outside it. A removal that followed
  // the link would delete precious.txt.
  ASSERT_EQ(::symlink(root_.at("/outside").c_str(), folder("link").c_str()), 0);
  root_.writeFile("/var/lib/tarsel/users/alice/tempSoftLink.plist", "x");
  scheduler_->checkandRemoveAllTempFilesIfPresent("alice");
  Rows left;
  for (const auto& e : std::filesystem::directory_iterator(folder())) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  Rows expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(root_.exists("/outside/precious.txt"));  // the link went, not what it names
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/tempSoftLink.plist"));
}

// The pipeline's stop for restart reads the daemon's flags: the setting
// message raises them before it asks for the re-enumeration.
TEST_F(Scheduling, DeduplicationSwitchedOffRaisesThePipelineFlagsBeforeReEnumerating) {
  makeScheduler();
  scheduler_->deduplicationCheckMethodWithDetails(
      Value::makeDictionary({{"UserName", "alice"}, {"Profile", "anna"}, {"Deduplication", false}}));
  // Locked only after the scheduler's call has returned, because the registry methods called
  // inside it take the same mutex. The expected list gives the order: the setting flag, then
  // setting and type together, then the enumeration.
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(events_, (Rows{"setting changed", "setting and type changed", "enumerate alice/anna"}));
}

TEST_F(Scheduling, CancelStopsTheDownloadsAndClosesTheDatabasesBeforeTheFilesGo) {
  enableDedup(true);
  addServerFiles(3);
  // The fault keeps both engine runs from ending, so the cancel finds two live downloads.
  makeScheduler("hang-after=1");
  scheduler_->startAsyncServerDBDownload();
  ASSERT_TRUE(eventually([&] { return runs().size() >= 2; }, std::chrono::seconds(30)));
  std::shared_ptr<TSServerDatabaseController> open;
  {
    // The lock covers just the copying of the pointer. Kept any longer, it would block the
    // registry calls that the cancel may make. The copy keeps the controller alive after the map
    // has dropped it.
    std::lock_guard<std::mutex> g(mu_);
    open = databases_[ServerDatabaseType::Account];
  }
  scheduler_->cancelAllServerDBDownloadOperationForUserName("alice");
  // Checked without waiting: on return the downloads have stopped and the folder is already empty.
  EXPECT_TRUE(idle());
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
  // The old handle is closed: it writes nothing into a file that is gone.
  ASSERT_TRUE(open);
  ServerFileRecord r;
  r.filePath = "/late.txt";
  r.checksum = "C";
  r.fullPathSeekId = "S";
  // The record has a path, a checksum and a seek id, but the closed controller must refuse it and
  // return false. The check after it shows that the attempt did not bring the file back.
  EXPECT_FALSE(open->updateDataIntoAccountDB({r}));
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/ServerDB/alice_account.mv"));
}

}  // namespace
}  // namespace tarsel::test
