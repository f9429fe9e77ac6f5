// The checksum flow of a de-duplicating account's interactive online backup,
// run whole: a real backup database, the stand-in engine's content checks,
// link runs and uploads against its server tree, the virtual clock.

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/database/backup/ChecksumRecords.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "daemon/database/dedup/FileTableAccess.h"
#include "daemon/managers/db_fetch/DBFetchServices.h"
#include "foundation/users/RegistryEnumeration.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/daemon/two_engine/DedupFixtures.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::AccountType;
using test::Enumerations;
using test::FillingEnumeration;
using test::kZeroBytes;
using test::md5;
using test::OneDatabase;

// Holds what a whole run needs: a world of the given account type, a server tree and engine in
// kovra, and a real database. A test first fills the database with addFiles and the server with
// onServer, then calls start and untilOver, and afterwards reads the engine's invocations, the
// server tree and the controller's calls. The seeded status "1" and server root lead types 1 and 2
// to the checksum flow, and type 0 to the database flow.
class ChecksumFlow : public ::testing::Test {
 protected:
  static constexpr std::int32_t kCodeDeviceInfo = 117;
  static constexpr std::int32_t kCodeUserStatusForDedup = 11;

  // The type goes to the world and to the database's account info alike; the two must agree. The
  // derived fixtures pass 2 and 0.
  explicit ChecksumFlow(int type = 1) : w(type), info(type) {
    w.readyForWalkedRuns(kovra);
    (void)writePlistFile(w.files.pathForApplicationFile(kCodeUserStatusForDedup),
                         Value::makeDictionary({{"EnumerationStatus", "1"}}));
    const std::string device = w.files.pathForApplicationFile(kCodeDeviceInfo);
    fs::create_directories(fs::path(device).parent_path());
    (void)writePlistFile(device, Value::makeDictionary({{"server_root", "Studio"}}));  // no device: no sync check
    // The database runs on the real clock, while the manager runs on the world's virtual one. Its
    // own work therefore does not wait for a test to move the time.
    db = std::make_shared<DataBaseController>("Anna", "mac", DataBaseControllerServices(info, w.accounts, test::realClock()));
    db->initializeMainDataBase(true);
  }
  ~ChecksumFlow() override {
    // The trace and the controller's calls are printed for a failed test only, to show how far the
    // run came.
    if (!HasFailure()) return;
    for (const auto& line : w.traceLines()) std::cerr << "  trace: " << line << "\n";
    for (const auto& call : w.controller.calls()) std::cerr << "  call: " << call << "\n";
  }

  // Files of the set as the enumeration records them (`onServer`: status 0).
  std::vector<std::string> addFiles(const std::vector<std::pair<std::string, std::string>>& files, bool onServer = false,
                                    bool withSource = true) {
    // Records are collected and inserted in one call, and the full paths are returned in the order
    // given. With withSource false only the rows exist and no file is on disk, which suits runs
    // that end before an upload.
    std::vector<ChecksumRecord> records;
    std::vector<std::string> out;
    for (const auto& [rel, content] : files) {
      ChecksumRecord r;
      r.fileName = kovra.sourceRoot() + (withSource ? kovra.addSourceFile(rel, content) : rel);
      // An empty file gets a fixed marker in place of a digest. The flow treats it apart: it is
      // not checked against the server and goes up as a plain path.
      r.checksum = content.empty() ? kZeroBytes : md5(content);
      r.lmd = "03-01-2024 09:15:00";
      r.fileSize = static_cast<std::int64_t>(content.size());
      // Both lists grow together, so the ids go f0, f2, f4, and begin again at f0 with the next
      // call. The full-path id below is the one that tells files of separate calls apart.
      r.fileSeekId = "f" + std::to_string(records.size() + out.size());
      r.folderSeekId = "d1";
      r.fullPathSeekId = "p-" + rel;
      // 0 means the server has the file and the run leaves it alone; 1 means it is still to be
      // backed up.
      r.backupStatus = onServer ? 0 : 1;
      r.considered = 1;
      records.push_back(r);
      out.push_back(r.fileName);
    }
    EXPECT_TRUE(db->insertChecksumConsideredAndBackupstatusInMvfile(records, "mac", "Online", false, false));
    return out;
  }
  // Content the server already holds, at a path of its own.
  void onServer(const std::string& rel, const std::string& content) {
    // Kept under a folder that no file of the set maps to. If a file of the set is later found at
    // its own path, the run must have put it there.
    const std::string path = kovra.serverRoot() + "/anna/home/elsewhere" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    // The server tree stays the engine's (the profile's user's) to write.
    for (const auto& e : fs::recursive_directory_iterator(kovra.serverRoot())) (void)::lchown(e.path().c_str(), 1000, 1000);
  }
  // The server keeps a file under the user's home folder followed by its full source path. For an
  // ordinary account the caller puts the computer's folder in front.
  std::string stored(const std::string& path) const {
    return test::fileText(kovra.serverRoot() + "/anna/home" + path);
  }

