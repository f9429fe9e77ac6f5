// The server-index watch of de-duplicating accounts and the account
// operations around it: real key-table files in a temporary root, the
// stand-in engine answering from a scripted server index, a real backup
// database, the test's own user registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/enumeration/steering/DaemonEnumerationService.h"
#include "daemon/enumeration/steering/ServerIndexSync.h"
#include "foundation/utils/MervoExtension.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"
#include "tests/daemon/enumeration/dedup/DedupWorld.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// Records what the archive cleanup of a profile was asked to do.
class RecordingCleanup final : public ArchiveCleanupRunner {
 public:
  // The record keeps whether a database arrived, not which one, so the text ends in "db" or
  // "nodb". A profile anna and user alice with a database give "prepare anna alice db".
  void prepareArchiveCleanup(const std::shared_ptr<CleanupAccess>& database, const std::string& profile,
                             const std::string& user) override {
    calls.push_back("prepare " + profile + " " + user + (database ? " db" : " nodb"));
  }
  bool performSelectiveCleanupForArchiveCleanup(const std::vector<std::string>& chosen) override {
    std::string line = "selective";
    for (const auto& path : chosen) line += " " + path;
    calls.push_back(line);
    return true;
  }
  // The flag shows up in the recorded word, so a test that expects "whole" also proves that the
  // cleanup was asked to notify.
  bool performCleanupForArchiveCleanup(bool notify) override {
    calls.push_back(notify ? "whole" : "whole, silent");
    return true;
  }
  // An absent path is written as "(none)", which keeps it distinct from an empty one.
  void completeCleanupOperationForFilePath(const std::optional<std::string>& path) override {
    calls.push_back("complete " + path.value_or("(none)"));
  }
  // Calls stay in the order they came. One recorder serves a whole test, so a test that loops over
  // cases has to clear this list between them.
  std::vector<std::string> calls;
};

// Fixture that signs alice in at the profile anna, with login, device and server folders on disk.
// The callbacks made in services() capture the fixture, so a ServerIndexSync must not outlive the
// test that built it.
class IndexSync : public ::testing::Test {
 public:
  // The type goes to the DedupWorld. TEST_F uses the default constructor, so tests start with type
  // 1 and switch types through the registry.
  explicit IndexSync(int type = 1) : w(type) {}
  void SetUp() override {
    w.root().setConsoleUser("anna");
    w.kovra().exportToProcess();
    accounts = std::make_shared<RealAccounts>();
    console = std::make_shared<RealConsoleUser>(*accounts);
    // This value is written to two files and is also passed directly to performSyncCheck. The
    // password is held encrypted, while the engine is expected to receive the plain "pw".
    login = Value::makeDictionary({{"Username", "alice"},
                                   {"TarselUsername", "alice"},
                                   {"EPassword", MervoExtension::encryptedString("pw")},
                                   {"serverName", "backup.example"},
                                   {"serverIP", "127.0.0.1"},
                                   {"isVexlo", true}});
    fs::create_directories(w.supportFolder());
    ASSERT_TRUE(writePlistFile(support() + "/LastUserLoginDetails.plist", login, PlistFormat::Xml, 0600));
    // The index refresh depends on this copy: once it is removed, getLastIndexAndUpdate starts no
    // engine run.
    ASSERT_TRUE(writePlistFile(w.supportFolder() + "/LoginDetails.plist", login, PlistFormat::Xml, 0600));
    setDevice("DEV-1");
    // An output stream does not create directories, so serverIndex() and serverRecreateTime() need
    // this folder to exist beforehand.
    fs::create_directories(w.kovra().serverRoot() + "/alice");
  }

