// Restores through the two-engine manager: the chosen files straight into
// the engines' lists, each chosen folder expanded by a real engine search,
// the entry forms of the search records, the chaining from folder to folder,
// the search failures and the one outcome of every run.

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <cstdlib>
#include <fstream>
#include <set>

#include "daemon/two_engine/controllers/RestoreSearchEntries.h"
#include "tests/daemon/database/search/SearchTestSupport.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
namespace entries = restore_search_entries;
using test::fileText;

// The brackets belong to the message. Tests compare it in full behind "operationDidFailWithError
// ", so it must match to the character.
constexpr const char* kNoFiles = "[Failed to continue the Restore operation. Reason: There are no files to restore]";

// Checks entryFor() on its own, without an engine: one search record and the kind of restore go
// in, and the line for the engine's list comes out, or nothing when the record has to be skipped.
TEST(RestoreSearchEntries, EachRecordBecomesItsEntryOrIsSkipped) {
  // Makes a search record in which the name and version vary. The computer, folder id and
  // encrypted name stay the same, so a local entry can be told from an online one at a glance. The
  // version is stored as a string.
  auto record = [](std::string name, std::int64_t version = 0) {
    return Value::makeDictionary({{"FileName", std::move(name)},
                                  {"VersionInfo", std::to_string(version)},
                                  {"mpcName", "Mac1"},
                                  {"folderID", "F12"},
                                  {"encFilename", "e4f1"}});
  };
  struct Case {
    const char* what;
    Value record;
    entries::Context context;
    std::optional<std::string> entry;
  };
  // In a context the first flag asks for the local form, the second marks a folder-version restore
  // and the number is the chosen version. The suffix is the record's version less the chosen one,
  // in three digits: 10 less 3 gives "_MVVER007" and 20 less 3 gives "_MVVER017". Differences of 0
  // and 32, or a chosen version of 0, give the plain name. The local versioned form starts with
  // "/F12", while the ordinary one starts with the computer's name.
  const std::vector<Case> cases{
      {"online, ordinary", record("/Mac1/a/x.txt"), {}, "/Mac1/a/x.txt"},
      {"online version 10 of a restore of version 3", record("/a/x", 10), {false, true, 3}, "/a/x_MVVER007"},
      {"online version difference 17", record("/a/x", 20), {false, true, 3}, "/a/x_MVVER017"},
      {"online version difference 32: the plain name", record("/a/x", 35), {false, true, 3}, "/a/x"},
      {"online version difference 0: the plain name", record("/a/x", 3), {false, true, 3}, "/a/x"},
      {"online, no chosen version", record("/a/x", 5), {false, true, 0}, "/a/x"},
      {"local, ordinary", record("/a/x"), {true, false, 0}, "Mac1/F12/e4f1"},
      {"local version difference 5", record("/a/x", 8), {true, true, 3}, "/F12/e4f1_MVVER005"},
      {"local version difference 32", record("/a/x", 35), {true, true, 3}, "/F12/e4f1"},
      {"a name climbing out", record("/a/../../etc/passwd"), {}, std::nullopt},
      {"a name ending with ..", record("/a/.."), {}, std::nullopt},
      {"a line feed cuts the list", record("/a/x\n/etc/shadow"), {}, std::nullopt},
      {"a carriage return", record("/a/x\r"), {}, std::nullopt},
      {"a NUL", record(std::string("/a/x\0y", 6)), {}, std::nullopt},
      {"an empty name", record(""), {}, std::nullopt},
      {"dots inside a name are names", record("/a/..x/y..z"), {}, "/a/..x/y..z"},
  };
  // The engine's list holds one entry per line, so a name with a line feed would add a second path
  // of its own choosing, here "/etc/shadow". Names with a ".." component are refused as well, but
  // dots within a component, as in "..x", are kept.
  for (const Case& c : cases) EXPECT_EQ(entries::entryFor(c.record, c.context), c.entry) << c.what;

  Value computerPath = record("/a/x");
  // The local form is built from the computer, folder id and encrypted name, so these fields need
  // the same test as the file name. In both records below the file name itself is acceptable, so
  // the refusal must come from the changed field.
  computerPath.set("mpcName", "Mac1/../..");
  EXPECT_EQ(entries::entryFor(computerPath, {true, false, 0}), std::nullopt) << "the computer is one folder name";
  Value climbingId = record("/a/x");
  climbingId.set("folderID", "../F12");
  EXPECT_EQ(entries::entryFor(climbingId, {true, true, 3}), std::nullopt);

  // A folder is told from a file by the slash at the end of its name.
  EXPECT_TRUE(entries::isFolderRecord(record("/a/folder/")));
  EXPECT_FALSE(entries::isFolderRecord(record("/a/file")));
}