  // Only the checksum flow is installed, so a run that chose another one would end with a failure
  // instead of passing unseen. Files must be added before this call, and the caller must hold the
  // returned manager for as long as the run goes on.
  std::unique_ptr<VexloOperationManager> start(const std::string& faults = "",
                                               std::shared_ptr<Enumerations> enumerations = nullptr) {
    auto services = w.services();
    services.engineEnvironment = kovra.environment(faults);
    services.backupDatabases = std::make_shared<OneDatabase>(db);
    // One object serves both as the lookup of a profile's enumeration and as the maker of new
    // ones, so its counters see the calls of both sides. Null is enough for runs that need
    // neither.
    services.enumerations = enumerations;
    services.enumerationRuns = enumerations;
    auto m = w.backupManager(services);
    m->setExecutorPath(test::kovraPath());
    m->setFileFolderSetForOperation({kovra.sourceRoot() + "/set"});
    VexloOperationManager::Flows flows;
    flows.checksum = VexloOperationManager::checksumFlow();
    m->setFlows(flows);
    m->startBackup();
    return m;
  }
  bool untilOver() {
    // An end alone is not enough: the controller must also have nothing in flight, or a test could
    // read its calls too early. The limit of 240 s keeps a run that hangs from blocking the tests.
    return test::runClockUntil(*w.clock, [&] { return w.controller.outcomes() > 0 && w.controller.inFlight() == 0; },
                               std::chrono::seconds(240));
  }
  // The runs come back in the order they were recorded. A record without a mode reads as an empty
  // string and is passed over, without an exception.
  std::vector<nlohmann::json> runsOf(const std::string& mode) const {
    std::vector<nlohmann::json> out;
    for (const auto& inv : kovra.invocations())
      if (inv.value("mode", "") == mode) out.push_back(inv);
    return out;
  }
  // The paths of the lines of a dedup-check run's list, or of every backup list.
  static std::string pathOf(const std::string& line) {
    // A line is a path, a colon and a checksum. The last colon is the one that counts, as a path
    // may hold others: "/set/a:b.txt:ff" gives "/set/a:b.txt". A line without a colon is taken
    // whole, so a file listed as a plain path must have no colon in its name.
    const auto colon = line.rfind(':');
    return colon == std::string::npos ? line : line.substr(0, colon);
  }
  std::vector<std::string> listedPaths(const nlohmann::json& run) const {
    std::vector<std::string> out;
    // The list recorded with the run is preferred. Otherwise the list file named in the options is
    // read, which works only while that file still exists.
    if (run.contains("list")) {
      for (const auto& l : run["list"]) out.push_back(pathOf(l.get<std::string>()));
    } else {
      for (const auto& o : test::optionsOf(run))
        if (o.rfind("--files-from=", 0) == 0) {
          // 13 is the length of "--files-from=", so what remains is the path of the list file.
          std::istringstream in(test::fileText(o.substr(13)));
          std::string line;
          while (std::getline(in, line))
            if (!line.empty()) out.push_back(pathOf(line));
        }
    }
    // Sorted, so that the order in which an engine was given its files does not matter to the
    // comparisons. Expected lists have to be sorted too.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gathers the lists of all backup runs and keeps repeats: a file listed in two runs appears
  // twice and breaks an exact comparison.
  std::vector<std::string> uploaded() const {
    std::vector<std::string> out;
    for (const auto& r : runsOf("backup"))
      for (const auto& p : listedPaths(r)) out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads the table straight from the database file, past the controller, to see what was really
  // left in it.
  std::vector<std::string> checksumTable() const {
    return test::DatabaseFixture::rows(db->dbPath(), "SELECT HASH_VALUE FROM mvchecksum");
  }

  // The order of these members matters. The server tree is built from the world's root, and the
  // database from the account info, so each must be declared after what it uses.
  test::TwoEngineWorld w;
  test::KovraWorld kovra{w.root.at("world")};
  AccountType info;
  std::shared_ptr<DataBaseController> db;
};

TEST_F(ChecksumFlow, NewContentGoesUpOnceAndEveryCopyIsLinked) {
  // The server knows "alpha" under another path only, so both of its copies can be linked at once.
  // It does not know "beta", so one copy has to go up before the other two can be linked to it.
  onServer("/old-alpha.txt", "alpha");
  const auto a = addFiles({{"/set/a.txt", "alpha"}, {"/set/copies/a2.txt", "alpha"}});
  const auto b = addFiles({{"/set/b.txt", "beta"}, {"/set/copies/b2.txt", "beta"}, {"/set/copies/b3.txt", "beta"}});
  const auto z = addFiles({{"/set/empty.txt", ""}});
  const auto c = addFiles({{"/set/kept.txt", "gamma"}}, /*onServer=*/true);
  auto m = start();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  // One check of the two contents to back up (the empty file is never checked).
  const auto checks = runsOf("dedup-check");
  // At least two, as the linking also shows up as runs of this mode. The first is the content
  // check, and its list has one path for each distinct content: alpha and beta.
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(listedPaths(checks[0]).size(), 2u);
  // "beta" went up once, the empty file as a plain path; nothing else.
  const auto up = uploaded();
  ASSERT_EQ(up.size(), 2u) << ::testing::PrintToString(up);
  // Which of the three copies goes up is left open; exactly one of them must.
  EXPECT_EQ(std::count_if(up.begin(), up.end(), [&](const std::string& p) { return std::find(b.begin(), b.end(), p) != b.end(); }), 1);
  EXPECT_NE(std::find(up.begin(), up.end(), z[0]), up.end());
  // Every file of the set is on the server with its own bytes.
  for (const auto& p : a) EXPECT_EQ(stored(p), "alpha") << p;
  for (const auto& p : b) EXPECT_EQ(stored(p), "beta") << p;
  EXPECT_TRUE(fs::exists(kovra.serverRoot() + "/anna/home" + z[0])) << z[0];
  // Of the six files to back up, one copy of beta and the empty file were transferred, which
  // leaves four.
  EXPECT_EQ(m->dedupFilesFoundOnServer(), 4) << "a, a2 and the two copies of beta";
  EXPECT_EQ(m->failureFileCount(), 0);
  // The check and link lists and answers are in the daemon's own folder.
  EXPECT_TRUE(fs::exists(m->checkSumVexloTempPath() + "checksumLink0.txt"));
  EXPECT_TRUE(fs::exists(m->checkSumVexloTempPath() + "dedupLink-0.txt"));
  for (const auto& r : checks) {
    EXPECT_FALSE(r.value("argumentFile", "").empty()) << "secrets only in the argument file";
    EXPECT_EQ(r.value("uid", -1), 1000) << "the engine runs as the profile's user";
  }
  (void)c;
}

// A file found on the server is shown like a transferred one: with the
// run's own rate and its time left ("HH:MM:SS").
TEST_F(ChecksumFlow, ProgressOfAFileFoundOnTheServerCarriesItsTimeLeft) {
  onServer("/old-alpha.txt", "alpha");
  const auto a = addFiles({{"/set/a.txt", "alpha"}});
  addFiles({{"/set/b.txt", "beta"}});
  auto m = start();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  std::vector<Value> found;
  for (const Value& p : w.controller.progressReports())
    if (p.stringFor("tansferMode") == "[Sync File]" && p.stringFor("filename") == a[0]) found.push_back(p);
  // Stops here when there is no report, since the loop below would otherwise pass without having
  // checked anything.
  ASSERT_FALSE(found.empty());
  for (const Value& p : found) {
    const std::string left = p.stringFor("estimatedTime");
    // The length must be right before single characters are read. "00:00:05" has its colons at 2
    // and 5.
    ASSERT_EQ(left.size(), 8u) << left;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(left[0])) && left[2] == ':' && left[5] == ':') << left;
    EXPECT_EQ(p.stringFor("currentFilePercent"), "100");
    const std::string rate = p.stringFor("RemoteTransferSpeed");
    EXPECT_EQ(rate.substr(rate.size() - 4), "kB/s") << rate;
  }
}

