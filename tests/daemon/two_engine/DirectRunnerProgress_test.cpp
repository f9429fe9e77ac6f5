// The direct runner's progress: a chunk of its engines' record lines (with
// short lines, a line that is no record, a "(null)" record and a line cut
// between two reads) gives the counts, the totals, the session-log and
// online-log lines, the local-database records of both engines and one
// thumbnail request per image, for an online backup, a local backup and a
// restore; the monitors' messages and the remote progress items are thinned;
// the job's own rate and time left stand in for the engine's "0.00kB/s"; a
// cancel drops the rest of a chunk; the cut-off ends a running backup once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "daemon/schedule_logs/reports/RemoteDashboard.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/direct_runner/rules/DirectRunnerProgressRules.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/utils/MVUtility.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/daemon/local_database/LocalDatabaseWorld.h"
#include "tests/daemon/two_engine/EngineRecordLine.h"
#include "tests/support/AccountSettingsFiles.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
namespace rules = direct_runner;

constexpr const char* kAccount = "bob@x.com";

// A record line of the engine with the attributes a local backup's record
// keeps (computer, encoded name, folder).
struct Line : test::RecordLine {
  Line(std::string fname, std::string per = "100", std::uint64_t size = 100, std::uint64_t tottrf = 100,
       std::string type = "FULL", std::string rate = "1.00MB/s")
      : test::RecordLine{std::move(fname), std::move(per), size, tottrf, std::move(type), std::move(rate),
                         " mpc=\"STUDIO\" enc_name=\"enc\" folder_id=\"F1\""} {}
};
std::string record(const Line& l) { return test::recordLine(l); }

class FakeJob final : public ScheduledJobContextService {
 public:
  std::int32_t type = 0;
  std::string currentSchedulerUser() const override { return "ann"; }
  std::string scheduleOpType() const override { return "SchOnlineBackup"; }
  std::string scheduleProfile() const override { return "ann"; }
  std::string consoleUserName() const override { return "ann"; }
  std::string tarselUserName() const override { return kAccount; }
  std::string sessionFilePath() const override { return ""; }
  std::string schedulerStateFile() const override { return ""; }
  bool isCDPBackupRunning() const override { return false; }
  bool consoleIsSchedulerUser() const override { return false; }
  std::int32_t typeOfUser(const std::string&) const override { return type; }
};

// The peers, the thumbnails, the dashboard and the job's controls, recorded.
struct Peers final : public MonitorMessageService,
                     public TarselThumbnailManaging,
                     public RemoteDashboard,
                     public RemoteProgressChannels,
                     public DirectRunnerJobControls,
                     public std::enable_shared_from_this<Peers> {
  std::vector<std::string> sent;  // "monitors" / "clients <account>" with the message's data
  std::vector<Value> messages;
  std::vector<std::string> thumbnails;
  std::vector<std::string> items;
  std::vector<std::string> controls;
  void toMonitors(const Value& m, long tag, const std::optional<std::string>& p) override {
    sent.push_back("monitors " + std::to_string(tag) + " " + p.value_or("*"));
    messages.push_back(m);
  }
  void toClientsOfAccount(const Value&, long tag, const std::string& a) override {
    sent.push_back("clients " + std::to_string(tag) + " " + a);
  }
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
  void setMDestinationPath(const std::string&) override {}
  void addToCraeteThumbnail(const std::string& imagePath) override { thumbnails.push_back(imagePath); }
  void creatAndUploadResidualThumbnail() override {}
  std::shared_ptr<RemoteProgressChannels> channelsForProfile(const std::string& profile) const override {
    if (profile != "ann") return nullptr;
    return std::const_pointer_cast<Peers>(shared_from_this());
  }
  void replacePendingProgressItems(const std::string&) override {}
  void appendProgressItem(const std::string& item) override { items.push_back(item); }
  void closeBackupProgressWindow() override { controls.push_back("close"); }
  void killFileManagers() override { controls.push_back("kill"); }
  void cleanUpSection() override { controls.push_back("cleanUp"); }
  void markCleanUpDone() override { controls.push_back("cleanUpDone"); }
  void setPauseState(bool pause) override { controls.push_back(pause ? "pause 1" : "pause 0"); }
  void killPreviousMervoSchRsyncExcutables() override { controls.push_back("killPrevious"); }
  void cleanExecutables() override { controls.push_back("cleanExecutables"); }
  void clearSchedulerBackupStatus() override { controls.push_back("clearStatus"); }
  void notifyLocalDatabaseUpdate() override { controls.push_back("notify"); }
};

