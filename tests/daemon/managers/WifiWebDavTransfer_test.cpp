// The Wi-Fi disk transfer against the stand-in device (the stub server's
// WebDAV endpoint over TLS on 127.0.0.1): prepared files and their checksum
// companions go up by PUT one at a time, failures of every kind are counted,
// a stop skips what is queued, and the session and address decisions hold.

#include "daemon/managers/thumbnails_wifi/TarselWifiWebDavTransferManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/values/Value.h"
#include "tests/support/Eventually.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestPki.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// Tests the session and address decisions as plain functions, then drives a real transfer manager
// over TLS against a stub device. The WifiDevice fixture owns the shared state: a temporary root,
// certificates, the stub and a RecordingManager whose mutex also guards the count of completions.
// A test writes files beneath the transfer's temporary folder, reports them at 100 percent, waits
// for the counters or callbacks, and then compares the stub's request log. The wait has to come
// first, because uploads run apart from the test's thread.
TEST(WifiWebDavDecisions, ASessionIsMadeBeforeTheFirstUploadAndAfterEvery500Successes) {
  struct Case {
    bool hasSession;
    std::uint64_t completed;
    bool renew;
  };
  // With a session in hand, a count of 500 or 1000 renews while 499 and 501 do not. A count of 0
  // renews even then, and 7 renews only because there is no session to reuse.
  for (const Case& c : {Case{false, 0, true}, Case{true, 0, true}, Case{true, 1, false}, Case{true, 499, false},
                        Case{true, 500, true}, Case{true, 501, false}, Case{true, 1000, true},
                        Case{false, 7, true}}) {
    SCOPED_TRACE(std::to_string(c.completed));
    EXPECT_EQ(shouldRenewWebdavSession(c.hasSession, c.completed), c.renew);
  }
  // 1,001 uploads that all succeed: sessions before the 1st, the 501st and the 1,001st.
  std::vector<std::uint64_t> renewedBefore;
  bool has = false;
  for (std::uint64_t done = 0; done < 1001; ++done) {
    // `done` is the number of successes before the upload being considered, so the upload's own
    // number is one higher: done 500 is stored as 501.
    if (shouldRenewWebdavSession(has, done)) renewedBefore.push_back(done + 1);
    has = true;
  }
  EXPECT_EQ(renewedBefore, (std::vector<std::uint64_t>{1, 501, 1001}));
}