  // Each call builds new fakes, but they sit on the same accounts, registry, clock, database and
  // files. A second ServerIndexSync therefore meets what the first one left on disk.
  ServerIndexSync::Services services() {
    ServerIndexSync::Services s;
    s.accounts = accounts;
    s.consoleUser = console;
    // The clock, spawner and registry are handed over as plain pointers, so the world has to live
    // longer than the object under test.
    s.clock = &w.clock();
    s.spawner = &test::realSpawner();
    s.registry = &w.registry();
    auto kinds = std::make_shared<test::FakeAccountKinds>();
    kinds->account = "alice";
    s.accountKinds = kinds;
    auto serverDatabases = std::make_shared<test::FakeServerDatabases>();
    serverDatabases->accountDownload = [this](const std::string& user, const std::string& profile) {
      // Uses of the download list take this mutex: here, in downloadList() and where a test clears
      // it.
      std::lock_guard<std::mutex> g(mu);
      downloads.push_back(user + "@" + profile);
    };
    s.serverDatabases = serverDatabases;
    auto objects = std::make_shared<test::FakeProfileObjects>();
    // The names are ignored, so whichever account or profile is asked for gets the one backup
    // database of the world.
    objects->database = [this](const std::string&, const std::string&) { return w.dbPtr(); };
    objects->cleanup = [this](const std::string&, const std::string&) -> std::shared_ptr<ArchiveCleanupRunner> {
      // Read at the time of the request, so a test can set the member to null to play a profile
      // that has no cleanup.
      return cleanup;
    };
    s.objects = objects;
    auto client = std::make_shared<test::FakeEnumerationClient>();
    client->sent = [this](const Value& message, const std::string& profile) {
      // Recorded as the profile, a space and the JSON text, the form the archive cleanup test
      // rebuilds for its comparison.
      sent.push_back(profile + " " + message.toJson());
    };
    s.client = client;
    return s;
  }