enum class Job { Online, Local, Restore };

class DirectRunnerProgress : public test::LocalDatabaseWorld {
 protected:
  void SetUp() override {
    current_ = kAccount;
    drive_ = mountDrive("Drive", kAccount);
    // The account's backup database (of profile "ann"), which the backed-up
    // paths of an online backup reach.
    tableAccounts_.add(AccountEntry{"ann", ::getuid(), ::getgid(), "Ann", home(), "/bin/bash"});
    accountInfo_.set(kAccount, 0);
    database_ = std::make_shared<DataBaseController>(
        kAccount, "ann", DataBaseControllerServices(accountInfo_, tableAccounts_, *clock_, &test::shippedKey));
    database_->initializeMainDataBase(false);
    auto operation = std::make_shared<test::FakeRunningOperation>();
    operation->profile = "ann";
    services_.operation = operation;
    services_.backupDatabases = std::make_shared<test::FakeBackupDatabases>(database_);
    service_ = std::make_unique<TarselLocalDatabaseService>(services_);
    service_->state()->setLocalBackupDestinationPath(drive_);
    SessionLogController::Services logs;
    logs.clock = clock_.get();
    onlineLog_ = OnlineLogController::make(logs);
    DirectRunner::Services s;
    s.clock = clock_.get();
    s.spawner = &spawner_;
    s.job = job_;
    s.onlineLog = onlineLog_;
    s.messages = peers_;
    s.accounts = std::make_shared<RealAccounts>();
    // The service's own writers, kept alive by it.
    s.localRecords = std::shared_ptr<LocalBackupRecords>(std::shared_ptr<void>(), &service_->records());
    s.backedUpPaths = std::shared_ptr<BackedUpPathCollector>(std::shared_ptr<void>(), &service_->collector());
    s.thumbnails = [peers = peers_](const std::string& account) -> std::shared_ptr<TarselThumbnailManaging> {
      return account == kAccount ? peers : nullptr;
    };
    s.dashboard = peers_;
    runner_ = std::make_unique<DirectRunner>(std::move(s));
    runner_->setJobControls(peers_);
    sessionFile_ = root_.at("var/lib/tarsel/users/session.log");
    fs::create_directories(fs::path(sessionFile_).parent_path());
  }
  void TearDown() override { runner_.reset(); }

