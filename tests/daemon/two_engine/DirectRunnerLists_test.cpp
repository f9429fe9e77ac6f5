// The direct runner's backup-set list files (the walk, its empty-folder, FAT,
// small-file and exclusion cases, the engine starts on the first lists), the
// restore lists of selected files and of searched folders, the root listing
// against the stub server's listing service, and the server-listing parser.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/direct_runner/rules/DirectRunnerListRules.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "platform/FakeAccounts.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"
#include "tests/support/HeldFileLock.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestPki.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
namespace rules = direct_runner_lists;
using test::StubServer;
using test::TestPki;

// First line of a storage-service account's lists of selected files, and the value the runner's
// state must then hold as mFolderForRelativeRestoreRead. It is spelled out here instead of being
// taken from the runner, so a changed marker fails the test.
const std::string kMarker = "$$$$$$$$$$$$$$###############";

// Splits on '\n' alone and keeps a '\r' inside its line. The result has at least one element: ""
// gives {""} and "a\n" gives {"a", ""}. A count such as 950 therefore also shows that the list
// ends without a line break, and a missing file, read as "", looks like one empty line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// Job context with fixed answers. The scheduler user "mac" must match the account the fixture
// registers, and "acct" is the folder name under users/ where the tests look for the lists. Only
// the session file path varies; the fixture sets it before a runner takes the job.
class FakeJob final : public ScheduledJobContextService {
 public:
  std::string currentSchedulerUser() const override { return "mac"; }
  std::string scheduleOpType() const override { return "SchOnlineBackup"; }
  std::string scheduleProfile() const override { return "mac"; }
  std::string consoleUserName() const override { return "mac"; }
  std::string tarselUserName() const override { return "acct"; }
  std::string sessionFilePath() const override { return session; }
  std::string schedulerStateFile() const override { return ""; }
  bool isCDPBackupRunning() const override { return false; }
  bool consoleIsSchedulerUser() const override { return false; }
  std::int32_t typeOfUser(const std::string&) const override { return 0; }
  std::string session;
};