  std::string support() const { return w.home() + "/.local/share/tarsel"; }
  // Shares its file name with accountTime() but lies in the profile's support folder. The sync
  // check writes this one, and the index refresh compares against the other.
  std::string syncCheckTime() const { return support() + "/LastCreateTime.txt"; }
  std::string accountTime() const { return w.supportFolder() + "/LastCreateTime.txt"; }
  std::string indexFile() const { return w.supportFolder() + "/FileIndexForDedupUser.plist"; }
  std::string deviceFile() const { return w.root().at("var/lib/tarsel/users/alice/DeviceInfo.plist"); }
  // A fatal assertion in a helper leaves just the helper. Called from a test body, a failed write
  // here marks the test as failed but the body goes on.
  void setDevice(const std::string& id) {
    fs::create_directories(fs::path(deviceFile()).parent_path());
    ASSERT_TRUE(writePlistFile(deviceFile(), Value::makeDictionary({{"device_id", id}, {"server_root", "/Studio"}})));
  }
  void setStoredIndex(const std::string& index) {
    // The index is stored as text, not as a number; a stored "2" comes back out as
    // --file-index64=2.
    ASSERT_TRUE(writePlistFile(indexFile(), Value::makeDictionary({{"FILE_INDEX_FOR_DEDUP_USER", Value(index)}})));
  }
  std::string storedIndex() const { return w.readPlist(indexFile()).stringFor("FILE_INDEX_FOR_DEDUP_USER"); }
  void serverIndex(const std::vector<std::string>& records) const {
    // Opening the file truncates it, so each call replaces the whole server index, and an empty
    // list leaves an empty file.
    std::ofstream out(w.kovra().serverRoot() + "/alice/.kovra-appindex");
    for (const auto& r : records) out << r << "\n";
  }
  void serverRecreateTime(const std::string& time) const {
    // The temporary stream closes at the end of the statement, so the time is on disk before an
    // engine run can look for it.
    std::ofstream(w.kovra().serverRoot() + "/alice/.kovra-recreate-time") << time << "\n";
  }
  static std::string text(const std::string& path) {
    // A file that cannot be opened gives an empty string, so comparing with a non-empty text also
    // proves that the file exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Returns the engine runs that carried the option, in the order of the log. The log grows
  // through a test, so callers compare counts before and after or look at the last entry.
  std::vector<nlohmann::json> runs(const std::string& option) const {
    std::vector<nlohmann::json> out;
    for (const auto& run : w.kovra().invocations())
      for (const auto& o : run["options"])
        if (o.get<std::string>() == option) out.push_back(run);
    return out;
  }
  std::vector<std::string> downloadList() {
    std::lock_guard<std::mutex> g(mu);
    return downloads;
  }

  test::DedupWorld w;
  std::shared_ptr<RealAccounts> accounts;
  std::shared_ptr<RealConsoleUser> console;
  Value login;
  std::shared_ptr<RecordingCleanup> cleanup = std::make_shared<RecordingCleanup>();
  std::mutex mu;
  std::vector<std::string> downloads;
  std::vector<std::string> sent;
};

// --- the sync check ---------------------------------------------------------------------------

TEST_F(IndexSync, SyncCheckKeepsTheNewestRecreateTimeOnceAndNeverAsksAgain) {
  // This index has to turn up in the engine's arguments as --file-index64=2. Records 6 and 7 carry
  // no rebuild time and must not displace the 1710000000 of record 5. The times rise with the
  // index, so the last time listed is also the greatest.
  setStoredIndex("2");
  serverIndex({"<item index=\"1\" restype=\"F\" fname=\"/old\" last_recreate_time=\"1600000000\"/>",
               "<item index=\"3\" restype=\"F\" fname=\"/Users/anna/a.txt\" last_recreate_time=\"1700000000\"/>",
               "<item index=\"5\" restype=\"F\" fname=\"/Users/anna/b.txt\" last_recreate_time=\"1710000000\"/>",
               "<item index=\"6\" restype=\"D\" fname=\"/Users/anna/folder\"/>",
               "<item index=\"7\"/>"});
  ServerIndexSync sync(services());
  EXPECT_TRUE(sync.performSyncCheck(login, "anna"));

  const auto checks = runs("--app-index64");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["name"], "kovra-dedup");
  const auto options = test::optionsOf(checks[0]);
  const std::string folder = w.root().at("var/lib/tarsel/users/alice/SyncCheck");
  // The vectors are compared position by position, so a reordered or additional argument fails
  // too. The address uses serverName, not serverIP, and the empty proxy and key options are still
  // passed.
  EXPECT_EQ(options, (std::vector<std::string>{"--encode", "--xml-output", "--search", "--app-index64",
                                               "--file-index64=2", "--device-id=DEV-1", "--proxy=",
                                               "--o=" + folder + "/indexCheckDaemonStart_OutData.txt",
                                               "--e=" + folder + "/indexCheckDaemonStart_ErrorData.txt",
                                               "--password-file=pw", "--pvt-key=", "--port=443",
                                               "alice@backup.example::home/"}));
  // The password never stood on the command line.
  EXPECT_FALSE(checks[0]["argumentFile"].get<std::string>().empty());
  // The newest record that carries a rebuild time wins; the engine's files are gone.
  EXPECT_EQ(text(syncCheckTime()), "1710000000");
  // is_empty throws when the path does not exist, so the folder itself has to survive the removal
  // of the engine's files.
  EXPECT_TRUE(fs::is_empty(folder));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder would show its own
  // mode and not that of its target.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(syncCheckTime().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);

  // Once per account and profile: a later rebuild on the server is not asked for.
  serverIndex({"<item index=\"9\" restype=\"F\" fname=\"/Users/anna/c.txt\" last_recreate_time=\"1800000000\"/>"});
  // The result is true although no engine starts, so a caller cannot tell a skipped check from one
  // that asked.
  EXPECT_TRUE(sync.performSyncCheck(login, "anna"));
  EXPECT_EQ(runs("--app-index64").size(), 1u);
  EXPECT_EQ(text(syncCheckTime()), "1710000000");
  // A rebuild time found by the sync check is stored but starts no download; that belongs to the
  // index refresh.
  EXPECT_TRUE(downloadList().empty());
}

