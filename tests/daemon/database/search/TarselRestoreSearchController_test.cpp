/*
 * Drives restore searches along four roads: the process library, the command executer, the local
 * restore database and a walk over the drive folder. A test prepares server files or database
 * rows, takes a controller from make(), sets its path and mode, starts the search and then waits
 * in waitForEnd() for the end that the delegate recorded: finish, cancel or a text beginning with
 * fail:. The delegate's names and batches show what was found, while runs() shows the options and
 * environment the engine logged. Path and mode are set before the start, because the command line
 * and the database location depend on them.
 */
#include "daemon/database/search/TarselRestoreSearchController.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/Eventually.h"
#include <nlohmann/json.hpp>

#include "tests/daemon/database/search/SearchTestSupport.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Holds one account whose values can be recognised in a command line. Both pw-secret and
// key-secret contain the word secret, so one look for that word in argv covers the password and
// the key. Controllers are handed addresses of fixture members, so they are locals of the tests
// and go before the fixture does.
class RestoreSearch : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    fs::create_directories(root_.at("/kovra"));
    world_ = std::make_unique<KovraWorld>(root_.at("/kovra"));
    user_.setUserName("Alice");
    // The two names differ so that an expected line tells which one a road uses. A Vexlo search
    // logs in as alice, the older account's process library search as AliceOld, and its executer
    // search as Alice.
    user_.setLoggedUserName("AliceOld");
    user_.setEncodedPwd("pw-secret");
    user_.setEncodedPrivKey("key-secret");
    user_.setDeviceID("DEV-1");
    // The port is stored as a complete option, so it appears in the expected lists exactly as
    // written here.
    user_.setPort("--port=443");
    user_.setVexloServerIP("srv.example");
    user_.setServerIP("127.0.0.1");
    user_.setServerRoot("root7");
    // The catalog is shared with the controllers from make(). A test can therefore move the
    // destination drive after its controller exists.
    catalog_ = std::make_shared<TSSupportFileManager>(accounts_);
    catalog_->setTarselUserName("Alice");
    catalog_->setProfileName("anna");
    catalog_->setDestinationDrive(root_.at("/drive"), true);
    fs::create_directories(root_.at("/drive"));
  }
  // Builds a controller that still needs its path root and, where the defaults do not fit, its
  // mode. The dedup flag is what the databases service answers about the account; faults goes into
  // the engine's environment, as in hang-after=1, and an empty text asks for no fault.
  std::unique_ptr<TarselRestoreSearchController> make(bool dedup, const std::string& faults = "") {
    RestoreSearchServices s;
    auto settings = std::make_shared<FakeSearchEngineSettings>();
    // An error text with "connection reset" in it gives 2, any other gives 1. The retry test's
    // fault carries that phrase, while "invalid device id" falls to 1. The match is
    // case-sensitive, so the text has to arrive in lower case.
    settings->failure = [](const std::string& lower) {
      return lower.find("connection reset") != std::string::npos ? 2 : 1;
    };
    s.engineSettings = settings;
    auto databases = std::make_shared<FakeSearchDatabases>();
    databases->dedup = dedup;
    // The lambda captures the fixture and uses its clock, so the services must not be called once
    // the fixture is gone.
    databases->restore = [this](const std::string& path, bool dedupUser) {
      restoreDbPath_ = path;
      return LocalDatabaseQueueWrapper::initWithDbPath(path, dedupUser, clock_.inner());
    };
    s.databases = databases;
    s.environment = world_->environment(faults);
    s.clock = &clock_.inner();
    s.spawner = &test::realSpawner();
    // The services are moved into the controller, so s is spent after this line.
    auto c = std::make_unique<TarselRestoreSearchController>(user_, std::move(s));
    // A test that needs a recorder of its own calls setDelegate() again before it starts the
    // search.
    c->setDelegate(&delegate_);
    c->setExecutorPath(kovraDedupPath());
    c->setMTSSupportFileManger(catalog_);
    return c;
  }
  // The log grows over the whole test and is not reset between searches. Tests that loop over
  // cases note its size first and compare afterwards.
  std::vector<nlohmann::json> runs() const { return world_->invocations(); }
  // A run logged without options gives an empty list instead of throwing.
  static Rows options(const nlohmann::json& run) { return run.value("options", Rows{}); }

  std::unique_ptr<KovraWorld> world_;
  TarselUserData user_;
  std::shared_ptr<TSSupportFileManager> catalog_;
  RecordingSearchDelegate delegate_;
  std::string restoreDbPath_;
};

