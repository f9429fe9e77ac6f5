// De-duplicating and storage-account backups fed from the backup database,
// run for real through the stand-in engine: new content goes up once and
// its copies are linked to it, a backup already in sync ends without an
// engine, a failed upload is retried through another copy of the same
// content (never one that failed), and the link engines' command lines.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "foundation/keys/FillPlaceholders.h"
#include "daemon/managers/db_fetch/DedupListLines.h"
#include "daemon/managers/db_fetch/TarselLinkOperationHandler.h"
#include "foundation/protocol/OperationTypes.h"
#include "tests/daemon/enumeration/EnumerationFakes.h"
#include "tests/daemon/managers/DBFetchWorld.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::DBFetchWorld;

// The path of an upload or link line (before the link separator, up to the last ":").
std::string pathOfLine(const std::string& line) {
  const std::string upload = line.substr(0, line.find(dedup_lines::kLinkSeparator));
  return upload.substr(0, upload.rfind(':'));
}
// "target$version$repoNumber$fromRepo" after the link separator.
std::string tailOfLine(const std::string& line) {
  const auto sep = line.find(dedup_lines::kLinkSeparator);
  return sep == std::string::npos ? std::string() : line.substr(sep + dedup_lines::kLinkSeparator.size());
}
std::string targetOfLine(const std::string& line) {
  const std::string tail = tailOfLine(line);
  return tail.substr(0, tail.find('$'));
}

TEST(DBFetchBackupManager, UploadsNewContentOnceAndLinksItsCopies) {
  DBFetchWorld w(1);
  const auto paths = w.addFiles({{"/docs/one.txt", "same content"},
                                 {"/docs/two.txt", "same content"},
                                 {"/other/three.txt", "other content"}});
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request()));
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(w.counting.completions, 1);

  // Uploads: one copy of each content, as de-duplicating lines.
  std::vector<std::string> uploaded;
  for (const auto& line : w.listedLines(false)) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '$'), 5) << line;
    uploaded.push_back(pathOfLine(line));
  }
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (std::vector<std::string>{paths[0], paths[2]}));
  // Links: the second copy, to the uploaded one.
  const auto links = w.listedLines(true);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(pathOfLine(links[0]), paths[1]);
  // The uploaded copy is known from this backup: its first version, no repository.
  EXPECT_EQ(tailOfLine(links[0]), paths[0] + "$1$NA$0");
  for (const auto& p : paths) EXPECT_EQ(w.stored(p), DBFetchWorld::contentOf(p)) << p;
  EXPECT_EQ(w.counting.stats.fileCountConsideredForEngine(), 3u);
}

TEST(DBFetchBackupManager, EndsAtOnceWithoutAnEngineWhenEverythingIsInSync) {
  DBFetchWorld w(1);
  w.addFiles({{"/a.txt", "a"}, {"/b.txt", "b"}, {"/c.txt", "c"}}, /*inSync=*/true);
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request()));
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(w.kovra.invocationCount(), 0u);
  EXPECT_EQ(w.counting.stats.fileCountConsideredForEngine(), 3u);
  EXPECT_EQ(w.counting.stats.fileCountSyncForEngine(), 3u);
}

// The completion of a type-1 account's backup clears the continuous-protection
// marks of the rows it found backed up (they had no caller before, so every
// continuous backup after it sent the same rows again).
TEST(DBFetchBackupManager, ACompletedBackupClearsTheContinuousMarksOfRowsBackedUp) {
  DBFetchWorld w(1);
  w.addFiles({{"/a.txt", "a"}, {"/b.txt", "b"}}, /*inSync=*/true);
  test::DatabaseFixture::exec(w.db->dbPath(), "UPDATE mvfile SET CDP_CONSIDERED = 1");
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request()));
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(test::DatabaseFixture::rows(w.db->dbPath(), "SELECT count(*) FROM mvfile WHERE CDP_CONSIDERED = 1"),
            (std::vector<std::string>{"0"}));
}