  // A job of the kind, running, of a storage-service account.
  void start(Job kind, std::uint64_t totalSize = 4000) {
    auto& records = service_->records();
    records.setIsLocalBackup(kind == Job::Local);
    records.setVolumePathOfCurrentLocalBackup(drive_);
    runner_->updateState([&](DirectRunnerState& s) {
      s.mIsVexloUser = true;
      s.mIsLocalBackup = kind == Job::Local;
      s.isRestore = kind == Job::Restore;
      s.mIsBackupRunning = true;
      s.mTotalSize = totalSize;
      s.mTotalBytes = static_cast<std::int64_t>(totalSize);
      s.isSearchFinished = true;
      s.mSessionFilePath = sessionFile_;
      s.ScheduleOpType = kind == Job::Restore ? "SchRestore" : kind == Job::Local ? "SchLocalBackup" : "SchOnlineBackup";
      s.CurrentSchedulerUser = "ann";
      s.guserName = "ann";
      s.remoteBackupStop = true;
      s.remoteProgressInterval = clock_->now();
      s.mElapsedStartDate = clock_->now();
    });
  }
  // The name the engine reports for a file of the job: relative for an
  // online backup, a real file's full path otherwise.
  std::string name(Job kind, const std::string& file, std::uint64_t size) {
    if (kind == Job::Online) return "Docs/" + file;
    return this->file("Docs/" + file, size);
  }
  std::string path(Job kind, const std::string& file) {
    return kind == Job::Online ? "/Docs/" + file : root_.at("Docs/" + file);
  }
  // The session logs' time ("MM-dd-yyyy HH:mm:ss" in brackets) as "[{T}]":
  // the drive's database writes let the test's clock move on.
  static std::vector<std::string> withTimeMarked(std::vector<std::string> lines) {
    static const std::regex time(R"(\[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\])");
    for (auto& line : lines) line = std::regex_replace(line, time, "[{T}]");
    return lines;
  }
  std::vector<std::string> lines(const std::string& text) const {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
      std::size_t nl = text.find('\n', from);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(from, nl - from);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) out.push_back(line);
      from = nl + 1;
    }
    return out;
  }
  std::vector<std::string> sessionFileLines() {
    MVBackupProgressLogger::progressLogger().writeSessionLog(std::nullopt, sessionFile_, true);
    std::ifstream in(sessionFile_);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return lines(all);
  }
  std::vector<std::string> onlineLogLines() const {
    std::string all;
    std::error_code ec;
    for (const auto& e :
         fs::recursive_directory_iterator(root_.at(std::string("var/lib/tarsel/users/") + kAccount + "/SessionUpload/Sch"), ec))
      if (e.is_regular_file()) {
        std::ifstream in(e.path());
        all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
    return lines(all);
  }
  // The paths written into the drive's pending databases.
  std::vector<std::string> drivePendingPaths() {
    service_->records().insertRecord(std::nullopt, 1, true);
    std::vector<std::string> out;
    const std::string ldb = drive_ + "/TarselLocal/" + kAccount + "/LDB/";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ldb, ec)) {
      const std::string n = e.path().filename().string();
      if (n.find(".mvt") == std::string::npos) continue;
      DatabaseHandle db(e.path().string(), *clock_);
      EXPECT_TRUE(db.open());
      ResultSet rs = db.executeQuery("SELECT * FROM FILE_TABLE_TEMP");
      while (rs.next()) out.push_back(rs.text(0));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The names of the files the backup database holds as backed up, after
  // the collector's end-of-operation flush.
  std::vector<std::string> backedUpInDatabase() {
    service_->collector().updateDBinBackground();
    service_->collector().waitForBatch();
    service_->collector().updateDataIntoMainDBIsCDP(false);
    return test::DatabaseFixture::rows(database_->dbPath(), "SELECT NAME FROM mvfile WHERE BACKUP_STATUS = 0 ORDER BY NAME");
  }

  test::TableAccounts tableAccounts_;
  test::TableAccountInfo accountInfo_;
  std::shared_ptr<DataBaseController> database_;
  std::string drive_;
  std::unique_ptr<TarselLocalDatabaseService> service_;
  RealSpawner spawner_;
  std::shared_ptr<FakeJob> job_ = std::make_shared<FakeJob>();
  std::shared_ptr<Peers> peers_ = std::make_shared<Peers>();
  std::shared_ptr<OnlineLogController> onlineLog_;
  std::unique_ptr<DirectRunner> runner_;
  std::string sessionFile_;
};

// The chunks of both engines: engine one's second file is cut between its
// two reads; short lines, a line that is no record and a "(null)" record
// are skipped; engine one reports its first file done a second time.
void feedChunks(DirectRunner& runner, const std::vector<std::string>& names) {
  const std::string a = names[0], b = names[1], c = names[2], d = names[3];
  const std::string cut = record({b, "100", 500, 1500, "INCREMENTAL"});
  const std::string chunkOne = "sent 10 bytes\n" + record({a, "40", 1000, 400}) +
                               std::string(90, 'x') + "\n" + record({"(null)", "100", 7, 7}) +
                               record({a, "100", 1000, 1000}) + cut.substr(0, 60);
  const std::string chunkTwo = record({c, "100", 300, 0, "FILE IN SYNC"}) + record({d, "100", 200, 200});
  const std::string chunkThree = cut.substr(60) + "\n" + record({a, "100", 1000, 1500});
  runner.parseOutput(chunkOne, 1);
  runner.parseOutput(chunkTwo, 2);
  runner.parseOutput(chunkThree, 1);
}

