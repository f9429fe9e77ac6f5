// The automatic delete operation of unlimited-plan accounts: the plan check,
// the selection from the account's plain database on disk, the deletion
// through the stand-in engine (storage-service accounts) or the stub
// server's delete requests over verified TLS (older accounts), and the logs.
#include "daemon/cleanup/periodic/UnlimitedCleanup.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/daemon/cleanup/CleanupWorld.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Runs the automatic delete operation of unlimited accounts against a real plain database, and
// checks the deletions, the rows left and the logs. The fixture writes the login, the plan and the
// database folder; a test then names the backup roots with backupReference(), fills the table with
// rows() and calls the cleanup. A row whose file is missing under a root that can be judged is
// deleted in that same run, without dating it first. "Account Type" in state_ picks the way: true
// goes through the engine, false through requests to a server. state_ also holds the running flag
// that lets one cleanup run at a time.
class UnlimitedCleanupTest : public CleanupWorld {
 protected:
  // The base comes first, since it provides the root, user and state used below. The plan written
  // here qualifies for the cleanup, so only tests about the plan need to change it.
  void SetUp() override {
    CleanupWorld::SetUp();
    root_.setConsoleUser("anna");
    user_->console = "anna";
    startDatabase(3);  // the judge of backup-set roots
    ldbFolder_ = root_.at("/var/lib/tarsel/users/alice/LDB");
    // The folder must exist before rows() opens the database in it.
    fs::create_directories(ldbFolder_);
    writePlist(support() + "/LastUserLoginDetails.plist",
               Value::makeDictionary({{"MervoUserName", Value("alice")}, {"alice", Value("server.example")}}));
    plan("Unlimited", "ReadWrite");
    docs_ = home_ + "/docs";
  }
  // Overwrites the account's plan file. The cleanup runs only when the type is Unlimited and the
  // access is ReadWrite, so a test can break either condition alone.
  void plan(const char* type, const char* access) {
    writePlist(root_.at("/var/lib/tarsel/users/alice/UserInfo.plist"),
               Value::makeDictionary({{"plan_type", Value(type)}, {"access_type", Value(access)}}));
  }
  // Writes the list of backed-up roots. Rows outside these roots are left alone even when their
  // files are missing.
  void backupReference(const std::vector<std::string>& paths) {
    Value::Array a;
    for (const auto& p : paths) a.push_back(Value(p));
    writePlist(support() + "/alice/backupReferenceFile.plist", Value(a));
  }
  // Turns a local path into the form kept in the table. Tests compare rows through the same
  // conversion, so they do not depend on how that form is spelled.
  std::string stored(const std::string& path) {
    return forms_->ldbMVCleanupPathWithString(path, true, "alice", std::nullopt);
  }
  // Records the files as backed up without creating them, so each one looks deleted unless the
  // test also touches it. OR REPLACE lets a test record the same path again, and the handle closes
  // on return, before a cleanup opens the file.
  void rows(const std::vector<std::string>& localPaths) {
    DatabaseHandle h(ldbFolder_ + "/alice.mv", tarsel::test::realClock());
    plainTable(h);
    // A fatal failure inside plainTable() returns only from that helper, so it has to be asked for
    // here before inserting.
    if (HasFatalFailure()) return;
    for (const auto& p : localPaths)
      ASSERT_TRUE(h.executeUpdate("INSERT OR REPLACE INTO FILE_TABLE VALUES(?, 'd', 1, 'NA', 'NA', 0, 'NA', 'NA')",
                                  {SqlValue(stored(p))}));
  }
  std::vector<std::string> tableRows() {
    return DatabaseFixture::rows(ldbFolder_ + "/alice.mv", "SELECT FILEPATH FROM FILE_TABLE ORDER BY 1");
  }
  // Joins the logs found in the folder, so a test need not know a log's file name. With the error
  // code a folder that does not exist gives an empty text instead of an exception.
  std::string sessionLogs() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(support() + "/SessionLogsNew/Archive Cleanup", ec)) out += read(e.path());
    return out;
  }
  // Bundles what a cleanup needs. The forms, logs and spawner are plain pointers, so the fixture
  // has to outlive the cleanup made from them. Tests replace single members, such as the keys,
  // accounts or web service, before constructing the cleanup.
  CleanupServices services() {
    CleanupServices s;
    s.state = state_;
    s.forms = forms_.get();
    s.sessionLogs = logs_.get();
    s.spawner = &test::realSpawner();
    s.keys = std::make_shared<FakeEngineKeys>();
    return s;
  }

  std::string ldbFolder_, docs_;
};

