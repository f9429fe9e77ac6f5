// The de-duplicating enumeration end to end: a generated tree in a temporary
// root, the real exclusion rules and walker, the stand-in engine's checksum
// runs and a real backup database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tests/daemon/enumeration/dedup/DedupWorld.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

bool hasOption(const nlohmann::json& invocation, const std::string& option) {
  for (const auto& o : invocation["options"])
    if (o.get<std::string>() == option) return true;
  return false;
}

struct TypeCase {
  int type;
  bool hashed;       // the engine hashed the contents
  int considered;    // CONSIDERED of the stored rows
};

class DedupTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(DedupTypes, WalkFillsDatabaseWithEngineChecksumsAndCompletes) {
  const TypeCase tc = GetParam();
  DedupWorld w(tc.type);
  const std::string a = w.file("data/a.txt", "hello");
  w.file("data/sub/b.txt", "second file");
  const std::string odd = w.file("data/with\nnewline.txt", "odd");
  fs::create_symlink(a, w.home() + "/data/link");
  w.openFolders();
  w.setBackupSet({w.home() + "/data"});
  auto e = w.make();

  e->startEnumeration();

  ASSERT_TRUE(eventually([&] { return e->checksumCreationStatus() == 2; }, std::chrono::seconds(20)));
  EXPECT_FALSE(e->isEnumerationProgress());
  const auto rows = w.fileRows();
  ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
  const std::string considered = "|1|" + std::to_string(tc.considered);
  EXPECT_EQ(rows[0], std::string("'a.txt'|") + (tc.hashed ? md5Hex("hello") : "NA") + "|5" + considered);
  EXPECT_EQ(rows[1], std::string("'b.txt'|") + (tc.hashed ? md5Hex("second file") : "NA") + "|11" + considered);
  // A name holding a line feed never reaches an engine list: a placeholder row.
  EXPECT_EQ(rows[2], "'with\nnewline.txt'||0|1|0");
  const Value newline = w.readPlist(w.root().at("/var/lib/tarsel/users/alice/NewlineFiles.plist"));
  ASSERT_NE(newline.get("OnlineNewlineFilesList"), nullptr);
  EXPECT_EQ(newline.get("OnlineNewlineFilesList")->toJson(), Value::makeArray({Value(odd)}).toJson());

  const auto runs = w.kovra().invocations();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(hasOption(runs[0], "--lower-limit=1048576"), tc.hashed);
  EXPECT_EQ(hasOption(runs[0], "--no-checksum"), !tc.hashed);
  // The work folder is root's, outside the home, and gone after the walk.
  EXPECT_FALSE(fs::exists(w.root().at("/var/lib/tarsel/users/alice/CheckSum")));
  EXPECT_EQ(e->fileCountUpdationForDedup(), 3);

  // What the client application heard: counts, the scanning start and stop.
  EXPECT_FALSE(w.host().clientMessages("UpdateFileCount").empty());
  EXPECT_EQ(w.host().scanningStops(), (std::vector<bool>{false, true}));
  const Value sizes = w.readPlist(w.supportFolder() + "/DedupBackupsetSize.plist");
  const Value* entry = sizes.get(w.home() + "/data");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->stringFor("IsFile"), "0");
  EXPECT_EQ(entry->integerFor("fileCount"), 3);
  EXPECT_EQ(w.readPlist(w.supportFolder() + "/backupSetSizeFile.plist").stringFor(w.home() + "/data"), "3");
}

INSTANTIATE_TEST_SUITE_P(AccountTypes, DedupTypes,
                         ::testing::Values(TypeCase{1, true, 0}, TypeCase{2, false, 1}),
                         [](const auto& info) { return "Type" + std::to_string(info.param.type); });