// The backup-set size file tells files from folders: a missing folder whose
// name has a dot is a folder, a missing file without one is a file. The
// missing file's database row (backed up before, so "in sync") is counted
// as a special failure after the backup instead of as in sync.
TEST(DBFetchBackupManager, MissingBackupSetEntriesAreJudgedByTheSizeFileAndTheirRowsAccounted) {
  DBFetchWorld w(1);
  const auto kept = w.addFiles({{"/docs/a.txt", "a"}, {"/LICENSE", "terms"}}, /*inSync=*/true);
  w.addFiles({{"/docs/new.txt", "new"}});  // something to back up: the lists are made
  fs::remove(kept[1]);
  const std::string src = w.kovra.sourceRoot();
  const std::string sizeFile = fillPlaceholders(MVLocalizedString("DedupBackupsetSize"), {w.home(), "alice"});
  fs::create_directories(fs::path(sizeFile).parent_path());
  ASSERT_TRUE(writePlistFile(sizeFile, Value::makeDictionary(
                                           {{src + "/docs", Value::makeDictionary({{"IsFile", Value("0")}})},
                                            {src + "/LICENSE", Value::makeDictionary({{"IsFile", Value("1")}})},
                                            {src + "/photos.2019", Value::makeDictionary({{"IsFile", Value("0")}})}}))
                  .isOk());
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  m.setNotifySpecialFailureState(true);  // the profile's default
  ASSERT_TRUE(w.run(m, test::request()));
  EXPECT_EQ(m.operationData()->operationExtraData().count("EDMissingBackupsetContent"), 1u);
  EXPECT_EQ(w.counting.stats.fileCountSpecialErrorForEngine(), 1u);
  EXPECT_EQ(w.counting.stats.fileCountFailureForEngine(), 1u);
  // The missing file's row, fetched before the run, says it was in sync: it
  // leaves the in-sync count for the failures instead of being counted as a
  // further file considered (what it would be, its status unknown).
  EXPECT_EQ(w.counting.stats.fileCountSyncForEngine(), 1u) << "a.txt alone";
  EXPECT_EQ(w.counting.stats.fileCountConsideredForEngine(), 3u);
}

// Files found in sync (a page read while the enumeration still runs) are
// shown to the monitor as progress, one success record each, the path in the
// display's escaped form, and counted as fetched in sync.
TEST(DBFetchBackupManager, FilesFoundInSyncAreShownAsProgress) {
  DBFetchWorld w(1);
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  MasterRecord a, b;
  a.filePath = "/s/a&b.txt";
  a.fileSize = 10;
  b.filePath = "/s/c.txt";
  b.fileSize = 20;
  m.showProgressUIForRecords({a, b}, {2, 30});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (w.counting.progressCount() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> shown;
  {
    std::lock_guard<std::mutex> g(w.counting.mu);
    for (const Value& p : w.counting.progress) shown.push_back(p.stringFor("filename"));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"/s/a&amp;b.txt", "/s/c.txt"}));
  EXPECT_EQ(m.progressStatsModel().fileCountSyncFetchedFromDB(), 2u);
}

TEST(DBFetchBackupManager, AFailedUploadIsRetriedThroughAnotherCopyNeverTheFailedOne) {
  DBFetchWorld w(1);
  const auto paths = w.addFiles({{"/x/1.txt", "shared bytes"}, {"/x/2.txt", "shared bytes"},
                                 {"/x/3.txt", "shared bytes"}, {"/y/solo.txt", "alone"}});
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request(), "fail-upload=1.txt"));
  EXPECT_EQ(w.counting.completions, 1);
  std::vector<std::string> uploaded;
  for (const auto& line : w.listedLines(false)) uploaded.push_back(pathOfLine(line));
  // The failed file is listed once; exactly one other copy goes up in its place.
  EXPECT_EQ(std::count(uploaded.begin(), uploaded.end(), paths[0]), 1);
  const auto replacements = std::count(uploaded.begin(), uploaded.end(), paths[1]) +
                            std::count(uploaded.begin(), uploaded.end(), paths[2]);
  EXPECT_EQ(replacements, 1);
  // The remaining copy is linked to the replacement, never to the failed file.
  for (const auto& line : w.listedLines(true)) EXPECT_NE(targetOfLine(line), paths[0]) << line;
  EXPECT_TRUE(w.stored(paths[0]).empty());
  EXPECT_EQ(w.stored(paths[1]), "shared bytes");
  EXPECT_EQ(w.stored(paths[2]), "shared bytes");
  EXPECT_EQ(w.stored(paths[3]), "alone");
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

using test::DBFetchWorld;

class RecordingLinkController final : public TarselLinkEngineOperationControllerProtocol {
 public:
  void didCompleteLinkEngineTaskWithEngineNumber(std::int64_t engineNumber, std::int64_t) override {
    ended.push_back(engineNumber);
  }
  void linkEngineDidReceiveRetryWithEngineNumber(std::int64_t, bool) override {}
  std::vector<std::int64_t> ended;
};