// An account with a private key of its own: the engine is handed the key's
// session file and the port the account's server listens on, and the session
// file is removed after the run.
TEST_F(UnlimitedCleanupTest, TheAccountsOwnKeyAndPortReachTheEngineAndTheKeyFileIsRemoved) {
  state_->mergeDetails("alice", Value::makeDictionary({{"Account Type", Value(true)}}));
  writePlist(support() + "/alice/LoginDetails.plist",
             Value::makeDictionary({{"EPassword", Value(MervoExtension::encryptedString("engine-secret"))}}));
  backupReference({docs_});
  touch(docs_ + "/keep.txt");
  for (const char* n : {"/keep.txt", "/gone.txt"}) touch(serverCopy(docs_ + n, "mervo"));
  rows({docs_ + "/keep.txt", docs_ + "/gone.txt"});
  const std::string keyFile = root_.at("/var/lib/tarsel/users/alice/session.key");
  // The session file really exists, as it would after a key had been prepared for the run.
  touch(keyFile);

  CleanupServices s = services();
  auto keys = std::make_shared<FakeEngineKeys>();
  // Says that the account does not use the default key, so the engine must be told which key file
  // to take.
  keys->defaultKey = false;
  keys->keyFile = keyFile;
  s.keys = keys;
  auto accounts = std::make_shared<FakeCleanupAccounts>();
  // Differs from the 443 seen in the other engine tests, so a port that was simply fixed would be
  // noticed.
  accounts->port = "8443";
  s.accounts = accounts;
  UnlimitedCleanup cleanup(s);
  cleanup.performCleaningMVunlimited("alice");

  ASSERT_EQ(deleteRuns().size(), 1u);
  EXPECT_EQ(deleteRuns()[0], std::vector<std::string>{docs_ + "/gone.txt"});
  const auto options = optionsOf(kovra_->invocations().back());
  EXPECT_NE(std::find(options.begin(), options.end(), "--pvt-key=" + keyFile), options.end());
  EXPECT_NE(std::find(options.begin(), options.end(), "--port=8443"), options.end());
  // The key file is handed back for removal exactly once, and it is the same file the engine was
  // given.
  EXPECT_EQ(keys->removed, std::vector<std::string>{keyFile});
}