TEST(RestoreSearchEntries, SearchFailuresGiveTheirMessagesInOrder) {
  // The order of the tests counts: a text with both "invalid device id" and "device is
  // deleted/removed" gives the first message. Apart from the blocked account, case does not
  // matter, and the message is a fixed text, not a copy of the engine's line.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"kovra error: account has been blocked", "Account has been blocked"},
      {"kovra error: Invalid Device ID", "Invalid device id"},
      {"kovra error: failed to get the device information", "Invalid device id"},
      {"kovra error: device is deleted/removed.", "device is deleted/removed"},
      {"kovra error: invalid device id; device is deleted/removed.", "Invalid device id"},
      {"kovra error: Encryption verification failed", "encryption verification failed"},
      {"kovra error: PASSWORD MISMATCH", "password mismatch"},
      {"kovra error: Unauthorized user", "Unable to continue the restore operation. Reason : Unexpected error. "},
      {"kovra: read error: Connection Timed Out (110)",
       "Unable to continue the restore operation. Reason : Unable to connect to server."},
      {"kovra error: Account has been blocked", std::nullopt},  // the blocked test is case-sensitive
      {"kovra error: the moon is made of cheese", std::nullopt},
  };
  // No value means that the text is not recognized. The restore does not end at such a failure but
  // goes on to the next folder, as a later test shows.
  for (const auto& [text, message] : cases) EXPECT_EQ(entries::failureMessage(text), message) << text;
}

class TwoEngineRestores : public ::testing::Test {
 protected:
  static constexpr uid_t kProfileUser = 1000;

  TwoEngineRestores() {
    w.readyForWalkedRuns(kovra);
    // The folders are created by the user running the tests and then handed to uid 1000, because
    // the engines run as that user and have to write here. Without root the change of owner fails;
    // its result is ignored, and the tests go on as the current user.
    fs::create_directories(target());
    (void)::chown(w.root.at("home/mac").c_str(), kProfileUser, kProfileUser);
    (void)::chown(target().c_str(), kProfileUser, kProfileUser);
  }
  ~TwoEngineRestores() override {
    // The trace and the controller's calls are printed for failed tests alone. A restore passes
    // through several processes, and a failed check at its end says little about where it went
    // wrong.
    if (!HasFailure()) return;
    for (const auto& line : w.traceLines()) std::cerr << "  trace: " << line << "\n";
    for (const auto& call : w.controller.calls()) std::cerr << "  call: " << call << "\n";
  }

  std::string target() const { return w.root.at("home/mac/Restored"); }
  // A file of the account's backup on the stand-in server ("/Mac1/...").
  void onServer(const std::string& path, const std::string& content) const {
    // The leading slash is cut off because the server keeps its files relative to the account's
    // folder.
    kovra.addServerFile("anna", path.substr(1), content);
  }

  // Makes a manager set up for a restore but not started. faults goes to the engines through their
  // environment and so applies to each run this manager starts. Without withSearch the service for
  // expanding folders is not filled in.
  std::unique_ptr<VexloOperationManager> restoreManager(const std::string& faults = "", bool withSearch = true) {
    auto s = w.services();
    s.engineEnvironment = kovra.environment(faults);
    if (withSearch) s.searchDatabases = databases;
    auto m = w.backupManager(s, true);
    m->setExecutorPath(test::kovraPath());
    // For a restore this setter takes the destination: the restored files are expected below it.
    m->setBackupSourceFolder(target());
    return m;
  }

  // One chosen item as the request delivers it. The size may be left at 0, which several tests do
  // without effect on the files restored.
  static Value item(const std::string& name, const char* type, std::int64_t size = 0) {
    return Value::makeDictionary({{"FileName", name}, {"FileType", type}, {"fileSize", size}});
  }

  bool untilOver() {
    // Both conditions are needed. An outcome alone may be reported while a call is still in
    // flight, and an empty flight count is also true before anything has started. The wait gives
    // up after 240 seconds.
    return test::runClockUntil(*w.clock, [&] { return w.controller.outcomes() > 0 && w.controller.inFlight() == 0; },
                               std::chrono::seconds(240));
  }