TEST_F(IndexSync, SyncCheckWithoutAUsableAnswerCreatesNothing) {
  struct Case {
    const char* name;
    std::function<void(IndexSync&)> arrange;
    // Tells the two ways of failing apart: 0 means the check stopped before starting the engine, 1
    // means it asked and found nothing usable in the answer.
    std::size_t engineRuns;
  };
  const std::vector<Case> cases = {
      {"no device information", [](IndexSync& t) { fs::remove(t.deviceFile()); }, 0},
      {"empty device identifier", [](IndexSync& t) { t.setDevice(""); }, 0},
      {"no record with a rebuild time",
       [](IndexSync& t) { t.serverIndex({"<item index=\"4\" restype=\"F\" fname=\"/Users/anna/a.txt\"/>"}); }, 1},
      {"record too short to be one", [](IndexSync& t) { t.serverIndex({"<item last_recreate_time=\"9\"/>"}); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs of earlier cases stay in the log, so each case is judged by the difference.
    const std::size_t before = runs("--app-index64").size();
    // The first case deletes the device file and the second empties the identifier, so both inputs
    // are put back before the case changes its own part.
    setDevice("DEV-1");
    serverIndex({});
    c.arrange(*this);
    // A new object for each case, so nothing an earlier case left in memory can decide this one.
    ServerIndexSync sync(services());
    EXPECT_TRUE(sync.performSyncCheck(login, "anna"));
    EXPECT_EQ(runs("--app-index64").size() - before, c.engineRuns);
    EXPECT_FALSE(fs::exists(syncCheckTime()));
  }
}

TEST_F(IndexSync, SignInSyncCheckRunsOnlyForTheAccountSignedInAtTheProfile) {
  // The server has a rebuild time ready, so the absence of runs below comes from the mismatched
  // account or profile and not from an empty index.
  serverIndex({"<item index=\"3\" restype=\"F\" fname=\"/Users/anna/a.txt\" last_recreate_time=\"1700000000\"/>"});
  ServerIndexSync sync(services());
  // The first message names a different account at the right profile, the second the right account
  // at an unknown profile. Either mismatch is enough to prevent the run.
  sync.callForPerformSyncCheck(Value::makeDictionary({{"tarselUserName", "bob"}, {"profileName", "anna"}}));
  sync.callForPerformSyncCheck(Value::makeDictionary({{"tarselUserName", "alice"}, {"profileName", "nobody"}}));
  EXPECT_TRUE(runs("--app-index64").empty());
  sync.callForPerformSyncCheck(Value::makeDictionary({{"tarselUserName", "alice"}, {"profileName", "anna"}}));
  EXPECT_EQ(runs("--app-index64").size(), 1u);
  EXPECT_EQ(text(syncCheckTime()), "1700000000");
}

// --- the index refresh ------------------------------------------------------------------------

TEST_F(IndexSync, IndexRefreshAsksForTheLastIndexWithNineArguments) {
  serverIndex({"<item index=\"41\" restype=\"F\" fname=\"/Users/anna/a.txt\"/>"});
  ServerIndexSync sync(services());
  sync.getLastIndexAndUpdate("alice", "anna");
  const auto refreshes = runs("--fileindex-last");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["name"], "kovra-dedup");  // account type 1
  // Unlike the sync check, this request sends no starting index and names no output or error file.
  EXPECT_EQ(test::optionsOf(refreshes[0]),
            (std::vector<std::string>{"--xml-output", "--fileindex-last", "--device-id=DEV-1", "--proxy=", "--encode",
                                      "--password-file=pw", "--pvt-key=", "--port=443",
                                      "alice@backup.example::home/"}));
  // The refresh keeps the identifier and server root it read from the device file, and they can be
  // asked for afterwards.
  EXPECT_EQ(sync.userDeviceId(), "DEV-1");
  EXPECT_EQ(sync.userServerRoot(), "/Studio");
}

// Account types: 1 keeps its index and compares rebuild times; the others store the index.
TEST_F(IndexSync, IndexRefreshStoresTheIndexOfEveryTypeButOne) {
  struct Case {
    int type;
    const char* engine;
    std::string index;
  };
  // Each case starts from a stored "7" while the server's last index is 41. Type 1 must still hold
  // "7" afterwards; types 2, 0 and 3 must hold "41". Types 1 and 2 use kovra-dedup, the other two
  // kovra.
  for (const Case& c : {Case{1, "kovra-dedup", "7"}, Case{2, "kovra-dedup", "41"}, Case{0, "kovra", "41"},
                        Case{3, "kovra", "41"}}) {
    SCOPED_TRACE(c.type);
    w.registry().setUserNameType({{"alice", c.type}});
    // Written again in each pass, because a type that stores the index leaves "41" behind.
    setStoredIndex("7");
    serverIndex({"<item index=\"41\" restype=\"F\" fname=\"/Users/anna/a.txt\"/>"});
    ServerIndexSync sync(services());
    sync.getLastIndexAndUpdate("alice", "anna");
    const auto refreshes = runs("--fileindex-last");
    ASSERT_FALSE(refreshes.empty());
    // The log still holds the runs of earlier types, so the last entry is the one that belongs to
    // this case.
    EXPECT_EQ(refreshes.back()["name"], c.engine);
    EXPECT_EQ(storedIndex(), c.index);
  }
}

TEST_F(IndexSync, AChangedRecreateTimeStartsExactlyOneDownload) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;     // the account folder's LastCreateTime.txt
    std::optional<std::string> server;     // the server's rebuild time
    std::string faults;
    std::size_t downloads;
    std::optional<std::string> storedAfter;
  };
  // The first case fixes the comparison as one of instants: "1700000000" and "1700000000.0" differ
  // as text but must neither start a download nor rewrite the file. In the engine error case the
  // times do differ, yet the stored one has to stay.
  const std::vector<Case> cases = {
      {"same instant", "1700000000", "1700000000.0", "", 0, "1700000000"},
      {"rebuilt", "1700000000", "1750000000", "", 1, "1750000000"},
      {"no stored time: the sync check's to make", std::nullopt, "1750000000", "", 0, std::nullopt},
      {"server gives no time", "1700000000", std::nullopt, "", 0, "1700000000"},
      {"engine error", "1700000000", "1750000000", "error=kovra: connection reset", 0, "1700000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block releases the mutex before the refresh runs. Held longer, it would block
      // the download callback and downloadList(), which lock it again.
      std::lock_guard<std::mutex> g(mu);
      downloads.clear();
    }
    // Both times are removed first, so a case without a value really runs without the file and
    // does not inherit one from the case before.
    fs::remove(accountTime());
    fs::remove(w.kovra().serverRoot() + "/alice/.kovra-recreate-time");
    if (c.stored) std::ofstream(accountTime()) << *c.stored;
    if (c.server) serverRecreateTime(*c.server);
    // Set for each case, so the fault of one does not reach the next; an empty text means no
    // fault.
    w.kovra().exportToProcess(c.faults);
    ServerIndexSync sync(services());
    sync.getLastIndexAndUpdate("alice", "anna");
    EXPECT_EQ(downloadList().size(), c.downloads);
    if (c.downloads) {
      EXPECT_EQ(downloadList()[0], "alice@anna");
    }
    // With no stored time the refresh must not create the file, even though the server gave one.
    EXPECT_EQ(fs::exists(accountTime()), c.storedAfter.has_value());
    if (c.storedAfter) {
      EXPECT_EQ(text(accountTime()), *c.storedAfter);
    }
    // Asked again with nothing new on the server: no further download.
    sync.getLastIndexAndUpdate("alice", "anna");
    // The list was not cleared, so this is the total of both calls. For "rebuilt" it stays at 1
    // because the first call stored 1750000000, which the second then finds unchanged.
    EXPECT_EQ(downloadList().size(), c.downloads);
  }
  // The last case leaves its fault exported to the process, so the setting is put back here.
  w.kovra().exportToProcess();
}

