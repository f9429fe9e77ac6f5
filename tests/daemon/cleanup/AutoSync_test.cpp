// The automatic sync of older accounts: the delete requests it builds, and a
// run against the stub server's delete requests over verified TLS, with the
// account's plain database on disk.
#include "daemon/cleanup/AutoSync.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/daemon/cleanup/CleanupWorld.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// The numbered path values of a request, in order.
std::vector<std::string> pathParameters(const std::string& url) {
  std::vector<std::string> out;
  for (int n = 1;; ++n) {
    // The trailing equals sign keeps number 1 from matching path10, and the leading ampersand
    // means a first parameter right after the question mark would not count. Counting stops at the
    // first number not found, so a gap in the numbering hides every later path from the result.
    const std::string key = "&path" + std::to_string(n) + "=";
    const std::size_t at = url.find(key);
    if (at == std::string::npos) return out;
    // The search starts one past the match so that it does not find the ampersand that opens this
    // same parameter.
    const std::size_t end = url.find('&', at + 1);
    out.push_back(url.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size()));
  }
}

// Each path encodes to 103 characters, so 25 of them with their keys take about 2,800, far below
// the 8000 passed. The split therefore comes from the number of paths, not from the length of the
// address.
TEST(AutoSyncRequests, ThirtyPathsMakeTwoRequestsOfTwentyFiveAndFive) {
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i) paths.push_back("/Users/anna/Documents/" + std::string(70, 'a') + std::to_string(100 + i));
  const auto r = AutoSync::urlForUser("alice", "pw", "web.example", paths, 8000, false);
  ASSERT_EQ(r.urls.size(), 2u);
  EXPECT_EQ(pathParameters(r.urls[0]).size(), 25u);
  EXPECT_EQ(pathParameters(r.urls[1]).size(), 5u);
  // Numbering starts again at path1 in each request, or the helper would have found nothing here.
  // The loop's index 25 gives the suffix 125, so the second request goes on exactly where the
  // first stopped.
  EXPECT_EQ(pathParameters(r.urls[1]).front(), "%2FUsers%2Fanna%2FDocuments%2F" + std::string(70, 'a') + "125");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // last argument picks the script: false gives the long name here, true the shorter one in the
  // next test.
  EXPECT_EQ(r.urls[0].rfind("https://web.example/cgi-bin/delete_mac_long_1206.cgi?user=alice&password=pw&path1=", 0),
            0u);
  EXPECT_TRUE(r.skipped.empty());
}

// In a path, a plus becomes plus_encode_mac and an ampersand and_encode_mac before percent
// encoding, while the user name and password are only percent encoded. The paths with an equals
// sign or a semicolon and the bare "./" are refused, and "/ok" still becomes path2 because refused
// ones leave no gap.
TEST(AutoSyncRequests, ValuesAreEncodedAndRefusedPathsTakeNoNumber) {
  const auto r = AutoSync::urlForUser("al ice&x=1", "p&w=?", "127.0.0.1:4443",
                                      {"/a+b&c", "/x=y", "./", "/d;e", "/ok"}, 8000, true);
  ASSERT_EQ(r.urls.size(), 1u);
  EXPECT_EQ(r.urls[0].rfind("https://127.0.0.1:4443/cgi-bin/delete_mac_1206.cgi?user=al%20ice%26x%3D1&password=p%26w%3D%3F&",
                            0),
            0u)
      << r.urls[0];
  EXPECT_EQ(pathParameters(r.urls[0]), (std::vector<std::string>{"%2Faplus_encode_macband_encode_macc", "%2Fok"}));

  // A path too long for any request is skipped; the others still go.
  const auto longOne = AutoSync::urlForUser("u", "p", "h", {"/short", "/" + std::string(9000, 'x'), "/after"}, 8000,
                                            false);
  ASSERT_EQ(longOne.urls.size(), 1u);
  EXPECT_EQ(pathParameters(longOne.urls[0]), (std::vector<std::string>{"%2Fshort", "%2Fafter"}));
  EXPECT_EQ(longOne.skipped.size(), 1u);

  // A server name that would add a path or credentials makes no request.
  for (const char* server : {"evil.example/x?", "user@host", "", "h ost"})
    EXPECT_TRUE(AutoSync::urlForUser("u", "p", server, {"/a"}, 8000, false).urls.empty()) << server;
}