TEST(WifiWebDavDecisions, EveryValueOfTheAddressIsOneEncodedSegment) {
  // The four places take the user and then the last three parts of the path:
  // /tmp/x/annasmac/123/456 supplies annasmac, 123 and 456, and /tmp/x is dropped.
  const std::string t = "https://dev:4443/webdav/%@/%@/%@/%@";
  struct Case {
    std::string user, path;
    std::optional<std::string> url;
  };
  // A raw slash would split a segment and a raw question mark would begin a query, so both are
  // escaped. A folder literally named %2F becomes %252F, which decodes back to %2F and not to a
  // slash. Paths with fewer than three parts give no address.
  for (const Case& c : {
           Case{"alice", "/tmp/x/annasmac/123/456", "https://dev:4443/webdav/alice/annasmac/123/456"},
           Case{"alice", "/t/annasmac/123/456_.chk", "https://dev:4443/webdav/alice/annasmac/123/456_.chk"},
           Case{"a/b?c", "/t/my mac#1/%2F/x&y", "https://dev:4443/webdav/a%2Fb%3Fc/my%20mac%231/%252F/x%26y"},
           Case{"alice", "456", std::nullopt},
           Case{"alice", "/123/456", std::nullopt},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(webdavUploadAddress(t, c.user, c.path), c.url);
  }
}

// The operation's manager as the transfer sees it.
class RecordingManager : public TarselEngineOperationManagerProtocol {
 public:
  // A missing name is stored as an empty string, so the number of entries still equals the number
  // of reports.
  void engineDidRecieveProgressForFileData(const TarselCoreOperationProgressModel& p,
                                           const TarselEngineDetails&) override {
    std::lock_guard<std::mutex> g(mu);
    uploaded.push_back(p.filename.value_or(""));
  }
  // Notes how many uploads had been reported when the engine's end arrived, which lets a test
  // prove that the end was held back until they were through.
  void engineDidCompleteProcessingwithEngineDetails(const TarselEngineDetails& d) override {
    std::lock_guard<std::mutex> g(mu);
    enginesEnded.push_back(d.engineNumber);
    uploadedWhenEnded.push_back(uploaded.size());
  }
  // Returns a copy made under the lock, so the caller can compare it while further uploads are
  // being reported.
  std::vector<std::string> files() {
    std::lock_guard<std::mutex> g(mu);
    return uploaded;
  }
  // Guards the three lists below and also the fixture's `completions`, which the transfer's
  // callback raises.
  std::mutex mu;
  std::vector<std::string> uploaded;
  std::vector<std::int64_t> enginesEnded;
  std::vector<std::size_t> uploadedWhenEnded;
};

class WifiDevice : public ::testing::Test {
 protected:
  // The stub is built in the body because its options need the certificate files, which exist only
  // once `pki` has been constructed.
  WifiDevice() : pki(root.at("pki")) {
    test::StubServer::Options o;
    o.chainFile = pki.server.chainFile;
    o.keyFile = pki.server.keyFile;
    o.webdavRoot = root.at("device");
    stub = std::make_unique<test::StubServer>(root.at("stub"), o);
  }

  // `owner`: the user the small-file engines run as.
  std::unique_ptr<TarselWifiWebDavTransferManager> makeTransfer(
      std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt,
      std::optional<std::uint64_t> uploadsPerSession = std::nullopt) {
    WifiTransferContext context;
    // The context keeps a plain pointer. The recorder belongs to the fixture, and each test's
    // transfer is a local, so the transfer is destroyed first.
    context.mainManager = &manager;
    context.userName = "alice";
    context.clock = &test::realClock();
    context.engineOwner = owner;
    context.destinationForEngine = root.at("media/drive/TarselLocal/alice/annasmac");
    TarselWifiWebDavTransferManager::Options options;
    options.urlTemplate = stub->url("/webdav/%@/%@/%@/%@");
    options.trust = TlsTrust{pki.rootFile, ""};
    options.uploadsPerSession = uploadsPerSession;
    auto t = std::make_unique<TarselWifiWebDavTransferManager>(context, options);
    // The callback may run on another thread than the test's, so it counts under the recorder's
    // mutex, as completionCount does when reading.
    t->initialize([this] {
      std::lock_guard<std::mutex> g(manager.mu);
      ++completions;
    });
    return t;
  }

  // Prepares a file as an engine would and reports it.
  void prepare(TarselWifiWebDavTransferManager& t, const std::string& folderID, const std::string& name,
               const std::string& content, bool companion = false) {
    // The file, and its companion if asked for, must be on disk before the report, since the
    // report is what queues the upload. Each unnamed stream is flushed and closed at the end of
    // its statement.
    const std::string dir = t.temporaryFolder() + "/" + folderID;
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name) << content;
    if (companion) std::ofstream(dir + "/" + name + "_.chk") << "sum-of-" << content;
    report(t, folderID, name);
  }
  // A percentage of 100 marks the file as ready to upload. `encFilename` is the name on disk and
  // in the address, while `filename` is the one the recorder receives, so encFilename "good" is
  // recorded as /Users/anna/good.txt.
  void report(TarselWifiWebDavTransferManager& t, const std::string& folderID, const std::string& name) {
    TarselCoreOperationProgressModel p;
    p.folderID = folderID;
    p.encFilename = name;
    p.filename = "/Users/anna/" + name + ".txt";
    p.percentageStr = "100";
    TarselCoreOperationStatsModel stats;
    t.engineDidRecieveProgressForFileData(p, TarselEngineDetails{stats, 1, false, std::nullopt, std::nullopt});
  }
  // Lists PUT paths in the order they reached the stub. Companions are included here, although
  // filesCompletedTransfer leaves them out.
  std::vector<std::string> putPaths() const {
    std::vector<std::string> out;
    // The log is held in a local because a temporary inside the loop's range expression could be
    // destroyed before the first pass, leaving the array reference dangling.
    const Value r = stub->requests();
    for (const auto& req : r.array())
      if (req.stringFor("method") == "PUT") out.push_back(req.stringFor("path"));
    return out;
  }
  int completionCount() {
    std::lock_guard<std::mutex> g(manager.mu);
    return completions;
  }

  // The other members place their files under this root, so it is declared first and destroyed
  // last.
  test::TempRoot root;
  test::TestPki pki;
  std::unique_ptr<test::StubServer> stub;
  RecordingManager manager;
  int completions = 0;
};