// One object stands behind three of the runner's services, so that calls arriving through any of
// them land in a single sequence. Only the calls the tests ask about leave an entry; the other
// overrides do nothing, and a test that needs one of them must make it record first.
struct Recorder final : public DirectRunnerJobControls, public MonitorMessageService, public SchedulerService {
  std::vector<std::string> calls;
  void closeBackupProgressWindow() override { calls.push_back("close"); }
  void killFileManagers() override {}
  void cleanUpSection() override {}
  void markCleanUpDone() override {}
  void setPauseState(bool) override {}
  void killPreviousMervoSchRsyncExcutables() override {}
  void cleanExecutables() override { calls.push_back("cleanExecutables"); }
  void clearSchedulerBackupStatus() override {}
  void notifyLocalDatabaseUpdate() override {}
  std::function<void(const std::string& state)> onProgress;  // runs inside each "Progress" message
  void toMonitors(const Value& m, long tag, const std::optional<std::string>&) override {
    // The hook runs before the message is recorded and on the caller's thread, so the runner
    // cannot go on until it returns. NoEngineStartsOnAListThatIsNotThere relies on this to change
    // the disk between the end of the walk and the writing of the last lists.
    if (onProgress && m.stringFor("type") == "Progress") onProgress(m.stringFor("State"));
    // The entry joins tag, type and state with blanks: tag 100, type "Progress" and state
    // "SizeCalculated" give "monitor 100 Progress SizeCalculated". A missing state would leave a
    // trailing blank, and the tests compare the whole text.
    calls.push_back("monitor " + std::to_string(tag) + " " + m.stringFor("type") + " " + m.stringFor("State"));
  }
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
  void inititalizeScheduler() override {}
  void startScheduleWatching() override {}
  void setDaemonController(TarselDaemonController*) override {}
  void setIsCDP(bool) override {}
  std::optional<std::string> operationStartTime() const override { return std::nullopt; }
  void removeAllSchJobFromAllProfileForAUserFromPlist(const std::string&, const std::string&) override {}
  void stopProgressChannel(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void sendNotificationReports(const std::string& status) override { calls.push_back("report " + status); }
  // Matches a whole entry, not a part of it, and says nothing about order or repeats. A report has
  // to be given with its exact line breaks.
  bool holds(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
};

// A folder search as the runner sees it: its root and what it found.
struct TestSearch final : public SearchControllerBase {
  std::string root;
  // Set by the test and independent of the entries it delivers: the folder test reports 3 while
  // handing over four entries. The failure test uses 0 against 4 to choose between ending the
  // restore and going on to the next folder.
  std::uint64_t found = 0;
  std::uint64_t FileCount() const override { return found; }
  std::string rootPath() const override { return root; }
};

class DirectRunnerListsTest : public ::testing::Test {
 protected:
  DirectRunnerListsTest() {
    root.writeFile("/var/lib/tarsel/logs/.keep", "");
    // The account gets this process's own user id and a home inside the temporary root, so the
    // files the tests create there belong to the user the runner works for, and the settings
    // written by exclusions() lie in that home.
    accounts->add("mac", ::geteuid(), root.at("/home/mac"));
    fs::create_directories(root.at("/home/mac/set"));
    job->session = root.at("/var/lib/tarsel/logs/job-session.txt");
    SessionLogController::Services logs;
    logs.clock = &test::realClock();
    onlineLog = OnlineLogController::make(logs);
    // Chosen for its awkward characters: the root-listing tests expect the folder name "AnnasMac",
    // so the apostrophe, the blanks and the "(2)" all have to go.
    machine->prettyName = "Anna's Mac (2)";
  }

  std::unique_ptr<DirectRunner> makeRunner(Clock* clock = nullptr) {
    DirectRunner::Services s;
    s.clock = clock ? clock : &test::realClock();
    s.spawner = &spawner;
    s.job = job;
    s.onlineLog = onlineLog;
    s.messages = recorder;
    s.scheduler = recorder;
    s.accounts = accounts;
    s.mounts = mounts;
    s.machine = machine;
    // Only notes which account was asked for and names a path; no file is created there. A test
    // can so tell that the runner used this path rather than writing a key of its own.
    s.privateKeySessionFile = [this](const std::string& account) {
      keyFilesAsked.push_back(account);
      return root.at("/var/lib/tarsel/users/acct/key-session");
    };
    // The engines are the stand-in; they stop answering once started, so
    // what each was started on stays in its list file.
    s.engineEnvironment = kovra.environment("hang-after=0");
    // Starts no search. The request is kept for inspection, and the test plays the search itself
    // by calling the runner's searchDid... methods with its own TestSearch. That makes the moment
    // each result arrives the test's choice.
    s.startFolderSearch = [this](const RestoreFolderSearch& request, SearchControllerDelegateProtocol&) {
      searches.push_back(request);
      auto search = std::make_shared<TestSearch>();
      search->root = request.rootPath;
      return std::shared_ptr<SearchControllerBase>(search);
    };
    // The stub server exists only in RootListingTest, whose constructor has run by the time a test
    // calls this. Other tests get a runner without web requests.
    if (stub) {
      s.webRequests = std::make_shared<ControllerWebRequests>([] { return ProxySettings{}; });
    }
    auto runner = std::make_unique<DirectRunner>(std::move(s));
    runner->setJobControls(recorder);
    runner->createEngineRunners();
    runner->updateState([](DirectRunnerState& st) {
      st.mMervoExecutorPath = test::kovraPath();
      st.guserName = "mac";
      st.gServerName = "server.example";
      st.mTotalAvailableQuota = 1e6;  // MiB: the quota check after each hand-over cuts nothing
    });
    runs = kovra.invocationCount();
    return runner;
  }

  // The engines `runner` really started since it was made: engine 1 or 2 (the
  // list file the stand-in was given), in the order they started.
  std::vector<int> started(DirectRunner& runner) {
    std::size_t expected = 0;
    for (TarselProcessLib* e : {runner.mEngineOne(), runner.mEngineTwo()})
      if (e && e->IsOperationIsRunning()) ++expected;
    // At least, not exactly: the quota check's size runs are recorded in the same place and are
    // filtered out only below.
    EXPECT_TRUE(test::eventually([&] { return kovra.invocationCount() >= runs + expected; }));
    std::vector<int> engines;
    const auto all = kovra.invocations();
    for (std::size_t i = runs; i < all.size(); ++i) {
      if (all[i].value("mode", "") == "size") continue;  // the quota check's size run
      const std::string list = test::listOf(all[i]);
      // An engine is recognised by the list file it was given. A run on any other file yields 0,
      // which no test expects, so it shows up as a mismatch instead of being dropped.
      engines.push_back(list == engineList(1) ? 1 : list == engineList(2) ? 2 : 0);
    }
    return engines;
  }
  // What the engine was started on: its list file.
  std::vector<std::string> engineListLines(int engine) const {
    std::ifstream in(engineList(engine));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return linesOf(text);
  }
  // Each engine has one fixed file name that is used again by later runs, so content from an
  // earlier run can still be there. Any number other than 1 means engine 2.
  std::string engineList(int engine) const {
    return root.at(std::string("/var/lib/tarsel/users/acct/Scheduler/") + (engine == 1 ? "SourceA.txt" : "SourceB.txt"));
  }

  // Exclusion settings of the account ("H/" stands for the home folder).
  void exclusions(std::string member) {
    // Only an "H/" directly after a tag's '>' is replaced, so the same letters inside a path stay.
    // "<key>H/set/private</key>" becomes a key with the temporary root's /home/mac/set/private.
    // The inserted text contains no ">H/", so the loop ends.
    for (std::size_t at; (at = member.find(">H/")) != std::string::npos;)
      member.replace(at, 3, ">" + root.at("/home/mac/"));
    // The file is written as a whole under the key "acct", so a second call does not add to the
    // settings of the first but replaces them.
    root.writeFile("/home/mac/.local/share/tarsel/appDefaultSettings.plist",
                   R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>acct</key><dict>)" +
                       member + "</dict></dict></plist>");
  }
  std::string set(const std::string& relative) const { return root.at("/home/mac/set/" + relative); }
  // Writes one byte and then sets the length. The unnamed stream closes at the end of its
  // statement, before the resize. Growing a file this way adds zero bytes without writing them,
  // which on file systems with sparse files keeps the 4 GiB cases quick and small.
  void file(const std::string& relative, std::uint64_t size = 1) const {
    fs::create_directories(fs::path(set(relative)).parent_path());
    std::ofstream(set(relative)) << "x";
    fs::resize_file(set(relative), size);
  }
  // The two series are numbered separately, each from 0: list(0) is Progress_0.txt and list(0,
  // true) is ProgressSmall_0.txt.
  std::string list(std::int64_t n, bool small = false) const {
    return root.at("/var/lib/tarsel/users/acct/ScheduleBackup/" + std::string(small ? "ProgressSmall_" : "Progress_") +
                   std::to_string(n) + ".txt");
  }
  std::vector<std::string> listLines(std::int64_t n, bool small = false) const {
    std::ifstream in(list(n, small));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return linesOf(text);
  }
  // False can mean that the list was never written or that the hand-over moved it into an engine's
  // file. To show that nothing was listed, tests also check that no engine started.
  bool listExists(std::int64_t n, bool small = false) const { return fs::exists(list(n, small)); }
  std::string session() const {
    std::ifstream in(job->session);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // Declared first because members are initialised in this order and kovra's initialiser already
  // needs it. For the same reason it is destroyed last, after everything that uses files below it.
  test::TempRoot root;
  RealSpawner spawner;
  std::shared_ptr<FakeJob> job = std::make_shared<FakeJob>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::shared_ptr<FakeMountTable> mounts = std::make_shared<FakeMountTable>();
  std::shared_ptr<FakeMachineIdentity> machine = std::make_shared<FakeMachineIdentity>();
  std::shared_ptr<OnlineLogController> onlineLog;
  // The comma expression creates the folder first and then passes its path, so the folder is there
  // when the KovraWorld is constructed.
  test::KovraWorld kovra{(fs::create_directories(root.at("/kovra")), root.at("/kovra"))};
  std::size_t runs = 0;  // the stand-in's runs before the runner under test was made
  std::vector<RestoreFolderSearch> searches;
  std::vector<std::string> keyFilesAsked;
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<StubServer> stub;
};

// ---- pure rules

TEST(DirectRunnerListRules, RoutingAtTheSizeLimits) {
  struct Case {
    std::uint64_t size;
    bool local, wifi, fat;
    rules::FileRoute route;
  };
  // The rows sit one byte on each side of both limits. The small series takes files under 3 * 1024
  // * 1024 = 3145728 bytes, and only for a local backup to the Wi-Fi device. FAT refuses files
  // from 2^32 = 4294967296 bytes up, and only for a local backup; online the same size goes to the
  // main series.
  const Case cases[] = {
      {3145727, true, true, false, rules::FileRoute::Small},
      {3145728, true, true, false, rules::FileRoute::Main},
      {10, false, true, false, rules::FileRoute::Main},  // online: no small series
      {4294967295ULL, true, false, true, rules::FileRoute::Main},
      {4294967296ULL, true, false, true, rules::FileRoute::SkippedOnFat},
      {4294967296ULL, false, false, true, rules::FileRoute::Main},
      {4294967296ULL, true, false, false, rules::FileRoute::Main},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rules::routeFile(c.size, c.local, c.wifi, c.fat), c.route) << c.size << " " << c.local << c.fat;
}

// Three checks of different strictness. A list line only has to be free of line breaks. A
// restorable name must also be non-empty and hold no NUL and no ".." component. A plain relative
// path further refuses a leading slash, "." and empty components, so "a/./b" may be restored but
// is not plain.
TEST(DirectRunnerListRules, NamesTakenAndRefused) {
  struct Case {
    std::string name;
    bool plain, restorable, listLine;
  };
  // The NUL row passes its length, since a string made from the bare literal would end at the NUL
  // and test just "a". "..x/y.." passes all three checks because dots count only when they make up
  // a whole component.
  const Case cases[] = {
      {"Documents/a.txt", true, true, true},
      {"/Documents/a.txt", false, true, true},
      {"a/../b", false, false, true},
      {"..", false, false, true},
      {"a/./b", false, true, true},
      {"a//b", false, true, true},
      {std::string("a\0b", 3), false, false, true},
      {"a\nb", false, false, false},
      {"a\rb", false, false, false},
      {"..x/y..", true, true, true},
      {"", false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules::isPlainRelativePath(c.name), c.plain) << c.name;
    EXPECT_EQ(rules::isSafeRestoreName(c.name), c.restorable) << c.name;
    EXPECT_EQ(rules::isListLine(c.name), c.listLine) << c.name;
  }
  // The result -1 means the path is in the array and 0 that it is not. Entries are compared as
  // they stand: "/a/" does not match "/a".
  EXPECT_EQ(DirectRunner::CheckArray({}, "/a"), 0);
  EXPECT_EQ(DirectRunner::CheckArray({"/b", "/a"}, "/a"), -1);
  EXPECT_EQ(DirectRunner::CheckArray({"/a/"}, "/a"), 0);
}

TEST(DirectRunnerListRules, ListingRepliesAndRoot) {
  for (const char* empty : {"\n", "Invalid path.", "Invalid path.\n", "Invalid account.", "Invalid account.\n",
                            "short reply"})
    EXPECT_TRUE(rules::isEmptyListingReply(empty)) << empty;
  EXPECT_FALSE(rules::isEmptyListingReply("x//Documents|10|2024-01-01|drwx"));
  // A Mac gets its own folder when the root is empty or already holds a folder whose name ends in
  // "_MAC". "MACs" has the letters but not the ending, so it does not count.
  EXPECT_TRUE(rules::rootNeedsOwnFolder({}));
  EXPECT_TRUE(rules::rootNeedsOwnFolder({"Documents", "Office_MAC"}));
  EXPECT_FALSE(rules::rootNeedsOwnFolder({"Documents", "MACs"}));
  // Every value is percent-encoded, and a '+' in the path is first replaced by a word: "/a+b c"
  // becomes "%2Fa", "plus_encode_mac", "b%20c". In the password the '+' is simply encoded as %2B.
  const std::string url = rules::listingRequestUrl("h:1", "u s", "p&w+d=", "/a+b c");
  EXPECT_EQ(url, "https://h:1/cgi-bin/list_files_mac_new.cgi?user=u%20s&passwd=p%26w%2Bd%3D&path=%2Fa"
                 "plus_encode_macb%20c");
}

TEST(DirectRunnerListRules, SearchErrorsThatEndTheRestore) {
  struct Case {
    std::string error;
    int row;
  };
  // The row number tells which ending was chosen; 0 means the search error does not end the
  // restore. The password text counts only with "ERROR" in front, while the encryption text counts
  // without it.
  const Case cases[] = {
      {"ERROR: password mismatch", 1},
      {"password mismatch", 0},
      {"ERROR: account has been cancelled", 2},
      {"ERROR: account is under maintenance", 3},
      {"encryption verification failed", 4},
      {"ERROR: something else", 0},
  };
  for (const Case& c : cases) {
    const auto end = rules::searchAccountEnd(c.error);
    EXPECT_EQ(end ? end->row : 0, c.row) << c.error;
  }
  // The searched folder's own name stays in the entry, so the restore recreates "B" and not just
  // its content. The double slash belongs to the expected text; the engine lists checked further
  // down carry it too, as in "Docs//x.txt".
  EXPECT_EQ(rules::relativeRestoreEntry("/A/B/c/d.txt", "/A/B"), "B//c/d.txt");
}

// ---- the server-listing parser

TEST(CollectServerFiles, HiddenReservedAndUnsafeNamesAreLeftOut) {
  // Records are parted by "||", fields by "|", and the name follows the first "//". The name may
  // itself hold a '|': "a|b.txt|7|d|-rw" must give "a|b.txt", so size, date and mode have to be
  // taken from the right. A record without the separator is passed over, and "p///abs" is refused
  // because its name starts with a slash.
  const std::string listing =
      "p//Documents|0|2024-01-01|drwxr-xr-x||p//report.txt|1234|2024-01-02|-rw-r--r--||"
      "p//.hidden|5|d|-rw||p//filelist.ldb|1|d|-rw||p//filelist_final.ldb|1|d|-rw||p//Encrypted_Data|1|d|drw||"
      "p//backup_restore_logs_do_not_delete|1|d|drw||p//index.idxlist|1|d|-rw||p//../etc|1|d|drw||"
      "p///abs|1|d|-rw||p//a|b.txt|7|d|-rw||no separator here||p//Office_MAC|0|d|drwx\n";
  const auto entries = MVUtility::collectServerFiles(listing, "acct");
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.filePath);
  EXPECT_EQ(names, (std::vector<std::string>{"Documents", "report.txt", "a|b.txt", "Office_MAC"}));
  EXPECT_EQ(entries[1].fileSize, 1234u);
  EXPECT_EQ(entries[1].fileModificationDate, "2024-01-02");
  // These lookups take no listing; they answer from what the collectServerFiles call above left
  // behind. They therefore have to follow that call directly, before another listing is parsed.
  // Names left out of the result are unknown here as well.
  EXPECT_EQ(MVUtility::remoteFileSize("report.txt"), 1234u);
  EXPECT_TRUE(MVUtility::isRemoteDirectory("Documents"));
  EXPECT_TRUE(MVUtility::isRemoteDirectory("Office_MAC"));
  EXPECT_FALSE(MVUtility::isRemoteDirectory("report.txt"));
  EXPECT_FALSE(MVUtility::remoteFileSize("filelist.ldb"));

  // The last argument lets hidden names through but not reserved ones: ".hidden" appears, while
  // ".x.idxlist" is still dropped for its ending.
  const auto shown = MVUtility::collectServerFiles("p//.hidden|5|d|-rw||p//.x.idxlist|1|d|-rw", "acct", true);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].filePath, ".hidden");
  EXPECT_TRUE(MVUtility::collectServerFiles("", "acct").empty());
}