// Goes through one table twice. The first pass compares the list that argumentsForSearch() builds,
// the second starts the search and compares what the engine logged. Whole lists are compared, so
// an option in the wrong place fails just as a missing one does.
TEST_F(RestoreSearch, EveryRoadBuildsItsCommandLine) {
  // The path root /Users/a/ keeps its leading slash after home/, which gives the double slash. The
  // older account's source in row 8 has a single one.
  const std::string S = "alice@srv.example::home//Users/a/";
  const Rows base{"E", "--timeout=900", "--case", "--xml-output", "--encode", "--search"};
  auto with = [&](Rows tail) {
    Rows r = base;
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  };
  // type and trash are put into the delegate's detailedType and trashType; the other flags go to
  // the controller's setters.
  struct Road {
    const char* name;
    bool vexlo, dedup, folderVersion;
    int type, trash;
    Rows expected;
  };
  // With Vexlo on, a dedup account gets --device-id=DEV-1, and rows 2, 6 and 7 go without it. Type
  // 3 gives --trash to a dedup account even with trash 0 (row 3), but a plain account needs trash
  // 1 for it: row 6 has it, row 7 gets --file instead. Type 5 (row 4) has an order of its own,
  // with --all in the place of --case and no --search. Row 8 ignores the account's port 443 and
  // uses 65368.
  const std::vector<Road> roads{
      {"1", true, true, true, 0, 0,
       with({"--file", "--prv-versions=4", "--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret",
             "--device-id=DEV-1", "--o=O", "--e=R", "--port=443", S})},
      {"2", true, false, true, 0, 0,
       with({"--file", "--prv-versions=4", "--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret", "--o=O",
             "--e=R", "--port=443", S})},
      {"3", true, true, false, 3, 0,
       with({"--trash", "--proxy=", "--o=O", "--e=R", "--password-file=pw-secret", "--pvt-key=key-secret",
             "--device-id=DEV-1", "--port=443", S})},
      {"4", true, true, false, 5, 0,
       {"E", "--timeout=900", "--all", "--xml-output", "--encode", "--snap-shot2", "--snapshot-sdate=0",
        "--snapshot-edate=2024-03-01", "--o=O", "--e=R", "--proxy=", "--case", "--password-file=pw-secret",
        "--pvt-key=key-secret", "--device-id=DEV-1", "--port=443", S}},
      {"5", true, true, false, 0, 0,
       with({"--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret", "--device-id=DEV-1", "--file", "--o=O",
             "--e=R", "--port=443", S})},
      {"6", true, false, false, 3, 1,
       with({"--trash", "--proxy=", "--o=O", "--e=R", "--password-file=pw-secret", "--pvt-key=key-secret",
             "--port=443", S})},
      {"7", true, false, false, 3, 0,
       with({"--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret", "--file", "--o=O", "--e=R",
             "--port=443", S})},
      {"8", false, false, false, 0, 0,
       {"E", "-n", "-r", "-v", "-t", "--timeout=900", "--progress", "--block-size=30720", "--xml-output", "--o=O",
        "--e=R", "--port=65368", "AliceOld@srv.example::mervo/Users/a/"}},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    auto c = make(r.dedup);
    // A short path replaces the real engine, so the first element of the list is the same on every
    // machine.
    c->setExecutorPath("E");
    c->setIsVexlo(r.vexlo);
    c->setIsFolderVersionRestore(r.folderVersion);
    c->setFolderVersion(4);
    c->setPathRoot("/Users/a/");
    // delegate_ is shared by all rows and keeps its values, so each row sets both fields, zeros
    // included.
    delegate_.detailedType = r.type;
    delegate_.trashType = r.trash;
    EXPECT_EQ(c->argumentsForSearch("O", "R"), r.expected);
  }
  // The same lists as the engine received them (its log): the options
  // without the engine, the search's own output and error files.
  const std::string work =
      fillPlaceholders(MVLocalizedString("RootUserFolder"), {"Alice"}) + "/Operation/RestoreSearch/";
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    // Each row has its own recorder. With the shared one, waitForEnd() could return the end of an
    // earlier row.
    RecordingSearchDelegate d;
    d.detailedType = r.type;
    d.trashType = r.trash;
    auto c = make(r.dedup);
    c->setDelegate(&d);
    c->setIsVexlo(r.vexlo);
    c->setIsFolderVersionRestore(r.folderVersion);
    c->setFolderVersion(4);
    c->setPathRoot("/Users/a/");
    // The size must grow by exactly one, which also shows that no row caused a second engine run.
    const std::size_t before = runs().size();
    c->startSearchWithProcessLib();
    // Any end will do, since this pass judges the options and not the result of the search.
    EXPECT_FALSE(d.waitForEnd().empty());
    const auto all = runs();
    ASSERT_EQ(all.size(), before + 1);
    // Skips the first element, the engine path, which is no option. O and R then become the real
    // paths; work already ends in a slash, so the file names are simply appended.
    Rows expected(r.expected.begin() + 1, r.expected.end());
    for (auto& o : expected) {
      if (o == "--o=O") o = "--o=" + work + "OutData.txt";
      if (o == "--e=R") o = "--e=" + work + "ErrorData.txt";
    }
    EXPECT_EQ(options(all.back()), expected);
    // In the Vexlo rows the options just compared do contain both secrets. Their absence from argv
    // means that they travelled in the argument file and not on the command line, which other
    // users of the machine can list.
    EXPECT_EQ(all.back()["argv"].dump().find("secret"), std::string::npos);
  }
}