TEST(TarselLinkOperationHandler, CommandLineIsThirteenItemsOrNoEngineAtAll) {
  DBFetchWorld w(1);
  w.user->setDeviceID("dev-9");
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  using E = EngineOption;
  EngineOptions table;
  table.set(E::Encode);
  table.set(E::PasswordFile, "secret");
  table.set(E::PrivateKey, "key");
  table.set(E::Timeout, "900");
  table.setText(E::Port, "--port=443");
  table.setText(E::UserAtServer, "alice@backup.example::home");
  table.setText(E::Executable, "/not/the/engine");
  TarselLinkOperationHandler h("/var/work/Link", w.data, *w.clock, test::realSpawner());
  h.setDelegate(&m);
  h.setEngineArguments(table);
  const auto argv = h.getLinkProcessArguments(4);
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{
                       MVLocalizedString("ExecuterPathDedupVexlo"), "--encode", "--password-file=secret",
                       "--pvt-key=key", "--xml-output", "--device-id=dev-9", "--files-from=/var/work/Link/File_4",
                       "--create-link", "--o=/var/work/Link/OutData_4.txt", "--e=/var/work/Link/ErrorData_4.txt",
                       "--timeout=900", "--port=443", "alice@backup.example::home"}));

  // Any of the six looked-up values missing: no command line, and a list
  // started anyway ends at once instead of running an engine.
  for (EngineOption option : {E::Encode, E::PasswordFile, E::PrivateKey, E::Timeout, E::Port, E::UserAtServer}) {
    SCOPED_TRACE(static_cast<int>(option));
    auto partial = table;
    partial.erase(option);
    TarselLinkOperationHandler incomplete("/var/work/Link", w.data, *w.clock, test::realSpawner());
    RecordingLinkController controller;
    incomplete.setDelegate(&m);
    incomplete.setLinkEngineDelegate(&controller);
    incomplete.setEngineArguments(partial);
    EXPECT_FALSE(incomplete.getLinkProcessArguments(0));
    incomplete.startLinkProcessForInputFile(0);
    EXPECT_EQ(controller.ended, std::vector<std::int64_t>{1});
    EXPECT_EQ(incomplete.linkOperationsCount(), 0u);
    EXPECT_EQ(w.kovra.invocationCount(), 0u);
  }
}

TEST(DBFetchBackupManager, AFileWhoseLinkIsRefusedIsUploadedInstead) {
  DBFetchWorld w(1);
  const auto paths = w.addFiles({{"/p/first.txt", "twin bytes"}, {"/p/second.txt", "twin bytes"}});
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request(), "fail-link=second.txt"));
  EXPECT_EQ(w.counting.completions, 1);
  std::vector<std::string> uploaded;
  for (const auto& line : w.listedLines(false)) uploaded.push_back(pathOfLine(line));
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (std::vector<std::string>{paths[0], paths[1]}));
  EXPECT_EQ(w.listedLines(true).size(), 1u);
  EXPECT_EQ(w.stored(paths[1]), "twin bytes");
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

using test::DBFetchWorld;