// A profile that no local user holds: the content checks and link runs
// would run with the daemon's rights, so none is made and the run fails once.
TEST_F(ChecksumFlow, AProfileWithoutALocalUserMakesNoCheckAndFailsTheRun) {
  onServer("/old-alpha.txt", "alpha");
  addFiles({{"/set/a.txt", "alpha"}, {"/set/b.txt", "beta"}});
  // The user is removed after the database was set up and before the start, so the run itself is
  // the first to miss it.
  w.accounts.remove("mac");
  auto m = start();
  ASSERT_TRUE(untilOver());
  // Not even an upload is tried: the count covers runs of every mode.
  EXPECT_EQ(kovra.invocationCount(), 0u);
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFail"),
            std::vector<std::string>{"operationDidFailWithError The profile has no local user to run its engines."});
  EXPECT_TRUE(w.traced("has no local user: no content check or link run is made"));
}

TEST_F(ChecksumFlow, ASetWhollyOnTheServerEndsAtOnceWithoutAnEngine) {
  // Rows with status 0 leave nothing to check, link or send, and the run still has to report its
  // success.
  addFiles({{"/set/a.txt", "alpha"}, {"/set/b.txt", "beta"}}, /*onServer=*/true);
  auto m = start();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(kovra.invocationCount(), 0u);
}

