/*
 * Batches of rows go into a LocalDatabaseQueueWrapper through updateLocalDatabase, and the outcome
 * is read back in one of two ways. Table contents are read with SQL through a separate connection
 * to the same file, while restore queries are checked by the answers handed to a delegate or
 * returned by selectQuery. The remaining cases cover the registry that hands out wrappers,
 * symbolic links planted on the database's path, and writers running beside a merge. A wrapper has
 * to be opened before rows or requests are given to it, and open() may yield null, so the tests
 * check it first.
 */
#include <filesystem>
#include <thread>

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/database/local/LocalFileTables.h"
#include "foundation/users/UserDS.h"
#include "tests/daemon/database/local/LocalTestSupport.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using Row = LocalDatabaseQueueWrapper::Row;

// Values go by position, twelve in all, with the version at index 8. The last value is "enc" plus
// the path, so a query's answer can be traced to its row: "/a/v1.txt" comes back as
// "enc/a/v1.txt".
Row row(const std::string& path, std::int64_t size = 10, int version = 1, const std::string& lmd = "2024-05-06") {
  return {path, lmd, size, "NA", "NA", false, "NA", "NA", version, "FID", "Mac1", "enc" + path};
}

// The dedup form has thirteen values, with the checksum directly after the path and everything
// else shifted by one. It goes with a wrapper opened with dedup set to true.
Row dedupRow(const std::string& path, const std::string& checksum, std::int64_t size = 10) {
  Row r = row(path, size);
  r.insert(r.begin() + 1, SqlValue(checksum));
  return r;
}

// Directory iteration has no defined order, so the names are sorted before they are compared. A
// folder that cannot be read throws here, which fails the test instead of passing as an empty
// listing.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The operation type decides the shape of the data: types 2, 3 and 4 are given a dictionary below,
// types 5 and 6 a bare path.
Value request(int type, Value data) { return Value::makeDictionary({{"operationType", type}, {"data", std::move(data)}}); }

// Sorting frees the tests from the order of the rows, so expected lists must be written in byte
// order.
std::vector<std::string> encNames(const Value& answer) {
  std::vector<std::string> out;
  for (const Value& r : answer.array()) out.push_back(r.stringFor("encFilename"));
  std::sort(out.begin(), out.end());
  return out;
}

class LocalRestoreDatabase : public LocalDbTest {
 protected:
  // Each call makes a new wrapper on the same path. It runs on the real clock, not on the
  // fixture's virtual one.
  std::shared_ptr<LocalDatabaseQueueWrapper> open(bool dedup = false) {
    return LocalDatabaseQueueWrapper::initWithDbPath(dbPath_, dedup, tarsel::test::realClock());
  }
  std::vector<std::string> q(const std::string& sql) { return rows(dbPath_, sql); }
  // The temporary root belongs to the base class and therefore exists before this path is built
  // from it. The fixture makes no folder here, so opening has to create the whole chain.
  const std::string dbPath_ = root_.at("drive/TarselLocal/bob/LDB/bob.mvenc");
};