TEST(DBFetchBackupManager, AStorageAccountBackupStartsFromAnEmptiedDatabaseAndANewEnumeration) {
  DBFetchWorld w(0);
  w.data->setDestinationForEngine("annasmac");
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i)
    files.push_back(w.kovra.sourceRoot() + w.kovra.addSourceFile("/set/f" + std::to_string(i) + ".txt",
                                                                std::string(20 + i, 'a' + i)));
  // A row of an earlier backup whose file is no longer in the set.
  ASSERT_TRUE(w.db->addFilestoDBWithFilePathDetails({EnumeratedRecord{"/gone/stale.txt", "03-01-2024 09:15:00", 10, 0}}, "anna", "Online"));
  const std::string support = w.home() + "/.local/share/tarsel/alice";
  ASSERT_TRUE(writePlistFile(support + "/DedupBackupsetOrder.plist",
                             Value::makeDictionary({{"0", Value(w.kovra.sourceRoot() + "/set")}})).isOk());
  w.writeBackupSet({w.kovra.sourceRoot() + "/set"});
  for (const auto& e : fs::recursive_directory_iterator(w.home())) (void)::lchown(e.path().c_str(), 1000, 1000);

  auto options = w.options();
  std::vector<std::shared_ptr<DedupFileEnumeration>> made;
  auto enumerations = std::make_shared<test::MadeEnumerations>();
  enumerations->create = [&](const std::string& user, const std::string& profile) {
    DedupFileEnumeration::Services s;
    s.accounts = std::shared_ptr<const Accounts>(&w.accounts, [](const Accounts*) {});
    s.mounts = std::shared_ptr<const MountTable>(&w.mounts, [](const MountTable*) {});
    s.clock = w.clock.get();
    s.spawner = &test::realSpawner();
    s.registry = &w.registry;  // the account's type
    s.objects = std::make_shared<test::FakeProfileObjects>(w.db);
    s.settings = EnumerationSettings{0, 0, 50, true};
    auto e = std::make_shared<DedupFileEnumeration>(std::move(s));
    e->setUserName(user);
    e->setProfileName(profile);
    e->setBackupType("Online");
    made.push_back(e);
    return std::static_pointer_cast<RegistryEnumeration>(e);
  };
  enumerations->run = [](const std::shared_ptr<RegistryEnumeration>& e) {
    std::static_pointer_cast<DedupFileEnumeration>(e)->startEnumeration();
  };
  enumerations->stop = [](const std::shared_ptr<RegistryEnumeration>& e) {
    std::static_pointer_cast<DedupFileEnumeration>(e)->stopEnumeration();
  };
  options.enumerations = enumerations;
  options.runs = enumerations;
  TarselDBFetchBackupManager m(w.dbServices(), options);
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request()));
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(made.size(), 1u);
  std::vector<std::string> listed = w.listedLines(false);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, files);
  for (const auto& f : files) EXPECT_EQ(w.stored("/annasmac" + f), DBFetchWorld::contentOf(f)) << f;
  EXPECT_EQ(w.counting.stats.fileCountConsideredForEngine(), files.size());
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

using test::DBFetchWorld;

// De-duplicating backups whose account has a device: the backup-time index
// check runs first.
class IndexCheck : public ::testing::Test {
 protected:
  IndexCheck() : w(1) {
    const std::string info = w.root.at("var/lib/tarsel/users/alice/DeviceInfo.plist");
    fs::create_directories(fs::path(info).parent_path());
    EXPECT_TRUE(writePlistFile(info, Value::makeDictionary({{"device_id", Value("dev-1")},
                                                            {"server_root", Value("root-1")}})).isOk());
    paths = w.addFiles({{"/x/a.txt", "alpha"}, {"/x/sub/b.txt", "beta"}, {"/y/c.txt", "gamma"}}, /*inSync=*/true);
    setStoredIndex("3");
  }
  std::string indexFile() const { return w.home() + "/.local/share/tarsel/alice/FileIndexForDedupUser.plist"; }
  std::string lastCreateTime() const { return w.home() + "/.local/share/tarsel/alice/LastCreateTime.txt"; }
  void setStoredIndex(const std::string& index) {
    fs::create_directories(fs::path(indexFile()).parent_path());
    ASSERT_TRUE(writePlistFile(indexFile(), Value::makeDictionary({{"FILE_INDEX_FOR_DEDUP_USER", Value(index)}})).isOk());
  }
  std::string storedIndex() const {
    auto v = readPlistFile(indexFile());
    return v ? v.value().stringFor("FILE_INDEX_FOR_DEDUP_USER") : "";
  }
  void serverChanges(const std::vector<std::string>& records) {
    fs::create_directories(w.kovra.serverRoot() + "/alice");
    std::ofstream out(w.kovra.serverRoot() + "/alice/.kovra-appindex");
    for (const auto& r : records) out << r << "\n";
  }
  static std::string fileChange(int index, const std::string& path, const std::string& extra = "") {
    return "<item index=\"" + std::to_string(index) + "\" restype=\"F\" fname=\"" + path +
           "\" fullpath_seekid=\"s" + std::to_string(index) + "\"" + extra + "/>";
  }
  std::vector<nlohmann::json> indexRuns() const {
    std::vector<nlohmann::json> out;
    for (const auto& inv : w.kovra.invocations())
      if (inv.value("mode", "") == "search") out.push_back(inv);
    return out;
  }
  std::vector<std::string> uploaded() const {
    std::vector<std::string> out;
    for (const auto& line : w.listedLines(false)) out.push_back(pathOfLine(line));
    std::sort(out.begin(), out.end());
    return out;
  }
  bool run(const std::string& faults = "") {
    TarselDBFetchBackupManager m(w.dbServices(), w.options());
    w.hookUp(m);
    return w.run(m, test::request(), faults);
  }