TEST_F(ChecksumFlow, AFailedCheckCountsItsFilesAsFailedAndTheRunStillEnds) {
  addFiles({{"/set/a.txt", "alpha"}, {"/set/b.txt", "beta"}});
  auto m = start("fail-dedup-check");
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFailWithError").size(), 1u);
  // Both files count as failed, because the check that covered them gave no answer. Neither is
  // uploaded in its stead.
  EXPECT_EQ(m->failureFileCount(), 2);
  EXPECT_TRUE(uploaded().empty());
}

TEST_F(ChecksumFlow, ACancelDuringPagingEndsOnceWithTheChecksumTableEmptiedOnce) {
  // 1001 contents: two pages of checksums; the flow pauses after the first.
  std::vector<std::pair<std::string, std::string>> files;
  // Each content differs from the others, as equal ones would share a checksum and might then fit
  // on one page.
  for (int i = 0; i < 1001; ++i) files.emplace_back("/set/f" + std::to_string(i), "content " + std::to_string(i));
  addFiles(files, false, /*withSource=*/false);
  auto m = start();
  // Waits in real time and leaves the virtual clock alone. Once the first page is counted and
  // someone waits on that clock, the flow is held in its pause, so the cancel is certain to fall
  // between the two pages.
  ASSERT_TRUE(test::eventually([&] { return m->checkSumFileCount() == 1 && w.clock->waiterCount() > 0; },
                               std::chrono::seconds(60)));
  m->CancelBackupProcess();
  ASSERT_TRUE(untilOver());
  // The end may be reported before the table is emptied, so the clock is driven on until the trace
  // shows it.
  EXPECT_TRUE(test::runClockUntil(*w.clock, [&] { return w.traced("the checksum table is emptied"); }));
  // Let the flow go all the way out before counting.
  m.reset();
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidCancel").size(), 1u);
  int resets = 0;
  // The comparison adds 1 for a line with the text and 0 for the others.
  for (const auto& l : w.traceLines()) resets += l.find("the checksum table is emptied") != std::string::npos;
  EXPECT_EQ(resets, 1);
  EXPECT_TRUE(checksumTable().empty());
  EXPECT_EQ(runsOf("dedup-check").size(), 1u) << "no second page was checked";
  EXPECT_TRUE(uploaded().empty());
}