  // The engine runs (not the searches) and their lists.
  std::vector<nlohmann::json> restoreRuns() {
    std::vector<nlohmann::json> out;
    // Searches and restores are recorded in one list and told apart by "mode"; a record without it
    // is left out and does not throw.
    for (const auto& run : kovra.invocations())
      if (run.value("mode", "") == "restore") out.push_back(run);
    return out;
  }
  std::vector<nlohmann::json> searchRuns() {
    std::vector<nlohmann::json> out;
    for (const auto& run : kovra.invocations())
      if (run.value("mode", "") == "search") out.push_back(run);
    return out;
  }

  // kovra keeps its files below w's root, so w has to be declared first. The managers are locals
  // of the tests and are gone before either of them.
  test::TwoEngineWorld w;
  test::KovraWorld kovra{w.root.at("world")};
  std::shared_ptr<test::FakeSearchDatabases> databases = std::make_shared<test::FakeSearchDatabases>();
};

// A child for a user's operation runs as that user: the folder's search as
// well as the restore's engines.
TEST_F(TwoEngineRestores, TheFolderSearchRunsAsTheProfilesUser) {
  // Changing to another user needs root, so without it the uid check would say nothing about the
  // daemon.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  onServer("/Mac1/src/Docs/x.txt", "ex\n");
  auto m = restoreManager();
  m->setRestoreItems(Value::makeArray({item("/Mac1/src/Docs", "Folder")}));
  m->startRestore();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(fileText(target() + "/Docs/x.txt"), "ex\n");
  ASSERT_EQ(searchRuns().size(), 1u);
  // The default of -1 makes a record without a uid fail, where a missing value might otherwise go
  // unnoticed.
  for (const auto& run : searchRuns()) EXPECT_EQ(run.value("uid", -1), static_cast<int>(kProfileUser)) << run.dump();
  // The loop below would pass on an empty list, so there has to be at least one engine run.
  ASSERT_FALSE(restoreRuns().empty());
  for (const auto& run : restoreRuns()) EXPECT_EQ(run.value("uid", -1), static_cast<int>(kProfileUser)) << run.dump();
}

TEST_F(TwoEngineRestores, ChosenFilesAndAFolderComeBackWithOneSuccess) {
  onServer("/Mac1/src/a.txt", "alpha\n");
  onServer("/Mac1/src/b.txt", "beta\n");
  onServer("/Mac1/src/Docs/x.txt", "ex\n");
  onServer("/Mac1/src/Docs/sub/y.txt", "why\n");
  auto m = restoreManager();
  // Files and a folder are mixed on purpose: the files go straight to the lists while the folder
  // has to be searched first. The "Alias" item is neither and must be passed over without failing
  // the run.
  m->setRestoreItems(Value::makeArray({item("/Mac1/src/a.txt", "File", 6), item("/Mac1/src/Docs", "Folder"),
                                       item("/Mac1/src/b.txt", "File", 5), item("/Mac1/src/odd", "Alias")}));
  m->startRestore();
  ASSERT_TRUE(untilOver());

  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  EXPECT_EQ(fileText(target() + "/a.txt"), "alpha\n");
  EXPECT_EQ(fileText(target() + "/b.txt"), "beta\n");
  EXPECT_EQ(fileText(target() + "/Docs/x.txt"), "ex\n");
  EXPECT_EQ(fileText(target() + "/Docs/sub/y.txt"), "why\n");
  // Two chosen files and the two found below Docs; the "Alias" item is not counted.
  EXPECT_EQ(m->filesConsideredforOp(), 4u);
  // The folder is the one thing searched; chosen files need no search.
  EXPECT_EQ(m->restoreSearchRoots(), std::vector<std::string>{"0 /Mac1/src/Docs"});
  // The staging folder is the daemon's own, in the account's root-owned folder.
  struct stat staging {};
  ASSERT_EQ(::stat((w.accountFolder() + "/TempWifiRestoreLocation").c_str(), &staging), 0);
  EXPECT_EQ(staging.st_mode & 0777, 0700u);
  EXPECT_EQ(staging.st_uid, 0u);

  // The chosen files go without their folders, each batch after the
  // marker; the folder's batch names its entries below the folder's parent.
  std::multiset<std::string> chosen;
  std::multiset<std::string> folder;
  for (const auto& run : restoreRuns()) {
    const auto options = test::optionsOf(run);
    const std::string list = test::listOf(run);
    // This option tells the two kinds of batch apart. With it "/Mac1/src/a.txt" is restored as
    // "a.txt"; without it the entry's own path is kept, so the files of Docs come back below
    // "Docs".
    const bool noRelative = std::find(options.begin(), options.end(), "--no-relative") != options.end();
    for (const auto& entry : run.value("list", std::vector<std::string>{}))
      (noRelative ? chosen : folder).insert(entry);
    if (!noRelative) {
      EXPECT_EQ(options.back(), target()) << list;
    }
  }
  EXPECT_EQ(chosen, (std::multiset<std::string>{"/Mac1/src/a.txt", "/Mac1/src/b.txt"}));
  // Folder entries start at the chosen folder's own name and not at "/Mac1/src". The double slash
  // is part of the listed text and is compared as such; in a path it means the same as a single
  // one.
  EXPECT_EQ(folder, (std::multiset<std::string>{"Docs//x.txt", "Docs//sub/y.txt"}));
}