  DBFetchWorld w;
  std::vector<std::string> paths;
};

TEST_F(IndexCheck, ChangedFilesAndFoldersAreBackedUpAgainAndTheIndexMovesOn) {
  serverChanges({fileChange(2, paths[2]),  // seen before: not reported again
                 fileChange(5, paths[0]),
                 "<item index=\"6\" restype=\"D\" fname=\"" + w.kovra.sourceRoot() + "/x/sub\"/>",
                 "<item short=\"1\"/>"});
  ASSERT_TRUE(run());
  EXPECT_EQ(*w.counting.status, 0);
  const auto runs = indexRuns();
  ASSERT_EQ(runs.size(), 1u);
  const auto options = test::optionsOf(runs[0]);
  ASSERT_EQ(options.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(options.begin(), options.begin() + 6),
            (std::vector<std::string>{"--encode", "--xml-output", "--search", "--file-index64=3", "--app-index64",
                                      "--device-id=dev-1"}));
  EXPECT_EQ(options[11], "--port=443");
  EXPECT_EQ(options[12], "alice@backup.example::home/");
  // The output and error files reach the engine as inherited descriptors.
  EXPECT_EQ(options, (std::vector<std::string>{"--encode", "--xml-output", "--search", "--file-index64=3",
                                               "--app-index64", "--device-id=dev-1", "--o=/dev/fd/3", "--e=/dev/fd/4",
                                               "--proxy=", "--password-file=EncodedPasswordSecret", "--pvt-key=",
                                               "--port=443", "alice@backup.example::home/"}));
  EXPECT_EQ(uploaded(), (std::vector<std::string>{paths[0], paths[1]}));
  EXPECT_EQ(storedIndex(), "6");
}

// The check is an engine run for the profile's user: it runs with that
// user's rights (uid 1000), never the daemon's, and its answer still reaches
// the daemon through the root-owned work folder.
TEST_F(IndexCheck, TheCheckRunsWithTheProfileUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  serverChanges({fileChange(5, paths[0])});
  ASSERT_TRUE(run());
  EXPECT_EQ(*w.counting.status, 0);
  const auto runs = indexRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].value("uid", -1), 1000) << runs[0].dump();
  EXPECT_EQ(uploaded(), std::vector<std::string>{paths[0]});
  EXPECT_EQ(storedIndex(), "5");
}

TEST_F(IndexCheck, ARetriedCheckUsesTheSecondPort) {
  serverChanges({fileChange(4, paths[1])});
  ASSERT_TRUE(run("network"));
  const auto runs = indexRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(test::optionsOf(runs[0])[11], "--port=443");
  EXPECT_EQ(test::optionsOf(runs[1])[11], "--port=4437");
  EXPECT_EQ(storedIndex(), "4");
}

TEST_F(IndexCheck, ARebuiltServerIndexMarksEveryFile) {
  struct Case {
    const char* name;
    std::string storedTime;  // "" for no LastCreateTime.txt
    std::string reply;
    bool everyFile;
  };
  const std::string time = "1709672823000000000";
  for (const Case& c : {Case{"first recreate time", "", fileChange(7, "/nowhere.txt", " last_recreate_time=\"" + time + "\""), true},
                        Case{"same recreate time", time, fileChange(7, "/nowhere.txt", " last_recreate_time=\"" + time + "\""), false},
                        Case{"index -1", time, "<item index=\"-1\" restype=\"F\" fname=\"/whatever.txt\"/>", true}}) {
    SCOPED_TRACE(c.name);
    DBFetchWorld v(1);
    const std::string info = v.root.at("var/lib/tarsel/users/alice/DeviceInfo.plist");
    fs::create_directories(fs::path(info).parent_path());
    ASSERT_TRUE(writePlistFile(info, Value::makeDictionary({{"device_id", Value("dev-1")}})).isOk());
    const auto files = v.addFiles({{"/m/one.txt", "1"}, {"/m/two.txt", "2"}}, /*inSync=*/true);
    const std::string last = v.home() + "/.local/share/tarsel/alice/LastCreateTime.txt";
    fs::create_directories(fs::path(last).parent_path());
    if (!c.storedTime.empty()) std::ofstream(last) << c.storedTime;
    fs::create_directories(v.kovra.serverRoot() + "/alice");
    std::ofstream(v.kovra.serverRoot() + "/alice/.kovra-appindex") << c.reply << "\n";
    TarselDBFetchBackupManager m(v.dbServices(), v.options());
    v.hookUp(m);
    ASSERT_TRUE(v.run(m, test::request()));
    std::vector<std::string> up;
    for (const auto& line : v.listedLines(false)) up.push_back(pathOfLine(line));
    std::sort(up.begin(), up.end());
    EXPECT_EQ(up, c.everyFile ? files : std::vector<std::string>{});
    EXPECT_EQ(DBFetchWorld::contentOf(last), time);
  }
}