struct Golden {
  Job job;
  std::int32_t successCount;
  std::uint64_t backedUpSize;
  std::uint64_t syncSize;
  std::uint64_t movedBytes;
  // Expected lines, with {T} for the time, {a}..{d} for the files' paths and
  // {A}..{D} for their size texts.
  std::vector<std::string> sessionLines;
  std::vector<std::string> onlineLines;
  std::vector<std::string> driveRecords;  // {a}..{d}
  std::vector<std::string> thumbnails;
  std::vector<std::string> backedUpPaths;  // marked in the account's backup database
};

const std::vector<Golden> kGolden = {
    {Job::Online, 3, 1700, 300, 1700,
     {"[Full Backup] [{T}] Backed up file: {a} File Size: {A}", "[Full Backup] [{T}] Backed up file: {d} File Size: {D}",
      "[Incremental Backup] [{T}] Backed up file: {b} File Size: {B}"},
     {"Success: [Full Backup] [{T}] Backed up file: {a} Size: {A}",
      "Success: [Full Backup] [{T}] Backed up file: {d} Size: {D}",
      "Success: [Incremental Backup] [{T}] Backed up file: {b} Size: {B}"},
     {},
     {"{a}", "{d}"},
     // Every finished file (in sync too) is a backed-up path.
     {"{a}", "{b}", "{c}", "{d}"}},
    // A local backup: no online-log line, no thumbnail; every finished
    // file (in sync, or reported again) goes to the drive's database.
    {Job::Local, 3, 1700, 300, 1700,
     {"[Full Backup] [{T}] Backed up file: {a} File Size: {A}", "[Full Backup] [{T}] Backed up file: {d} File Size: {D}",
      "[Incremental Backup] [{T}] Backed up file: {b} File Size: {B}"},
     {},
     {"{a}", "{b}", "{c}", "{d}"},
     {},
     {}},
    // A restore: the files are restored ones (one reported done again counts
    // once); nothing reaches a database.
    {Job::Restore, 3, 0, 300, 1700,
     {"[Full Restore] [{T}] Restored file: {a} File Size: {A}", "[Full Restore] [{T}] Restored file: {d} File Size: {D}",
      "[Incremental Restore] [{T}] Restored file: {b} File Size: {B}"},
     {"Success: [{T}] [Full Restore] Restored file: {a} Size: {A}",
      "Success: [{T}] [Full Restore] Restored file: {d} Size: {D}",
      "Success: [{T}] [Incremental Restore] Restored file: {b} Size: {B}"},
     {},
     {},
     {}},
};