TEST_F(LocalRestoreDatabase, InsertMakesTheFolderChainAndUpdatesAnExistingFile) {
  auto db = open();
  ASSERT_TRUE(db);
  // The order of DIRID shows how the chain is made: the root row first, then the file's own
  // folder, then its parents upwards.
  ASSERT_TRUE(db->updateLocalDatabase({row("/Mac1/Users/a/f.txt", 10, 2)}, LocalDatabaseQueueWrapper::kInsert));
  EXPECT_EQ(q("SELECT NAME FROM mvfolder ORDER BY DIRID"),
            (std::vector<std::string>{"'/'", "'/Mac1/Users/a/'", "'/Mac1/Users/'", "'/Mac1/'"}));
  // A lower version still refreshes the size but does not lower the stored version: size 20 with
  // version 1 leaves 20 and 2. The later insert with version 3 raises both. The version is kept in
  // FILE_OR_FOLDER.
  ASSERT_TRUE(db->updateLocalDatabase({row("/Mac1/Users/a/f.txt", 20, 1)}, LocalDatabaseQueueWrapper::kInsert));
  EXPECT_EQ(q("SELECT NAME, FILE_SIZE, FILE_OR_FOLDER FROM mvfile"), std::vector<std::string>{"'f.txt'|20|2"});
  ASSERT_TRUE(db->updateLocalDatabase({row("/Mac1/Users/a/f.txt", 30, 3)}, LocalDatabaseQueueWrapper::kInsert));
  EXPECT_EQ(q("SELECT NAME, FILE_SIZE, FILE_OR_FOLDER FROM mvfile"), std::vector<std::string>{"'f.txt'|30|3"});
  struct stat st{};
  ASSERT_EQ(::stat(dbPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LocalRestoreDatabase, DedupRowWithoutChecksumOnlyRefreshes) {
  auto db = open(true);
  ASSERT_TRUE(db);
  // A row with an empty checksum adds nothing when its file is unknown, so new.txt never appears
  // in the table.
  ASSERT_TRUE(db->updateLocalDatabase({dedupRow("/M/new.txt", ""), dedupRow("/M/old.txt", "c1")},
                                      LocalDatabaseQueueWrapper::kInsert));
  // For a known file the empty checksum is ignored and the rest is taken: the size goes from 10 to
  // 99 while c1 stays.
  ASSERT_TRUE(db->updateLocalDatabase({dedupRow("/M/old.txt", "", 99)}, LocalDatabaseQueueWrapper::kInsert));
  EXPECT_EQ(q("SELECT NAME, CHECKSUM, FILE_SIZE FROM mvfile"), std::vector<std::string>{"'old.txt'|c1|99"});
}

TEST_F(LocalRestoreDatabase, DeletesTakeAFolderSubtreeOrOneFile) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->updateLocalDatabase({row("/Mac1/Users/a/f.txt"), row("/Mac1/Users/b/g.txt"), row("/Mac1/Usersx/h.txt"),
                                       row("/Mac1/Other/i.txt"), row("/Mac1/Other/j.txt")},
                                      LocalDatabaseQueueWrapper::kInsert));
  // Delete rows hold only a path, and the trailing slash separates a folder from a file.
  // "/Mac1/Users/" takes folders a and b with their files but must not reach "/Mac1/Usersx/",
  // which shares only the leading letters. Deleting i.txt leaves its folder and j.txt in place.
  ASSERT_TRUE(db->updateLocalDatabase({{"/Mac1/Users/"}, {"/Mac1/Other/i.txt"}}, LocalDatabaseQueueWrapper::kDelete));
  EXPECT_EQ(q("SELECT NAME FROM mvfile ORDER BY NAME"), (std::vector<std::string>{"'h.txt'", "'j.txt'"}));
  EXPECT_EQ(q("SELECT NAME FROM mvfolder ORDER BY NAME"),
            (std::vector<std::string>{"'/'", "'/Mac1/'", "'/Mac1/Other/'", "'/Mac1/Usersx/'"}));
}