TEST_F(IndexSync, NoDeviceInformationMeansNoIndexRefresh) {
  fs::remove(deviceFile());
  ServerIndexSync sync(services());
  sync.getLastIndexAndUpdate("alice", "anna");
  // The second half reverses the situation: the device file is back but the login is gone. Either
  // file missing is enough to stop the refresh, and the one check below covers both calls.
  fs::remove(w.supportFolder() + "/LoginDetails.plist");
  setDevice("DEV-1");
  sync.getLastIndexAndUpdate("alice", "anna");  // no login details
  EXPECT_TRUE(runs("--fileindex-last").empty());
}

// --- account operations -----------------------------------------------------------------------

TEST_F(IndexSync, DeviceInformationIsMergedIntoTheRootFile) {
  const std::string path = w.root().at("var/lib/tarsel/RootDeviceInfo.plist");
  ServerIndexSync sync(services());
  sync.saveDeviceInfoWithDict(Value::makeDictionary({{"bob", Value::makeDictionary({{"device_id", "B1"}})},
                                                     {"carol", Value::makeDictionary({{"device_id", "C1"}})}}));
  // Merging works by account: bob's entry changes from B1 to B2 while carol's, absent from this
  // request, has to stay.
  sync.saveDeviceInfoWithDict(Value::makeDictionary({{"bob", Value::makeDictionary({{"device_id", "B2"}})}}));
  // A value of the wrong kind must leave the file as it was, neither emptying nor replacing it.
  sync.saveDeviceInfoWithDict(Value("not a dictionary"));
  const Value stored = w.readPlist(path);
  ASSERT_TRUE(stored.isDictionary());
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.get("bob")->stringFor("device_id"), "B2");
  EXPECT_EQ(stored.get("carol")->stringFor("device_id"), "C1");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Reports itself as valid for good, which lets a test have a running countdown without waiting for