class DirectRunnerProgressGolden : public DirectRunnerProgress, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DirectRunnerProgressGolden, AChunkOfRecordsGivesTheCountsLinesRecordsAndThumbnails) {
  const Golden& g = kGolden.at(GetParam());
  {
    start(g.job);
    const std::vector<std::string> names = {name(g.job, "a.jpg", 1000), name(g.job, "b.txt", 500),
                                            name(g.job, "c.png", 300), name(g.job, "d.gif", 200)};
    std::vector<EnumeratedRecord> known;
    for (const char* f : {"a.jpg", "b.txt", "c.png", "d.gif"})
      known.push_back(test::DatabaseFixture::record(path(g.job, f)));
    ASSERT_TRUE(database_->addFilestoDBWithFilePathDetails(known, "ann", "Online"));
    ASSERT_TRUE(database_->updateStatusinDBForFilePaths({}, "ann", "Online", true));
    feedChunks(*runner_, names);

    const DirectRunnerState s = runner_->state();
    EXPECT_EQ(s.mSuccessCount, g.successCount);
    EXPECT_EQ(s.mTotalBackedupSize, g.backedUpSize);
    EXPECT_EQ(s.mTotalSyncSize, g.syncSize);
    EXPECT_EQ(s.mTotalTransferedBytes, g.movedBytes);
    EXPECT_EQ(s.mTotalTransferedBytes1, 1500u);
    EXPECT_EQ(s.mTotalTransferedBytes2, 200u);
    EXPECT_EQ(s.mSyncFilesCountTheFly, 1);
    EXPECT_EQ(s.mTotalSyncFileList.count(path(g.job, "c.png")), 1u);

    const std::map<std::string, std::string> values = {
        {"{a}", path(g.job, "a.jpg")},
        {"{b}", path(g.job, "b.txt")},
        {"{c}", path(g.job, "c.png")},
        {"{d}", path(g.job, "d.gif")},
        {"{A}", MVUtility::formatedFileSizeAsString(1000)},
        {"{B}", MVUtility::formatedFileSizeAsString(500)},
        {"{D}", MVUtility::formatedFileSizeAsString(200)},
    };
    auto fill = [&](std::vector<std::string> v) {
      for (auto& line : v)
        for (const auto& [key, value] : values)
          for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + value.size()))
            line.replace(at, key.size(), value);
      return v;
    };
    EXPECT_EQ(withTimeMarked(sessionFileLines()), fill(g.sessionLines));
    EXPECT_EQ(withTimeMarked(onlineLogLines()), fill(g.onlineLines));
    EXPECT_EQ(peers_->thumbnails, fill(g.thumbnails));
    std::vector<std::string> backedUp;
    // The database keeps a name in single quotes.
    for (const auto& p : fill(g.backedUpPaths)) backedUp.push_back("'" + fs::path(p).filename().string() + "'");
    EXPECT_EQ(backedUpInDatabase(), backedUp);
    auto expectedRecords = fill(g.driveRecords);
    // The drive's database keeps the path in its own form: only the names are compared.
    std::vector<std::string> names2;
    for (const auto& p : drivePendingPaths()) names2.push_back(fs::path(p).filename().string());
    std::vector<std::string> expectedNames;
    for (const auto& p : expectedRecords) expectedNames.push_back(fs::path(p).filename().string());
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(names2, expectedNames);
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, DirectRunnerProgressGolden, ::testing::Values(0u, 1u, 2u));

// Every finished file and every third record builds a message; one a quarter
// second goes out, the last built one is kept; remote items at most every
// five seconds.
TEST_F(DirectRunnerProgress, MessagesAndRemoteItemsAreThinned) {
  start(Job::Online);
  runner_->updateState([](DirectRunnerState& s) { s.shouldSendScheduleProgress = true; });
  std::string chunk;
  for (int i = 0; i < 6; ++i) chunk += record({"Docs/f" + std::to_string(i), "50", 100, 10});
  runner_->parseOutput(chunk, 1);
  // Records 1 and 4 (block counts 0 and 3) are built; only the first goes out.
  EXPECT_EQ(peers_->sent, (std::vector<std::string>{"monitors 100 *", "clients 100 bob@x.com"}));
  EXPECT_EQ(runner_->state().scPausestatedata.get("data")->stringFor("filename"), "/Docs/f3");
  EXPECT_TRUE(peers_->items.empty());

  clock_->advance(std::chrono::seconds(6));
  runner_->parseOutput(record({"Docs/g", "100", 100, 100}), 1);
  ASSERT_EQ(peers_->messages.size(), 2u);
  const Value& m = peers_->messages.back();
  EXPECT_EQ(m.stringFor("type"), "Progress");
  EXPECT_EQ(m.stringFor("operation"), "SchOnlineBackup");
  EXPECT_EQ(m.stringFor("State"), "InProgress");
  EXPECT_EQ(m.stringFor("UserName"), "ann");
  EXPECT_EQ(m.get("data")->stringFor("filename"), "/Docs/g");
  ASSERT_EQ(peers_->items.size(), 1u);
  EXPECT_NE(peers_->items[0].find("/Docs/g"), std::string::npos) << peers_->items[0];

  // Paused: counted, not sent.
  clock_->advance(std::chrono::seconds(1));
  runner_->updateState([](DirectRunnerState& s) { s.isPause = true; });
  runner_->parseOutput(record({"Docs/h", "100", 100, 100}), 1);
  EXPECT_EQ(peers_->messages.size(), 2u);
}