// ---- the backup-set walk

TEST_F(DirectRunnerListsTest, OneSmallFileOnlineStartsEngineOneOnly) {
  // The file has one byte, yet it goes to the main series, because the runner is left in its
  // online state and the small series exists for the local Wi-Fi device only.
  file("a.txt");
  auto runner = makeRunner();
  runner->writeBackupsetObjectsToFile({set("a.txt")});
  // List 0 went to engine 1 (the hand-over moves it into the engine's list file).
  EXPECT_EQ(started(*runner), std::vector<int>{1});
  EXPECT_EQ(engineListLines(1), std::vector<std::string>{set("a.txt")});
  EXPECT_FALSE(listExists(0));
  EXPECT_TRUE(recorder->holds("monitor 100 Progress SizeCalculated"));
  const DirectRunnerState s = runner->state();
  EXPECT_EQ(s.mBackupsetFileCount, 1);
  EXPECT_EQ(s.mTotalFileCount, 1);
  EXPECT_TRUE(s.mFilesEnumerationDone);
  EXPECT_TRUE(s.mFilesEnumerationComplete);
  // The list folder is root's own (the runner's), open to it alone.
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link put in the folder's place would not pass
  // for it. The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode has to
  // be 0700 exactly.
  ASSERT_EQ(::lstat(root.at("/var/lib/tarsel/users/acct/ScheduleBackup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(DirectRunnerListsTest, ListsOf950AlternateBetweenTheEngines) {
  // 1901 is 2 * 950 + 1: two full lists and one path left over. That one path shows that the third
  // list is written although both engines are busy, and that no empty fourth list follows.
  for (int i = 0; i < 1901; ++i) file("many/f" + std::to_string(i));
  auto runner = makeRunner();
  runner->writeBackupsetObjectsToFile({set("many")});
  // Engine 1 runs list 0, engine 2 list 1; list 2 waits for the engine that ends first.
  EXPECT_EQ(started(*runner), (std::vector<int>{1, 2}));
  EXPECT_EQ(engineListLines(1).size(), 950u);
  EXPECT_EQ(engineListLines(2).size(), 950u);
  EXPECT_EQ(listLines(2).size(), 1u);
  EXPECT_FALSE(listExists(3));
  // Every file once, none twice.
  std::vector<std::string> all = listLines(2);
  for (int engine = 1; engine <= 2; ++engine)
    for (auto& l : engineListLines(engine)) all.push_back(l);
  // Sorting brings equal paths side by side, so finding no equal neighbours rules out repeats.
  // Together with the total of 1901 this shows that none is missing either.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 1901u);
}

// An empty folder is backed up by listing the folder itself, but no longer once something was
// excluded. In the second case the excluded file comes first and the empty folder after it, so
// nothing is left to list and the run ends with the report that there are no files.
TEST_F(DirectRunnerListsTest, EmptyFolderCases) {
  struct Case {
    const char* name;
    const char* settings;  // exclusion settings; "" none
    std::vector<std::string> entries;
    std::vector<std::string> list0;  // "" : no list at all
  };
  fs::create_directories(set("empty"));
  file("other/keep.txt");
  file("skip.tmpx");
  const Case cases[] = {
      {"an empty folder is listed as itself", "", {"empty"}, {"empty"}},
      {"not once something was excluded",
       "<key>Partial File Exclusion</key><dict><key>tmpx</key><true/></dict>",
       {"skip.tmpx", "empty"},
       {}},
      {"a folder with files lists its files", "", {"other"}, {"other/keep.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root and recorder are shared by the cases. The settings of the second case would otherwise
    // exclude files in the third, and old calls would satisfy holds(). List 0 needs no removal:
    // the case before moved it into engine 1's file.
    fs::remove_all(root.at("/home/mac/.local"));
    if (*c.settings) exclusions(c.settings);
    recorder->calls.clear();
    auto runner = makeRunner();
    std::vector<std::string> entries;
    for (auto& e : c.entries) entries.push_back(set(e));
    runner->writeBackupsetObjectsToFile(entries);
    if (c.list0.empty()) {
      EXPECT_FALSE(listExists(0));
      EXPECT_TRUE(recorder->holds(
          "report \nUnable to perform the Backup operation. \nReason : There are no files to backup"));
      EXPECT_TRUE(started(*runner).empty());
    } else {
      std::vector<std::string> expected;
      for (auto& e : c.list0) expected.push_back(set(e));
      EXPECT_EQ(started(*runner), std::vector<int>{1});
      EXPECT_EQ(engineListLines(1), expected);
    }
  }
}

TEST_F(DirectRunnerListsTest, SmallFilesOfTheWifiDeviceAndFatLimits) {
  struct Case {
    const char* name;
    bool wifi, fat;
    std::uint64_t size;
    bool inMain, inSmall, skipped;
  };
  const Case cases[] = {
      {"Wi-Fi, 3,145,727 bytes: small series", true, false, 3145727, false, true, false},
      {"Wi-Fi, 3,145,728 bytes: main series", true, false, 3145728, true, false, false},
      {"FAT32, one byte under 4 GiB: listed", false, true, 4294967295ULL, true, false, false},
      {"FAT32, 4 GiB: skipped", false, true, 4294967296ULL, false, false, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own name because the session log keeps growing across the cases. The
    // search for "File:" and the path could otherwise find the line of an earlier case.
    const std::string name = "sized" + std::to_string(i++);
    file(name, c.size);
    auto runner = makeRunner();
    // The flags are set after makeRunner and before the walk, which routes each file by them. In
    // the Wi-Fi cases FAT is off and the other way round, so each case meets only one of the two
    // limits.
    runner->updateState([&](DirectRunnerState& s) {
      s.mIsLocalBackup = true;
      s.isTarselWifiDevice = c.wifi;
      s.isFatFS = c.fat;
    });
    runner->writeBackupsetObjectsToFile({set(name)});
    const DirectRunnerState s = runner->state();
    EXPECT_EQ(s.mBackupsetFileCount, c.inMain ? 1 : 0);
    EXPECT_EQ(s.mBackupsetFileCount_LessThan3MB, c.inSmall ? 1 : 0);
    if (c.inMain || c.inSmall) {
      // Engine 1 on main list 0 or small list 0; no second list: engine 2 stays.
      EXPECT_EQ(started(*runner), std::vector<int>{1});
      EXPECT_EQ(engineListLines(1), std::vector<std::string>{set(name)});
    }
    // Tells whether the engine was started on the small series. The main and the small case both
    // end with engine 1 and the same list content, so this flag and the two counters are what
    // tells them apart.
    EXPECT_EQ(s.isLessThan3MBBackupStartedSchB, c.inSmall);
    EXPECT_EQ(session().find("File:" + set(name) + ", File size:") != std::string::npos, c.skipped) << session();
    fs::remove(set(name));
  }
}

// Three ways for a path to stay out of the lists, with different records. Excluded paths and the
// second mention of top.txt go to mExcludedFiles. The name with a line break goes to
// mSkippedFiles, as it would be read back as two lines. The excluded folder is recorded under its
// own path.
TEST_F(DirectRunnerListsTest, ExclusionsRepeatsAndLineBreaks) {
  exclusions(
      "<key>User specified Exclusion</key><dict><key>H/set/private</key><true/></dict>"
      "<key>Partial File Exclusion</key><dict><key>secret</key><true/></dict>");
  file("docs/a.txt");
  file("docs/my secret.txt");
  file("private/p.txt");
  file("docs/line\rbreak.txt");
  file("top.txt");
  auto runner = makeRunner();
  runner->writeBackupsetObjectsToFile({set("docs"), set("private"), set("top.txt"), set("top.txt")});
  // One file a list: engine 1 and engine 2 each started on one.
  EXPECT_EQ(started(*runner), (std::vector<int>{1, 2}));
  std::vector<std::string> listed;
  for (int engine = 1; engine <= 2; ++engine)
    for (auto& l : engineListLines(engine)) listed.push_back(l);
  // Which engine got which file is not the point here, so both lists are merged and sorted before
  // the comparison.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{set("docs/a.txt"), set("top.txt")}));
  const DirectRunnerState s = runner->state();
  EXPECT_TRUE(s.mISFileExcluded);
  for (const auto& p : {set("private"), set("top.txt"), set("docs/my secret.txt")})
    EXPECT_NE(std::find(s.mExcludedFiles.begin(), s.mExcludedFiles.end(), p), s.mExcludedFiles.end()) << p;
  EXPECT_EQ(s.mSkippedFiles, std::vector<std::string>{set("docs/line\rbreak.txt")});
}

// Every absolute path starts with "/", so this pattern leaves nothing to list. The run must then
// finish properly instead of stopping halfway: window closed, report sent and mIsBackupRunning
// cleared.
TEST_F(DirectRunnerListsTest, ARootPatternExcludesEveryEntryAndEndsWithNoFiles) {
  exclusions("<key>User specified Exclusion</key><dict><key>/</key><true/></dict>");
  file("a.txt");
  auto runner = makeRunner();
  runner->writeBackupsetObjectsToFile({set("a.txt")});
  EXPECT_FALSE(listExists(0));
  EXPECT_TRUE(started(*runner).empty());
  EXPECT_TRUE(recorder->holds("close"));
  EXPECT_TRUE(recorder->holds(
      "report \nUnable to perform the Backup operation. \nReason : There are no files to backup"));
  EXPECT_FALSE(runner->state().mIsBackupRunning);
}

// The flag is set before the walk starts, so the walk has to notice it before writing anything.
// The state marks the run as stopped midway and the enumeration as not complete, which sets this
// ending apart from a walk that merely found no files.
TEST_F(DirectRunnerListsTest, ACancelledWalkWritesNothing) {
  file("a.txt");
  auto runner = makeRunner();
  runner->updateState([](DirectRunnerState& s) { s.mIsBackupCancel = true; });
  runner->writeBackupsetObjectsToFile({set("a.txt")});
  EXPECT_FALSE(listExists(0));
  EXPECT_TRUE(started(*runner).empty());
  EXPECT_TRUE(recorder->holds("close"));
  EXPECT_TRUE(runner->state().mOperationStopedMidle);
  EXPECT_FALSE(runner->state().mFilesEnumerationComplete);
}

TEST_F(DirectRunnerListsTest, AListForAStartedEngineStartsNothing) {
  // Called directly, without a walk: the arguments are the paths, the list number and the engine.
  // The paths need not exist, since writing a list does not look at them. List 1 is meant for an
  // engine already at work, so it stays on disk as it was written.
  auto runner = makeRunner();
  runner->writeBackupSetList({"/a", "/b\nc", "/d"}, 0, 1);
  runner->writeBackupSetList({"/e"}, 1, 1);
  EXPECT_EQ(started(*runner), std::vector<int>{1});
  EXPECT_EQ(engineListLines(1), (std::vector<std::string>{"/a", "/d"}));  // no line holds a line break
  EXPECT_EQ(listLines(1), std::vector<std::string>{"/e"});
  // A storage-service account's engines take the controller's session key
  // file; no key is written beside the lists.
  runner->updateState([](DirectRunnerState& s) {
    s.mIsVexloUser = true;
    s.guserName = "acct";
  });
  // Even an empty backup set makes the runner ask for the key file, which is all this part needs.
  // It is asked for once and its path is kept in the state.
  runner->writeBackupsetObjectsToFile({});
  EXPECT_EQ(keyFilesAsked, std::vector<std::string>{"acct"});
  EXPECT_EQ(runner->state().mPrivateKeyFilePath, root.at("/var/lib/tarsel/users/acct/key-session"));
  EXPECT_FALSE(fs::exists(root.at("/var/lib/tarsel/users/acct/ScheduleBackup/mvkey.txt")));
}

// A list that could not be written starts no engine; the next written one does.
TEST_F(DirectRunnerListsTest, AnEngineStartsOnlyOnAWrittenList) {
  // A folder in the file's place makes the write fail for every user, also for root, whom
  // permission bits would not stop.
  fs::create_directories(list(0));  // a folder where list 0 should go
  auto runner = makeRunner();
  runner->writeBackupSetList({"/a"}, 0, 2);
  EXPECT_TRUE(started(*runner).empty());
  // The engine must not be marked as started after the failed write, otherwise list 1 would be
  // left waiting for it and nothing would ever run.
  EXPECT_EQ(runner->state().isEngine2Started, 0);
  runner->writeBackupSetList({"/b"}, 1, 2);
  EXPECT_EQ(started(*runner), std::vector<int>{2});
  EXPECT_EQ(engineListLines(2), std::vector<std::string>{"/b"});
}

// An engine is not started on a list that is not there: it would run what
// its list file still held from an earlier run.
TEST_F(DirectRunnerListsTest, NoEngineStartsOnAListThatIsNotThere) {
  // Stands for what an earlier run left in engine 1's file. Finding it unchanged at the end shows
  // that the failed list neither overwrote the file nor started the engine on it.
  root.writeFile("/var/lib/tarsel/users/acct/Scheduler/SourceA.txt", "/earlier/run.txt");
  file("one.txt");
  file("two.txt");
  auto runner = makeRunner();
  // With these flags the two one-byte files go to the small series, one to each of its first two
  // lists: one.txt to list 0 and two.txt to list 1.
  runner->updateState([](DirectRunnerState& s) {
    s.mIsLocalBackup = true;
    s.isTarselWifiDevice = true;
  });
  // Once the walk has ended, before its last lists: a folder where
  // small-file list 0 should go.
  recorder->onProgress = [&](const std::string& state) {
    if (state == "SizeCalculated") fs::create_directories(list(0, true));
  };
  runner->writeBackupsetObjectsToFile({set("one.txt"), set("two.txt")});
  // Small-file list 1 was written and small-file list 0 was not: engine 1,
  // whose first list that is, stays; engine 2 takes list 1.
  EXPECT_EQ(started(*runner), std::vector<int>{2});
  EXPECT_EQ(engineListLines(2), std::vector<std::string>{set("two.txt")});
  EXPECT_EQ(runner->state().isEngine1Started, 0);
  EXPECT_EQ(engineListLines(1), std::vector<std::string>{"/earlier/run.txt"});
}

// ---- restore lists

TEST_F(DirectRunnerListsTest, SelectedFilesOfAStorageServiceAccount) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> list0, list1;
  };
  // Paths alternate between the engines, beginning with engine 2. Of three files, 1 and 3 go to
  // engine 2 and 2 goes to engine 1, whose list is written first as list 0. With a single file
  // engine 1 has nothing, so list 0 belongs to engine 2.
  const Case cases[] = {
      {{"/A/1", "/A/2", "/A/3"}, {kMarker, "/A/2"}, {kMarker, "/A/1", "/A/3"}},
      {{"/A/1"}, {kMarker, "/A/1"}, {}},
  };
  for (const Case& c : cases) {
    recorder->calls.clear();
    auto runner = makeRunner();
    runner->updateState([](DirectRunnerState& s) {
      s.mIsVexloUser = true;
      s.isRestore = true;
    });
    Value set = Value::makeArray();
    for (auto& f : c.files)
      set.push(Value::makeDictionary({{"FileType", Value("File")}, {"FileName", Value(f)}, {"fileSize", Value("10")}}));
    // The ".." makes this name unfit for a restore, so it must appear in no list and add nothing
    // to the total. Three valid files of 10 bytes give 30.
    set.push(Value::makeDictionary({{"FileType", Value("File")}, {"FileName", Value("/A/../etc/passwd")}}));
    runner->writeRestoreSetObjectsToFile(set);
    // The hand-over keeps a list's first line (the root marker) apart and
    // gives the engine the paths.
    const std::vector<std::string> paths0(c.list0.begin() + 1, c.list0.end());
    if (c.list1.empty()) {
      EXPECT_FALSE(listExists(1));
      EXPECT_EQ(started(*runner), std::vector<int>{2});  // the first path goes to engine 2
      EXPECT_EQ(engineListLines(2), paths0);
    } else {
      EXPECT_EQ(started(*runner), (std::vector<int>{1, 2}));
      EXPECT_EQ(engineListLines(1), paths0);
      EXPECT_EQ(engineListLines(2), std::vector<std::string>(c.list1.begin() + 1, c.list1.end()));
    }
    EXPECT_EQ(runner->state().mFolderForRelativeRestoreRead, kMarker);
    EXPECT_TRUE(recorder->holds("monitor 100 Progress SizeCalculated"));
    EXPECT_TRUE(runner->state().mFilesEnumerationDone);
    EXPECT_EQ(runner->state().mTotalBytes, static_cast<std::int64_t>(10 * c.files.size()));
  }
}

TEST_F(DirectRunnerListsTest, SearchedFoldersAreListedRelativeToTheirParent) {
  // Folders are searched one at a time: the second search starts only after the first has finished
  // and its lists are written. The test drives this by hand, first delivering the entries, then
  // the end of each search.
  auto runner = makeRunner();
  runner->updateState([](DirectRunnerState& s) {
    s.mIsVexloUser = true;
    s.isRestore = true;
  });
  Value set = Value::makeArray(
      {Value::makeDictionary({{"FileType", Value("Folder")}, {"FileName", Value("/Users/a/Docs")}}),
       Value::makeDictionary({{"FileType", Value("Folder")}, {"FileName", Value("/Users/a/Pics")}})});
  runner->writeRestoreSetObjectsToFile(set);
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].rootPath, "/Users/a/Docs");
  EXPECT_EQ(searches[0].searchKey, "/");
  TestSearch docs;
  docs.root = "/Users/a/Docs";
  docs.found = 3;
  // Only x.txt and sub/z.txt may reach the lists; the name ending in a slash and the one climbing
  // out with ".." must not. The alternation starts with engine 2 again, so x.txt goes there and
  // sub/z.txt to engine 1.
  Value found = Value::makeArray(
      {Value::makeDictionary({{"FileName", Value("/Users/a/Docs/x.txt")}, {"FileSize", Value("5")}}),
       Value::makeDictionary({{"FileName", Value("/Users/a/Docs/sub/")}}),
       Value::makeDictionary({{"FileName", Value("/Users/a/Docs/../../b/y")}}),
       Value::makeDictionary({{"FileName", Value("/Users/a/Docs/sub/z.txt")}})});
  runner->searchDidReceiveData(found, docs);
  EXPECT_FALSE(listExists(0));  // fewer than 1,900 pending: nothing written yet
  runner->searchDidFinishSuccessfully(docs);
  // Lists 0 and 1 ("/Users/a/", then the entry) went to engines 1 and 2;
  // the hand-over keeps the first line apart.
  EXPECT_EQ(started(*runner), (std::vector<int>{1, 2}));
  EXPECT_EQ(engineListLines(1), std::vector<std::string>{"Docs//sub/z.txt"});
  EXPECT_EQ(engineListLines(2), std::vector<std::string>{"Docs//x.txt"});
  EXPECT_EQ(runner->state().mFolderForRelativeRestoreRead, "/Users/a/");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[1].rootPath, "/Users/a/Pics/");
  EXPECT_EQ(searches[1].searchKey, "");
  EXPECT_FALSE(runner->state().isSearchFinished);
  // The last folder finds nothing: the listing ends all the same.
  TestSearch pics;
  pics.root = "/Users/a/Pics/";
  runner->searchDidFinishSuccessfully(pics);
  EXPECT_TRUE(runner->state().isSearchFinished);
  EXPECT_NE(session().find("Empty Folder encountered for restore: /Users/a/Pics/"), std::string::npos);
  EXPECT_TRUE(recorder->holds("monitor 100 Progress SizeCalculated"));
}

// An rsync-module account's search results: the snapshot version heads each
// list (empty for an ordinary path), the entries are the search's parent
// folder and the found name.
TEST_F(DirectRunnerListsTest, SearchResultsOfAnRsyncModuleAccount) {
  // mIsVexloUser is left unset, which is what makes this an rsync-module account. The search root
  // then gets a closing slash, while the parent folder, later put in front of every found name,
  // has none.
  auto runner = makeRunner();
  runner->updateState([](DirectRunnerState& s) { s.isRestore = true; });
  runner->writeRestoreSetObjectsToFile(
      Value::makeArray({Value::makeDictionary({{"FileType", Value("Folder")}, {"FileName", Value("/Docs")}})}));
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].rootPath, "/Docs/");
  EXPECT_EQ(searches[0].parentFolder, "/Docs");
  TestSearch docs;
  docs.root = searches[0].rootPath;
  docs.found = 2;
  runner->searchDidReceiveData(
      Value::makeArray({Value::makeDictionary({{"FileName", Value("a.txt")}, {"FileSize", Value(3)}}),
                        Value::makeDictionary({{"FileName", Value("sub/b.txt")}})}),
      docs);
  runner->searchDidFinishSuccessfully(docs);
  // The first line is empty because "/Docs" carries no snapshot version. Each entry is the parent
  // folder, a slash and the found name: "/Docs" and "sub/b.txt" give "/Docs/sub/b.txt". The first
  // result went to the second engine's list, hence a.txt in list 1.
  EXPECT_EQ(listLines(0), (std::vector<std::string>{"", "/Docs/sub/b.txt"}));
  EXPECT_EQ(listLines(1), (std::vector<std::string>{"", "/Docs/a.txt"}));
  // b.txt came without a size and counts as 0, so the total is the 3 bytes of a.txt.
  EXPECT_EQ(runner->state().mTotalBytes, 3);
  EXPECT_TRUE(runner->state().isSearchFinished);
}