TEST_F(TwoEngineRestores, FoldersAreSearchedInTurnAndAFolderWithoutFilesIsReported) {
  onServer("/Mac1/src/One/1.txt", "one\n");
  // Folders without a single file, so the search succeeds but has nothing to list. Placed between
  // two folders with files, it shows that the chain continues past it.
  fs::create_directories(kovra.serverFile("anna", "Mac1/src/Empty/only/a/folder"));
  onServer("/Mac1/src/Two/2.txt", "two\n");
  auto m = restoreManager();
  m->setRestoreItems(Value::makeArray(
      {item("/Mac1/src/One", "Folder"), item("/Mac1/src/Empty", "Folder"), item("/Mac1/src/Two", "Folder")}));
  m->startRestore();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(fileText(target() + "/One/1.txt"), "one\n");
  EXPECT_EQ(fileText(target() + "/Two/2.txt"), "two\n");
  // One search per folder, in the order in which they were chosen, the empty one included.
  EXPECT_EQ(m->restoreSearchRoots(),
            (std::vector<std::string>{"0 /Mac1/src/One", "0 /Mac1/src/Empty", "0 /Mac1/src/Two"}));
  // The text between the brackets is not compared, so the line is checked in two parts: the fixed
  // start here and the folder's name behind the closing bracket below. An empty folder is reported
  // as an error line but does not make the restore fail.
  const auto empty = w.controller.callsStartingWith("operationDidReceiveErrors (none) | Empty Folder encountered: [");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_NE(empty[0].find("] /Mac1/src/Empty"), std::string::npos) << empty[0];
}

TEST_F(TwoEngineRestores, SearchesThatFindOnlyFoldersFailWithNoFilesAndTheStopItem) {
  fs::create_directories(kovra.serverFile("anna", "Mac1/src/Empty/sub"));
  auto m = restoreManager();
  m->setRestoreItems(Value::makeArray({item("/Mac1/src/Empty", "Folder")}));
  m->startRestore();
  ASSERT_TRUE(untilOver());
  // The failure has to be the last call, so nothing may be reported after the outcome.
  EXPECT_EQ(w.controller.calls().back(), std::string("operationDidFailWithError ") + kNoFiles);
  EXPECT_EQ(w.controller.outcomes(), 1u);
  // With no files found no engine is started; the failure comes from the search alone.
  EXPECT_TRUE(restoreRuns().empty());
  // The channel's items are guarded by its own mutex, which is held for the reads below. The last
  // item has to be the one that ends the restore.
  std::lock_guard<std::mutex> g(w.channel->mu);
  ASSERT_FALSE(w.channel->items.empty());
  EXPECT_NE(w.channel->items.back().find("Restore"), std::string::npos) << w.channel->items.back();
}

