#include "daemon/database/server/ServerDatabasePagedDownloader.h"

#include "daemon/database/server/TSRepoServerDownloader.h"
#include "daemon/database/server/TSServerDatabaseDownloader.h"
#include "tests/daemon/database/server/ServerDatabaseDownloadTestSupport.h"

#include <thread>

namespace tarsel::test {
namespace {

using Rows = std::vector<std::string>;

class PagedDownload : public SignedInAccount {};

TEST_F(PagedDownload, AccountDatabaseDownloadsPageByPageAfterTheLastRowId) {
  addServerFiles(3);
  auto db = database(ServerDatabaseType::Account);
  RecordingDownloadDelegate delegate;
  TSServerDatabaseDownloader download("alice", "anna", services(db));
  download.setDelegate(&delegate);
  download.start();
  ASSERT_TRUE(delegate.waitForEnd());
  EXPECT_TRUE(download.didComplete());
  EXPECT_FALSE(download.didFail());
  EXPECT_TRUE(delegate.failures().empty());

  // Page one from row id 0 brings rows 1-3; page two after row 3 brings the end.
  const auto options = runs();
  ASSERT_EQ(options.size(), 2u);
  const Rows first{"--encode", "--xml-output", "--search", "--dedup-search", "--device-id=DEV-1", "--file"};
  EXPECT_EQ(Rows(options[0].begin(), options[0].begin() + 6), first);
  EXPECT_EQ(options[0][11], "--rowid=0");
  EXPECT_EQ(options[0][12], "--limit=4000");
  EXPECT_EQ(options[1][11], "--rowid=3");
  // The port second to last, the destination last (the runner's retries rely on it).
  EXPECT_EQ(options[0][options[0].size() - 2], "--port=443");
  EXPECT_EQ(options[0].back(), "alice@srv.example::home/");
  EXPECT_TRUE(has(options[0], "--password-file=s3cret-pw"));
  EXPECT_TRUE(has(options[0], "--pvt-key=pk-secret"));
  const std::string work = root_.at("/var/lib/tarsel/users/alice/Operation/AccountServerDBDownload");
  for (const std::string row : {"0", "3"})
    EXPECT_EQ(options[row == "0" ? 0 : 1],
              (Rows{"--encode", "--xml-output", "--search", "--dedup-search", "--device-id=DEV-1", "--file",
                    "--o=" + work + "/OutData.txt", "--e=" + work + "/ErrorData.txt", "--proxy=",
                    "--password-file=s3cret-pw", "--pvt-key=pk-secret", "--rowid=" + row, "--limit=4000", "--port=443",
                    "alice@srv.example::home/"}));
  // Secrets only in the private argument file, never on the command line.
  for (const auto& j : world_->invocations()) {
    ASSERT_EQ(j["argv"].size(), 1u);
    EXPECT_EQ(j["argv"][0].get<std::string>().rfind("--utf8-cmd=", 0), 0u);
    EXPECT_EQ(j["argumentFileMode"], "0600");
    EXPECT_EQ(j["argv"].dump().find("s3cret"), std::string::npos);
  }

  const std::string path = db->accountDBPath();
  EXPECT_EQ(rows(path, "SELECT mvfolder.NAME || mvfile.NAME, REF_ID, REPO_NUMBER, SOFT_LINK FROM mvfile JOIN mvfolder "
                       "USING (DIRID) ORDER BY FILEID"),
            (Rows{"'/Users/anna/''f0.txt'|1|1|0", "'/Users/anna/''f1.txt'|2|1|0", "'/Users/anna/''f2.txt'|3|1|0"}));
  // The listing reached its end: no marker, no row id kept, no work folder.
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/ServerDB/AccountDownload.txt"));
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/AccountDBLastRowID.txt"));
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/Operation/AccountServerDBDownload"));
  EXPECT_TRUE(MVUtility::isAccountDBDownloadedForUser("alice"));
}

TEST_F(PagedDownload, ANewDownloaderResumesFromTheRowIdFile) {
  addServerFiles(5);
  root_.writeFile("/var/lib/tarsel/users/alice/AccountDBLastRowID.txt", "3\n");
  auto db = database(ServerDatabaseType::Account);
  RecordingDownloadDelegate delegate;
  TSServerDatabaseDownloader download("alice", "anna", services(db));
  download.setDelegate(&delegate);
  EXPECT_EQ(download.rowId(), "3");
  download.start();
  ASSERT_TRUE(delegate.waitForEnd());
  const auto options = runs();
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0][11], "--rowid=3");
  EXPECT_EQ(options[1][11], "--rowid=5");
  EXPECT_EQ(rows(db->accountDBPath(), "SELECT REF_ID FROM mvfile ORDER BY FILEID"), (Rows{"4", "5"}));
}