TEST(DedupEnumeration, SecondWalkTakesUnchangedFilesFromTheCache) {
  DedupWorld w(1);
  for (int i = 0; i < 12; ++i) w.file("data/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  w.openFolders();
  w.setBackupSet({w.home() + "/data"});
  {
    auto first = w.make();
    first->startEnumeration();
    ASSERT_TRUE(eventually([&] { return first->checksumCreationStatus() == 2; }, std::chrono::seconds(20)));
  }
  ASSERT_EQ(w.engineRuns(), 1u);
  w.db().copyMainDBToCacheDB();
  ASSERT_TRUE(w.db().isCacheDBExists());

  auto second = w.make();
  second->startEnumeration();
  ASSERT_TRUE(eventually([&] { return second->checksumCreationStatus() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(w.engineRuns(), 1u) << "no engine run for unchanged files";
  EXPECT_EQ(second->checksumSkippedFileCount(), 12);
  EXPECT_EQ(second->checksumConsideredFileCount(), 0);
  EXPECT_EQ(w.fileRows("HASH_VALUE = '" + md5Hex("content 3") + "'").size(), 1u);
  EXPECT_FALSE(w.db().isCacheDBExists()) << "the cache goes once every checksum is stored";
}

// After changes to the tree the second walk (its file table emptied, as for
// a re-enumeration) takes each file whose name, folder, size and date the
// cache knows from the cache, row for row as the first walk stored it, and
// sends exactly the others to the engine: a file that grew, one rewritten
// with the same size at another time, a renamed one and a new one.
TEST(DedupEnumeration, SecondWalkAfterChangesSendsExactlyTheChangedFilesToTheEngine) {
  DedupWorld w(1);
  for (int i = 0; i < 6; ++i) w.file("data/same" + std::to_string(i) + ".txt", "unchanged " + std::to_string(i));
  w.file("data/sub/same.txt", "unchanged below");
  const std::string grows = w.file("data/sub/grows.txt", "aaa");
  const std::string touched = w.file("data/sub/touched.txt", "same size");
  const std::string gone = w.file("data/gone.txt", "removed");
  const std::string oldName = w.file("data/old-name.txt", "renamed");
  w.openFolders();
  w.setBackupSet({w.home() + "/data"});
  {
    auto first = w.make();
    first->startEnumeration();
    ASSERT_TRUE(eventually([&] { return first->checksumCreationStatus() == 2; }, std::chrono::seconds(20)));
  }
  ASSERT_EQ(w.engineRuns(), 1u);
  // name|checksum|size|status|considered and the seek ids, per stored file.
  const std::string columns = "NAME || '|' || HASH_VALUE || '|' || FILE_SIZE || '|' || FILE_LMD || '|' || SEEK_ID || "
                              "'|' || FULLPATHSEEK_ID || '|' || BACKUP_STATUS || '|' || CONSIDERED";
  const auto storedRows = [&] {
    return DatabaseFixture::rows(w.db().dbPath(), "SELECT " + columns + " FROM mvfile ORDER BY NAME");
  };
  const std::vector<std::string> before = storedRows();
  ASSERT_EQ(before.size(), 11u) << ::testing::PrintToString(before);
  w.db().copyMainDBToCacheDB();
  ASSERT_TRUE(w.db().deleteAllRecordsforProfileName("anna", "Online"));

  { std::ofstream(grows, std::ios::trunc) << "aaaa"; }
  const auto later = fs::last_write_time(touched) + std::chrono::hours(1);
  { std::ofstream(touched, std::ios::trunc) << "SAME SIZE"; }
  fs::last_write_time(touched, later);
  fs::remove(gone);
  const std::string newName = w.home() + "/data/new-name.txt";
  fs::rename(oldName, newName);
  const std::string added = w.file("data/sub/added.txt", "new file");
  w.openFolders();

  auto second = w.make();
  second->startEnumeration();
  ASSERT_TRUE(eventually([&] { return second->checksumCreationStatus() == 2; }, std::chrono::seconds(20)));
  const auto runs = w.kovra().invocations();
  ASSERT_EQ(runs.size(), 2u);
  std::vector<std::string> sent = runs[1]["list"].get<std::vector<std::string>>();
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> changed = {grows, touched, newName, added};
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(sent, changed);
  EXPECT_EQ(second->checksumSkippedFileCount(), 7);

  // The unchanged files' rows are the first walk's; the others carry what
  // the engine read now.
  const std::vector<std::string> after = storedRows();
  ASSERT_EQ(after.size(), 11u) << ::testing::PrintToString(after);
  auto rowOf = [](const std::vector<std::string>& rows, const std::string& name) {
    for (const auto& r : rows)
      if (r.rfind("'" + name + "'|", 0) == 0) return r;
    return std::string();
  };
  for (const std::string name : {"same0.txt", "same1.txt", "same2.txt", "same3.txt", "same4.txt", "same5.txt", "same.txt"})
    EXPECT_EQ(rowOf(after, name), rowOf(before, name)) << name;
  EXPECT_NE(rowOf(after, "grows.txt").find("|" + md5Hex("aaaa") + "|4|"), std::string::npos) << rowOf(after, "grows.txt");
  EXPECT_NE(rowOf(after, "touched.txt").find("|" + md5Hex("SAME SIZE") + "|9|"), std::string::npos)
      << rowOf(after, "touched.txt");
  EXPECT_NE(rowOf(after, "new-name.txt").find("|" + md5Hex("renamed") + "|"), std::string::npos);
  EXPECT_NE(rowOf(after, "added.txt").find("|" + md5Hex("new file") + "|"), std::string::npos);
  EXPECT_EQ(rowOf(after, "gone.txt"), "");
  EXPECT_EQ(rowOf(after, "old-name.txt"), "");
}

// A walk of several batches: their cache comparisons run beside the walk,
// one after the other, and the end of the walk waits for all of them. Every
// unchanged file of every batch comes from the cache, and exactly the files
// changed in the first and the last batch go to the engine, in one list.
TEST(DedupEnumeration, SecondWalkOfSeveralBatchesComparesEveryBatchWithTheCache) {
  DedupWorld w(1);
  std::vector<std::string> paths;
  for (int i = 0; i < 9000; ++i)
    paths.push_back(w.file("data/d" + std::to_string(i / 1000) + "/f" + std::to_string(i), std::to_string(i)));
  w.openFolders();
  w.setBackupSet({w.home() + "/data"});
  {
    auto first = w.make();
    first->startEnumeration();
    ASSERT_TRUE(eventually([&] { return first->checksumCreationStatus() == 2; }, std::chrono::seconds(60)));
  }
  const std::size_t firstRuns = w.engineRuns();
  ASSERT_GE(firstRuns, 3u);
  w.db().copyMainDBToCacheDB();
  ASSERT_TRUE(w.db().deleteAllRecordsforProfileName("anna", "Online"));
  // Rewritten with another size, in the walk's first and last thousand.
  std::vector<std::string> changed;
  for (const int i : {5, 8995}) {
    std::ofstream(paths[i], std::ios::trunc) << "changed " << i;
    changed.push_back(paths[i]);
  }
  std::sort(changed.begin(), changed.end());
  w.openFolders();

  auto second = w.make();
  second->startEnumeration();
  ASSERT_TRUE(eventually([&] { return second->checksumCreationStatus() == 2; }, std::chrono::seconds(60)));
  const auto runs = w.kovra().invocations();
  ASSERT_EQ(runs.size(), firstRuns + 1);
  std::vector<std::string> sent = runs.back()["list"].get<std::vector<std::string>>();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, changed);
  EXPECT_EQ(second->checksumSkippedFileCount(), 8998);
  EXPECT_EQ(second->checksumConsideredFileCount(), 2);
  EXPECT_EQ(w.fileRows().size(), 9000u);
  EXPECT_EQ(w.fileRows("HASH_VALUE = '" + md5Hex("changed 8995") + "'").size(), 1u);
  EXPECT_EQ(w.fileRows("HASH_VALUE = '" + md5Hex("4321") + "'").size(), 1u);
}

TEST(DedupEnumeration, StoppedWalkSendsNoScanningStopAndLeavesStatusRunning) {
  DedupWorld w(1);
  for (int i = 0; i < 20; ++i) w.file("data/f" + std::to_string(i), "x");
  w.openFolders();
  w.setBackupSet({w.home() + "/data"});
  auto e = w.make();
  // The first count report comes just before the walk: stop there, twice.
  w.host().onCall = [&](const RecordingHost::Call& c) {
    if (c.kind == "client" && c.message.stringFor("type") == "UpdateFileCount") {
      e->stopEnumeration();
      e->stopEnumeration();
    }
  };
  e->startEnumeration();
  EXPECT_TRUE(e->stopEnum());
  EXPECT_EQ(w.host().scanningStops(), (std::vector<bool>{false}));
  EXPECT_EQ(e->checksumCreationStatus(), 1);
  EXPECT_EQ(w.engineRuns(), 0u);
  EXPECT_TRUE(w.host().clientMessages("enumDisplayFile").empty());
  for (const auto& c : w.host().calls()) EXPECT_NE(c.kind, "countdown");
}

TEST(DedupEnumeration, EngineErrorsAreTracedAndARefusedRunIsNotParsed) {
  struct Case {
    const char* faults;
    std::size_t rows;     // rows with a checksum afterwards
    const char* traced;   // in the de-duplication trace
  };
  const Case cases[] = {
      // Text on the engine's own error stream: that run is not parsed.
      {"critical=ERROR: account has been blocked", 0,
       "ENUMERATION_> CheckSum Calculation Error From TSCommandExecutor = ERROR: account has been blocked"},
      // Text in the error file only: traced, the records are still stored.
      {"error=IOERROR [x], : Input/output error", 2, "CheckSum Calculation Error From CLU = IOERROR [x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    DedupWorld w(1);
    w.file("data/a", "1");
    w.file("data/b", "2");
    w.openFolders();
    w.setBackupSet({w.home() + "/data"});
    ::setenv("KOVRA_FAULTS", c.faults, 1);
    auto e = w.make();
    e->startEnumeration();
    ASSERT_TRUE(eventually([&] { return e->checksumCreationStatus() == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(w.fileRows("HASH_VALUE != ''").size(), c.rows);
    EXPECT_TRUE(eventually([&] {
      return w.root().readFile("/var/lib/tarsel/logs/DeduplicationTrace.log").find(c.traced) != std::string::npos;
    }));
  }
}

}  // namespace
}  // namespace tarsel::test