// Three files lie on the server, but z.txt is below /Users/b/ and the path root is /Users/a/, so
// two names and a FileCount() of 2 are expected.
TEST_F(RestoreSearch, AnOnlineFolderRestoreGetsTheEngineItemsWithSecretsOnlyInTheArgumentFile) {
  world_->addServerFile("alice", "Users/a/x.txt", "one");
  world_->addServerFile("alice", "Users/a/sub/y.txt", "two");
  world_->addServerFile("alice", "Users/b/z.txt", "three");
  auto c = make(true);
  c->setPathRoot("/Users/a/");
  c->startSearchWithProcessLib();
  EXPECT_EQ(delegate_.waitForEnd(), "finish");
  EXPECT_EQ(delegate_.names(), (Rows{"/Users/a/sub/y.txt", "/Users/a/x.txt"}));
  EXPECT_EQ(c->FileCount(), 2u);
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  // The command line has a single argument because the options go through a file. Mode 0600 lets
  // only the file's owner read it.
  ASSERT_EQ(r[0]["argv"].size(), 1u);
  EXPECT_EQ(r[0]["argv"].dump().find("secret"), std::string::npos);
  EXPECT_EQ(r[0]["argumentFileMode"], "0600");
  const Rows o = options(r[0]);
  EXPECT_NE(std::find(o.begin(), o.end(), "--password-file=pw-secret"), o.end());
  EXPECT_EQ(o.back(), "alice@srv.example::home//Users/a/");
  // This road passes the password as an option in that file, so the environment variable must stay
  // unset.
  EXPECT_FALSE(r[0]["env"].contains("RSYNC_PASSWORD"));
}

TEST_F(RestoreSearch, AnOlderAccountGetsFlatLinesAndItsPasswordOnlyInTheEnginesEnvironment) {
  world_->addServerFile("AliceOld", "../mervo/Users/a/x.txt", "one");
  // Lies in the searched folder, yet the single name expected below shows that the search leaves
  // it out.
  world_->addServerFile("AliceOld", "../mervo/Users/a/filelist_final.ldb", "skip");
  auto c = make(false);
  c->setIsVexlo(false);
  c->setPathRoot("/Users/a/");
  c->setParentFolderPath("/Users/a/");
  c->startSearchWithProcessLib();
  EXPECT_EQ(delegate_.waitForEnd(), "finish");
  EXPECT_EQ(delegate_.names(), (Rows{"/Users/a/x.txt"}));
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["env"]["RSYNC_PASSWORD"], "pw-secret");
  EXPECT_EQ(r[0]["env"]["SHELL"], "/bin/sh");
  EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);  // never in the daemon's own
}