TEST_F(PagedDownload, RepositoryDownloadKeepsItsRowIdForTheNextOne) {
  addServerFiles(2);
  auto db = database(ServerDatabaseType::Repository);
  RecordingDownloadDelegate delegate;
  TSRepoServerDownloader download("alice", "anna", services(db));
  download.setDelegate(&delegate);
  download.start();
  ASSERT_TRUE(delegate.waitForEnd());
  const auto options = runs();
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0][3], "--dedup-search2");
  EXPECT_EQ(options[0][11], "--limit=4000");
  EXPECT_EQ(options[0][12], "--rowid=0");
  const std::string work = root_.at("/var/lib/tarsel/users/alice/Operation/RepoServerDBDownload");
  EXPECT_EQ(options[0], (Rows{"--encode", "--xml-output", "--search", "--dedup-search2", "--device-id=DEV-1", "--file",
                              "--o=" + work + "/OutData.txt", "--e=" + work + "/ErrorData.txt", "--proxy=",
                              "--password-file=s3cret-pw", "--pvt-key=pk-secret", "--limit=4000", "--rowid=0",
                              "--port=443", "alice@srv.example::home/"}));
  EXPECT_EQ(root_.readFile("/var/lib/tarsel/users/alice/RepoDBLastRowID.txt"), "2");
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/ServerDB/RepoDownload.txt"));
  EXPECT_EQ(rows(db->repoDBPath(), "SELECT count(*) FROM mvfile")[0], "2");

  // What the backup adds later comes with the next download, and only that.
  addServerFiles(1, 10);
  RecordingDownloadDelegate next;
  TSRepoServerDownloader again("alice", "anna", services(db));
  again.setDelegate(&next);
  again.start();
  ASSERT_TRUE(next.waitForEnd());
  EXPECT_EQ(runs()[2][12], "--rowid=2");
  EXPECT_EQ(rows(db->repoDBPath(), "SELECT count(*) FROM mvfile")[0], "3");
}