TEST_F(UnlimitedCleanupTest, StorageAccountsDeleteEveryMissingFileThroughTheEngineAtOnce) {
  state_->mergeDetails("alice", Value::makeDictionary({{"Account Type", Value(true)}}));
  writePlist(support() + "/alice/LoginDetails.plist",
             Value::makeDictionary({{"EPassword", Value(MervoExtension::encryptedString("engine-secret"))}}));
  // A folder on a USB disk that is not plugged in: its files look missing but must stay.
  const std::string usb = root_.at("/media/anna/USB/photos");
  // The USB folder is a root of the backup set too, so p1.jpg is kept because its disk is away and
  // not because it lies outside the set.
  backupReference({docs_, usb});
  touch(docs_ + "/keep.txt");
  for (const char* n : {"/keep.txt", "/gone.txt", "/photo.jpg"}) touch(serverCopy(docs_ + n, "mervo"));
  touch(serverCopy(usb + "/p1.jpg", "mervo"));
  // Four rows, three outcomes: keep.txt exists, gone.txt and photo.jpg are missing and go, and
  // p1.jpg cannot be judged and stays.
  rows({docs_ + "/keep.txt", docs_ + "/gone.txt", docs_ + "/photo.jpg", usb + "/p1.jpg"});

  UnlimitedCleanup cleanup(services());
  cleanup.performCleaningMVunlimited("alice");

  ASSERT_EQ(deleteRuns().size(), 1u);
  // Two files make four names, because the image adds its two thumbnails.
  EXPECT_EQ(deleteRuns()[0], (std::vector<std::string>{docs_ + "/gone.txt", docs_ + "/photo.jpg",
                                                        docs_ + "/photo.jpg_THINT", docs_ + "/photo.jpg_THSML"}));
  EXPECT_FALSE(fs::exists(serverCopy(docs_ + "/gone.txt", "mervo")));
  EXPECT_FALSE(fs::exists(serverCopy(docs_ + "/photo.jpg", "mervo")));
  EXPECT_TRUE(fs::exists(serverCopy(docs_ + "/keep.txt", "mervo")));
  EXPECT_TRUE(fs::exists(serverCopy(usb + "/p1.jpg", "mervo")));
  // The row of p1.jpg has to stay with its server copy, or the file would no longer be known to
  // the cleanup once the disk is back.
  EXPECT_EQ(tableRows(), (std::vector<std::string>{stored(docs_ + "/keep.txt"), stored(usb + "/p1.jpg")}));

  // The engine's options in their order; the password only in its private argument file.
  const auto run = kovra_->invocations().back();
  const auto options = optionsOf(run);
  EXPECT_EQ(options, (std::vector<std::string>{"--delete-items", "--password-file=engine-secret", "--no-relative",
                                               "--files-from=" + root_.at("/var/lib/tarsel/users/alice") +
                                                   "/DeleteFiles.txt",
                                               "--proxy=", "--port=443", "alice@server.example::mervo/"}));
  // The options above show the password that the engine received. The raw argument list must not
  // hold it, since other processes can read a command line.
  EXPECT_EQ(run["argv"].dump().find("engine-secret"), std::string::npos);

  // Logs: the delete operation's header and lines, an operation-18 day record.
  const std::string log = sessionLogs();
  EXPECT_NE(log.find("Automatic Delete Operation - for file(s) / folder(s) that no longer exist on your computer"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Deleted: " + docs_ + "/gone.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("Operation completed successfully"), std::string::npos) << log;
  const std::string day = dayFileText();
  EXPECT_NE(day.find("<optype>18</optype>"), std::string::npos) << day;
  EXPECT_NE(day.find("<datetime>Mar 05, 2024 "), std::string::npos) << day;
  // Counts the two files and not the four names in the delete list.
  EXPECT_NE(day.find("<files>2</files>"), std::string::npos) << day;
  // The flag must be cleared at the end, or each later cleanup would take this one for still
  // running and do nothing.
  EXPECT_FALSE(state_->isCleanupRunning());
}

TEST_F(UnlimitedCleanupTest, TheWholeDiskLeavesOutWhatLiesUnderTheMountRoots) {
  state_->mergeDetails("alice", Value::makeDictionary({{"Account Type", Value(true)}}));
  backupReference({"/"});
  mounts_->add("/", "ext4", "/dev/sda0");  // the system disk, as the judge sees "/"
  // With "/" as the root, this path lies inside the backup set, so it is kept only because it is
  // under a mount root.
  const std::string mounted = root_.at("/media/anna/USB/x.txt");
  // Neither file exists locally. The rows differ only in where they lie, and that alone decides
  // which one goes.
  rows({docs_ + "/gone.txt", mounted});
  UnlimitedCleanup cleanup(services());
  cleanup.performCleaningMVunlimited("alice");
  ASSERT_EQ(deleteRuns().size(), 1u);
  EXPECT_EQ(deleteRuns()[0], std::vector<std::string>{docs_ + "/gone.txt"});
  // The row left behind shows that the mounted file was passed over, not deleted and forgotten.
  EXPECT_EQ(tableRows(), std::vector<std::string>{stored(mounted)});
}

// A backup-set folder and one whose name differs only in letter case are two
// folders: the files of the other one are not deleted.
TEST_F(UnlimitedCleanupTest, FilesOfAFolderDifferingOnlyInCaseAreLeftAlone) {
  state_->mergeDetails("alice", Value::makeDictionary({{"Account Type", Value(true)}}));
  backupReference({docs_});
  touch(docs_ + "/keep.txt");
  for (const std::string& p : {docs_ + "/keep.txt", home_ + "/DOCS/x.txt", home_ + "/Docs/y.txt"})
    touch(serverCopy(p, "mervo"));
  // Rows for three spellings of one folder name, of which only /docs is in the backup set. The
  // files under /DOCS and /Docs have no local copy, so a comparison blind to case would delete
  // them.
  rows({docs_ + "/keep.txt", home_ + "/DOCS/x.txt", home_ + "/Docs/y.txt"});
  UnlimitedCleanup cleanup(services());
  cleanup.performCleaningMVunlimited("alice");
  EXPECT_TRUE(deleteRuns().empty());
  EXPECT_TRUE(fs::exists(serverCopy(home_ + "/DOCS/x.txt", "mervo")));
  // None of the three rows goes: one file exists and the other two are outside the set.
  EXPECT_EQ(tableRows().size(), 3u);
}

// Sets the account up as an older one, whose deletions go out as requests that the stub server
// records.
class UnlimitedCleanupRequests : public UnlimitedCleanupTest {
 protected:
  void SetUp() override {
    UnlimitedCleanupTest::SetUp();
    // The server has to be started before the login details are merged, because they contain its
    // port.
    startStubServer();
    state_->mergeDetails("alice", Value::makeDictionary(
                                      {{"Account Type", Value(false)},
                                       {"User Name", Value("alice")},
                                       {"Password", Value(MervoExtension::encryptedString("secret"))},
                                       {"WebDAVServer", Value("127.0.0.1:" + std::to_string(stub_->port()))}}));
  }
  // Gives one list per delete request, in the order the stub returns them. The fields are numbered
  // path1, path2 and so on, so counting stops at the first number that is not there.
  std::vector<std::vector<std::string>> askedPaths() const {
    std::vector<std::vector<std::string>> out;
    for (const Value& r : stub_->requestsTo("/cgi-bin/delete_mac_long_1206.cgi")) {
      out.emplace_back();
      for (int n = 1; r.get("query_fields")->contains("path" + std::to_string(n)); ++n)
        out.back().push_back(r.get("query_fields")->stringFor("path" + std::to_string(n)));
    }
    return out;
  }
};

TEST_F(UnlimitedCleanupRequests, OlderAccountsDeleteInRequestsOfTwentyFive) {
  backupReference({docs_});
  std::vector<std::string> missing{docs_ + "/a+b&c.txt"};
  // Starting at 100 keeps the numbers at three digits, so f100 to f128 sort the same as text and
  // as numbers. With the special name in front there are 30 paths, and a+b&c.txt sorts first.
  for (int i = 0; i < 29; ++i) missing.push_back(docs_ + "/f" + std::to_string(100 + i) + ".txt");
  rows(missing);
  UnlimitedCleanup cleanup(services());
  cleanup.performCleaningMVunlimited("alice");

  const auto asked = askedPaths();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].size(), 25u);
  // 30 paths at 25 a request make one full request and one with the remaining 5; the last, partly
  // filled one must be sent too.
  EXPECT_EQ(asked[1].size(), 5u);
  // In a request "+" becomes plus_encode_mac and "&" becomes and_encode_mac, since both have a
  // meaning of their own in form data. So a+b&c.txt is sent as a, plus_encode_mac, b,
  // and_encode_mac, c.txt.
  EXPECT_EQ(asked[0][0], docs_ + "/aplus_encode_macband_encode_macc.txt");
  EXPECT_TRUE(tableRows().empty());
  // The log shows the file's real name, not the form used in the request.
  EXPECT_NE(sessionLogs().find("Deleted: " + docs_ + "/a+b&c.txt"), std::string::npos);
  EXPECT_NE(dayFileText().find("<status>Success</status>"), std::string::npos);
}