// one.
class ValidTimer final : public TimerData::Timer {
 public:
  bool isValid() const override { return true; }
  void invalidate() override {}
};

TEST_F(IndexSync, CountdownRecordBelongsToTheLastDeDuplicatingAccountThatAsked) {
  // Types 1 and 2 both count as de-duplicating here; type 0 does not and gets no record.
  w.registry().setUserNameType({{"alice", 1}, {"bob", 2}, {"plain", 0}});
  ServerIndexSync sync(services());
  sync.initiateBackupTimer(Value::makeDictionary({{"profileName", "anna"}, {"userName", "plain"}, {"isCDP", true}}));
  // A request without an account name is ignored as well. The null check below covers this call
  // and the one before.
  sync.initiateBackupTimer(Value::makeDictionary({{"profileName", "anna"}}));
  EXPECT_EQ(w.registry().GetTimerDataForProfileName("anna"), nullptr);

  sync.initiateBackupTimer(Value::makeDictionary({{"profileName", "anna"}, {"userName", "alice"}, {"isCDP", true}}));
  auto first = w.registry().GetTimerDataForProfileName("anna");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->username(), "alice");
  EXPECT_TRUE(first->isCDPEvent());
  // The same account keeps its record; only the flag follows the request.
  sync.initiateBackupTimer(Value::makeDictionary({{"profileName", "anna"}, {"userName", "alice"}, {"isCDP", false}}));
  // The same object must come back, so a holder of the record sees the new flag, as the next line
  // does through first.
  EXPECT_EQ(w.registry().GetTimerDataForProfileName("anna"), first);
  EXPECT_FALSE(first->isCDPEvent());
  // Another account replaces it.
  sync.initiateBackupTimer(Value::makeDictionary({{"profileName", "anna"}, {"userName", "bob"}}));
  auto second = w.registry().GetTimerDataForProfileName("anna");
  ASSERT_NE(second, first);
  EXPECT_EQ(second->username(), "bob");

  // A record alone is not enough: bob has one, but until a valid timer is set the answer is false.
  // A profile without a record also gives false.
  EXPECT_FALSE(sync.validateBackupTimer("anna"));  // no countdown runs
  second->setStartBackupTimer(std::make_shared<ValidTimer>());
  EXPECT_TRUE(sync.validateBackupTimer("anna"));
  EXPECT_FALSE(sync.validateBackupTimer("nobody"));
}