// A backup into this Mac's own server folder names it in the session log.
TEST_F(DirectRunnerListsTest, TheMultipleMacFolderIsNamedInTheSessionLog) {
  // This fixture has no web requests, so the folder name cannot come from a root listing; the
  // state file, keyed by account, has to supply it.
  root.writeFile("/var/lib/tarsel/MultiplePCState.plist",
                 R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>acct</key><dict>)"
                 "<key>EnableMultipleMacBackupKey</key><string>1</string>"
                 "<key>MultipleMacFolderName</key><string>AnnasMac</string></dict></dict></plist>");
  file("a.txt");
  auto runner = makeRunner();
  runner->writeBackupsetObjectsToFile({set("a.txt")});
  EXPECT_NE(session().find("Backup location: 'AnnasMac'"), std::string::npos) << session();
}

TEST_F(DirectRunnerListsTest, SearchFailuresEndTheRestoreOnlyForAnEmptyFolder) {
  struct Case {
    std::string error;
    std::uint64_t found;
    std::string report;  // "" : no report, the next folder is searched
  };
  // An error that ends the account's restore does so only when the search had found nothing. The
  // same password error with 4 files found moves on to "/b", and so does an unknown error with
  // none found.
  const Case cases[] = {
      {"ERROR: password mismatch", 0, "report Unable to perform the restore operation. Reason: Password mismatch."},
      {"ERROR: password mismatch", 4, ""},
      {"ERROR: account has been cancelled", 0,
       "report Unable to connect to the server.\nReason: Account 'acct' has been canceled."},
      {"encryption verification failed", 0,
       "report Unable to perform the restore operation. Reason: Encryption verification failed."},
      {"some other failure", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    searches.clear();
    recorder->calls.clear();
    auto runner = makeRunner();
    runner->updateState([](DirectRunnerState& s) { s.mIsVexloUser = true; });
    runner->writeRestoreSetObjectsToFile(Value::makeArray(
        {Value::makeDictionary({{"FileType", Value("Folder")}, {"FileName", Value("/a")}}),
         Value::makeDictionary({{"FileType", Value("Folder")}, {"FileName", Value("/b")}})}));
    TestSearch search;
    search.root = "/a";
    search.found = c.found;
    runner->searchDidFailWithError(c.error, search);
    if (c.report.empty()) {
      // Two requests mean that the search of "/b" was started after the failure in "/a"; one
      // request means that the restore ended there.
      EXPECT_EQ(searches.size(), 2u);
      EXPECT_FALSE(recorder->holds("close"));
    } else {
      EXPECT_EQ(searches.size(), 1u);
      EXPECT_TRUE(recorder->holds(c.report)) << testing::PrintToString(recorder->calls);
      EXPECT_FALSE(runner->state().mIsBackupRunning);
    }
  }
}

TEST_F(DirectRunnerListsTest, SelectedFilesOfAnRsyncModuleAccountNameTheirFolderFirst) {
  auto runner = makeRunner();
  runner->updateState([](DirectRunnerState& s) { s.isRestore = true; });
  // Calls the file step directly with paths from two folders. A list names its folder once, in its
  // first line, and the other lines are relative to it. A list can therefore not mix folders, and
  // the change to /Pics forces the pending /Docs lists out.
  runner->writeRestoreFiles({"/Docs/a", "/Docs/b", "/Pics/c"});
  // Docs: a to engine 2, b to engine 1, written when the folder changes; then Pics.
  EXPECT_EQ(listLines(0), (std::vector<std::string>{"/Docs", "b"}));
  EXPECT_EQ(listLines(1), (std::vector<std::string>{"/Docs", "a"}));
  EXPECT_EQ(listLines(2), (std::vector<std::string>{"/Pics", "c"}));
  // The engines take the lists' paths; the folder stays the lists' own. Both
  // start at once, so the order their invocations are recorded in is free.
  std::vector<int> engines = started(*runner);
  std::sort(engines.begin(), engines.end());
  EXPECT_EQ(engines, (std::vector<int>{1, 2}));
  EXPECT_EQ(engineListLines(1), std::vector<std::string>{"b"});
  EXPECT_EQ(engineListLines(2), std::vector<std::string>{"a"});
}

// ---- the root listing against the listing service

class RootListingTest : public DirectRunnerListsTest {
 protected:
  // The order matters: the server needs the certificate chain and key that the PKI has written,
  // and the configuration needs the running server. All of it has to be in place before
  // makeRunner, which adds web requests only when the stub exists.
  RootListingTest() {
    pki = std::make_unique<TestPki>(root.at("/tmp/pki"));
    StubServer::Options options;
    options.chainFile = pki->server.chainFile;
    options.keyFile = pki->server.keyFile;
    stub = std::make_unique<StubServer>(root.at("/tmp/stub"), options);
    WebServiceConfig::setCurrent(stub->config(pki->rootFile, pki->rootFile, root.at("/var/lib/tarsel/wl.plist")));
  }
  // The password holds a blank, '&' and '+', each of which would change or cut the query if it
  // were sent unencoded.
  std::unique_ptr<DirectRunner> signedIn(Clock* clock = nullptr) {
    auto runner = makeRunner(clock);
    runner->updateState([&](DirectRunnerState& s) {
      s.gQuotaServerName = "127.0.0.1:" + std::to_string(stub->port());
      s.guserName = "acct";
      s.gPasswordString = "pa ss&word+1";
    });
    return runner;
  }
  // Gives a default Value when the file does not parse, so callers check the account's entry
  // before using it.
  Value stateFile() const {
    auto parsed = parsePlist(root.readFile("/var/lib/tarsel/MultiplePCState.plist"));
    return parsed ? *parsed : Value();
  }
};

TEST_F(RootListingTest, TheRootListingDecidesThisMacsFolder) {
  struct Case {
    const char* name;
    std::string reply;
    bool stateFileBefore;
    std::string key;     // "EnableMultipleMacBackupKey" after; "" : no state file
    std::string folder;  // mDestinationPath after
  };
  // An unusable path or account, or a folder ending in "_MAC", gives this Mac its own folder and
  // key "1". A root without such a folder gives "/" and key "2", but that is noted only in a state
  // file that already exists; the last case must not create one.
  const Case cases[] = {
      {"invalid path", "Invalid path.", false, "1", "AnnasMac"},
      {"invalid account", "Invalid account.\n", false, "1", "AnnasMac"},
      {"a root with another Mac's folder", "p//Documents|0|d|drwx||p//Office_MAC|0|d|drwx", false, "1", "AnnasMac"},
      {"a root without any Mac's folder", "p//Documents|0|d|drwx||p//Pictures|0|d|drwx", true, "2", "/"},
      {"the same, no state file yet", "p//Documents|0|d|drwx||p//Pictures|0|d|drwx", false, "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root.at("/var/lib/tarsel/MultiplePCState.plist"));
    if (c.stateFileBefore)
      root.writeFile("/var/lib/tarsel/MultiplePCState.plist",
                     R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>acct</key><dict>)"
                     "<key>MultipleMacFolderName</key><string>Old</string></dict></dict></plist>");
    stub->reset();
    stub->script("GET", "/cgi-bin/list_files_mac_new.cgi",
                 Value::makeArray({Value::makeDictionary({{"status", Value(200)}, {"body", Value(c.reply)}})}));
    auto runner = signedIn();
    runner->parseURL("/");
    EXPECT_EQ(runner->state().mDestinationPath, c.folder);
    if (c.key.empty()) {
      EXPECT_FALSE(root.exists("/var/lib/tarsel/MultiplePCState.plist"));
    } else {
      const Value file = stateFile();
      const Value* entry = file.get("acct");
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->stringFor("EnableMultipleMacBackupKey"), c.key);
      // Key "2" changes only the decision: the folder name stored before stays "Old" instead of
      // being cleared or replaced.
      EXPECT_EQ(entry->stringFor("MultipleMacFolderName"), c.key == "1" ? "AnnasMac" : "Old");
    }
  }
  // Every value went percent-encoded; the password arrives whole.
  const auto requests = stub->requestsTo("/cgi-bin/list_files_mac_new.cgi");
  ASSERT_FALSE(requests.empty());
  const Value& last = requests.back();
  EXPECT_EQ(last.get("query_fields")->stringFor("passwd"), "pa ss&word+1");
  EXPECT_EQ(last.get("query_fields")->stringFor("path"), "/");
  EXPECT_TRUE(last.boolFor("secure"));
}