// The engine's "0.00kB/s" is shown as the job's own rate, the ring keeps the
// engine's text, and the time left is the job's own estimate.
TEST_F(DirectRunnerProgress, TheJobsOwnRateAndTimeLeftAreShown) {
  start(Job::Online, 10000);
  clock_->advance(std::chrono::seconds(10));
  runner_->parseOutput(record({"Docs/a", "10", 5000, 2000, "FULL", "0.00kB/s"}), 1);
  const Value* d = peers_->messages.at(0).get("data");
  ASSERT_NE(d, nullptr);
  // 2000 bytes in 10 s.
  EXPECT_EQ(d->stringFor("RemoteTransferSpeed"), "0.20kB/s");
  EXPECT_EQ(d->stringFor("percentage"), "20");
  // 8000 bytes left at that rate: 40 s.
  EXPECT_EQ(d->stringFor("estimatedTime"), "00:00:40");
  EXPECT_EQ(d->stringFor("elapsedtime"), "00:00:10");
  EXPECT_EQ(runner_->state().mTransferSpeedValueArray, (std::vector<std::string>{"0.00kB/s"}));
}

// A chunk's lines are read into one record: a line with its attributes in
// another order, and one that lacks the percentage and the rate the lines
// before it gave, are read as they stand, never with a value of the line
// before.
TEST_F(DirectRunnerProgress, EachLineOfAChunkIsReadAsItStands) {
  start(Job::Online);
  const std::string reordered =
      "<item fname=\"Docs/c\" trf_type=\"FULL\" per=\"100\" size=\"300\" tottrf_sz=\"1200\" offset=\"0\" "
      "rate_trf=\"2.00MB/s\"/>\n";
  const std::string bare =
      "<item offset=\"0\" size=\"500\" tottrf_sz=\"900\" trf_type=\"FULL\" fname=\"Docs/b\" file_ver=\"1\"/>\n";
  ASSERT_GE(bare.size(), 77u);
  runner_->parseOutput(record({"Docs/a", "40", 1000, 400}) + reordered + bare, 1);
  const DirectRunnerState s = runner_->state();
  EXPECT_EQ(s.mSuccessCount, 1);
  EXPECT_EQ(s.mEngineOneBackupFileList.count("/Docs/c"), 1u);
  EXPECT_EQ(s.mEngineOneBackupFileList.size(), 1u);
  EXPECT_EQ(s.mTotalPercentageValue, "");  // the last line gave none
  EXPECT_EQ(s.mTransferSpeedValueArray, (std::vector<std::string>{"1.00MB/s", "2.00MB/s"}));
  EXPECT_EQ(s.mTotalTransferedBytes1, 900u);
}

// After a cancel the rest of the chunk is dropped.
TEST_F(DirectRunnerProgress, ACancelDropsTheRestOfTheChunk) {
  start(Job::Online);
  runner_->parseOutput(record({"Docs/a", "100", 100, 100}), 1);
  runner_->updateState([](DirectRunnerState& s) { s.mIsBackupCancel = true; });
  runner_->parseOutput(record({"Docs/b", "100", 100, 200}), 1);
  EXPECT_EQ(runner_->state().mSuccessCount, 1);
  EXPECT_EQ(runner_->state().mTotalTransferedBytes1, 100u);
}