TEST_F(RestoreSearch, AnEarlyRetryErrorRerunsOnceWithTheNewArguments) {
  world_->addServerFile("alice", "Users/a/x.txt", "one");
  // The fault stays in the environment, so the rerun meets the same error. Two logged runs
  // followed by a fail: end show that one retry is the limit.
  auto c = make(true, "critical=kovra error: connection reset by peer");
  c->setPathRoot("/Users/a/");
  c->startSearchWithProcessLib();
  const std::string end = delegate_.waitForEnd();
  // rfind with position 0 matches at the beginning only, so this is a prefix test; the text after
  // fail: is printed when it does not hold.
  EXPECT_EQ(end.rfind("fail:", 0), 0u) << end;  // the second try fails for good
  const auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  const Rows first = options(r[0]);
  const Rows second = options(r[1]);
  EXPECT_EQ(std::count(first.begin(), first.end(), "--search-criteria=2"), 0);
  EXPECT_EQ(std::count(second.begin(), second.end(), "--search-criteria=2"), 1);
  // The criteria right after the proxy option.
  const std::string work = root_.at("/var/lib/tarsel/users/Alice/Operation/RestoreSearch");
  EXPECT_EQ(second, (Rows{"--timeout=900", "--case", "--xml-output", "--encode", "--search", "--proxy=",
                          "--search-criteria=2", "--password-file=pw-secret", "--pvt-key=key-secret",
                          "--device-id=DEV-1", "--file", "--o=" + work + "/OutData.txt",
                          "--e=" + work + "/ErrorData.txt", "--port=443", "alice@srv.example::home//Users/a/"}));
  const Rows events = delegate_.events();
  EXPECT_EQ(events.front(), "start");
  // Each try reports its own start, so a delegate has to accept a second start before the one end
  // arrives.
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string("start")), 2);
}

TEST_F(RestoreSearch, AFolderOfALocalRestoreComesFromTheRestoreDatabase) {
  auto c = make(false);
  // Asked before the rows are written, because they have to go into the very file that the search
  // will open.
  const std::string path = c->restoreDatabasePath();
  EXPECT_EQ(path, root_.at("/drive/TarselLocal/Alice/LDB/Alice.mvenc"));
  auto db = LocalDatabaseQueueWrapper::initWithDbPath(path, false, clock_.inner());
  ASSERT_TRUE(db);
  using Row = LocalDatabaseQueueWrapper::Row;
  // The last value is enc followed by the path, so the row found can be told by its text:
  // /Mac1/Users/a/f.txt becomes enc/Mac1/Users/a/f.txt.
  auto row = [](const std::string& p) {
    return Row{p, "2024-05-06", 10, "NA", "NA", false, "NA", "NA", 1, "FID", "Mac1", "enc" + p};
  };
  ASSERT_TRUE(db->updateLocalDatabase({row("/Mac1/Users/a/f.txt"), row("/Mac1/Users/b/g.txt")},
                                      LocalDatabaseQueueWrapper::kInsert));
  // Lets go of the test's own handle before the controller opens the same file.
  db.reset();
  c->setOpType(TarselRestoreSearchController::kFolderRestore);
  // Of the two rows only f.txt lies below this folder, so one batch with one item is expected. The
  // path begins with the computer name, as the rows do.
  c->setPathRoot("/Mac1/Users/a");
  c->startLocalSearch();
  EXPECT_EQ(delegate_.waitForEnd(), "finish");
  ASSERT_EQ(delegate_.batches().size(), 1u);
  EXPECT_EQ(delegate_.batches()[0].size(), 1u);
  EXPECT_EQ(delegate_.batches()[0].at(0).stringFor("encFilename"), "enc/Mac1/Users/a/f.txt");
  EXPECT_EQ(c->FileCount(), 1u);
  c->closeFileSearchDBQuery();
}