TEST_F(TwoEngineRestores, ASearchFailureEndsTheRestoreOnceWithItsMessage) {
  struct Case {
    const char* fault;
    const char* message;
  };
  // The same failures as in the unit test above, now printed by a real search process, so the way
  // from its output to the controller is covered too.
  const std::vector<Case> cases{
      {"kovra error: account has been blocked", "Account has been blocked"},
      {"kovra error: invalid device id", "Invalid device id"},
      {"kovra error: device is deleted/removed.", "device is deleted/removed"},
      {"kovra error: encryption verification failed", "encryption verification failed"},
      {"kovra error: password mismatch", "password mismatch"},
      {"kovra error: unauthorized user", "Unable to continue the restore operation. Reason : Unexpected error. "},
      {"kovra error: Connection timed out", "Unable to continue the restore operation. Reason : Unable to connect to server."},
  };
  onServer("/Mac1/src/One/1.txt", "one\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The world is shared by all cases, so the calls of the case before have to go; otherwise
    // untilOver() would return at once on an old outcome.
    w.controller.clear();
    auto m = restoreManager(std::string("critical=") + c.fault);
    m->setRestoreItems(Value::makeArray({item("/Mac1/src/One", "Folder")}));
    m->startRestore();
    ASSERT_TRUE(untilOver());
    EXPECT_EQ(w.controller.outcomes(), 1u);
    EXPECT_EQ(w.controller.callsStartingWith("operationDidFailWithError").size(), 1u);
    // The fixed message reaches the controller, not the engine's own line, and no other call
    // follows it.
    EXPECT_EQ(w.controller.calls().back(), std::string("operationDidFailWithError ") + c.message);
  }
  // The recorded runs add up over the loop, so this one check covers each case: no engine was
  // started after a failed search.
  EXPECT_TRUE(restoreRuns().empty());
}

TEST_F(TwoEngineRestores, ASearchFailingWithAnUnknownTextMovesOnAndTheListStillEnds) {
  // The first folder's search fails with a text no test knows; the second
  // folder is not on the server either: the list ends, without files.
  auto m = restoreManager("critical=kovra error: the moon is made of cheese");
  m->setRestoreItems(Value::makeArray({item("/Mac1/src/One", "Folder"), item("/Mac1/src/Two", "Folder")}));
  m->startRestore();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.outcomes(), 1u);
  // The unknown text does not reach the user. The run ends as if the searches had found nothing.
  EXPECT_EQ(w.controller.calls().back(), std::string("operationDidFailWithError ") + kNoFiles);
  // The second folder in the list proves that the first failure did not break the chain.
  EXPECT_EQ(m->restoreSearchRoots(), (std::vector<std::string>{"0 /Mac1/src/One", "0 /Mac1/src/Two"}));
}

// The file is on the server, so the one reason for the failure is the search service that was not
// supplied. The run must still report an outcome; without one the wait would end in a timeout.
TEST_F(TwoEngineRestores, WithoutASearchServiceAFolderRestoreFailsOnce) {
  onServer("/Mac1/src/One/1.txt", "one\n");
  auto m = restoreManager("", false);
  m->setRestoreItems(Value::makeArray({item("/Mac1/src/One", "Folder")}));
  m->startRestore();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFailWithError").size(), 1u);
}

TEST_F(TwoEngineRestores, ACancelWhileTheEnginesRunEndsWithOneCancel) {
  // Six files and a slowed engine keep the run going long enough for the cancel to fall in the
  // middle of it.
  for (int i = 0; i < 6; ++i) onServer("/Mac1/src/Slow/" + std::to_string(i) + ".txt", "slow\n");
  auto m = restoreManager("slow=400");
  m->setRestoreItems(Value::makeArray({item("/Mac1/src/Slow", "Folder")}));
  m->startRestore();
  // Cancelling before anything is in flight would test a different path, so the test first waits
  // for the engines to be at work.
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return w.controller.inFlight() > 0; }, std::chrono::seconds(60)));
  m->CancelRestoreProcess();
  ASSERT_TRUE(untilOver());
  // The engines that were stopped also come to an end, and their end must not be reported as a
  // second outcome.
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidCancel").size(), 1u);
}

TEST_F(TwoEngineRestores, UnsafeChosenItemsAndRecordsAreNeverListed) {
  onServer("/Mac1/src/a.txt", "alpha\n");
  auto m = restoreManager();
  // One good file among three items that must be refused: a path climbing out with "..", a name
  // whose line feed would add "/etc/shadow" to the list, and a folder whose last component is
  // "..".
  m->setRestoreItems(Value::makeArray({item("/Mac1/src/a.txt", "File"), item("/Mac1/../../etc/passwd", "File"),
                                       item("/Mac1/x\n/etc/shadow", "File"), item("/Mac1/..", "Folder")}));
  m->startRestore();
  ASSERT_TRUE(untilOver());
  // Refused items are skipped and do not fail the restore; the one good file is restored and is
  // the only one counted.
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  EXPECT_EQ(m->filesConsideredforOp(), 1u);
  for (const auto& run : restoreRuns())
    for (const auto& entry : run.value("list", std::vector<std::string>{}))
      EXPECT_EQ(entry, "/Mac1/src/a.txt");
  // The refused folder is dropped before any search, so its name does not reach a search process
  // either.
  EXPECT_TRUE(m->restoreSearchRoots().empty());
  EXPECT_TRUE(w.traced("[Skipped] a chosen item"));
}