// The cut-off of the account's settings ends a running backup from 30 s
// before its time of day on, once; a restore has none.
TEST_F(DirectRunnerProgress, TheCutOffEndsARunningBackupOnce) {
  const auto cutOff = clock_->now() + std::chrono::seconds(100);
  const double seconds = std::chrono::duration<double>(cutOff.time_since_epoch()).count();
  const Value details = Value::makeDictionary({{"EnableCutoffTimeKey", Value(true)},
                                               {"CutoffTimeKey", Value::dateFromSeconds1970(seconds)}});
  root_.addUser("alice", 1000, 1000);
  ASSERT_FALSE(test::writeAccountSettings("NotificationDetailsRootFilePath", "alice", 1000, kAccount,
                                          *serializePlist(details))
                   .empty());
  start(Job::Online);
  const std::string line = record({"Docs/a", "50", 100, 10});
  runner_->updateProgressOfEngine(line, 1);
  EXPECT_TRUE(peers_->controls.empty());
  EXPECT_TRUE(runner_->state().mEnableCutoffFlag);

  clock_->advance(std::chrono::seconds(69));  // 31 s before
  runner_->updateProgressOfEngine(line, 1);
  EXPECT_FALSE(runner_->state().mIsCutoffBackup);
  clock_->advance(std::chrono::seconds(1));  // 30 s before
  runner_->updateProgressOfEngine(line, 1);
  EXPECT_TRUE(runner_->state().mIsCutoffBackup);
  EXPECT_EQ(peers_->controls, (std::vector<std::string>{"close"}));
  clock_->advance(std::chrono::seconds(60));
  runner_->updateProgressOfEngine(line, 1);
  EXPECT_EQ(peers_->controls, (std::vector<std::string>{"close"}));

  // A restore is never cut off.
  runner_->updateState([](DirectRunnerState& s) {
    s.mIsCutoffBackup = false;
    s.isRestore = true;
  });
  EXPECT_FALSE(runner_->checkCutOff());
  EXPECT_FALSE(runner_->state().mEnableCutoffFlag);
}

// Through a real engine: its first record reaches the runner's progress, the
// cut-off that has come stops the engine, and the job is a cut-off once.
TEST_F(DirectRunnerProgress, TheCutOffStopsARunningEngineThroughItsProgress) {
  // A cut-off 10 s after the start: within the 30 s before it at once.
  const double now = std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
  const Value details = Value::makeDictionary(
      {{"EnableCutoffTimeKey", Value(true)}, {"CutoffTimeKey", Value::dateFromSeconds1970(now + 10)}});
  root_.addUser("alice", 1000, 1000);
  ASSERT_FALSE(test::writeAccountSettings("NotificationDetailsRootFilePath", "alice", 1000, kAccount,
                                          *serializePlist(details))
                   .empty());
  start(Job::Online);
  test::KovraWorld world(root_.at("kovra"));
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) files.push_back(world.addSourceFile("Users/ann/f" + std::to_string(i), "data"));
  const std::string list = world.writeList("op/File_1", files);
  const std::string out = root_.at("kovra/op/OutData_1.txt");
  const std::string err = root_.at("kovra/op/ErrorData_1.txt");
  runner_->createEngineRunners();
  TarselProcessLib* one = runner_->mEngineOne();
  ASSERT_NE(one, nullptr);
  one->setArguments({test::kovraPath(), "--files-from=" + list, "--o=" + out, "--e=" + err, "--relative",
                     "--xml-output", "--add-progress", world.sourceRoot(), "--port=443",
                     "ann@backup.example::home/"});
  // One record, then the engine answers no more until it is stopped.
  one->setEnvironment(world.environment("hang-after=1"));
  one->setOutDataText(out);
  one->setErrorDataText(err);
  one->setServerName("backup.example");
  one->setServerIP("127.0.0.1");
  one->startProcess();

  ASSERT_TRUE(test::eventually([&] { return runner_->state().mIsCutoffBackup && !one->isRunning(); },
                               std::chrono::seconds(60)));
  EXPECT_EQ(one->terminationStatus(), 9);
  EXPECT_EQ(peers_->controls, (std::vector<std::string>{"close"}));
  // The engine's record was read as progress.
  EXPECT_FALSE(runner_->state().mTotalPercentageValue.empty());
}