TEST(AutoSyncRequests, RepliesNameDeletedPathsAndInvalidOnes) {
  bool invalid = false;
  // One of the two slashes after the marker goes, as does the carriage return at the line's end;
  // lines without the marker are ignored. The flag starts false, so the check below shows that an
  // ordinary reply does not raise it.
  EXPECT_EQ(AutoSync::unlinkedPaths("unlink: //a/b c.txt\r\nother line\nunlink: //Studio/x\n", &invalid),
            (std::vector<std::string>{"/a/b c.txt", "/Studio/x"}));
  EXPECT_FALSE(invalid);
  EXPECT_TRUE(AutoSync::unlinkedPaths("Invalid path.\n", &invalid).empty());
  EXPECT_TRUE(invalid);
}

// Adds a signed-in account whose web server is the loopback stub and whose plain database lies
// below the temporary root. A test writes its settings, its backup folders and its rows before the
// first sync, then moves the virtual clock between runs.
class AutoSyncRun : public CleanupWorld {
 protected:
  void SetUp() override {
    // The base set-up comes first because it creates the home folder, the shared state and the
    // path forms that the lines below use.
    CleanupWorld::SetUp();
    startStubServer();
    root_.setConsoleUser("anna");
    user_->console = "anna";
    startDatabase(3);  // the judge of backup-set roots; every account is of type 3
    state_->setLdbUserName("alice");
    ldbFolder_ = root_.at("/var/lib/tarsel/users/alice/LDB");
    fs::create_directories(ldbFolder_);
    // The password is stored in its encrypted form, and the server entry carries the stub's port,
    // known only once the stub is running.
    state_->mergeDetails("alice", Value::makeDictionary(
                                      {{"User Name", Value("alice")},
                                       {"Password", Value(MervoExtension::encryptedString("secret"))},
                                       {"WebDAVServer", Value("127.0.0.1:" + std::to_string(stub_->port()))},
                                       {"BKPTimestamp", Value("2026-12-01 10:00:00 +0000")}}));
  }
  // Paths are stored in the form the sync itself uses, not as plain local paths. The last column,
  // SYNC_DATE, starts as NA, meaning not yet dated as missing.
  void rows(const std::vector<std::string>& localPaths) {
    DatabaseHandle h(ldbFolder_ + "/alice.mv", tarsel::test::realClock());
    plainTable(h);
    // A failed ASSERT inside plainTable leaves only that function, so without this check the
    // inserts would go on with a database that did not open.
    if (HasFatalFailure()) return;
    for (const auto& p : localPaths)
      ASSERT_TRUE(h.executeUpdate("INSERT INTO FILE_TABLE VALUES(?, 'd', 1, 'NA', 'NA', 0, 'old', 'NA')",
                                  {SqlValue(forms_->ldbAutosyncPathWithString(p, true))}));
  }
  // Matches on the common prefix of both delete scripts, so a zero covers either one.
  std::size_t deleteRequests() const {
    std::size_t n = 0;
    const Value requests = stub_->requests();
    for (const Value& r : requests.array())
      if (r.stringFor("path").rfind("/cgi-bin/delete_mac", 0) == 0) ++n;
    return n;
  }
  // Gives "path=date" strings sorted by path. Tests cut at the first equals sign, so the paths
  // they insert must not contain one.
  std::vector<std::string> tableRows() {
    return DatabaseFixture::rows(ldbFolder_ + "/alice.mv", "SELECT FILEPATH || '=' || SYNC_DATE FROM FILE_TABLE ORDER BY 1");
  }
  void backupReference(const std::vector<std::string>& paths) {
    Value::Array a;
    for (const auto& p : paths) a.push_back(Value(p));
    writePlist(support() + "/alice/backupReferenceFile.plist", Value(a));
  }

  std::string ldbFolder_;
};

