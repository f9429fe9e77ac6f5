// The older searches: the two-engine flow's restore search (its options,
// engine and local roads) and the two small searches of older accounts,
// run through the stand-in engine and real local file databases.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "daemon/database/search/OlderAccountSearch.h"
#include "daemon/database/search/SearchController.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/daemon/database/local/LocalTestSupport.h"
#include "tests/daemon/database/search/SearchTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own engine world, account and drive below the temporary root. Runs of the
// engine are read back from the world's log, and results from a recording delegate.
class OlderSearch : public LocalDbTest {
 protected:
  // The kovra folder has to exist before KovraWorld is built on it, which is why world_ is a
  // pointer filled here and not in a constructor.
  void SetUp() override {
    fs::create_directories(root_.at("kovra"));
    world_ = std::make_unique<KovraWorld>(root_.at("kovra"));
    // The capital letter matters: storage-service addresses are expected with "bob",
    // rsync-protocol addresses and the local database folder with "Bob".
    user_.setUserName("Bob");
    // Stored in encrypted form; the rsync tests below expect the engine to receive the plain text.
    user_.setPassword(MervoExtension::encryptedString("stored-password"));
    user_.setEncodedPwd("pw-secret");
    user_.setEncodedPvtKey("key-secret");
    user_.setPort("--port=443");
    user_.setVexloServerIP("srv.example");
    user_.setServerIP("127.0.0.1");
    accounts_.add(AccountEntry{"anna", 1000, 1000, "Anna", root_.at("home/anna"), "/bin/bash"});
    catalog_ = std::make_shared<TSSupportFileManager>(accounts_);
    catalog_->setTarselUserName("Bob");
    catalog_->setProfileName("anna");
    catalog_->setDestinationDrive(root_.at("drive"), true);
    fs::create_directories(root_.at("drive"));
  }

  // The fault text travels in the engine's environment, so each controller can be given its own
  // way of failing without touching the others.
  CommandSearchServices commandServices(const std::string& faults = "") {
    CommandSearchServices s;
    s.clock = clock_.get();
    s.spawner = &test::realSpawner();
    s.environment = world_->environment(faults);
    return s;
  }

  // Builds the controller of the two-engine flow, ready to start except for its path root and
  // operation. Tests that run several searches replace the delegate, because a recorder keeps its
  // first end and would not wait for the next.
  std::unique_ptr<SearchController> twin(bool dedup, const std::string& faults = "") {
    SearchControllerServices s;
    // Assigns only the base part of the services; the databases and engine settings that the
    // derived struct adds are filled in below.
    static_cast<CommandSearchServices&>(s) = commandServices(faults);
    auto databases = std::make_shared<FakeSearchDatabases>();
    databases->dedup = dedup;
    // The lambda holds the fixture's pointer, so the controller must not outlive the test.
    databases->local = [this] { return wrapper(); };
    s.databases = databases;
    s.engineSettings = std::make_shared<FakeSearchEngineSettings>();
    auto c = std::make_unique<SearchController>(user_, std::move(s));
    c->setDelegate(&delegate_);
    c->setExecutorPath(kovraDedupPath());
    c->setMTSSupportFileManger(catalog_);
    return c;
  }

  // A run logged without options gives an empty list, which fails the comparison instead of
  // throwing.
  static Rows options(const nlohmann::json& run) { return run.value("options", Rows{}); }

  std::unique_ptr<KovraWorld> world_;
  ClientUser user_;
  TableAccounts accounts_;
  std::shared_ptr<TSSupportFileManager> catalog_;
  RecordingSearchDelegate delegate_;
};

