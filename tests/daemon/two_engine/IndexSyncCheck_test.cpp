// The index sync check of an interactive de-duplicating backup: the checksum
// flow of a type-1 account starts with it. The stand-in engine answers from
// the account's scripted change index; the marks land in a real backup
// database; the waits between failed runs are virtual minutes.

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/database/backup/ChecksumRecords.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// Runs the index sync check from the start of a backup to its marks in the database. The fixture
// records three files as already backed up and stores a device id and a last seen index; a test
// then scripts the server's change index and calls runCheck. That starts a backup whose checksum
// flow makes the check on a thread of its own, while the test moves the virtual clock. Afterwards
// the tests read the marks, the stored index, the engine's invocations and the controller's
// outcomes. The last test needs none of this and maps error texts to codes directly.
class TypeOne final : public DatabaseAccountInfo {
 public:
  int typeOfUser(const std::string&) override { return 1; }
  // The same name that setDevice writes as server_root.
  std::string currentMPCNameForUser(const std::string&) override { return "Studio"; }
};

// Answers only for the user and profile the fixture's database was made with; any other pair gets
// empty areas, so a check that asked under a wrong name would leave no marks in the table.
class OneDatabase final : public BackupDatabaseLookupService {
 public:
  explicit OneDatabase(std::shared_ptr<DataBaseController> db) : db_(std::move(db)) {}
  BackupDatabaseAreas databaseOf(const std::string& user, const std::string& profile) const override {
    return user == "Anna" && profile == "mac" ? BackupDatabaseAreas::of(db_) : BackupDatabaseAreas{};
  }

 private:
  std::shared_ptr<DataBaseController> db_;
};

class IndexSyncCheck : public ::testing::Test {
 protected:
  // Both are handed to pathForApplicationFile, so the fixture writes these files where that
  // function places them.
  static constexpr std::int32_t kCodeDeviceInfo = 117;
  static constexpr std::int32_t kCodeUserStatusForDedup = 11;

  IndexSyncCheck() {
    w.readyForWalkedRuns(kovra);
    // The account takes the checksum flow.
    (void)writePlistFile(w.files.pathForApplicationFile(kCodeUserStatusForDedup),
                         Value::makeDictionary({{"EnumerationStatus", "1"}}));
    // The database takes the real clock; the waits of the check are measured on w.clock.
    db = std::make_shared<DataBaseController>("Anna", "mac", DataBaseControllerServices(info, w.accounts, test::realClock()));
    db->initializeMainDataBase(true);
    // Tests pick files by position: paths[0] is a.txt, paths[1] is sub/b.txt and paths[2] is
    // c.txt. The database must be initialized first, as addFiles inserts into it.
    paths = addFiles({{"/set/a.txt", "alpha"}, {"/set/sub/b.txt", "beta"}, {"/set/c.txt", "gamma"}});
    setDevice("D1");
    setStoredIndex("3");
  }
  // Prints the daemon's trace and the controller's calls for a failed test only. The members are
  // still alive here, since they are destroyed after this body.
  ~IndexSyncCheck() override {
    if (!HasFailure()) return;
    for (const auto& line : w.traceLines()) std::cerr << "  trace: " << line << "\n";
    for (const auto& call : w.controller.calls()) std::cerr << "  call: " << call << "\n";
  }