TEST_F(AutoSyncRun, MissingFilesGoThroughTheDeleteRequestsAfterTheirDays) {
  // Two days of waiting and a limit of 100 percent: two of the three files are missing, so the
  // percentage cannot stop this run.
  settings(true, 2, 100);
  signIn();
  const std::string docs = home_ + "/docs";
  touch(docs + "/keep.txt");
  backupReference({docs});
  rows({docs + "/keep.txt", docs + "/a+b&c.txt", docs + "/gone.txt"});
  CleanupServices s;
  s.state = state_;
  s.forms = forms_.get();
  s.sessionLogs = logs_.get();
  AutoSync sync(s);

  sync.performAutosync("alice");  // dated
  auto t = tableRows();
  ASSERT_EQ(t.size(), 3u);
  // The three paths share a folder, so they sort as a+b, gone, keep. The file that exists must not
  // get a missing-since date.
  EXPECT_EQ(t[2].substr(t[2].find('=')), "=NA") << t[2];  // keep.txt
  EXPECT_EQ(deleteRequests(), 0u);

  // Exactly two whole days, the waiting time set above; the files dated by the first run are now
  // due.
  clock_.advance(std::chrono::hours(48));
  sync.performAutosync("alice");
  // One request naming both missing files; what came back leaves the database.
  std::vector<std::string> asked;
  const Value requests = stub_->requests();
  for (const Value& r : requests.array())
    if (r.stringFor("path") == "/cgi-bin/delete_mac_long_1206.cgi") {
      // The stub hands over decoded query fields, so slashes are plain again while the plus and
      // ampersand markers remain. The password arrives as clear text, which shows that the stored
      // form was decrypted before the request was built.
      EXPECT_EQ(r.get("query_fields")->stringFor("password"), "secret");
      for (int n = 1; r.get("query_fields")->contains("path" + std::to_string(n)); ++n)
        asked.push_back(r.get("query_fields")->stringFor("path" + std::to_string(n)));
    }
  EXPECT_EQ(asked, (std::vector<std::string>{docs + "/aplus_encode_macband_encode_macc.txt", docs + "/gone.txt"}));
  t = tableRows();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t[0].find("keep.txt"), std::string::npos);
  const std::string day = dayFileText();
  EXPECT_NE(day.find("<optype>10</optype>"), std::string::npos) << day;
  EXPECT_NE(day.find("<status>Success</status>"), std::string::npos) << day;
}

TEST_F(AutoSyncRun, NothingGoesOverTheGuardOrWithoutAnAnswer) {
  signIn();
  const std::string docs = home_ + "/docs";
  backupReference({docs});
  // Only the folder is created, so both files named in the rows count as missing.
  fs::create_directories(docs);
  rows({docs + "/1.txt", docs + "/2.txt"});
  CleanupServices s;
  s.state = state_;
  s.forms = forms_.get();
  s.sessionLogs = logs_.get();

  // With zero days there is no waiting time to hold the deletion back, which leaves the percentage
  // as the reason for sending nothing.
  settings(true, 0, 50);  // 2 of 2 missing: 100 % is over the limit
  AutoSync guarded(s);
  guarded.performAutosync("alice");
  clock_.advance(std::chrono::hours(1));
  guarded.performAutosync("alice");
  EXPECT_EQ(deleteRequests(), 0u);
  EXPECT_EQ(tableRows().size(), 2u);
  EXPECT_NE(dayFileText().find("<status>Failure</status>"), std::string::npos);

  // Under the limit, but the server answers nothing: the rows stay, the run failed.
  settings(true, 0, 100);
  // This web returns no reply to any request, so no path is confirmed as deleted and both rows
  // must survive. Two of two missing is exactly the 100 percent now allowed.
  s.web = std::make_shared<SilentWeb>();
  AutoSync silent(s);
  silent.performAutosync("alice");
  EXPECT_EQ(tableRows().size(), 2u);
}

// A backup-set folder and one whose name differs only in letter case are two
// folders: the rows of the other one are neither dated nor deleted.
TEST_F(AutoSyncRun, RowsOfAFolderDifferingOnlyInCaseAreLeftAlone) {
  settings(true, 2, 100);
  signIn();
  const std::string docs = home_ + "/docs";
  touch(docs + "/keep.txt");
  backupReference({docs});
  // Only the first row lies in the backup folder. If folder names were compared without regard to
  // case, the other two would be dated in the first run and requested after 48 hours.
  rows({docs + "/keep.txt", home_ + "/DOCS/other.txt", home_ + "/Docs/third.txt"});
  CleanupServices s;
  s.state = state_;
  s.forms = forms_.get();
  s.sessionLogs = logs_.get();
  AutoSync sync(s);
  sync.performAutosync("alice");
  clock_.advance(std::chrono::hours(48));
  sync.performAutosync("alice");
  EXPECT_EQ(deleteRequests(), 0u);
  for (const std::string& row : tableRows()) EXPECT_EQ(row.substr(row.find('=')), "=NA") << row;
  EXPECT_EQ(tableRows().size(), 3u);
}

}  // namespace
}  // namespace tarsel::test