// Compares whole lists, so the order of the options is checked along with their presence.
TEST_F(OlderSearch, EveryOlderSearchBuildsItsOptions) {
  // The user name is in lower case, and the double slash comes from a path root that brings its
  // own leading slash after "home/".
  const std::string S = "bob@srv.example::home//Users/a/";
  const Rows head{"--timeout=900", "--case", "--xml-output", "--encode", "--search"};
  // Appends a road's own options to a copy of the common head, leaving the head unchanged for the
  // next road.
  auto with = [&](Rows tail) {
    Rows r = head;
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  };
  // The flags are filled by position in the table below, so their order here must not change
  // without changing each row.
  struct Road {
    const char* name;
    bool vexlo, dedup, folderVersion, trash, snapshot;
    Rows expected;
  };
  // The snapshot road does not use the common head: it has --all, places --case later, and takes
  // its end date from the delegate. The plain account has trash and snapshot both switched on, yet
  // neither option appears, nor a device id: those three depend on de-duplication.
  const std::vector<Road> roads{
      {"folder version, the device from the delegate", true, true, true, false, false,
       with({"--file", "--prv-versions=4", "--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret",
             "--device-id=DEV-9", "--port=443", S})},
      {"trash of a de-duplicating account", true, true, false, true, false,
       with({"--trash", "--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret", "--device-id=DEV-9",
             "--port=443", S})},
      {"snapshot", true, true, false, false, true,
       {"--timeout=900", "--all", "--xml-output", "--encode", "--snap-shot2", "--snapshot-sdate=0",
        "--snapshot-edate=2024-03-01", "--proxy=", "--case", "--password-file=pw-secret", "--pvt-key=key-secret",
        "--device-id=DEV-9", "--port=443", S}},
      {"a plain folder carries no --file", true, true, false, false, false,
       with({"--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret", "--device-id=DEV-9", "--port=443", S})},
      {"a plain folder of a plain account", true, false, false, true, true,
       with({"--proxy=", "--password-file=pw-secret", "--pvt-key=key-secret", "--port=443", S})},
      {"rsync protocol: the stored user name", false, false, false, false, false,
       {"-n", "-r", "-v", "-t", "--timeout=90", "--progress", "--block-size=30720", "--port=443",
        "Bob@srv.example::mervo/Users/a/"}},
  };
  // Each road's options as built, then as the engine received them (its log).
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    // A new recorder for each road, since the end of the previous search would make waitForEnd()
    // return at once.
    RecordingSearchDelegate d;
    d.device = "DEV-9";
    d.dedupTrash = r.trash;
    d.snapshot = r.snapshot;
    auto c = twin(r.dedup);
    c->setDelegate(&d);
    c->setIsVexlo(r.vexlo);
    c->setIsFolderVersionRestore(r.folderVersion);
    // Set on every road, but expected as --prv-versions=4 only where the folder version restore is
    // on.
    c->setFolderVersion(4);
    c->setPathRoot("/Users/a/");
    EXPECT_EQ(c->searchArguments(), r.expected);
    // The log keeps growing over the loop, so one run per road is checked as a difference and the
    // newest entry is the one compared.
    const std::size_t before = world_->invocationCount();
    c->startSearch();
    // Any end will do here; the wait only makes sure the engine has run before its log is read.
    EXPECT_FALSE(d.waitForEnd().empty());
    const auto all = world_->invocations();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(options(all.back()), r.expected);
  }

  // This controller expects port 65368 although the account says --port=443, unlike the rsync road
  // of the twin above, which uses the account's port.
  RSyncSearchController rsync(user_, commandServices());
  rsync.setPathRoot("/Users/a/");
  EXPECT_EQ(rsync.searchArguments(), (Rows{"-n", "-r", "-v", "-t", "--timeout=90", "--progress", "--block-size=30720",
                                           "--port=65368", "Bob@srv.example::mervo/Users/a/"}));
  VexloSearchController vexlo(commandServices());
  auto account = std::make_shared<User>();
  account->setUserName("Bob");
  account->setEncodedPwd("pw-secret");
  account->setEncodedPvtKey("key-secret");
  account->setPort("--port=443");
  account->setVexloServerIP("srv.example");
  vexlo.setUser(account);
  vexlo.setPathRoot("Users/a/");
  vexlo.setSearchKey("*.txt");
  vexlo.setMSearchInTrash(true);
  EXPECT_EQ(vexlo.searchArguments(),
            (Rows{"--timeout=900", "--xml-output", "--encode", "--search", "--trash", "--proxy=",
                  "--password-file=pw-secret", "--pvt-key=key-secret", "--port=443",
                  "bob@srv.example::mervo/Users/a/*.txt"}));
}