  // Files of the backup set as the enumeration records them, all on the server.
  std::vector<std::string> addFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ChecksumRecord> records;
    std::vector<std::string> out;
    for (const auto& [rel, content] : files) {
      ChecksumRecord r;
      r.fileName = kovra.sourceRoot() + kovra.addSourceFile(rel, content);
      // The checksum and the ids are built from the content, so they differ between files as long
      // as the contents do.
      r.checksum = "sum-" + content;
      r.lmd = "03-01-2024 09:15:00";
      r.fileSize = static_cast<std::int64_t>(content.size());
      r.fileSeekId = "f-" + content;
      r.folderSeekId = "d-" + content;
      r.fullPathSeekId = "p-" + content;
      // marked() looks for status 1, so no file counts as marked until a check changes it.
      r.backupStatus = 0;
      r.considered = 1;
      records.push_back(r);
      out.push_back(r.fileName);
    }
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(db->insertChecksumConsideredAndBackupstatusInMvfile(records, "mac", "Online", false, false));
    return out;
  }
  // An empty id writes the file without the device_id key, not with an empty value.
  void setDevice(const std::string& id) {
    const std::string device = w.files.pathForApplicationFile(kCodeDeviceInfo);
    fs::create_directories(fs::path(device).parent_path());
    Value info = Value::makeDictionary({{"server_root", "Studio"}});
    if (!id.empty()) info = Value::makeDictionary({{"server_root", "Studio"}, {"device_id", Value(id)}});
    ASSERT_TRUE(writePlistFile(device, info).isOk());
  }
  std::string indexFile() const { return w.root.at("home/mac/.local/share/tarsel/Anna/FileIndexForDedupUser.plist"); }
  std::string lastCreateTime() const { return w.files.pathForApplicationFile(58) + "/LastCreateTime.txt"; }
  void setStoredIndex(const std::string& index) {
    fs::create_directories(fs::path(indexFile()).parent_path());
    ASSERT_TRUE(writePlistFile(indexFile(), Value::makeDictionary({{"FILE_INDEX_FOR_DEDUP_USER", Value(index)}})).isOk());
  }
  // An unreadable file gives "", so a comparison with an expected index fails instead of reading a
  // missing value.
  std::string storedIndex() const {
    auto v = readPlistFile(indexFile());
    return v ? v.value().stringFor("FILE_INDEX_FOR_DEDUP_USER") : "";
  }
  // Opening the stream truncates the file, so each call replaces the whole scripted index with one
  // record a line.
  void serverChanges(const std::vector<std::string>& records) {
    fs::create_directories(kovra.serverRoot() + "/anna");
    std::ofstream out(kovra.serverRoot() + "/anna/.kovra-appindex");
    for (const auto& r : records) out << r << "\n";
  }
  // Only search runs count as checks, so other engine runs of the same backup don't disturb the
  // counts.
  std::vector<nlohmann::json> checkRuns() const {
    std::vector<nlohmann::json> out;
    for (const auto& inv : kovra.invocations())
      if (inv.value("mode", "") == "search") out.push_back(inv);
    return out;
  }
  // The files to back up again, by name.
  std::vector<std::string> marked() const {
    // The table keeps each name quoted.
    auto names = test::DatabaseFixture::rows(db->dbPath(), "SELECT NAME FROM mvfile WHERE BACKUP_STATUS = 1 ORDER BY NAME");
    // Strips one pair of quotes: 'a.txt' has 7 characters, and substr(1, 5) leaves a.txt. The size
    // test keeps a lone quote from being taken for a pair.
    for (auto& n : names)
      if (n.size() >= 2 && n.front() == '\'' && n.back() == '\'') n = n.substr(1, n.size() - 2);
    return names;
  }
  // Turns full paths into what marked() returns: bare names in sorted order. It works on a copy,
  // so the fixture's paths keep the order that the tests index by.
  static std::vector<std::string> namesOf(std::vector<std::string> paths) {
    for (auto& p : paths) p = fs::path(p).filename().string();
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  struct CheckRun {
    bool answer = false;
    Clock::Duration took{};
  };
  // Starts the backup; its checksum flow makes the sync check on a thread of
  // its own and the test waits (moving the clock) until it has answered.
  CheckRun runCheck(const std::string& faults = "") {
    auto services = w.services();
    services.engineEnvironment = kovra.environment(faults);
    services.backupDatabases = std::make_shared<OneDatabase>(db);
    manager = w.backupManager(services);
    manager->setExecutorPath(test::kovraPath());
    manager->setFileFolderSetForOperation({kovra.sourceRoot() + "/set"});
    // The thread holds references to this flag and to result, both locals, so it must be joined
    // before the function returns. The flag is set last, after the answer and the time are stored.
    std::atomic<bool> answered{false};
    CheckRun result;
    VexloOperationManager::Flows flows;
    // The flow only starts the thread and returns, so the manager isn't held up while the check
    // waits between its runs.
    flows.checksum = [&](VexloOperationManager& m) {
      flow = std::jthread([&m, &answered, &result, this] {
        const auto start = w.clock->now();
        result.answer = m.performSyncCheckWithIndexCommand();
        result.took = w.clock->now() - start;
        answered = true;
      });
    };
    manager->setFlows(flows);
    manager->startBackup();
    EXPECT_TRUE(test::runClockUntil(*w.clock, [&] { return answered.load(); }, std::chrono::seconds(120)));
    // The thread can set the flag before the assignment to flow has finished. Passing through the
    // queue first makes sure that flow holds the thread when it is joined.
    manager->onQueue([] {});  // the flow's start (which made the thread) is over
    flow.join();
    return result;
  }

  // Declared first because kovra takes its folder from w.root. Destruction runs in reverse, so the
  // manager goes before the thread, the database and the world it was built on.
  test::TwoEngineWorld w{1};
  test::KovraWorld kovra{w.root.at("world")};
  TypeOne info;
  std::shared_ptr<DataBaseController> db;
  std::vector<std::string> paths;
  std::jthread flow;
  std::unique_ptr<VexloOperationManager> manager;
};