TEST_F(TwoEngineRestores, AFolderVersionRestoreListsVersionedEntriesAndBringsBackThatContent) {
  // Three backups of one file: the engine's version store keeps what each
  // incremental backup replaced.
  const std::string source = kovra.addSourceFile("/V/f.txt", "version one\n");
  const std::string list = kovra.writeList("list", {source});
  // Runs the engine directly as a backup, from the test's own process and outside the manager. The
  // paths stand in single quotes for the shell, so a temporary root whose name contained one would
  // break the command.
  const std::string run = "KOVRA_SERVER_ROOT='" + kovra.serverRoot() + "' '" + test::kovraPath() +
                          "' --files-from='" + list + "' --o=/dev/null --e=/dev/null '" + kovra.sourceRoot() +
                          "' anna@S::home/Mac1";
  ASSERT_EQ(std::system(run.c_str()), 0);
  for (const char* next : {"version two, longer\n", "version three\n"}) {
    std::ofstream(kovra.sourceRoot() + source, std::ios::trunc) << next;
    // Each text has another length, 12, 20 and 14 bytes, and the file's time is moved 5 seconds
    // past the write, so the next backup has a change to see.
    const auto later = fs::last_write_time(kovra.sourceRoot() + source) + std::chrono::seconds(5);
    fs::last_write_time(kovra.sourceRoot() + source, later);
    ASSERT_EQ(std::system(run.c_str()), 0);
  }
  // The store holds the replaced texts, numbered from the oldest. The third text is the file
  // itself and has no numbered copy, so the file is now at version 3.
  const std::string stored = kovra.serverFile("anna", "Mac1/V/.kovra-ver/f.txt");
  EXPECT_EQ(fileText(stored + ".v1"), "version one\n");
  EXPECT_EQ(fileText(stored + ".v2"), "version two, longer\n");
  (void)::chown(kovra.serverRoot().c_str(), kProfileUser, kProfileUser);
  // The backups above ran as the test's user, but the restore's search and engines run as uid 1000
  // and have to read the same store.
  kovra.openTo(kProfileUser, kProfileUser);

  auto m = restoreManager();
  // Both settings are needed before the start: the flag asks for a folder-version restore and the
  // number says how far back to go.
  m->setIsFolderVersionRestore(true);
  m->setFolderVersion(1);
  m->setRestoreItems(Value::makeArray({item("/Mac1/V", "Folder")}));
  m->startRestore();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  std::vector<std::string> listed;
  for (const auto& r : restoreRuns())
    for (const auto& entry : r.value("list", std::vector<std::string>{})) listed.push_back(entry);
  // Folder version 1 is one version back: version 2 of a file at version 3.
  EXPECT_EQ(listed, std::vector<std::string>{"V//f.txt_MVVER002"});
  // The suffix picks the stored content on the server; the restored file has its ordinary name
  // again.
  EXPECT_EQ(fileText(target() + "/V/f.txt"), "version two, longer\n");
  // The search asked for the folder's versions.
  const auto searches = searchRuns();
  ASSERT_EQ(searches.size(), 1u);
  const auto options = test::optionsOf(searches[0]);
  // The chosen folder version is passed on to the search as it is, 1, while the suffix in the list
  // is worked out from what the search returns.
  EXPECT_NE(std::find(options.begin(), options.end(), "--prv-versions=1"), options.end());
}

