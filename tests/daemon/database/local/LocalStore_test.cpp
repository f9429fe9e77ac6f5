/*
 * Master and pending databases are created through LocalTSDatabaseWrapper, closed, and then
 * examined as files: their names, modes, schema and rows. The last argument of
 * initializeDatabaseAtPath chooses the kind, 1 for a master and 0 for a pending database. A
 * pending one is filled, committed and closed in that order, and its file name changes as it is
 * closed. The fixture's clock is virtual, so the pauses pass without real waiting unless a test
 * stops the driver. One test also runs the sqlcipher shell on a master to check its encryption
 * from outside.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "daemon/database/DatabaseKeySetting.h"
#include "tests/daemon/database/local/LocalTestSupport.h"
#include "tests/support/Eventually.h"

// POSIX leaves the declaration of this variable to the program; the shell started below inherits
// the environment through it.
extern char** environ;

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Runs the database shell on `db` with `script` on its input; what it printed.
std::string runShell(const std::string& db, const std::string& script, const std::string& out) {
  // The child carries out these actions in the order they are added. Output must be opened on
  // descriptor 1 before 2 is duplicated from it, otherwise error messages would miss the file, and
  // the test without a key looks for one there.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv = {const_cast<char*>("sqlcipher"), const_cast<char*>(db.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sqlcipher", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The text takes the place of the shell's output, so the caller's failed check prints the
  // reason.
  if (rc != 0) return "cannot start sqlcipher";
  int status = 0;
  // The output file is read only after the child has ended, when it is complete.
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The error code overload turns a missing folder into an empty list instead of an exception.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using LocalStore = LocalDbTest;

// The account kind decides the hash column of mvfile: HASH_VALUE for a plain account, CHECKSUM for
// one listed in the storage's dedup set.
TEST_F(LocalStore, NewMasterHasTheTablesOfItsAccountKindAndOneRootRow) {
  storage_->dedup.insert("dedupuser");
  struct Case {
    std::string user, folder, hashColumn;  // as declared
  };
  for (const Case& c : {Case{"bob", root_.at("acct/bob/"), "HASH_VALUE __int64"},
                        Case{"dedupuser", root_.at("drive/TarselLocal/dedupuser/LDBNEW/3/"), "CHECKSUM char(256)"}}) {
    makeMaster(c.folder, c.user);
    makeMaster(c.folder, c.user);  // a second initialization adds nothing
    const std::string master = c.folder + c.user + ".mvenc";
    // The root row has an empty date, hence the two bars side by side, then size 1024 and level 0.
    // The quotes around the slash are part of the stored name.
    EXPECT_EQ(rows(master, "SELECT NAME, FILE_LMD, FILE_SIZE, LEVEL_NO FROM mvfolder"),
              std::vector<std::string>{"'/'||1024|0"});
    // SQLite keeps the text of the CREATE statement, so the column declarations can be compared
    // literally. Binary collation keeps names that differ only in case apart.
    const auto schema = rows(master, "SELECT sql FROM sqlite_master WHERE name = 'mvfile'");
    ASSERT_EQ(schema.size(), 1u);
    EXPECT_NE(schema[0].find(c.hashColumn), std::string::npos) << schema[0];
    EXPECT_NE(schema[0].find("NAME char(1024) not null collate binary"), std::string::npos) << schema[0];
    struct stat st{};
    ASSERT_EQ(::stat(master.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

TEST_F(LocalStore, DedupDriveFolderMustEndInLdbnewAndAnId) {
  storage_->dedup.insert("bob");
  // Each path breaks one part of the rule: the first lacks the closing slash, the second has LDB
  // in place of LDBNEW, and the third has an empty id. A refusal must come before any folder is
  // made.
  for (const std::string rel : {"drive/TarselLocal/bob/LDBNEW/7", "drive/TarselLocal/bob/LDB/7/",
                                "drive/TarselLocal/bob/LDBNEW//"}) {
    auto w = wrapper();
    EXPECT_FALSE(w->initializeDatabaseAtPath(root_.at(rel), "bob", 1)) << rel;
    EXPECT_FALSE(root_.exists(rel)) << rel;
  }
  // The same account with a well-formed folder succeeds, so the refusals above come from the path
  // alone.
  makeMaster(ldb(), "bob");
  EXPECT_TRUE(root_.exists("drive/TarselLocal/bob/LDBNEW/7/bob.mvenc"));
}

TEST_F(LocalStore, LinkedLdbFolderIsRefused) {
  root_.writeFile("elsewhere/keep.txt", "x");
  fs::create_directories(root_.at("drive/TarselLocal/bob/LDBNEW"));
  fs::create_directory_symlink(root_.at("elsewhere"), root_.at("drive/TarselLocal/bob/LDBNEW/7"));
  auto w = wrapper();
  // Both kinds of database are refused when the last folder is a link, and nothing is written to
  // the place it leads to.
  EXPECT_FALSE(w->initializeDatabaseAtPath(ldb(), "bob", 1));
  EXPECT_FALSE(w->initializeDatabaseAtPath(ldb(), "bob", 0));
  EXPECT_EQ(filesIn(root_.at("elsewhere")), std::vector<std::string>{"keep.txt"});
}

TEST_F(LocalStore, OlderMasterNameIsMovedAndTheDatabaseListRewritten) {
  const std::string folder = ldb();
  fs::create_directories(folder);
  // The older file is a copy of a real master made elsewhere, so the move is tried on a database
  // that opens with the key.
  makeMaster(root_.at("scratch/"), "bob");
  fs::copy_file(root_.at("scratch/bob.mvenc"), folder + "bob_Dedup.mvenc");
  // The list lies two levels above the database folder. It names the old file twice to show that
  // more than the first occurrence is replaced.
  root_.writeFile("drive/TarselLocal/bob/dbpaths.xml",
                  "<paths><p>/x/bob_Dedup.mvenc</p><p>/y/bob_Dedup.mvenc</p></paths>");
  makeMaster(folder, "bob");
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{"bob.mvenc"});
  EXPECT_EQ(root_.readFile("drive/TarselLocal/bob/dbpaths.xml"), "<paths><p>/x/bob.mvenc</p><p>/y/bob.mvenc</p></paths>");

  // Both names present: the older one stays where it is.
  fs::copy_file(root_.at("scratch/bob.mvenc"), folder + "bob_Dedup.mvenc");
  makeMaster(folder, "bob");
  EXPECT_TRUE(fs::exists(folder + "bob_Dedup.mvenc"));
  EXPECT_TRUE(fs::exists(folder + "bob.mvenc"));
}

TEST_F(LocalStore, PendingDatabaseNamesFollowTheBatchAndAccountKind) {
  storage_->dedup.insert("dd");
  const std::string folder = ldb();
  struct Case {
    std::string user;
    int wifiIndex;
    bool dedup;
    std::string endsWith;
  };
  for (const Case& c : {Case{"bob", -1, false, ".mvt"}, Case{"bob", 3, false, ".mvt.wifi_3"},
                        Case{"dd", -1, true, ".mvt.progress"}}) {
    auto w = wrapper();
    // The batch index and the dedup flag are set before initialization in each case.
    w->setWifvOrodovIndex(c.wifiIndex);
    w->setIsDedupServer(c.dedup);
    const std::string dir = c.dedup ? root_.at("acct/dd/") : folder;
    ASSERT_TRUE(w->initializeDatabaseAtPath(dir, c.user, 0));
    EXPECT_TRUE(w->insertRecord(record("/a/b.txt"), false, 0));
    w->commitTransaction();
    // The path is read while the database is open, when it still ends in ".mvt.progress". The
    // expected name keeps the part before ".mvt" and adds the case's ending, so index 3 gives
    // ".mvt.wifi_3".
    const std::string path = w->tempFilePath();
    w->unInitializeDatabase();
    const std::string expected = path.substr(0, path.rfind(".mvt")) + c.endsWith;
    EXPECT_TRUE(fs::exists(expected)) << expected;
    EXPECT_EQ(path.find('/', dir.size()), std::string::npos) << "the stamp holds no slash: " << path;
    if (c.dedup) {
      // A dedup pending file keeps its progress name after closing until this call drops the last
      // nine characters, ".progress".
      w->renameMvtProgressToMvt();
      EXPECT_TRUE(fs::exists(path.substr(0, path.size() - 9)));
    }
  }
}

TEST_F(LocalStore, TwoPendingDatabasesOfOneMomentGetTheirOwnFiles) {
  driver_->stop();  // both stay in their stamp pause until time moves
  auto a = wrapper();
  auto b = wrapper();
  std::thread t([&] { EXPECT_TRUE(a->initializeDatabaseAtPath(ldb(), "bob", 0)); });
  // Waiting for each thread to reach its pause puts both at the same virtual moment before time
  // moves. A name made from the time alone would then be the same for both.
  ASSERT_TRUE(eventually([&] { return clock_->waiterCount() == 1; }));
  std::thread u([&] { EXPECT_TRUE(b->initializeDatabaseAtPath(ldb(), "bob", 0)); });
  ASSERT_TRUE(eventually([&] { return clock_->waiterCount() == 2; }));
  clock_->advance(std::chrono::seconds(1));
  t.join();
  u.join();
  EXPECT_NE(a->tempFilePath(), b->tempFilePath());
  // The same path goes into both databases, which works because each has its own table.
  EXPECT_TRUE(a->insertRecord(record("/a/1.txt"), false, 0));
  EXPECT_TRUE(b->insertRecord(record("/a/1.txt"), false, 0));
}

TEST_F(LocalStore, PendingRecordsAreCheckedAndKeyedByExactPath) {
  auto w = wrapper();
  ASSERT_TRUE(w->initializeDatabaseAtPath(ldb(), "bob", 0));
  EXPECT_TRUE(w->insertRecord(record("/a/A.txt"), false, 0));
  EXPECT_TRUE(w->insertRecord(record("/a/a.txt"), false, 0));  // another file on Linux
  std::string error;
  EXPECT_FALSE(w->insertRecord(record("/a/a.txt"), false, 0, &error));
  EXPECT_NE(error.find("UNIQUE"), std::string::npos) << error;
  // Two values are too few; the records accepted here have twelve.
  EXPECT_FALSE(w->insertRecord({"/short", "x"}, false, 0));
  EXPECT_FALSE(w->insertRecord(record("/a/c.txt"), false, 1));  // never into the master tables
  EXPECT_TRUE(w->deleteRecord("/a/old/", false, 0));
  w->commitTransaction();
  const std::string path = w->tempFilePath();
  w->unInitializeDatabase();
  // Closing removed ".progress", nine characters, from the name. The three rows found there show
  // that the refused inserts left nothing behind and that a deletion is stored with NA and 0 in
  // place of date and size.
  const std::string mvt = path.substr(0, path.size() - 9);
  EXPECT_EQ(rows(mvt, "SELECT FILEPATH, FILE_LMD, FILE_SIZE, OPERATION_TYPE FROM FILE_TABLE_TEMP ORDER BY FILEPATH"),
            (std::vector<std::string>{"/a/A.txt|2024-01-02 03:04:05|10|INSERT", "/a/a.txt|2024-01-02 03:04:05|10|INSERT",
                                      "/a/old/|NA|0|DELETE"}));
}

TEST_F(LocalStore, PathScrambleRaisesEveryUnitButQuoteAndSlashes) {
  const std::string scrambled = LocalTSDatabaseWrapper::encryptPath("a/b");
  // Each unit is raised by 63: "a" is 97 and becomes 160, U+00A0, and "b" becomes 161. In UTF-8
  // these are the byte pairs C2 A0 and C2 A1, while the slash stays as it is.
  EXPECT_EQ(scrambled, "\xC2\xA0/\xC2\xA1");
  EXPECT_EQ(LocalTSDatabaseWrapper::decryptPath(scrambled), "a/b");
  EXPECT_EQ(LocalTSDatabaseWrapper::encryptPath("'/\\"), "'/\\");
  // The last character of the file name needs two UTF-16 units, so the round trip also covers
  // surrogate pairs.
  const std::string wide = "/d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80.txt";  // beyond U+FFFF too
  EXPECT_EQ(LocalTSDatabaseWrapper::decryptPath(LocalTSDatabaseWrapper::encryptPath(wide)), wide);
}

TEST_F(LocalStore, MasterIsReadableByTheShellOnlyWithTheKey) {
  makeMaster(ldb());
  const std::string master = ldb() + "bob.mvenc";
  auto run = [&](const std::string& script) {
    root_.writeFile("script.sql", script);
    return runShell(master, root_.at("script.sql"), root_.at("out.txt"));
  };
  const std::string withKey =
      run("PRAGMA key = '" + std::string(DatabaseKeySetting::kDefaultKey) + "';\nSELECT NAME FROM mvfolder;\n");
  EXPECT_NE(withKey.find("'/'"), std::string::npos) << withKey;
  const std::string withoutKey = run("SELECT NAME FROM mvfolder;\n");
  EXPECT_EQ(withoutKey.find("'/'"), std::string::npos) << withoutKey;
  EXPECT_NE(withoutKey.find("not a database"), std::string::npos) << withoutKey;
}

}  // namespace
}  // namespace tarsel::test