// An enumeration takes rows from the cache copy of the database: what the
// index check marks must be marked there too, or those files keep "in sync"
// and are never uploaded again.
std::vector<std::string> cacheStatuses(DBFetchWorld& world) {
  return test::DatabaseFixture::rows(world.db->dbPath_Prev(), "SELECT BACKUP_STATUS FROM mvfile ORDER BY BACKUP_STATUS");
}

TEST_F(IndexCheck, ServerChangesMarkTheCacheCopy) {
  w.db->copyMainDBToCacheDB();
  ASSERT_EQ(cacheStatuses(w), (std::vector<std::string>{"0", "0", "0"}));
  serverChanges({fileChange(5, paths[0]), "<item index=\"6\" restype=\"D\" fname=\"" + w.kovra.sourceRoot() + "/x/sub\"/>"});
  ASSERT_TRUE(run());
  EXPECT_EQ(cacheStatuses(w), (std::vector<std::string>{"0", "1", "1"})) << "the changed file and folder";
}

TEST(IndexCheckCache, ARebuiltIndexMarksEveryCachedFileInEveryFolder) {
  DBFetchWorld v(1);
  const std::string info = v.root.at("var/lib/tarsel/users/alice/DeviceInfo.plist");
  fs::create_directories(fs::path(info).parent_path());
  ASSERT_TRUE(writePlistFile(info, Value::makeDictionary({{"device_id", Value("dev-1")}})).isOk());
  v.addFiles({{"/m/one.txt", "1"}, {"/m/n/two.txt", "2"}, {"/three.txt", "3"}}, /*inSync=*/true);
  v.db->copyMainDBToCacheDB();
  fs::create_directories(v.kovra.serverRoot() + "/alice");
  std::ofstream(v.kovra.serverRoot() + "/alice/.kovra-appindex") << "<item index=\"-1\" restype=\"F\" fname=\"/whatever.txt\"/>\n";
  TarselDBFetchBackupManager m(v.dbServices(), v.options());
  v.hookUp(m);
  ASSERT_TRUE(v.run(m, test::request()));
  EXPECT_EQ(cacheStatuses(v), (std::vector<std::string>{"1", "1", "1"}));
}