// Covers the three ways a search can end: finish, failure and cancel.
TEST_F(OlderSearch, TheTwinListsAServerFolderAndEndsOnceOnFailureOrCancel) {
  // Filed under the lower-case name because that is the name in the address this controller
  // builds.
  world_->addServerFile("bob", "Users/a/x.txt", "one");
  world_->addServerFile("bob", "Users/a/sub/y.txt", "two");
  {
    // A snapshot restore names each file with its version.
    auto c = twin(false);
    // This makes the names carry their version, so x.txt is reported as x.txt_MVVER001. Must be
    // set before the search starts.
    delegate_.snapshot = true;
    c->setPathRoot("/Users/a/");
    c->startSearch();
    EXPECT_EQ(delegate_.waitForEnd(), "finish");
    EXPECT_EQ(delegate_.names(), (Rows{"/Users/a/sub/y.txt_MVVER001", "/Users/a/x.txt_MVVER001"}));
    EXPECT_EQ(c->FileCount(), 2u);
    const auto runs = world_->invocations();
    ASSERT_EQ(runs.size(), 1u);
    // Both "pw-secret" and "key-secret" contain the word searched for, so one look at the engine's
    // raw argument list covers the password and the key.
    EXPECT_EQ(runs[0]["argv"].dump().find("secret"), std::string::npos);
  }
  struct Case {
    const char* name;
    const char* faults;
    bool cancel;
    const char* end;
  };
  // The ends are prefixes: a failure is recorded as "fail:" followed by the error text. The second
  // case makes the engine hang, so that it is still running when the cancel comes.
  const Case cases[] = {
      {"the engine's error line", "critical=kovra error: invalid device id", false, "fail:"},
      {"a cancel while the engine runs", "hang-after=0", true, "cancel"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RecordingSearchDelegate d;
    const std::size_t before = world_->invocationCount();
    auto c = twin(true, k.faults);
    c->setDelegate(&d);
    c->setPathRoot("/Users/a/");
    c->startSearch();
    if (k.cancel) {
      // Waits until the engine's start is in the log; a cancel sent earlier could come before
      // there was an engine to stop.
      ASSERT_TRUE(eventually([&] { return world_->invocationCount() > before; }, std::chrono::seconds(30)));
      c->cancelSearch();
    }
    const std::string end = d.waitForEnd();
    // rfind with position 0 is a starts-with test, and the full end is printed when it fails.
    EXPECT_EQ(end.rfind(k.end, 0), 0u) << end;
  }
}

// These queries are answered from the drive's database and not by the engine.
TEST_F(OlderSearch, TheTwinsLocalQueriesReadTheDrivesFileDatabase) {
  const std::string folder = root_.at("drive/TarselLocal/Bob/LDB/");
  // The master database must exist before records are inserted. Two records lie below /a and one
  // below /b, so each query has something it must leave out.
  makeMaster(folder, "Bob");
  ASSERT_TRUE(wrapper()->updateMasterDatabaseTable(
      folder, "Bob", {record("/a/x.txt", 5), record("/a/c/y.txt", 7, 3, "F7"), record("/b/z.txt", 9)}, "Insert"));
  // Sorted, so the order in which the database returns rows does not matter.
  auto encNames = [](const Value& batch) {
    Rows names;
    for (const Value& e : batch.array()) names.push_back(e.stringFor("encFilename"));
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    auto c = twin(false);
    EXPECT_EQ(c->localDatabaseFolder(), folder);
    c->setOpType(SearchController::kFolderRestore);
    c->setPathRoot("/a");
    c->startLocalSearch();
    // A cancel leaves a local query running: it still delivers and finishes.
    c->cancelSearch();
    EXPECT_EQ(delegate_.waitForEnd(), "finish");
    // Both files come in one batch, including the one in the subfolder c.
    ASSERT_EQ(delegate_.batches().size(), 1u);
    EXPECT_EQ(encNames(delegate_.batches()[0]), (Rows{"enc-/a/c/y.txt", "enc-/a/x.txt"}));
    EXPECT_EQ(c->FileCount(), 2u);
  }
  {
    RecordingSearchDelegate files;
    auto c = twin(false);
    c->setDelegate(&files);
    c->setOpType(SearchController::kFileRestore);
    // The dictionary maps a folder, written without its leading slash, to the file names wanted in
    // it: "b" with "z.txt" finds /b/z.txt.
    c->startSearchForFiles(Value::makeDictionary({{"b", Value::makeArray({"z.txt"})}}));
    EXPECT_EQ(files.waitForEnd(), "finish");
    ASSERT_EQ(files.batches().size(), 1u);
    EXPECT_EQ(encNames(files.batches()[0]), (Rows{"enc-/b/z.txt"}));
    // Closed only after the end was reported, when the query no longer delivers.
    c->closeFileSearchDBQuery();
  }
  // A de-duplicating account's database lies in the device's folder; a device
  // name that is not one folder name gives none.
  auto dedup = twin(true);
  // DEV-1 is the recorder's default device name, added as one more folder below LDB.
  EXPECT_EQ(dedup->localDatabaseFolder(), root_.at("drive/TarselLocal/Bob/LDB/DEV-1/"));
  RecordingSearchDelegate climbing;
  climbing.device = "../../elsewhere";
  // With this device the folder is empty text, and the local search then ends through the
  // delegate's database-failure call instead of a finish.
  dedup->setDelegate(&climbing);
  EXPECT_EQ(dedup->localDatabaseFolder(), "");
  dedup->setOpType(SearchController::kFolderRestore);
  dedup->startLocalSearch();
  EXPECT_EQ(climbing.waitForEnd(), "dbfailed");
}

TEST_F(OlderSearch, AnOlderAccountsFolderIsListedWithTheStoredPasswordForTheEngineAlone) {
  // Files are placed relative to the user's server folder, so "../mervo" leads to the mervo folder
  // beside it, the one named in the "::mervo" address.
  world_->addServerFile("Bob", "../mervo/Users/a/x.txt", "one");
  world_->addServerFile("Bob", "../mervo/Users/a/sub/y.txt", "two");
  RSyncSearchController c(user_, commandServices());
  c.setDelegate(&delegate_);
  c.setExecutorPath(kovraDedupPath());
  c.setPathRoot("/Users/a/");
  c.startSearch();
  EXPECT_EQ(delegate_.waitForEnd(), "finish");
  EXPECT_EQ(delegate_.names(), (Rows{"sub/y.txt", "x.txt"}));  // as the engine names them
  // The list is emptied only after "finish" has been told (a delegate may still
  // read it then), on the engine's thread: wait for that, not for the call.
  EXPECT_TRUE(eventually([&] { return c.fileList().size() == 0; })) << c.fileList().size();
  const auto runs = world_->invocations();
  ASSERT_EQ(runs.size(), 1u);
  // The password is found in the engine's environment, while the test's own process must stay
  // without it: a setenv() here would hand it to every later child.
  EXPECT_EQ(runs[0]["env"]["RSYNC_PASSWORD"], "stored-password");
  EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);

  // delegate_ already holds "finish" from the first search, so the failure needs its own recorder.
  RecordingSearchDelegate failing;
  RSyncSearchController f(user_, commandServices("critical=rsync error: unknown module"));
  f.setDelegate(&failing);
  f.setExecutorPath(kovraDedupPath());
  f.setPathRoot("/Users/a/");
  f.startSearch();
  const std::string end = failing.waitForEnd();
  // The engine's own words have to reach the delegate, not just the fact of a failure.
  EXPECT_NE(end.find("rsync error: unknown module"), std::string::npos) << end;
}