TEST(DirectRunnerProgressRules, TransferModeLabels) {
  struct Case {
    std::optional<std::string_view> type;
    bool restore;
    std::string_view label;
  } cases[] = {
      {"FULL", false, "[Full Backup]"},
      {"Full Backup", false, "[Full Backup]"},
      {"INCREMENTAL", false, "[Incremental Backup]"},
      {"Incremental Backup", false, "[Incremental Backup]"},
      {"FULL", true, "[Full Restore]"},
      {"Full Restore", true, "[Full Restore]"},
      {"Full Restore", false, ""},
      {"INCREMENTAL", true, "[Incremental Restore]"},
      {"Incremental Restore", true, "[Incremental Restore]"},
      {"FILE IN SYNC", false, "[Sync File]"},
      {"Sync File", true, "[Sync File]"},
      {"OTHER", false, ""},
      {std::nullopt, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules::transferModeLabel(c.type, c.restore), c.label) << c.type.value_or("(none)") << c.restore;
}

// Regression: a cut-off earlier in the day than the job's start stopped an
// overnight job at its first record.
TEST(DirectRunnerProgressRules, TheCutOffIsTheFirstOfItsTimeOfDayAfterTheStart) {
  constexpr int h = 3600;
  struct Case {
    int start;
    double elapsed;
    int cutOff;
    bool due;
  } cases[] = {
      {22 * h, 1, 6 * h, false},                 // tonight's job, tomorrow morning's cut-off
      {22 * h, 8 * h - 31, 6 * h, false},        // 05:59:29
      {22 * h, 8 * h - 30, 6 * h, true},         // 05:59:30
      {22 * h, 0, 22 * h, true},                 // a cut-off at the start comes at once
      {22 * h, 0, 22 * h + 30, true},            // within 30 s of the start, too
      {22 * h, 0, 22 * h + 31, false},
      {22 * h, 1, 22 * h + 31, true},
      {21 * h + 59 * 60, 60, 22 * h - 1, true},  // a quiet minute does not skip it
      {22 * h, 60, 22 * h - 1, false},           // just before the start: the next day's
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules::cutOffDue(c.start, c.elapsed, c.cutOff), c.due) << c.start << " " << c.elapsed << " " << c.cutOff;
}

TEST(DirectRunnerProgressRules, JobPercentage) {
  struct Case {
    std::uint64_t moved, total;
    bool local;
    double percentage;
    std::uint64_t shownMoved;
  } cases[] = {
      {50, 200, false, 25, 50},
      {300, 200, false, 100, 200},            // more than the size: the size
      {1073741824, 0, false, 0, 0},           // no size: cut to 0 of 2 GiB
      {1073741824, 0, true, 50, 1073741824},  // a local backup without a size: against 2 GiB
      {4294967296, 0, true, 100, 2147483648},
  };
  for (const auto& c : cases) {
    const auto p = rules::jobPercentage(c.moved, c.total, c.local);
    EXPECT_DOUBLE_EQ(p.percentage, c.percentage) << c.moved << " " << c.total;
    EXPECT_EQ(p.moved, c.shownMoved) << c.moved << " " << c.total;
  }
}

TEST(DirectRunnerProgressRules, DedupFileCounts) {
  struct Case {
    std::int32_t inSync, success, total;
    std::uint64_t tota, successFiles;
    bool local;
    std::int32_t completed, remaining;
    bool negative;
  } cases[] = {
      {2, 3, 0, 10, 0, false, 5, 5, false},     // no list count: from the job's count
      {2, 3, 8, 10, 0, false, 5, 5, false},     // the job's count is larger
      {2, 3, 10, 8, 1, false, 5, 4, false},     // from the list count, less the files done before
      {2, 3, 0, 4, 0, false, 5, 0, true},       // negative: 0 for an online job
      {2, 3, 0, 4, 0, true, 5, -1, true},       // kept for a local backup
  };
  for (const auto& c : cases) {
    const auto r = rules::dedupFileCounts(c.inSync, c.success, c.total, c.tota, c.successFiles, c.local);
    EXPECT_EQ(r.completed, c.completed);
    EXPECT_EQ(r.remaining, c.remaining) << c.total << " " << c.tota;
    EXPECT_EQ(r.negative, c.negative);
  }
}

}  // namespace
}  // namespace tarsel