// A de-duplicating account's backup writes its drive rows into the database
// of their computer folder (LDBNEW/<computer>/); a folder restore reads them there.
TEST_F(RestoreSearch, ADedupFolderRestoreReadsTheDatabaseItsBackupWrites) {
  auto c = make(true);
  c->setOpType(TarselRestoreSearchController::kFolderRestore);
  c->setPathRoot("/Mac1/Users/a");
  // The path root has to be set by now, since its first component, Mac1, becomes the computer
  // folder in the result. The plain account's path has no such folder and can be asked for before
  // any root is set.
  const std::string path = c->restoreDatabasePath();
  EXPECT_EQ(path, root_.at("/drive/TarselLocal/Alice/LDBNEW/Mac1/Alice.mvenc"));
  auto db = LocalDatabaseQueueWrapper::initWithDbPath(root_.at("/drive/TarselLocal/Alice/LDBNEW/Mac1/Alice.mvenc"),
                                                      true, clock_.inner());
  ASSERT_TRUE(db);
  using Row = LocalDatabaseQueueWrapper::Row;
  auto row = [](const std::string& p) {
    // A row for a dedup account has one value more than a plain one: a text of sum and the path,
    // in second place.
    return Row{p, "sum" + p, "2024-05-06", 10, "NA", "NA", false, "NA", "NA", 1, "FID", "Mac1", "enc" + p};
  };
  ASSERT_TRUE(db->updateLocalDatabase({row("/Mac1/Users/a/f.txt"), row("/Mac1/Users/b/g.txt")},
                                      LocalDatabaseQueueWrapper::kInsert));
  db.reset();
  c->startLocalSearch();
  EXPECT_EQ(delegate_.waitForEnd(), "finish");
  ASSERT_EQ(delegate_.batches().size(), 1u);
  ASSERT_EQ(delegate_.batches()[0].size(), 1u);
  EXPECT_EQ(delegate_.batches()[0].at(0).stringFor("encFilename"), "enc/Mac1/Users/a/f.txt");
  c->closeFileSearchDBQuery();
  EXPECT_FALSE(fs::exists(root_.at("/drive/TarselLocal/Alice/LDB"))) << "no database made elsewhere";
}

TEST_F(RestoreSearch, ALocalStartWithoutItsDriveReportsAFailure) {
  auto c = make(false);
  // No such folder is created, so the drive counts as missing. The search must still report an
  // end, or a caller waiting for one would hang.
  catalog_->setDestinationDrive(root_.at("/unplugged"), true);
  c->setOpType(TarselRestoreSearchController::kFolderRestore);
  c->startLocalSearch();
  EXPECT_EQ(delegate_.waitForEnd().rfind("fail:", 0), 0u);
}

// Expects /Mac2/6D8E774E749/Users/b/g.txt on the drive to be reported as /Mac2/Users/b/g.txt: the
// computer name stays and the folder below it drops out.
TEST_F(RestoreSearch, TheDriveWalkNamesFilesByComputerAndPathBelowItsFolder) {
  const std::string base = root_.at("/drive/TarselLocal/WIFI/Alice");
  // 25 files here and one for Mac2 make 26, more than one batch holds: the first has 20 and 6 are
  // left for later.
  for (int i = 0; i < 25; ++i)
    root_.writeFile("/drive/TarselLocal/WIFI/Alice/Mac1/6D8E774E749/Users/a/f" + std::to_string(i) + ".txt", "x");
  root_.writeFile("/drive/TarselLocal/WIFI/Alice/Mac2/6D8E774E749/Users/b/g.txt", "x");
  // LDBNEW lies beside the computer folders but is none of them. A count of 26 and not 27 shows
  // that the walk passes it by.
  root_.writeFile("/drive/TarselLocal/WIFI/Alice/LDBNEW/ignored.txt", "x");
  {
    auto c = make(false);
    c->setMIsGlobalSearch(true);
    // In a global search this key lets every file through, whichever computer it belongs to.
    c->setSearchKey("%");
    c->performSearchUsingTempFolderStructure();
    EXPECT_EQ(delegate_.waitForEnd(), "finish");
    const Rows names = delegate_.names();
    EXPECT_EQ(names.size(), 26u);
    EXPECT_NE(std::find(names.begin(), names.end(), "/Mac2/Users/b/g.txt"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "/Mac1/Users/a/f7.txt"), names.end());
    EXPECT_EQ(delegate_.batches().front().size(), 20u);  // batches of 20
  }
  // delegate_ already holds the first search's finish and names, so the second search gets a fresh
  // recorder.
  RecordingSearchDelegate one;
  auto c = make(false);
  c->setDelegate(&one);
  // Without the global flag the key is a path that begins with the computer name, which leaves the
  // one file of Mac2.
  c->setSearchKey("/Mac2/Users");
  c->performSearchUsingTempFolderStructure();
  EXPECT_EQ(one.waitForEnd(), "finish");
  EXPECT_EQ(one.names(), (Rows{"/Mac2/Users/b/g.txt"}));
}