TEST_F(UnlimitedCleanupRequests, NothingIsLoggedDeletedThatTheServerDidNotReport) {
  backupReference({docs_});
  rows({docs_ + "/gone.txt"});
  CleanupServices unanswered = services();
  // A web service that gives no answer: the cleanup cannot know whether anything was deleted, so
  // it must not claim so.
  unanswered.web = std::make_shared<SilentWeb>();
  UnlimitedCleanup silent(unanswered);
  silent.performCleaningMVunlimited("alice");
  // The row stays, so a later run can propose the file again.
  EXPECT_EQ(tableRows().size(), 1u);
  const std::string log = sessionLogs();
  EXPECT_EQ(log.find("Deleted: "), std::string::npos) << log;
  EXPECT_NE(log.find("Operation failed"), std::string::npos) << log;
  EXPECT_NE(dayFileText().find("<status>Failure</status>"), std::string::npos);
  // A failed run has to clear the flag as well, or one lost answer would block the cleanups after
  // it.
  EXPECT_FALSE(state_->isCleanupRunning());
}

TEST_F(UnlimitedCleanupRequests, OnlyUnlimitedReadWriteAccountsRunAndOneRunAtATime) {
  backupReference({docs_});
  struct Case {
    const char* type;
    const char* access;
    bool runs;
  };
  // The first two cases each break one condition and keep the other, so a check of the type alone
  // or the access alone would fail one of them.
  for (const Case& c : {Case{"Personal", "ReadWrite", false}, Case{"Unlimited", "ReadOnly", false},
                        Case{"Unlimited", "ReadWrite", true}}) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.access);
    // Records the file again for each case, so an empty table afterwards is the work of this case.
    rows({docs_ + "/gone.txt"});
    plan(c.type, c.access);
    UnlimitedCleanup cleanup(services());
    EXPECT_EQ(cleanup.mervoCleanup(), c.runs);
    // mervoCleanup() answers whether a run was started, not whether it is done, so the table is
    // read only after waiting.
    cleanup.waitForRun();
    EXPECT_EQ(tableRows().empty(), c.runs);
  }
  fs::remove(root_.at("/var/lib/tarsel/users/alice/UserInfo.plist"));
  // Without a plan file the account does not count as unlimited, and no run starts.
  EXPECT_FALSE(UnlimitedCleanup(services()).mervoCleanup());

  // While a cleanup runs, another does nothing.
  plan("Unlimited", "ReadWrite");
  rows({docs_ + "/gone.txt"});
  // Sets the flag by hand to stand for another cleanup in progress. The plan and the row are
  // otherwise ready, so only the flag can hold this run back.
  state_->setIsCleanupRunning(true);
  UnlimitedCleanup second(services());
  second.performCleaningMVunlimited("alice");
  EXPECT_EQ(tableRows().size(), 1u);
  // Nothing is really running, so the test clears the flag it set itself.
  state_->setIsCleanupRunning(false);
}

}  // namespace
}  // namespace tarsel::test