TEST_F(IndexSyncCheck, ChangedFilesAndFoldersAreMarkedAndTheIndexMovesOn) {
  // The stored index is 3, so record 2 leaves c.txt alone. Record 5 marks a.txt by name, and
  // record 6 names the folder set/sub and so marks b.txt inside it. The highest index, 6, becomes
  // the stored one. The last item has no index, type or name and adds nothing.
  serverChanges({"<item index=\"2\" restype=\"F\" fname=\"" + paths[2] + "\"/>",  // seen before
                 "<item index=\"5\" restype=\"F\" fname=\"" + paths[0] + "\"/>",
                 "<item index=\"6\" restype=\"D\" fname=\"" + kovra.sourceRoot() + "/set/sub\"/>",
                 "<item short=\"1\"/>"});
  const auto run = runCheck();
  EXPECT_TRUE(run.answer);
  EXPECT_EQ(marked(), namesOf({paths[0], paths[1]}));
  EXPECT_EQ(storedIndex(), "6");
  const auto runs = checkRuns();
  ASSERT_EQ(runs.size(), 1u);
  const auto options = test::optionsOf(runs[0]);
  ASSERT_EQ(options.size(), 13u);
  // The 3 comes from the stored index and D1 from the device file. Options 6 to 10 are counted but
  // not compared.
  EXPECT_EQ(std::vector<std::string>(options.begin(), options.begin() + 6),
            (std::vector<std::string>{"--encode", "--xml-output", "--search", "--file-index64=3", "--app-index64",
                                      "--device-id=D1"}));
  EXPECT_EQ(options[11], "--port=443");
  EXPECT_EQ(options[12], "anna@S::home/");
  // The secrets reached the engine through its argument file only.
  EXPECT_FALSE(runs[0].value("argumentFile", "").empty()) << runs[0].dump();
  for (const auto& line : w.traceLines()) EXPECT_EQ(line.find("anna.pwd"), std::string::npos) << line;
  // The check's answer files are in the daemon's own folder, 0700.
  const std::string folder = manager->checkSumVexloTempPath();
  EXPECT_EQ(folder, w.accountFolder() + "/Operation/Interactive/IntCheckSumLink/");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(fs::exists(folder + "indexCheck_OutData-0.txt"));
}

TEST_F(IndexSyncCheck, ARebuiltServerIndexMarksEveryFileAndKeepsTheIndex) {
  struct Case {
    const char* name;
    std::string storedTime;  // "" for no LastCreateTime.txt
    std::string reply;
    bool everyFile;
  };
  const std::string time = "1709672823000000000";
  // The path isn't in the database, so without a rebuild this record marks nothing and only moves
  // the index from 3 to 7. When files are marked, the cause is therefore the rebuild time and not
  // the record.
  const std::string timed = "<item index=\"7\" restype=\"F\" fname=\"/nowhere.txt\" last_recreate_time=\"" + time + "\"/>";
  // A rebuild is seen when the reply's time differs from the stored one or none is stored. Index
  // -1 counts as one too, with a stored time and no time in the reply.
  for (const Case& c : {Case{"no rebuild time stored", "", timed, true},
                        Case{"the same rebuild time", time, timed, false},
                        Case{"another rebuild time", "1609672823000000000", timed, true},
                        Case{"index -1", time, "<item index=\"-1\" restype=\"F\" fname=\"/whatever.txt\"/>", true}}) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the marks, the index and the time file left by the previous
    // row are put back before each run.
    test::DatabaseFixture::exec(db->dbPath(), "UPDATE mvfile SET BACKUP_STATUS = 0");
    setStoredIndex("3");
    fs::create_directories(fs::path(lastCreateTime()).parent_path());
    fs::remove(lastCreateTime());
    if (!c.storedTime.empty()) std::ofstream(lastCreateTime()) << c.storedTime;
    serverChanges({c.reply});
    // Ends the previous row's manager before runCheck builds the next one.
    manager.reset();
    const bool answer = runCheck().answer;
    EXPECT_TRUE(answer);
    EXPECT_EQ(marked(), c.everyFile ? namesOf(paths) : std::vector<std::string>{});
    // A rebuild keeps the old index: the next check asks for everything again.
    EXPECT_EQ(storedIndex(), c.everyFile ? "3" : "7");
    // The reply with index -1 carries no rebuild time, so there is none to compare with the file.
    if (c.reply != timed) continue;
    EXPECT_EQ(test::fileText(lastCreateTime()), time);
    // In this row the test wrote the file itself, so its owner would say nothing about the check.
    if (!c.everyFile) continue;  // left as it was
    struct stat st {};
    // lstat looks at the entry itself, so a link to a file of that user wouldn't be judged by its
    // target.
    ASSERT_EQ(::lstat(lastCreateTime().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u) << "the user's own file";
  }
}