TEST_F(PagedDownload, ServerRefusalsEndTheDownload) {
  struct Case {
    std::string faults;
    bool failureCall;       // the scheduler is told (account error-time file written)
    bool connectionLimit;   // the machine-wide hold is written
  };
  const std::vector<Case> cases{
      {"critical=kovra error: invalid device id", true, false},
      {"critical=max connections dedup search (50) reached", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    addServerFiles(1);
    auto db = database(ServerDatabaseType::Account);
    RecordingDownloadDelegate delegate;
    TSServerDatabaseDownloader download("alice", "anna", services(db, c.faults));
    download.setDelegate(&delegate);
    download.start();
    ASSERT_TRUE(delegate.waitForEnd());
    EXPECT_EQ(delegate.failures().size(), c.failureCall ? 1u : 0u);
    EXPECT_EQ(root_.exists("/var/lib/tarsel/users/alice/AccountDBDownloadError.plist"), c.failureCall);
    EXPECT_EQ(root_.exists("/var/lib/tarsel/ServerDatabaseLastDownload.plist"), c.connectionLimit);
    EXPECT_EQ(runs().size(), 1u);  // no second page
    EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/alice/ServerDB/AccountDownload.txt"));
    EXPECT_EQ(rows(db->accountDBPath(), "SELECT count(*) FROM mvfile")[0], "0");
    db->close();
    std::filesystem::remove(world_->logPath());
    std::filesystem::remove(root_.at("/var/lib/tarsel/users/alice/AccountDBDownloadError.plist"));
    std::filesystem::remove(root_.at("/var/lib/tarsel/ServerDatabaseLastDownload.plist"));
  }
}

TEST_F(PagedDownload, WithoutADeviceIdThePageFailsAndNoEngineRuns) {
  std::filesystem::remove(root_.at("/var/lib/tarsel/users/alice/DeviceInfo.plist"));
  auto db = database(ServerDatabaseType::Account);
  RecordingDownloadDelegate delegate;
  TSServerDatabaseDownloader download("alice", "anna", services(db));
  download.setDelegate(&delegate);
  download.start();
  ASSERT_TRUE(delegate.waitForEnd());
  EXPECT_TRUE(download.didFail());
  EXPECT_TRUE(runs().empty());  // never "--device-id=(null)"
  EXPECT_EQ(delegate.failures(), (Rows{"alice/anna"}));
  EXPECT_TRUE(root_.exists("/var/lib/tarsel/users/alice/AccountDBDownloadError.plist"));
}

TEST_F(PagedDownload, StopEndsARunningDownloadOnce) {
  addServerFiles(3);
  auto db = database(ServerDatabaseType::Account);
  RecordingDownloadDelegate delegate;
  TSServerDatabaseDownloader download("alice", "anna", services(db, "hang-after=1"));
  download.setDelegate(&delegate);
  download.start();
  ASSERT_TRUE(eventually([&] { return !runs().empty(); }, std::chrono::seconds(20)));
  download.stop();
  ASSERT_TRUE(delegate.waitForEnd());
  EXPECT_FALSE(download.isRunning());
  EXPECT_FALSE(download.didComplete());
  EXPECT_EQ(delegate.ends(), 1);
  EXPECT_EQ(runs().size(), 1u);
}


// The owner may let go of a download while a page's end, on the runner's
// thread, is starting the next page (the scheduler does so when it is torn
// down). That page start must never use a runner the destructor has already
// ended, nor leave an engine or a callback behind the download. The page start
// is held at a gate; the download is let go just before and just after the
// gate opens, round after round, so both threads meet in every order.
TEST_F(PagedDownload, LettingGoWhileAPageEndStartsTheNextPageUsesNoEndedRunner) {
  addServerFiles(3);
  auto db = database(ServerDatabaseType::Account);
  for (const bool letGoFirst : {true, false}) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(std::string(letGoFirst ? "let go first" : "gate first") + ", round " + std::to_string(round));
      const std::size_t runsBefore = runs().size();
      std::mutex m;
      std::condition_variable cv;
      int pageStarts = 0;
      bool held = false;
      bool open = false;
      ServerDatabaseDownloadServices s = services(db);
      // Asked at every page start: the second one (on the first runner's thread) waits at the gate.
      auto access = engineAccess();
      s.access = access;
      access->portOf = [&](const std::string&) {
        std::unique_lock<std::mutex> lk(m);
        if (++pageStarts == 2) {
          held = true;
          cv.notify_all();
          cv.wait(lk, [&] { return open; });
        }
        return std::string("443");
      };
      RecordingDownloadDelegate delegate;
      auto download = std::make_shared<TSServerDatabaseDownloader>("alice", "anna", std::move(s));
      download->setDelegate(&delegate);
      download->start();
      {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return held; }));
      }
      auto openGate = [&] {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
      };
      // The destructor waits for the page end in progress, so it runs on a thread of its own.
      std::thread letGo;
      if (letGoFirst) {
        letGo = std::thread([d = std::move(download)]() mutable { d.reset(); });
        openGate();
      } else {
        openGate();
        letGo = std::thread([d = std::move(download)]() mutable { d.reset(); });
      }
      letGo.join();
      // Page one ran; page two at most began, and nothing asks for a third.
      EXPECT_LE(runs().size(), runsBefore + 2);
      EXPECT_LE(delegate.ends(), 1);
      std::lock_guard<std::mutex> g(m);
      EXPECT_EQ(pageStarts, 2);
    }
  }
}

}  // namespace
}  // namespace tarsel::test