// The multiple-Mac state's lock is one any user can hold: the root listing's
// decision waits for it a bounded time of the clock and leaves the state as
// it is; once the lock is free it goes in.
TEST_F(RootListingTest, TheDecisionWaitsABoundedTimeForALockAUserHolds) {
  // The scripted reply would give this Mac its own folder and rewrite the state file. An unchanged
  // file after the first call therefore shows that the decision was given up, and the second call,
  // with the lock free, shows that the same reply does take effect.
  const std::string file = root.at("/var/lib/tarsel/MultiplePCState.plist");
  root.writeFile("/var/lib/tarsel/MultiplePCState.plist",
                 R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>acct</key><dict>)"
                 "<key>MultipleMacFolderName</key><string>Old</string></dict></dict></plist>");
  const std::string before = root.readFile("/var/lib/tarsel/MultiplePCState.plist");
  root.writeFile("/var/lib/tarsel/MultiplePCState.plist.lock", "");
  const auto reply = [&] {
    stub->script("GET", "/cgi-bin/list_files_mac_new.cgi",
                 Value::makeArray({Value::makeDictionary(
                     {{"status", Value(200)}, {"body", Value("p//Documents|0|d|drwx||p//Office_MAC|0|d|drwx")}})}));
  };
  VirtualClock clock;
  auto runner = signedIn(&clock);
  reply();
  test::HeldFileLock bob(file + ".lock", 1001, 1001);
  ASSERT_TRUE(bob.held());
  const auto started = clock.uptime();
  // The call runs on its own thread because the virtual clock does not move by itself: while the
  // runner waits for the lock, this thread has to advance the time.
  auto done = std::async(std::launch::async, [&] { runner->parseURL("/"); });
  const bool returned = test::runClockUntil(
      clock, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(60));
  bob.release();  // a blocked decision ends here, so the test ends either way
  done.get();
  ASSERT_TRUE(returned) << "the decision waits on a lock a user holds";
  // At least five seconds of the virtual clock must have passed, so the runner really waited for
  // the lock and did not give up at the first try.
  EXPECT_GE(clock.uptime() - started, Clock::Duration(std::chrono::seconds(5)));
  EXPECT_EQ(root.readFile("/var/lib/tarsel/MultiplePCState.plist"), before);

  reply();
  test::driven(clock, [&] { runner->parseURL("/"); });
  EXPECT_EQ(runner->state().mDestinationPath, "AnnasMac");
  EXPECT_EQ(stateFile().get("acct")->stringFor("EnableMultipleMacBackupKey"), "1");
}

// The listing of a subfolder is still requested, with its '+' replaced by the word, but its answer
// must change neither the destination nor the state file. The trace is searched for "word" because
// that piece of the password looks the same encoded or not and does not occur in the field name
// "passwd".
TEST_F(RootListingTest, OnlyTheRootListingIsUsed) {
  auto runner = signedIn();
  const std::string before = runner->state().mDestinationPath;
  runner->parseURL("/Docs+More");
  EXPECT_EQ(runner->state().mDestinationPath, before) << "a listing below the root decides nothing";
  EXPECT_FALSE(root.exists("/var/lib/tarsel/MultiplePCState.plist"));
  const auto requests = stub->requestsTo("/cgi-bin/list_files_mac_new.cgi");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get("query_fields")->stringFor("path"), "/Docsplus_encode_macMore");
  // The address holds the password: no trace names it.
  EXPECT_EQ(root.readFile("/var/lib/tarsel/logs/DaemonTrace.log").find("word"), std::string::npos);
}

}  // namespace
}  // namespace tarsel