TEST_F(LocalRestoreDatabase, SelectsAnswerTheRestoreRows) {
  auto db = open();
  ASSERT_TRUE(db);
  // The rows are chosen as near misses: /ab beside /a, 100x.txt beside 100%.txt, and a hidden file
  // whose high version would put it in a version query.
  ASSERT_TRUE(db->updateLocalDatabase(
      {row("/a/v1.txt", 1, 1), row("/a/v3.txt", 1, 3), row("/a/s/v4.txt", 1, 4), row("/ab/v5.txt", 1, 5),
       row("/a/say \"hi\".txt"), row("/a/hidden.txt", 1, 7, LocalFileTables::kHiddenDate), row("/a/100%.txt"),
       row("/a/100x.txt"), row("/a/report/x.txt")},
      LocalDatabaseQueueWrapper::kInsert));
  RecordingDelegate delegate;
  db->setDelegate(&delegate);
  struct Case {
    std::string name;
    Value request;
    std::vector<std::string> expected;
  };
  // With "2" as the limit under /a, versions 3, 4 and 7 qualify, and v5.txt is left out because it
  // lies in /ab. The named-file request lists v1.txt twice yet gets it once, and gets no hidden
  // file. "port" occurs only in the folder name report, so that hit must come from the path.
  const std::vector<Case> cases = {
      {"versions above 2, hidden ones too, not /ab",
       request(2, Value::makeDictionary({{"RootPath", "/a"}, {"folderVersionInfo", "2"}})),
       {"enc/a/hidden.txt", "enc/a/s/v4.txt", "enc/a/v3.txt"}},
      {"named files, quotes and duplicates",
       request(3, Value::makeDictionary({{"a", Value::makeArray({"say \"hi\".txt", "v1.txt", "v1.txt", "hidden.txt"})}})),
       {"enc/a/say \"hi\".txt", "enc/a/v1.txt"}},
      {"search takes % literally", request(4, Value::makeDictionary({{"SearchKey", "100%"}, {"PathRootForSearch", "/a"}})),
       {"enc/a/100%.txt"}},
      {"search matches the folder path below the root",
       request(4, Value::makeDictionary({{"SearchKey", "port"}, {"PathRootForSearch", "/a"}})),
       {"enc/a/report/x.txt"}},
      {"folder restore stops at the component", request(5, "/a/s"), {"enc/a/s/v4.txt"}},
  };
  for (const Case& c : cases) {
    delegate.answers.clear();
    // The answer must have reached the delegate by the time this call returns, because its count
    // is checked at once with no wait.
    db->selectQueryLocalDatabase(c.request);
    ASSERT_EQ(delegate.answers.size(), 1u) << c.name;
    EXPECT_EQ(encNames(delegate.answers[0]), c.expected) << c.name;
  }
  delegate.answers.clear();
  // Type 6 hands no answer to the delegate, not even an empty one.
  db->selectQueryLocalDatabase(request(6, "/a"));
  EXPECT_TRUE(delegate.answers.empty());
  // selectQuery returns the rows to its caller. They carry the full path as FileName and the
  // version as text.
  const auto search = db->selectQuery(request(4, Value::makeDictionary({{"SearchKey", "v4"}, {"PathRootForSearch", "/a"}})));
  ASSERT_TRUE(search && search->size() == 1);
  EXPECT_EQ(search->at(0).stringFor("FileName"), "/a/s/v4.txt");
  EXPECT_EQ(search->at(0).stringFor("VersionInfo"), "4");
  EXPECT_EQ(search->at(0).stringFor("mpcName"), "Mac1");
}

TEST_F(LocalRestoreDatabase, RegistryKeepsOneWrapperPerDatabaseFile) {
  UserDS registry(UserDS::Services{});
  RegistryFactories factories;
  factories.localDatabaseQueueWrapper = makeLocalDatabaseQueueWrapperFactory(tarsel::test::realClock());
  registry.setFactories(factories);
  // The registry returns a more general pointer type, so a cast is needed to reach isDedupUser.
  auto first = std::dynamic_pointer_cast<LocalDatabaseQueueWrapper>(registry.getLocalDatabaseQueueWrapperObject(dbPath_, true));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isDedupUser());
  EXPECT_EQ(registry.getLocalDatabaseQueueWrapperObject(dbPath_, true), first);
  // A database file that vanished gets a new wrapper (and a new file).
  fs::remove(dbPath_);
  // The first wrapper is still held here, so the new one cannot reuse its address and the
  // comparison of pointers is meaningful.
  auto second = registry.getLocalDatabaseQueueWrapperObject(dbPath_, true);
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(dbPath_));
}