TEST_F(IndexSyncCheck, ThreeFailedRunsTakeTwoVirtualMinutesThenMarkEveryFile) {
  // The index lists a.txt alone, yet all three files end up marked: after the last failed run the
  // check marks everything and doesn't rely on a reply.
  serverChanges({"<item index=\"5\" restype=\"F\" fname=\"" + paths[0] + "\"/>"});
  db->copyMainDBToCacheDB();  // the copy the next enumeration compares with
  const std::string cache = fs::path(db->dbPath()).parent_path().string() + "/Anna_previous.mv";
  ASSERT_TRUE(fs::exists(cache));
  // The cache starts with no marks, so the 3 found at the end must come from the check.
  ASSERT_EQ(test::DatabaseFixture::rows(cache, "SELECT count(*) FROM mvfile WHERE BACKUP_STATUS = 1"),
            std::vector<std::string>{"0"});
  const auto run = runCheck("error=kovra: the account's index is busy");
  EXPECT_TRUE(run.answer) << "the backup goes on";
  EXPECT_EQ(checkRuns().size(), 3u);
  // Every run on the account's own port: no second port here.
  for (const auto& r : checkRuns()) EXPECT_EQ(test::optionsOf(r)[11], "--port=443");
  // Two waits of a virtual minute (the clock also moves while the engine runs).
  EXPECT_GE(run.took, std::chrono::seconds(120));
  EXPECT_EQ(marked().size(), 3u);
  // The cache copy too: an enumeration taking its rows from it would keep them "in sync".
  EXPECT_EQ(test::DatabaseFixture::rows(cache, "SELECT count(*) FROM mvfile WHERE BACKUP_STATUS = 1"),
            std::vector<std::string>{"3"});
  // No reply was taken in, so the next check starts again from the same index.
  EXPECT_EQ(storedIndex(), "3");
  EXPECT_EQ(w.controller.outcomes(), 0u) << "no outcome from the check itself";
}

TEST_F(IndexSyncCheck, AnInvalidDeviceFailsTheBackupOnceWithItsCode) {
  serverChanges({"<item index=\"5\" restype=\"F\" fname=\"" + paths[0] + "\"/>"});
  const auto run = runCheck("critical=@ERROR: Invalid device id");
  EXPECT_FALSE(run.answer);
  EXPECT_EQ(checkRuns().size(), 1u) << "no retry after a critical error";
  // The report to the controller may come after the check has answered, so the clock is moved
  // until it is there.
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return w.controller.outcomes() > 0; }));
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFailWithError").size(), 1u);
  EXPECT_EQ(manager->errorState().errorCode, 1007);
  // Told once: a later critical text answers YES without a second report.
  EXPECT_TRUE(manager->criticalErrorHandling("account has been blocked"));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(manager->errorState().errorCode, 1007);
  // Unlike three ordinary failures, a critical one marks nothing.
  EXPECT_TRUE(marked().empty());
  EXPECT_EQ(storedIndex(), "3");
}

TEST_F(IndexSyncCheck, WithoutADeviceNoEngineRuns) {
  // Replaces the device file with id D1 that the constructor wrote.
  setDevice("");
  EXPECT_TRUE(runCheck().answer);
  EXPECT_TRUE(checkRuns().empty());
  EXPECT_TRUE(marked().empty());
}

// A phrase is found inside a longer text, as the "@ERROR: " and "kovra: " prefixes show. Case can
// matter: "Invalid device id" gives 1007 and "invalid device id" gives no code. In the last row
// "password mismatch" comes first in the text, yet the result is 1001, so the order of the table
// decides and not the position in the text.
TEST(IndexSyncCheckCriticalText, CodesAndCase) {
  struct Case {
    const char* text;
    // Empty when the text isn't critical, as with the unreachable network.
    std::optional<std::int32_t> code;
  };
  for (const Case& c : {Case{"@ERROR: account has been cancelled", 1001}, Case{"kovra: Invalid device id", 1007},
                        Case{"failed to get the device information", 1007}, Case{"account has been expired", 1001},
                        Case{"password mismatch", 1005}, Case{"Password Mismatch", std::nullopt},
                        Case{"device is deleted/removed.", 1009}, Case{"encryption verification failed", 1008},
                        Case{"ACCOUNT IS UNDER MAINTENANCE", 1004}, Case{"Account Has Been Blocked", 1006},
                        Case{"Protocol Version Mismatch", 1003}, Case{"invalid device id", std::nullopt},
                        Case{"kovra: failed to connect to S: Network is unreachable (101)", std::nullopt},
                        // The first phrase of the table wins.
                        Case{"password mismatch; account has been cancelled", 1001}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VexloOperationManager::syncCheckCriticalCode(c.text), c.code);
  }
}

}  // namespace
}  // namespace tarsel