TEST_F(WifiDevice, PreparedFilesArriveWithTheirCompanionsFirstAndTheEngineEndFollowsThem) {
  auto t = makeTransfer();
  // The last part of destinationForEngine, annasmac, names the temporary folder and so becomes the
  // segment after the user in each address.
  EXPECT_EQ(t->temporaryFolder(), root.at("var/lib/tarsel/users/alice/TempWifvOrodovLocation/annasmac"));
  EXPECT_EQ(fs::status(fs::path(t->temporaryFolder()).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  // Two of the three files have companions, which makes five PUTs but only three counted files.
  prepare(*t, "111", "aaa", "first", true);
  prepare(*t, "111", "bbb", "second");
  prepare(*t, "222", "ccc", "third", true);
  TarselCoreOperationStatsModel stats;
  // The end is reported while uploads may still be queued; the 3 in uploadedWhenEnded below shows
  // that it was passed on after the last of them.
  t->engineDidCompleteProcessingwithEngineDetails(TarselEngineDetails{stats, 1, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(test::eventually([&] { return manager.files().size() == 3 && completionCount() >= 1; }));
  EXPECT_EQ(putPaths(), (std::vector<std::string>{"/webdav/alice/annasmac/111/aaa_.chk", "/webdav/alice/annasmac/111/aaa",
                                                  "/webdav/alice/annasmac/111/bbb",
                                                  "/webdav/alice/annasmac/222/ccc_.chk",
                                                  "/webdav/alice/annasmac/222/ccc"}));
  const std::string device = root.at("device/alice/annasmac");
  std::ifstream in(device + "/111/aaa");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "first");
  EXPECT_TRUE(fs::exists(device + "/222/ccc_.chk"));
  EXPECT_EQ(t->filesCompletedTransfer(), 3u);  // companions are not counted
  EXPECT_EQ(t->filesFailedTransfer(), 0u);
  EXPECT_TRUE(t->didCompleteTransfer());
  EXPECT_EQ(t->sessionsMade(), 1u);
  // The engine's end is waited for on its own, because the condition above does not cover it.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard<std::mutex> g(manager.mu);
    return manager.enginesEnded.size() == 1;
  }));
  EXPECT_EQ(manager.uploadedWhenEnded, (std::vector<std::size_t>{3}));
  const Value first = stub->requests().array()[0];
  bool octet = false;
  // Headers are pairs of name and value. `octet` stays false without a Content-Type, so a missing
  // header fails the test as well.
  for (const auto& h : first.get("headers")->array())
    if (h.array()[0].string() == "Content-Type") octet = h.array()[1].string() == "application/octet-stream";
  EXPECT_TRUE(octet);
}