TEST_F(IndexSync, ArchiveCleanupMessagesReachTheProfilesCleanup) {
  const std::string result = w.home() + "/.local/share/tarsel/alice/ArchiveResult.plist";
  struct Case {
    const char* name;
    Value message;
    std::vector<std::string> calls;
    std::size_t clientMessages;
  };
  // The extra members are set last and replace the defaults, so a case can turn the profile "anna"
  // into "../anna" while the rest of the message stays valid.
  auto message = [](const std::string& state, std::vector<std::pair<std::string, Value>> extra = {}) {
    Value m = Value::makeDictionary({{"Profile", "anna"}, {"UserName", "alice"}, {"state", state}});
    for (auto& [k, v] : extra) m.set(k, v);
    return m;
  };
  // A refused message must reach neither the cleanup nor the client. In a mixed selection just the
  // non-text entry is dropped, so [path, 7] still cleans the one path. Names that hold path parts
  // and results outside the home are refused before the cleanup hears of them.
  const std::vector<Case> cases = {
      {"start", message("start"), {"prepare anna alice db", "whole"}, 1},
      {"selective start",
       message("start", {{"selectiveCleanup", Value::makeArray({Value("/Users/anna/x")})}}),
       {"prepare anna alice db", "selective /Users/anna/x"},
       1},
      {"selective start with a non-text path",
       message("start", {{"selectiveCleanup", Value::makeArray({Value("/Users/anna/x"), Value(7)})}}),
       {"prepare anna alice db", "selective /Users/anna/x"},
       1},
      {"a selection that is not a list means the whole set",
       message("start", {{"selectiveCleanup", Value("/Users/anna/x")}}),
       {"prepare anna alice db", "whole"},
       1},
      {"a profile that climbs", message("start", {{"Profile", Value("../anna")}}), {}, 0},
      {"an account with a slash", message("deleted", {{"UserName", Value("a/b")}}), {}, 0},
      {"deleted", message("deleted", {{"filePath", Value(result)}}), {"complete " + result}, 0},
      {"deleted without a result", message("deleted"), {"complete (none)"}, 0},
      {"result outside the home", message("deleted", {{"filePath", Value("/etc/shadow")}}), {}, 0},
      {"result climbing out", message("deleted", {{"filePath", Value(w.home() + "/../bob/x.plist")}}), {}, 0},
      {"relative result", message("deleted", {{"filePath", Value("x.plist")}}), {}, 0},
      {"unknown state", message("paused"), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cleanup->calls.clear();
    sent.clear();
    ServerIndexSync sync(services());
    sync.performArchiveCleanup(c.message);
    EXPECT_EQ(cleanup->calls, c.calls);
    // A fatal check, because the lines below read the first message and would go out of bounds on
    // an empty list.
    ASSERT_EQ(sent.size(), c.clientMessages);
    if (c.clientMessages) {
      EXPECT_EQ(sent[0], "anna " + Value::makeDictionary({{"type", "archiveCleanup"},
                                                          {"data", Value::makeDictionary({{"profile", "anna"},
                                                                                          {"UserName", "alice"},
                                                                                          {"backuptype", "Online"},
                                                                                          {"state", "FetchStart"}})}})
                                       .toJson());
    }
  }
  // An account of type 3 has nothing to complete; without a cleanup nothing happens.
  cleanup->calls.clear();
  w.registry().setUserNameType({{"alice", 3}});
  ServerIndexSync(services()).performArchiveCleanup(message("deleted", {{"filePath", Value(result)}}));
  EXPECT_TRUE(cleanup->calls.empty());
  // From here on services() hands out no cleanup, and a start must then not be announced to the
  // client. This has to stay last, since the steps above go through the pointer.
  cleanup = nullptr;
  sent.clear();
  ServerIndexSync(services()).performArchiveCleanup(message("start"));
  EXPECT_TRUE(sent.empty());
}

TEST_F(IndexSync, ResetMarksEveryFileOfTheProfileForBackup) {
  std::vector<ChecksumRecord> records;
  for (const char* name : {"/x/a", "/y/b"}) {
    ChecksumRecord r;
    r.fileName = name;
    r.checksum = std::string("c") + name;
    r.lmd = "01-02-2024 10:00:00";
    r.fileSize = 3;
    r.fileSeekId = std::string("fs") + name;
    r.folderSeekId = std::string("ds") + name;
    r.fullPathSeekId = std::string("ps") + name;
    // Both rows start with status 0, so the later count of status 1 can come from nothing but the
    // reset.
    r.backupStatus = 0;
    r.considered = 1;
    records.push_back(r);
  }
  ASSERT_TRUE(w.db().insertChecksumConsideredAndBackupstatusInMvfile(records, "anna", "Online", false, false));
  ASSERT_EQ(w.fileRows("BACKUP_STATUS = 0").size(), 2u);
  ServerIndexSync sync(services());
  sync.resetBackupStatusForAllFilesForUserProfile(Value::makeDictionary({{"UserName", "alice"}, {"Profile", "anna"}}));
  EXPECT_EQ(w.fileRows("BACKUP_STATUS = 1").size(), 2u);
}

TEST_F(IndexSync, DedupStatusFailsOnlyForEnumerationStatusZero) {
  const std::string path = w.supportFolder() + "/UserStatusForDedup.plist";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool passes;
  };
  // The value() call throws if serializing fails, so a broken case cannot pass for a damaged file.
  const auto plist = [](const Value& v) { return serializePlist(v).value(); };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true},
      {"no member", plist(Value::makeDictionary({{"other", "0"}})), true},
      {"zero", plist(Value::makeDictionary({{"EnumerationStatus", "0"}})), false},
      {"one", plist(Value::makeDictionary({{"EnumerationStatus", "1"}})), true},
      {"damaged", std::string("<plist><dict><key>"), true},
  };
  // One object serves all the cases, so the file has to be read on each call; an answer kept from
  // the first would fail at "zero".
  ServerIndexSync sync(services());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.content) std::ofstream(path) << *c.content;
    // A missing, incomplete or unreadable file counts as passed; the stored text "0" is what makes
    // the check fail.
    EXPECT_EQ(sync.checkDedupStatusFromPlist(), c.passes);
  }
}