class DatabaseFedLists : public ChecksumFlow {
 protected:
  // Type 2 also enters through the checksum flow, but takes its lists from the database without
  // asking the server about contents.
  DatabaseFedLists() : ChecksumFlow(2) {}
};

TEST_F(DatabaseFedLists, ATypeTwoAccountListsOnlyWhatIsNotOnTheServer) {
  const auto up = addFiles({{"/set/a.txt", "alpha"}, {"/set/b.txt", "beta"}});
  addFiles({{"/set/kept.txt", "gamma"}}, /*onServer=*/true);
  auto m = start();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  // Copied because uploaded() is sorted, while addFiles returns the paths in the order they were
  // added.
  auto expected = up;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(uploaded(), expected);
  EXPECT_TRUE(runsOf("dedup-check").empty());
  for (const auto& p : up) EXPECT_FALSE(stored(p).empty()) << p;
}

// The volumes the account's enumeration found gone while it walked are the
// run's own: the controller reports them with the result.
TEST_F(DatabaseFedLists, TheEnumerationsEjectedVolumesAreTakenOverAtTheEnd) {
  const std::string disk = w.root.at("media/Disk");
  const auto up = addFiles({{"/set/a.txt", "alpha"}});
  auto enumerations = std::make_shared<Enumerations>();
  auto registered = std::make_shared<FillingEnumeration>();
  registered->checksumStatus = 2;  // walked, checksum pass over
  enumerations->registered = registered;
  // Given with a slash at its end and expected back without one: the path is brought to one form
  // when it is taken over.
  enumerations->ejected = {disk + "/"};
  auto m = start("", enumerations);
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  EXPECT_EQ(uploaded(), up);
  EXPECT_EQ(m->filesConsideredForBackup(), 1);
  EXPECT_EQ(m->ejectedVolumeSetForInteractiveBackup(), std::vector<std::string>{disk});
}

class OrdinaryDatabaseFlow : public ChecksumFlow {
 protected:
  // Type 0 goes to the database flow, which start() does not install. The tests of this fixture
  // therefore build their services and flows themselves.
  OrdinaryDatabaseFlow() : ChecksumFlow(0) {}
};

TEST_F(OrdinaryDatabaseFlow, EmptiesTheDatabaseEnumeratesAfreshAndListsEveryFileFromPages) {
  // A row left from an earlier enumeration goes with the emptied database.
  addFiles({{"/gone/old.txt", "old"}}, false, /*withSource=*/false);
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i)
    files.push_back(kovra.sourceRoot() + kovra.addSourceFile("/set/f" + std::to_string(i) + ".txt",
                                                              "bytes of " + std::to_string(i)));
  auto enumerations = std::make_shared<Enumerations>();
  enumerations->registered = std::make_shared<FillingEnumeration>();  // the profile's earlier one
  auto table = FileTableAccess::of(db);
  // Stands in for the fresh enumeration's walk. It holds the table and the files by reference, so
  // both must outlive the run.
  enumerations->walk = [&] {
    std::vector<EnumeratedRecord> first, second;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The first two files go into one batch and the other three into a second, so the listing
      // has to go on while records are still arriving.
      struct stat st {};
      ::stat(files[i].c_str(), &st);
      (i < 2 ? first : second).push_back(EnumeratedRecord{files[i], "03-01-2024 09:15:00", st.st_size, 0});
    }
    ASSERT_TRUE(table->addFilestoDBWithFilePathDetails(first, "mac", "Online"));
    // Sleeps on the virtual clock and wakes only because untilOver moves it. A real sleep would
    // not make the flow wait between the batches.
    w.clock->sleepFor(std::chrono::seconds(3));
    ASSERT_TRUE(table->addFilestoDBWithFilePathDetails(second, "mac", "Online"));
  };
  auto services = w.services();
  services.engineEnvironment = kovra.environment();
  services.backupDatabases = std::make_shared<OneDatabase>(db);
  services.enumerations = enumerations;
  services.enumerationRuns = enumerations;
  auto m = w.backupManager(services);
  m->setExecutorPath(test::kovraPath());
  m->setFileFolderSetForOperation({kovra.sourceRoot() + "/set"});
  VexloOperationManager::Flows flows;
  flows.database = VexloOperationManager::databaseFlow();
  m->setFlows(flows);
  m->startBackup();
  ASSERT_TRUE(untilOver());
  // Destroying the manager first lets its work come to an end, so that a late second end or
  // removal would be in the counts below.
  m.reset();
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  EXPECT_EQ(enumerations->made, std::vector<std::string>{"Anna/mac"});
  EXPECT_EQ(enumerations->removed.load(), 2) << "the earlier one, and the fresh one at the end";
  auto expected = files;
  std::sort(expected.begin(), expected.end());
  // The exact list also shows that the old row is gone: its path would otherwise be listed with
  // the five.
  EXPECT_EQ(uploaded(), expected);
  // An ordinary account's files go under its computer's folder, byte for byte.
  for (const auto& f : files) EXPECT_EQ(stored("/Mac1" + f), test::fileText(f)) << f;
}