TEST_F(WifiDevice, EveryKindOfFailedUploadIsCountedAndNotReported) {
  struct Case {
    const char* name;
    Value reply;  // scripted for the next PUT; null: none
    std::string folderID;
  };
  // Each case pairs one failing file with one good one, so both counters must read 1, and the good
  // file shows that a failure does not halt the queue.
  const std::vector<Case> cases = {
      {"device full (507)", Value::makeDictionary({{"status", 507}}), "111"},
      {"server error (500)", Value::makeDictionary({{"status", 500}}), "111"},
      {"connection dropped", Value::makeDictionary({{"action", "drop"}}), "111"},
      {"a folder id that climbs out", Value(), ".."},
      {"a folder id with a slash", Value(), "1/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub and the recorder are shared by the cases, so what the previous case left is cleared
    // before a new transfer starts.
    stub->reset();
    {
      std::lock_guard<std::mutex> g(manager.mu);
      manager.uploaded.clear();
      completions = 0;
    }
    auto t = makeTransfer();
    // The script holds a single reply: it is used up by the bad file's PUT, and the good file gets
    // the stub's normal answer.
    if (!c.reply.isNull()) stub->scriptPrefix("PUT", "/webdav/", Value::makeArray({c.reply}));
    // The odd folder ids are reported without creating anything, since preparing a file under ".."
    // would write outside the temporary folder.
    if (c.folderID == "111")
      prepare(*t, c.folderID, "bad", "x");
    else
      report(*t, c.folderID, "bad");
    prepare(*t, "333", "good", "y");
    ASSERT_TRUE(test::eventually([&] { return t->didCompleteTransfer() && completionCount() >= 1; }));
    EXPECT_EQ(t->filesFailedTransfer(), 1u);
    EXPECT_EQ(t->filesCompletedTransfer(), 1u);
    EXPECT_EQ(manager.files(), (std::vector<std::string>{"/Users/anna/good.txt"}));
    // While no upload succeeded, the next one starts on a new session.
    EXPECT_EQ(t->sessionsMade(), c.folderID == "111" ? 2u : 1u);
  }
}

// The engines run as anna (uid 1000): their folder is hers under a parent
// only root may change; what is uploaded from it is what anna's engine made,
// never a file reached through a link she planted, nor someone else's file.
TEST_F(WifiDevice, AFolderLentToTheEnginesUserUploadsOnlyHerOwnFilesNeverThroughALink) {
  // Handing files to uid 1000 requires root, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  root.writeFile("/secret/folder/root-only", "root's secret");
  ::chmod(root.at("/secret").c_str(), 0700);
  auto t = makeTransfer(std::pair<uid_t, gid_t>{1000, 1000});
  const std::string folder = t->temporaryFolder();
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(fs::path(folder).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // Mode 0711 lets the engines' user pass through to her folder, but she cannot list the parent or
  // replace what stands in it.
  EXPECT_EQ(st.st_mode & 07777, 0711u);

  // lchown changes the link itself; chown would follow it and give her the file or folder it
  // points at.
  auto asAnna = [](const std::string& path) { (void)::lchown(path.c_str(), 1000, 1000); };
  fs::create_directories(folder + "/111");
  asAnna(folder + "/111");
  std::ofstream(folder + "/111/hers") << "anna's file";
  asAnna(folder + "/111/hers");
  fs::create_symlink(root.at("/secret/folder"), folder + "/222");  // a folder id that is a link
  asAnna(folder + "/222");
  fs::create_symlink(root.at("/secret/folder/root-only"), folder + "/111/link");  // a file that is a link
  asAnna(folder + "/111/link");
  std::ofstream(folder + "/111/roots") << "made by root";  // not the engines' user's
  // Only "hers" may go up: "222" fails at the folder, "link" at the file, and "roots" because of
  // its owner, even though it lies in her folder.
  for (const auto& [id, name] : {std::pair{"111", "hers"}, std::pair{"222", "root-only"}, std::pair{"111", "link"},
                                 std::pair{"111", "roots"}})
    report(*t, id, name);
  ASSERT_TRUE(test::eventually([&] { return t->didCompleteTransfer(); }));
  EXPECT_EQ(t->filesCompletedTransfer(), 1u);
  EXPECT_EQ(t->filesFailedTransfer(), 3u);
  EXPECT_EQ(putPaths(), (std::vector<std::string>{"/webdav/alice/annasmac/111/hers"}));

  // The folder goes without following her links; what they point at stays.
  t->removeTemporaryFolder();
  EXPECT_FALSE(fs::exists(fs::path(folder).parent_path()));
  EXPECT_EQ(root.readFile("/secret/folder/root-only"), "root's secret");
}

TEST_F(WifiDevice, AStopSkipsTheQueuedUploadsAndAsksForTheEndOnce) {
  auto t = makeTransfer();
  // The delay keeps the first PUT running while the stop arrives. Its 201 would otherwise have
  // counted as a success.
  stub->scriptPrefix("PUT", "/webdav/", Value::makeArray({Value::makeDictionary({{"status", 201}, {"delay", 1.0}})}));
  for (int i = 0; i < 6; ++i) prepare(*t, "444", "f" + std::to_string(i), "data");
  // Once the first request is logged, one upload is running and five are queued, which is the
  // state the stop must meet.
  ASSERT_TRUE(test::eventually([&] { return stub->requests().array().size() == 1; }));
  t->stopTransferOperation();
  ASSERT_TRUE(test::eventually([&] { return completionCount() == 1; }));
  EXPECT_TRUE(t->shouldStopTransfer());
  // Files are counted here when they are reported, so the five that are never sent are included.
  EXPECT_EQ(t->filesConsideredForTransfer(), 6u);
  EXPECT_EQ(t->filesCompletedTransfer(), 0u);  // the running upload ended uncounted
  EXPECT_FALSE(t->didCompleteTransfer());
  EXPECT_TRUE(manager.files().empty());
  t.reset();  // drains the queue
  // Checked after the drain, when a queued upload that escaped the stop would have shown up as a
  // second PUT.
  EXPECT_EQ(putPaths().size(), 1u);
  EXPECT_EQ(completionCount(), 1);
}

TEST_F(WifiDevice, ProgressOfAFileStillBeingPreparedIsNotAnUpload) {
  auto t = makeTransfer();
  TarselCoreOperationProgressModel p;
  p.folderID = "1";
  p.encFilename = "2";
  // Anything short of 100 is mere progress, so the file must not be considered for transfer.
  p.percentageStr = "42.0";
  TarselCoreOperationStatsModel stats;
  t->engineDidRecieveProgressForFileData(p, TarselEngineDetails{stats, 1, false, std::nullopt, std::nullopt});
  EXPECT_EQ(t->filesConsideredForTransfer(), 0u);
}

// The interactive local backup's entry: one file at a time, its checksum
// file first; each session serves 501 uploads, so the 502nd makes the second;
// a device answering 507 fails that one file and says why.
TEST_F(WifiDevice, TheInteractiveEntryRenewsItsSessionAtThe502ndUploadAndFailsTheFileA507Refused) {
  auto t = makeTransfer(std::nullopt, 501);
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> results;
  // Receives the outcome and the reason for one file. The checks below read `results` by index, so
  // they depend on outcomes arriving in the order of the calls.
  auto done = [&](bool ok, const std::string& why) {
    std::lock_guard<std::mutex> g(mu);
    results.emplace_back(ok, why);
  };
  // File 0 has no companion, so the single 507 meets the file itself and results[0] must carry
  // that number in its reason.
  stub->scriptPrefix("PUT", "/webdav/", Value::makeArray({Value::makeDictionary({{"status", 507}})}));
  constexpr int kUploads = 502;
  for (int i = 0; i < kUploads; ++i) {
    // Spreads the files over seven folders, F0 to F6: file 1 goes to F1 and file 500 to F3.
    const std::string dir = t->temporaryFolder() + "/F" + std::to_string(i % 7);
    fs::create_directories(dir);
    const std::string file = dir + "/E" + std::to_string(i);
    std::ofstream(file) << "body " << i;
    if (i == 1) std::ofstream(file + "_.chk") << "sum";
    t->transferFileToWifiDiskWithName(file, done);
  }
  // Not a prepared file of this transfer: refused without a request.
  t->transferFileToWifiDiskWithName("/etc/passwd", done);
  // Uploads go one at a time, so 502 of them get a far longer limit than the other waits.
  ASSERT_TRUE(test::eventually([&] { return t->pending() == 0; }, std::chrono::seconds(120)));
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kUploads + 1));
  EXPECT_FALSE(results[0].first);
  EXPECT_NE(results[0].second.find("507"), std::string::npos) << results[0].second;
  for (int i = 1; i < kUploads; ++i) EXPECT_TRUE(results[static_cast<std::size_t>(i)].first) << i;
  EXPECT_FALSE(results.back().first);
  // The refused first upload uses up a place too: 501 attempts, one refused and 500 successful,
  // fill the first session. Counting successes alone would give 500 at this point and no renewal.
  EXPECT_EQ(t->sessionRenewals(), (std::vector<std::uint64_t>{1, 502}));
  const auto puts = putPaths();
  ASSERT_GE(puts.size(), 3u);
  EXPECT_EQ(puts[1], "/webdav/alice/annasmac/F1/E1_.chk");
  EXPECT_EQ(puts[2], "/webdav/alice/annasmac/F1/E1");
  // 502 files and one companion make 503 PUTs. The 503 results are made up differently: 502 files
  // and the refused path, which sent nothing.
  EXPECT_EQ(puts.size(), static_cast<std::size_t>(kUploads + 1));
}

}  // namespace
}  // namespace tarsel