TEST_F(RestoreSearch, CancelEndsAnEngineSearchWithSearchDidCancel) {
  world_->addServerFile("alice", "Users/a/x.txt", "one");
  world_->addServerFile("alice", "Users/a/y.txt", "two");
  // The fault keeps the engine from finishing by itself. Without it the search could be over
  // before cancelSearch() is called, and the end would be finish.
  auto c = make(true, "hang-after=1");
  c->setPathRoot("/Users/a/");
  c->startSearchWithProcessLib();
  // Waiting for the first counted file makes sure that the cancel meets a search already
  // delivering results.
  ASSERT_TRUE(eventually([&] { return c->FileCount() >= 1; }, std::chrono::seconds(30)));
  c->cancelSearch();
  EXPECT_EQ(delegate_.waitForEnd(), "cancel");
  const Rows events = delegate_.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string("finish")), 0);
}

// --- the command executer's road ---

TEST_F(RestoreSearch, EveryExecuterRoadBuildsItsOptions) {
  const std::string S = "alice@srv.example::home//Users/a/";
  // Unlike the process library's lists, these start without the engine path and have no --o and
  // --e options.
  const Rows base{"--timeout=900", "--case", "--xml-output", "--encode", "--search"};
  auto with = [&](Rows tail) {
    Rows r = base;
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  };
  struct Road {
    const char* name;
    bool vexlo, dedup, folderVersion;
    int type;
    Rows expected;
  };
  // Row 6 has the same flags and type as row 7 of the process library's table and also gets
  // --file. Row 7 here differs from that road's older account in three places: a timeout of 90,
  // the account's own port 443 and the name Alice where the other uses AliceOld.
  const std::vector<Road> roads{
      {"1", true, true, true, 0,
       with({"--file", "--prv-versions=4", "--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret",
             "--device-id=DEV-1", "--port=443", S})},
      {"2", true, false, true, 0,
       with({"--file", "--prv-versions=4", "--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret",
             "--port=443", S})},
      {"3", true, true, false, 3,
       with({"--trash", "--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret", "--device-id=DEV-1",
             "--port=443", S})},
      {"4", true, true, false, 5,
       {"--timeout=900", "--all", "--xml-output", "--encode", "--snap-shot2", "--snapshot-sdate=0",
        "--snapshot-edate=2024-03-01", "--proxy=", "--case", "--password-file=pw-secret", "--pvt-key=key-secret",
        "--device-id=DEV-1", "--port=443", S}},
      {"5", true, true, false, 0,
       with({"--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret", "--device-id=DEV-1", "--file",
             "--port=443", S})},
      {"6 (a trash restore of a plain account too)", true, false, false, 3,
       with({"--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret", "--file", "--port=443", S})},
      {"7: the stored user name as typed", false, false, false, 0,
       {"-n", "-r", "-v", "-t", "--timeout=90", "--progress", "--block-size=30720", "--port=443",
        "Alice@srv.example::mervo/Users/a/"}},
  };
  // Each road's options as the engine received them (its log), after the
  // options the controller built.
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    RecordingSearchDelegate d;
    d.detailedType = r.type;
    auto c = make(r.dedup);
    c->setDelegate(&d);
    c->setIsVexlo(r.vexlo);
    c->setIsFolderVersionRestore(r.folderVersion);
    c->setFolderVersion(4);
    c->setPathRoot("/Users/a/");
    // The same row is compared with the built list and with the engine's log, so the executer may
    // neither add, drop nor reorder an option.
    EXPECT_EQ(c->argumentsForCommandSearch(), r.expected);
    const std::size_t before = runs().size();
    c->startSearch();
    EXPECT_FALSE(d.waitForEnd().empty());
    const auto all = runs();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(options(all.back()), r.expected);
    EXPECT_EQ(all.back()["argv"].dump().find("secret"), std::string::npos);
  }
}