// The rsync-module manager's folder search: the whole listing comes back to
// the waiting caller, the engine runs with the rights it is given, and a
// failed listing is no listing.
TEST_F(OlderSearch, AFolderListingIsWaitedForAndRunsWithTheGivenRights) {
  world_->addServerFile("Bob", "../mervo/Users/a/x.txt", "one");
  world_->addServerFile("Bob", "../mervo/Users/a/sub/y.txt", "two");
  std::optional<ChildCredentials> runAs;
  // Only root can start a child as another user. Without root, runAs stays empty and the rest of
  // the test runs with the test's own rights.
  if (::geteuid() == 0) {
    runAs = ChildCredentials::forUser(1000, 1000, "anna");
    ::chmod(root_.path().c_str(), 0755);  // the engine reaches its world below it
    world_->openTo(1000, 1000);
  }
  // Needs no delegate: the call blocks and returns the entries, or nullopt.
  const auto found = RSyncSearchController::listFolder(user_, commandServices(), "/Users/a", kovraDedupPath(), runAs);
  ASSERT_TRUE(found);
  Rows names;
  for (const Value& e : found->array()) names.push_back(e.stringFor("FileName"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Rows{"sub/y.txt", "x.txt"}));
  const auto runs = world_->invocations();
  ASSERT_EQ(runs.size(), 1u);
  // The folder is passed without a trailing slash and reaches the engine that way.
  EXPECT_EQ(options(runs[0]).back(), "Bob@srv.example::mervo/Users/a");
  EXPECT_EQ(runs[0]["env"]["RSYNC_PASSWORD"], "stored-password");
  if (runAs) {
    // A log entry without a uid reads as -1 and fails, so a run that ignored the credentials is
    // not overlooked.
    EXPECT_EQ(runs[0].value("uid", -1), 1000);
  }

  // nullopt keeps a failed listing apart from a folder that is merely empty.
  EXPECT_EQ(RSyncSearchController::listFolder(user_, commandServices("critical=rsync error: unknown module"),
                                              "/Users/a", kovraDedupPath(), runAs),
            std::nullopt);

  // A restore through the tunnel lists through the tunnel's local end.
  ASSERT_TRUE(RSyncSearchController::listFolder(user_, commandServices(), "/Users/a", kovraDedupPath(), runAs,
                                                {"localhost", 43720}));
  const auto tunnelled = options(world_->invocations().back());
  EXPECT_EQ(tunnelled.back(), "Bob@localhost::mervo/Users/a");
  // The old port must be gone as well as the new one present, since both options together would
  // leave the choice to the engine.
  EXPECT_NE(std::find(tunnelled.begin(), tunnelled.end(), "--port=43720"), tunnelled.end());
  EXPECT_EQ(std::find(tunnelled.begin(), tunnelled.end(), "--port=65368"), tunnelled.end());
}