// --- the start-up pass ------------------------------------------------------------------------

TEST_F(IndexSync, StartUpChecksEachSignedInDeDuplicatingStorageAccountOnce) {
  w.root().addUser("bert", 1001, 1001);
  w.root().addUser("cleo", 1002, 1002);
  // bert: a storage account of type 0; cleo: signed in, but not a storage account.
  const std::string bertSupport = w.root().at("home/bert/.local/share/tarsel");
  const std::string cleoSupport = w.root().at("home/cleo/.local/share/tarsel");
  fs::create_directories(bertSupport);
  fs::create_directories(cleoSupport);
  // bert differs from anna by an account of type 0, cleo by the storage flag alone, so each shows
  // one condition of the pass on its own.
  Value bert = login;
  bert.set("Username", Value("plain"));
  ASSERT_TRUE(writePlistFile(bertSupport + "/LastUserLoginDetails.plist", bert));
  Value cleo = login;
  cleo.set("isVexlo", Value(false));
  ASSERT_TRUE(writePlistFile(cleoSupport + "/LastUserLoginDetails.plist", cleo));
  w.registry().setUserNameType({{"alice", 1}, {"plain", 0}});
  serverIndex({"<item index=\"3\" restype=\"F\" fname=\"/Users/anna/a.txt\" last_recreate_time=\"1700000000\"/>"});

  DaemonEnumerationService::Services s;
  s.sync = services();
  auto enumerations = std::make_shared<test::FakeProfileEnumerations>();
  // The profile "nobody" has neither a user nor a login file, and the pass has to get over it
  // without an engine run.
  enumerations->profilesOf = [] { return std::vector<std::string>{"anna", "bert", "cleo", "nobody"}; };
  s.enumerations = enumerations;
  DaemonEnumerationService service(std::move(s));
  service.StartEnumerationForDedupAccounts();
  // The pass may still be working when the start call returns, so the log and files are read after
  // this wait.
  service.waitForStartUpWork();
  // Four profiles lead to one sync check and one refresh, both for anna. cleo's login also names
  // alice, so a run for cleo would show in these counts and not in the address check below.
  EXPECT_EQ(runs("--app-index64").size(), 1u);
  EXPECT_EQ(runs("--fileindex-last").size(), 1u);
  EXPECT_EQ(text(syncCheckTime()), "1700000000");
  for (const auto& run : w.kovra().invocations())
    EXPECT_EQ(test::optionsOf(run).back(), "alice@backup.example::home/");
}

}  // namespace
}  // namespace tarsel