// A de-duplicating account's restores: the kind of restore shows in the
// options of its search and of its engines.
TEST(TwoEngineDedupRestores, SearchTrashAndSnapshotRestoresShowTheirFlags) {
  struct Case {
    const char* what;
    bool search, trash, snapshot;
    std::vector<std::string> searchHas, searchLacks, engineHas, engineLacks;
  };
  // The two stages do not always agree, so each has its own lists. A restore from a search result
  // puts "--trash" on the engines but not on the folder's search. A snapshot shows in its search,
  // with the end date, and its engines run without "--trash".
  const std::vector<Case> cases{
      {"plain", false, false, false, {"--device-id=DEV-7"}, {"--trash", "--snap-shot2"}, {"--device-id=DEV-7"},
       {"--trash"}},
      {"trash", false, true, false, {"--trash"}, {"--snap-shot2"}, {"--trash"}, {}},
      {"search result", true, false, false, {}, {"--trash"}, {"--trash"}, {}},
      {"snapshot", false, false, true, {"--snap-shot2", "--snapshot-edate=1709672823000000"}, {"--trash"}, {},
       {"--trash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a world of its own, so the recorded runs and outcomes start from nothing and
    // no options are left over from the case before.
    test::TwoEngineWorld w(2);
    test::KovraWorld kovra{w.root.at("world")};
    w.readyForWalkedRuns(kovra);
    kovra.addServerFile("anna", "Mac1/src/Docs/x.txt", "ex\n");
    // The kind of restore is read from the controller, so these fields are set before the manager
    // is made and started.
    w.controller.searchRestore = c.search;
    w.controller.trashRestore = c.trash;
    w.controller.snapShot = c.snapshot;
    w.controller.onlineDeviceId = "DEV-7";
    // The request's snapshot end date reaches the snapshot's search.
    w.controller.snapshotEnd = "1709672823000000";
    auto databases = std::make_shared<test::FakeSearchDatabases>();
    databases->dedup = true;
    auto s = w.services();
    s.engineEnvironment = kovra.environment();
    s.searchDatabases = databases;
    const std::string target = w.root.at("home/mac/Restored");
    fs::create_directories(target);
    (void)::chown(w.root.at("home/mac").c_str(), 1000, 1000);
    (void)::chown(target.c_str(), 1000, 1000);
    // Declared after the world and the engine's folder, so it is destroyed before them at the end
    // of each case.
    auto m = w.backupManager(s, true);
    m->setExecutorPath(test::kovraDedupPath());
    m->setBackupSourceFolder(target);
    // The folder makes a search necessary, and the single file gives the engines something to
    // restore without one, so both kinds of run occur in each case.
    m->setRestoreItems(Value::makeArray({Value::makeDictionary({{"FileName", Value("/Mac1/src/Docs")},
                                                                {"FileType", Value("Folder")}}),
                                         Value::makeDictionary({{"FileName", Value("/Mac1/src/Docs/x.txt")},
                                                                {"FileType", Value("File")}})}));
    m->startRestore();
    ASSERT_TRUE(test::runClockUntil(
        *w.clock, [&] { return w.controller.outcomes() > 0 && w.controller.inFlight() == 0; },
        std::chrono::seconds(240)));
    std::vector<std::string> searchOptions, engineOptions;
    for (const auto& run : kovra.invocations()) {
      const auto options = test::optionsOf(run);
      // A search is recognized by its options here: one starting with "--search", or
      // "--snap-shot2", which marks a snapshot's search. A run with "--snap-shot2" therefore
      // always counts as a search, and the engines' lists make no claim about that option.
      const bool isSearch = std::find_if(options.begin(), options.end(), [](const std::string& o) {
                              return o.rfind("--search", 0) == 0 || o == "--snap-shot2";
                            }) != options.end();
      (isSearch ? searchOptions : engineOptions).insert((isSearch ? searchOptions : engineOptions).end(),
                                                        options.begin(), options.end());
    }
    auto has = [](const std::vector<std::string>& all, const std::string& o) {
      return std::find(all.begin(), all.end(), o) != all.end();
    };
    // The checks for absent options would pass on empty lists, so both kinds of run must have been
    // seen first.
    ASSERT_FALSE(searchOptions.empty());
    ASSERT_FALSE(engineOptions.empty());
    for (const auto& o : c.searchHas) EXPECT_TRUE(has(searchOptions, o)) << o;
    for (const auto& o : c.searchLacks) EXPECT_FALSE(has(searchOptions, o)) << o;
    for (const auto& o : c.engineHas) EXPECT_TRUE(has(engineOptions, o)) << o;
    for (const auto& o : c.engineLacks) EXPECT_FALSE(has(engineOptions, o)) << o;
    EXPECT_EQ(w.controller.outcomes(), 1u);
  }
}

}  // namespace
}  // namespace tarsel