TEST_F(OlderSearch, TheStorageSearchDeliversEveryBatchEvenAnEmptyOne) {
  world_->addServerFile("bob", "../mervo/Users/a/x.txt", "one");
  // Made directly on disk, because adding a server file would leave the folder non-empty.
  fs::create_directories(world_->serverRoot() + "/mervo/Users/empty");
  auto account = std::make_shared<User>();
  account->setUserName("Bob");
  account->setEncodedPwd("pw-secret");
  account->setEncodedPvtKey("key-secret");
  account->setPort("--port=443");
  account->setVexloServerIP("srv.example");
  struct Case {
    const char* name;
    const char* root;
    const char* faults;
    const char* end;
    Rows names;
  };
  // The empty folder must finish normally with no names, and the failing engine must end with
  // "fail:" and likewise no names.
  const Case cases[] = {
      {"a folder with a file", "Users/a/", "", "finish", {"/Users/a/x.txt"}},
      {"an empty folder", "Users/empty/", "", "finish", {}},
      {"the engine's error line", "Users/a/", "critical=kovra error: invalid device id", "fail:", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RecordingSearchDelegate d;
    VexloSearchController c(commandServices(k.faults));
    c.setUser(account);
    c.setDelegate(&d);
    c.setExecutorPath(kovraDedupPath());
    c.setPathRoot(k.root);
    c.startSearch();
    const std::string end = d.waitForEnd();
    EXPECT_EQ(end.rfind(k.end, 0), 0u) << end;
    // The path root has no leading slash, but the names reported to the delegate do.
    EXPECT_EQ(d.names(), k.names);
    EXPECT_FALSE(d.batches().empty());  // the end's batch, even when empty
  }
}

}  // namespace
}  // namespace tarsel::test