TEST_F(RestoreSearch, TheExecuterSearchReadsTheChunkFilesAndTheRestButNothingAnEarlierRunLeft) {
  // Enough files for the executer to write output chunks while the engine runs.
  for (int i = 0; i < 700; ++i)
    world_->addServerFile("alice", "Users/a/some-longer-folder-name/file-" + std::to_string(i) + ".txt", "x");
  world_->addServerFile("alice", "Users/b/elsewhere.txt", "y");
  const std::string chunks = CommandSearchRun::searchRefFolder("Alice");
  // searchRefFolder() gives a full path, while writeFile() takes one inside the test root, so the
  // root's own length is cut off the front. The leftover file must be there before startSearch(),
  // which has to clear it or pass it over.
  root_.writeFile(chunks.substr(root_.path().size()) + "/0000-left-over",
                  "<item fname=\"/Users/a/stale.txt\" size=\"1\" file_ver=\"1\"/>\n");
  auto c = make(true);
  c->setPathRoot("/Users/a/");
  c->startSearch();
  EXPECT_EQ(delegate_.waitForEnd(), "finish");
  const Rows names = delegate_.names();
  // Exactly 700 means that no file was lost or reported twice where one chunk ends and the next
  // begins, and that elsewhere.txt stayed out.
  EXPECT_EQ(names.size(), 700u);
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string("/Users/a/stale.txt")), 0);
  EXPECT_EQ(c->FileCount(), 700u);
  EXPECT_GE(delegate_.batches().size(), 2u);  // at least one chunk, then the rest
  // The chunk files are gone after the search, so the next one finds none of them.
  EXPECT_TRUE(fs::is_empty(chunks));
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["argv"].dump().find("secret"), std::string::npos);
  EXPECT_EQ(r[0]["argumentFileMode"], "0600");
  EXPECT_EQ(options(r[0]).back(), "alice@srv.example::home//Users/a/");
}

TEST_F(RestoreSearch, TheExecuterSearchOfAnOlderAccountGivesTheStoredPasswordToTheEngineAlone) {
  world_->addServerFile("Alice", "../mervo/Users/a/x.txt", "one");
  world_->addServerFile("Alice", "../mervo/Users/a/sub/y.txt", "two");
  // Stored in encrypted form, yet the engine must receive the plain text. This road takes the
  // stored password, where the process library's road used pw-secret.
  user_.setPassword(MervoExtension::encryptedString("stored-password"));
  auto c = make(false);
  c->setIsVexlo(false);
  c->setPathRoot("/Users/a/");
  c->setParentFolderPath("/Users/a/");
  c->startSearch();
  EXPECT_EQ(delegate_.waitForEnd(), "finish");
  EXPECT_EQ(delegate_.names(), (Rows{"/Users/a/sub/y.txt", "/Users/a/x.txt"}));
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["env"]["RSYNC_PASSWORD"], "stored-password");
  EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
  EXPECT_EQ(options(r[0]).back(), "Alice@srv.example::mervo/Users/a/");
}

TEST_F(RestoreSearch, AnExecuterSearchEndsOnceByFailureOrCancel) {
  world_->addServerFile("alice", "Users/a/x.txt", "one");
  struct Case {
    const char* name;
    bool vexlo;
    const char* faults;
    bool cancel;
    const char* end;
  };
  // end is a prefix: fail: is followed by a text that may vary, while cancel is the whole word.
  const Case cases[] = {
      {"a critical text", true, "critical=kovra error: invalid device id", false, "fail:"},
      {"an older account's error", false, "critical=rsync error: unknown module", false, "fail:"},
      {"a cancel while the engine runs", true, "hang-after=0", true, "cancel"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Declared before the controller, so it is destroyed after it and the controller's pointer
    // stays valid to the end of the turn.
    RecordingSearchDelegate d;
    const std::size_t before = runs().size();
    auto c = make(true, k.faults);
    c->setDelegate(&d);
    c->setIsVexlo(k.vexlo);
    c->setPathRoot("/Users/a/");
    c->startSearch();
    if (k.cancel) {
      // The engine hangs only after it has logged its run, so a longer log tells that it is
      // running and can be cancelled.
      ASSERT_TRUE(eventually([&] { return runs().size() > before; }, std::chrono::seconds(30)));
      c->cancelSearch();
    }
    const std::string end = d.waitForEnd();
    EXPECT_EQ(end.rfind(k.end, 0), 0u) << end;
    const Rows events = d.events();
    // Counts all three kinds of end together, so a finish that follows a cancel, or a second
    // failure, would make the sum 2.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e == "finish" || e == "cancel" || e.rfind("fail:", 0) == 0; }),
              1);
  }
}

}  // namespace
}  // namespace tarsel::test