// The fresh enumeration's exclusions and the volumes it found gone are taken
// over before it is removed.
TEST_F(OrdinaryDatabaseFlow, TheFreshWalksExclusionsAndEjectedVolumesAreTakenOver) {
  const std::string file = kovra.sourceRoot() + kovra.addSourceFile("/set/one.txt", "one");
  const std::string disk = w.root.at("media/Stick");
  auto enumerations = std::make_shared<Enumerations>();
  // This time without a slash at the end; the volume must come back unchanged.
  enumerations->ejected = {disk};
  enumerations->excluded = true;
  auto table = FileTableAccess::of(db);
  enumerations->walk = [&] {
    struct stat st {};
    ::stat(file.c_str(), &st);
    ASSERT_TRUE(table->addFilestoDBWithFilePathDetails({EnumeratedRecord{file, "03-01-2024 09:15:00", st.st_size, 0}},
                                                       "mac", "Online"));
  };
  auto services = w.services();
  services.engineEnvironment = kovra.environment();
  services.backupDatabases = std::make_shared<OneDatabase>(db);
  services.enumerations = enumerations;
  services.enumerationRuns = enumerations;
  auto m = w.backupManager(services);
  m->setExecutorPath(test::kovraPath());
  m->setFileFolderSetForOperation({kovra.sourceRoot() + "/set"});
  VexloOperationManager::Flows flows;
  flows.database = VexloOperationManager::databaseFlow();
  m->setFlows(flows);
  // Read before the start, so that the value found afterwards is known to come from the walk.
  EXPECT_FALSE(m->isExcludedFromBackupSet());
  m->startBackup();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  EXPECT_EQ(uploaded(), std::vector<std::string>{file});
  EXPECT_TRUE(m->isExcludedFromBackupSet());
  EXPECT_EQ(m->ejectedVolumeSetForInteractiveBackup(), std::vector<std::string>{disk});
  // One removal and not two, as no earlier enumeration was registered for this profile.
  EXPECT_EQ(enumerations->removed.load(), 1);
  EXPECT_EQ(m->filesConsideredForBackup(), 1) << "the totals, counted beside the listing, landed before its end";
}