// The whole way: the account's real enumeration walks the backup set, the
// backup uploads through the stand-in engine (the rows it sent are then marked
// in sync, as the server-database sync check does); then a file changes on the
// server and the daemon starts again (a fresh main database, the old one
// kept as the cache copy). The next backup's index check runs before the
// walk has brought the rows over from the cache: the changed file is
// uploaded again, the unchanged one is not.
TEST(IndexCheckEndToEnd, AFileChangedOnTheServerIsUploadedByTheNextBackup) {
  DBFetchWorld w(1);
  const std::string info = w.root.at("var/lib/tarsel/users/alice/DeviceInfo.plist");
  fs::create_directories(fs::path(info).parent_path());
  ASSERT_TRUE(writePlistFile(info, Value::makeDictionary({{"device_id", Value("dev-1")}})).isOk());
  const std::string changed = w.kovra.sourceRoot() + w.kovra.addSourceFile("/set/docs/changed.txt", "the bytes we keep");
  const std::string kept = w.kovra.sourceRoot() + w.kovra.addSourceFile("/set/other.txt", "left alone");
  const std::string support = w.home() + "/.local/share/tarsel/alice";
  ASSERT_TRUE(writePlistFile(support + "/DedupBackupsetOrder.plist",
                             Value::makeDictionary({{"0", Value(w.kovra.sourceRoot() + "/set")}})).isOk());
  w.writeBackupSet({w.kovra.sourceRoot() + "/set"});
  // The user's files are hers; the daemon's database folders stay root's.
  for (const auto& e : fs::recursive_directory_iterator(w.home()))
    if (e.path().string().find("/.local/share/tarsel/Databases") == std::string::npos)
      (void)::lchown(e.path().c_str(), 1000, 1000);

  auto enumerations = std::make_shared<test::MadeEnumerations>();
  auto makeEnumeration = [&] {
    DedupFileEnumeration::Services s;
    s.accounts = std::shared_ptr<const Accounts>(&w.accounts, [](const Accounts*) {});
    s.mounts = std::shared_ptr<const MountTable>(&w.mounts, [](const MountTable*) {});
    s.clock = w.clock.get();
    s.spawner = &test::realSpawner();
    s.registry = &w.registry;  // the account's type
    s.objects = std::make_shared<test::FakeProfileObjects>(w.db);
    s.settings = EnumerationSettings{0, 0, 50, true};
    auto e = std::make_shared<DedupFileEnumeration>(std::move(s));
    e->setUserName("alice");
    e->setProfileName("anna");
    e->setBackupType("Online");
    return e;
  };
  auto walk = [](const std::shared_ptr<DedupFileEnumeration>& e) {
    e->startEnumeration();
    return test::eventually([&] { return e->checksumCreationStatus() == 2; }, std::chrono::seconds(60));
  };
  auto backup = [&] {
    auto options = w.options();
    options.enumerations = enumerations;
    options.runs = enumerations;
    TarselDBFetchBackupManager m(w.dbServices(), options);
    w.hookUp(m);
    return w.run(m, test::request());
  };
  auto uploaded = [&] {
    std::vector<std::string> out;
    for (const auto& line : w.listedLines(false)) out.push_back(pathOfLine(line));
    std::sort(out.begin(), out.end());
    return out;
  };

  // First backup: the walk, then every file goes up.
  auto first = makeEnumeration();
  ASSERT_TRUE(walk(first));
  enumerations->registered = first;
  ASSERT_TRUE(backup());
  ASSERT_EQ(*w.counting.status, 0);
  ASSERT_EQ(uploaded(), (std::vector<std::string>{changed, kept}));
  ASSERT_EQ(w.stored(changed), "the bytes we keep");
  // What the server holds is marked in sync by the sync check against the
  // account's server database (whose download this world leaves out).
  test::DatabaseFixture::exec(w.db->dbPath(), "UPDATE mvfile SET BACKUP_STATUS = 0");

  // The server's copy changes, and its index says so.
  std::ofstream(w.kovra.serverRoot() + "/alice/home" + changed, std::ios::trunc) << "changed on the server";
  std::ofstream(w.kovra.serverRoot() + "/alice/.kovra-appindex")
      << "<item index=\"5\" restype=\"F\" fname=\"" << changed << "\" fullpath_seekid=\"s5\"/>\n";
  // The daemon starts again: the account's database begins a new main file.
  ASSERT_TRUE(w.db->initializeMainDataBase(true));
  ASSERT_TRUE(w.db->isCacheDBExists());
  ASSERT_EQ(cacheStatuses(w), (std::vector<std::string>{"0", "0"}));
  std::ofstream(w.kovra.logPath(), std::ios::trunc);  // the second backup's engine runs only
  w.nextBackup();

  // Second backup: its index check comes first, the walk after it.
  auto second = makeEnumeration();
  enumerations->registered = second;
  bool walked = false;
  enumerations->initiated = [&](const std::shared_ptr<RegistryEnumeration>&) {
    walked = walk(second);
    return true;
  };
  ASSERT_TRUE(backup());
  EXPECT_TRUE(walked);
  EXPECT_EQ(second->checksumSkippedFileCount(), 2) << "both rows came from the cache copy";
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(uploaded(), std::vector<std::string>{changed});
  EXPECT_EQ(w.stored(changed), "the bytes we keep");
}

TEST_F(IndexCheck, ACriticalReplyEndsTheBackupWithoutLists) {
  ASSERT_TRUE(run("critical"));
  EXPECT_EQ(w.counting.completions, 1);
  EXPECT_NE(*w.counting.status, 0);
  EXPECT_EQ(indexRuns().size(), 1u);
  EXPECT_TRUE(w.listedLines(false).empty());
  EXPECT_EQ(storedIndex(), "3");
}

}  // namespace
}  // namespace tarsel