// The drive's folders and the files beside the database are the drive
// user's: a link at any folder of the path keeps the database closed with
// nothing made where it leads, and a link under the database's name or one of
// its journals' never reaches the file it names.
TEST_F(LocalRestoreDatabase, ALinkOnTheDrivePathOrBesideTheDatabaseNeverReachesRootsFolder) {
  const std::string secretText = "root's own\n";
  struct Case {
    std::string link;    // below "drive/", made a link into the root-only folder
    std::string target;  // in the root-only folder
    bool folderLink;
  };
  // An empty target links to the root-only folder itself. "secret" is a file that exists and could
  // be overwritten, while "made" does not exist, so that link dangles and a careless create
  // through it would bring the file into being.
  const Case cases[] = {
      {"TarselLocal", "", true},
      {"TarselLocal/bob", "", true},
      {"TarselLocal/bob/LDB", "", true},
      {"TarselLocal/bob/LDB/bob.mvenc", "secret", false},
      {"TarselLocal/bob/LDB/bob.mvenc-journal", "made", false},
      {"TarselLocal/bob/LDB/bob.mvenc-wal", "secret", false},
      {"TarselLocal/bob/LDB/bob.mvenc-wal", "made", false},
      {"TarselLocal/bob/LDB/bob.mvenc-shm", "secret", false},
      {"TarselLocal/bob/LDB/bob.mvenc-shm", "made", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets its own numbered folder, so traces of one case cannot be taken for those of
    // the next.
    const std::string rootOnly = root_.at("rootonly" + std::to_string(++n));
    fs::create_directories(rootOnly);
    root_.writeFile("rootonly" + std::to_string(n) + "/secret", secretText);
    // The drive is rebuilt from nothing so that the case's link is the only one on the path. The
    // parents must exist before the link can be made.
    fs::remove_all(root_.at("drive"));
    const std::string link = root_.at("drive/" + c.link);
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(c.target.empty() ? rootOnly : rootOnly + "/" + c.target, link);
    {
      // The inner block closes the database before the folder is inspected, so whatever is written
      // on closing is covered too.
      auto db = open();
      // Only a linked folder has to keep the database closed. With a linked file either outcome is
      // accepted, and if it opens, an insert is tried so that the journal files come into use.
      if (c.folderLink) EXPECT_FALSE(db) << c.link;
      if (db) (void)db->updateLocalDatabase({row("/Mac1/Users/a/f.txt")}, LocalDatabaseQueueWrapper::kInsert);
    }
    EXPECT_EQ(entriesOf(rootOnly), std::vector<std::string>{"secret"}) << c.link << " -> " << c.target;
    EXPECT_EQ(root_.readFile("rootonly" + std::to_string(n) + "/secret"), secretText) << c.link;
  }
}

// Every path is distinct, so a lost row shows up in the count: two pending files of 300 rows make
// 600, and two threads with five batches of 100 make 1000, 1600 together.
TEST_F(LocalRestoreDatabase, BatchWritersOnTwoThreadsAndAMergeLoseNoRow) {
  // The drive's master is written by two batch writers through the queue while
  // pending databases are merged into it.
  const std::string folder = ldb();
  makeMaster(folder);
  const std::string master = folder + "bob.mvenc";
  std::vector<std::string> pending;
  for (int p = 0; p < 2; ++p) {
    std::vector<LocalTSDatabaseWrapper::Record> records;
    for (int i = 0; i < 300; ++i) records.push_back(record("/m" + std::to_string(p) + "/f" + std::to_string(i)));
    pending.push_back(writePending(folder, records));
  }
  // The queue works on the real clock, while the merger below uses the fixture's virtual clock.
  auto queueWrapper = LocalDatabaseQueueWrapper::initWithDbPath(master, false, tarsel::test::realClock());
  ASSERT_TRUE(queueWrapper);
  auto writer = [&](int t) {
    for (int batch = 0; batch < 5; ++batch) {
      std::vector<Row> rows;
      for (int i = 0; i < 100; ++i)
        rows.push_back(row("/w" + std::to_string(t) + "/b" + std::to_string(batch) + "/f" + std::to_string(i)));
      EXPECT_TRUE(queueWrapper->updateLocalDatabase(rows, LocalDatabaseQueueWrapper::kInsert));
    }
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1);
  auto merger = wrapper();
  // A round may leave pending files behind while the writers are busy, so its result is ignored
  // and the merge is tried again, up to 50 times, until both files are gone.
  for (int round = 0; round < 50; ++round) {
    (void)merger->cleanupDatabaseAtPath(folder, "bob");
    if (!fs::exists(pending[0]) && !fs::exists(pending[1])) break;
  }
  // Both writers must have ended before the rows are counted.
  a.join();
  b.join();
  EXPECT_FALSE(fs::exists(pending[0]));
  EXPECT_FALSE(fs::exists(pending[1]));
  EXPECT_EQ(rows(master, "SELECT count(*) FROM mvfile"), std::vector<std::string>{"1600"});
}

}  // namespace
}  // namespace tarsel::test