// A cancel or a stopped backup stops the enumeration an ordinary account's
// run registered for the profile; a de-duplicating account's enumeration is
// the account's own and goes on.
TEST(RegisteredEnumerationStop, OnlyAnOrdinaryAccountsEnumerationIsStopped) {
  for (const std::int32_t type : {0, 1, 2}) {
    test::TwoEngineWorld w(type);
    auto enumerations = std::make_shared<Enumerations>();
    enumerations->registered = std::make_shared<FillingEnumeration>();
    auto services = w.services();
    services.enumerations = enumerations;
    services.enumerationRuns = enumerations;
    auto m = w.backupManager(services);
    VexloOperationManager::Flows flows;
    flows.stopEnumeration = VexloOperationManager::registeredEnumerationStopFlow();
    m->setFlows(flows);
    // No run was started, and both calls still reach the stop flow. For type 0 each of them stops
    // the enumeration once, which gives 2.
    m->StopBackupSizeCalculation();
    m->CancelBackupProcess();
    EXPECT_EQ(enumerations->stopped.load(), type == 0 ? 2 : 0) << "account type " << type;
  }
}

// A run fed from the backup database (its dedup status YES) keeps the
// database's count of the set at its successful end, not the count of what
// reached the engines' lists: a name no list can hold is counted all the same.
TEST_F(OrdinaryDatabaseFlow, ASuccessfulEndKeepsTheDatabasesCountOfTheSet) {
  const std::string one = kovra.sourceRoot() + kovra.addSourceFile("/set/one.txt", "one");
  const std::string two = kovra.sourceRoot() + kovra.addSourceFile("/set/two.txt", "two");
  auto enumerations = std::make_shared<Enumerations>();
  auto table = FileTableAccess::of(db);
  enumerations->walk = [&] {
    std::vector<EnumeratedRecord> records;
    for (const auto& file : {one, two}) {
      struct stat st {};
      ::stat(file.c_str(), &st);
      records.push_back(EnumeratedRecord{file, "03-01-2024 09:15:00", st.st_size, 0});
    }
    // The line break in the name cannot be written into a list that has one path per line. The
    // record exists in the database only, with a size of 3 and no file behind it.
    records.push_back(EnumeratedRecord{kovra.sourceRoot() + "/set/two\nlines.txt", "03-01-2024 09:15:00", 3, 0});
    ASSERT_TRUE(table->addFilestoDBWithFilePathDetails(records, "mac", "Online"));
  };
  auto services = w.services();
  services.engineEnvironment = kovra.environment();
  services.backupDatabases = std::make_shared<OneDatabase>(db);
  services.enumerations = enumerations;
  services.enumerationRuns = enumerations;
  auto m = w.backupManager(services);
  m->setExecutorPath(test::kovraPath());
  m->setFileFolderSetForOperation({kovra.sourceRoot() + "/set"});
  VexloOperationManager::Flows flows;
  flows.database = VexloOperationManager::databaseFlow();
  m->setFlows(flows);
  m->startBackup();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  // Two paths reach the engine while the total below is 3: the count comes from the database and
  // is not overwritten by the number listed.
  EXPECT_EQ(uploaded(), (std::vector<std::string>{one, two}));
  EXPECT_EQ(m->filesConsideredForBackup(), 3);
}

TEST(DatabaseFedListCuts, WhatIsHandedOverOfTheWaitingRecords) {
  struct Case {
    std::size_t waiting;
    bool flush;
    std::size_t handed;
  };
  // With 8000 or more waiting, 2000 are handed over whether flushing or not. Below that a listing
  // holds its records back, while a flush gives out the rest at once, as with 7999. An empty list
  // gives 0 either way.
  for (const Case& c : {Case{9000, false, 2000}, Case{7000, false, 0}, Case{8000, false, 2000}, Case{7999, true, 7999},
                        Case{9000, true, 2000}, Case{0, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.waiting) + (c.flush ? " flush" : " listing"));
    EXPECT_EQ(two_engine_db_lists::toHandOver(c.waiting, c.flush), c.handed);
  }
  // 9000 waiting while listing: one cut of 2000, then 7000 wait.
  std::size_t waiting = 9000, cuts = 0;
  // Ends as soon as nothing is handed over. The first cut takes 9000 to 7000, which is too few for
  // another while listing.
  while (std::size_t n = two_engine_db_lists::toHandOver(waiting, false)) {
    waiting -= n;
    ++cuts;
  }
  EXPECT_EQ(cuts, 1u);
  EXPECT_EQ(waiting, 7000u);
}

}  // namespace
}  // namespace tarsel
