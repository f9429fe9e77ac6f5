/*
 * Starts backup-database controllers in a temporary home and compares what they leave on disk with
 * expected schemas, rows, paths, file modes and owners. The fixture's start() records the account
 * type, builds a controller and initializes it; the schema and row checks then read the files
 * through a second SQLite connection, so they see the stored data itself. Account types 1 and 2
 * start with the new layout, 0 and 3 with the storage layout. Tests of a restart end the first
 * controller's scope before they start the next one. The last test goes through the registry with
 * accounts of its own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "daemon/database/controller/DataBaseControllerRegistry.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/daemon/database/DatabaseTestSupport.h"

namespace tarsel::test {
namespace {

// The statements of the backup-database file format, as every database made
// by earlier versions holds them; here NAME compares byte for byte.
const char* kSpecFolderNew =
    "CREATE table if not exists mvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null collate "
    "nocase,FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,SEEK_ID char(50),SYNC_DATE "
    "char(50),MPC_NAME char(1024),UNIQUE(NAME))";
// Unlike in the statement above, a path is unique here only together with MPC_NAME, so two
// computers can each have a row for the same folder. Types 0 and 3 use this form.
const char* kSpecFolderProd =
    "CREATE table if not exists mvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null collate "
    "nocase,FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,SEEK_ID char(50),SYNC_DATE "
    "char(50),MPC_NAME char(1024), UNIQUE(NAME,MPC_NAME))";
// The comparison is textual, because SQLite keeps the column list as it was written: uneven
// spacing such as "DEFAULT 0 ,SEEK_ID" is part of the expected value, and tidying it would fail
// the tests.
const char* kSpecFile =
    "CREATE table if not exists mvfile (FILEID integer primary key autoincrement, DIRID integer not null, NAME "
    "char(1024) not null collate nocase,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT "
    "0,BKSET_LMD char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),HASH_VALUE "
    "char(80),THUMB integer DEFAULT 0,EXCLUDED integer DEFAULT 0,CONSIDERED integer DEFAULT 0 ,SEEK_ID "
    "char(50),FULLPATHSEEK_ID char(50),LINK_CONSIDERED integer DEFAULT 0,CDP_CONSIDERED integer DEFAULT 0,foreign "
    "key (DIRID) references mvfolder (DIRID),UNIQUE(dirid, name, bkset_name))";
const char* kSpecChecksum =
    "CREATE table if not exists mvchecksum (HASH_VALUE char(80) primary key, BACKUP_STATUS integer DEFAULT "
    "1,FULLPATHSEEK_ID char(50),DIR_NAME char(50),FILE_NAME char(50),VERSION integer DEFAULT 0)";
const char* kSpecCleanup =
    "CREATE table if not exists mvfile_cleanup (FILEID integer primary key autoincrement, DIRID integer not null, "
    "NAME char(1024) not null collate nocase,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT "
    "0,BKSET_LMD char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),HASH_VALUE "
    "char(80),THUMB integer DEFAULT 0,EXCLUDED integer DEFAULT 0,CONSIDERED integer DEFAULT 0 ,SEEK_ID "
    "char(50),FULLPATHSEEK_ID char(50),foreign key (DIRID) references mvfolder (DIRID),UNIQUE(dirid, name, "
    "bkset_name))";
const char* kSpecJournal =
    "CREATE table if not exists cdp_temp (FILE_PATH char(1024) primary key, FILE_LMD char(256), FILE_SIZE __int64, "
    "BKSET_NAME char(50), THUMB integer DEFAULT 0, UPDATED_NAME char(256), UPDATE_TYPE integer )";

// The column list of a CREATE statement, with the collation of NAME as built here.
std::string columnsOf(std::string sql) {
  // Everything before the first parenthesis is cut off, since SQLite drops "if not exists" from
  // the statement it stores and the beginnings would differ.
  const auto open = sql.find('(');
  std::string body = sql.substr(open);
  // Both collation phrases are 14 characters long, so the text around them never shifts, and the
  // loop ends because the new phrase does not contain the one searched for. "NAME char(1024) not
  // null collate nocase" becomes "NAME char(1024) not null collate binary".
  for (std::size_t at; (at = body.find("collate nocase")) != std::string::npos;)
    body.replace(at, 14, "collate binary");
  return body;
}

// A missing table yields an empty string, which matches none of the expected lists, so the
// comparison fails cleanly.
std::string storedColumns(const std::string& db, const std::string& table) {
  auto r = DatabaseFixture::rows(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {SqlValue(table)});
  return r.empty() ? "" : r[0].substr(r[0].find('('));
}

// The filter drops SQLite's internal names: sqlite_sequence, which autoincrement columns bring,
// and the automatic indexes behind UNIQUE and text primary keys.
std::vector<std::string> tablesOf(const std::string& db) {
  return DatabaseFixture::rows(db, "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE "
                                   "'sqlite_%' ORDER BY name");
}

// The mask drops the file type but keeps setuid, setgid and sticky, so 0700u matches only a folder
// without those bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

using Start = DatabaseFixture;

TEST_F(Start, FirstStartOfATypeOneAccountMakesTheWholeSchemaAndTheRootRow) {
  auto c = start(1);
  const std::string folder = dedupFolder();
  EXPECT_EQ(c->dbPath(), folder + "/alice.mv");
  EXPECT_EQ(c->cleanupDBPath(), folder + "/alice_ac.mv");
  EXPECT_EQ(c->dbPath_Prev(), folder + "/alice_previous.mv");
  EXPECT_EQ(c->cdpDbPath(), folder + "/cdptemp_alice.mv");
  EXPECT_FALSE(c->isCacheDBExists()) << "no main file yet, so no cache copy";
  for (const std::string& db : {c->dbPath(), c->cleanupDBPath()}) {
    EXPECT_EQ(tablesOf(db), (std::vector<std::string>{"mvchecksum", "mvfile", "mvfile_cleanup", "mvfile_indx",
                                                      "mvfolder", "mvfolder_indx"}))
        << db;
    EXPECT_EQ(storedColumns(db, "mvfolder"), columnsOf(kSpecFolderNew));
    EXPECT_EQ(storedColumns(db, "mvfile"), columnsOf(kSpecFile));
    EXPECT_EQ(storedColumns(db, "mvchecksum"), columnsOf(kSpecChecksum));
    EXPECT_EQ(storedColumns(db, "mvfile_cleanup"), columnsOf(kSpecCleanup));
    // rows() adds no quotes, so the single quotes are part of the stored NAME. The row reads DIRID
    // 1, NAME '/', an empty FILE_LMD, FILE_SIZE 1024, LEVEL_NO 0 and a null MPC_NAME.
    EXPECT_EQ(rows(db, "SELECT DIRID, NAME, FILE_LMD, FILE_SIZE, LEVEL_NO, MPC_NAME FROM mvfolder"),
              (std::vector<std::string>{"1|'/'||1024|0|NULL"}));
  }
  EXPECT_EQ(storedColumns(c->cdpDbPath(), "cdp_temp"), columnsOf(kSpecJournal));
  // The daemon's own files: nobody else reads them.
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(std::filesystem::path(folder).parent_path()), 0700u);
  for (const std::string& f : {c->dbPath(), c->cleanupDBPath(), c->cdpDbPath()}) EXPECT_EQ(modeOf(f), 0600u) << f;
  // The main file stays one file between transactions (no WAL).
  EXPECT_EQ(rows(c->dbPath(), "PRAGMA journal_mode"), (std::vector<std::string>{"delete"}));
}

TEST_F(Start, TypeTwoHasNoChecksumTableAndTypesZeroAndThreeUseTheStorageFolder) {
  {
    auto c = start(2);
    EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM sqlite_master WHERE name='mvchecksum'")[0], "0");
    EXPECT_EQ(rows(c->dbPath(), "SELECT NAME FROM mvfolder"), (std::vector<std::string>{"'/'"}));
  }
  for (int type : {0, 3}) {
    // Types 0 and 3 share one storage folder. Without this, type 3 would start on the files left
    // by type 0 and not on an empty home.
    std::filesystem::remove_all(home_ + "/.local");
    auto c = start(type);
    EXPECT_EQ(c->dbPath(), storageFolder() + "/alice.mv") << type;
    EXPECT_TRUE(c->cdpDbPath().empty());
    EXPECT_FALSE(std::filesystem::exists(storageFolder() + "/cdptemp_alice.mv"));
    EXPECT_EQ(storedColumns(c->dbPath(), "mvfolder"), columnsOf(kSpecFolderProd));
    EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfolder")[0], "0") << "no root row";
    EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM sqlite_master WHERE name='mvchecksum'")[0], "0");
    EXPECT_EQ(storedColumns(c->cleanupDBPath(), "mvfile_cleanup"), columnsOf(kSpecCleanup));
  }
}

TEST_F(Start, AnOldMainDatabaseBecomesTheCleanupDatabaseUnchanged) {
  std::string mainPath;
  {
    auto c = start(2);
    mainPath = c->dbPath();
    ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/data/old.txt")}, "anna", "Online"));
  }
  // A main file with no cleanup file beside it is what makes the next start hand the old main file
  // over as the cleanup database. With both files present the main file keeps its rows, as the
  // next test shows.
  std::filesystem::remove(dedupFolder() + "/alice_ac.mv");
  auto c = start(2);
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT NAME FROM mvfile"), (std::vector<std::string>{"'old.txt'"}));
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile")[0], "0");
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME FROM mvfolder"), (std::vector<std::string>{"'/'"}));
  // The copy taken at start is of the old main file.
  EXPECT_EQ(rows(c->dbPath_Prev(), "SELECT NAME FROM mvfile"), (std::vector<std::string>{"'old.txt'"}));
}

TEST_F(Start, ARestartWithBothFilesAddsNothing) {
  {
    auto c = start(1);
    ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/data/a.txt")}, "anna", "Online"));
  }
  auto c = start(1);
  // The root row is not inserted a second time, and the '/data/' row comes from the folder part of
  // "/data/a.txt".
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME FROM mvfolder ORDER BY DIRID"),
            (std::vector<std::string>{"'/'", "'/data/'"}));
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile")[0], "1");
}

TEST_F(Start, AddRootForThisComputerTwiceInsertsOnce) {
  // A type 0 start leaves mvfolder without a root row, so the one found below comes from these
  // calls.
  auto c = start(0, "Studio");
  c->addRootToVexloUserFolderforProfileName("anna", "Online");
  c->addRootToVexloUserFolderforProfileName("anna", "Online");
  // One call reaches both databases. The empty field is SEEK_ID stored as empty text, since rows()
  // would print NULL for a null.
  for (const std::string& db : {c->dbPath(), c->cleanupDBPath()})
    EXPECT_EQ(rows(db, "SELECT NAME, MPC_NAME, SEEK_ID, LEVEL_NO FROM mvfolder"),
              (std::vector<std::string>{"'/'|Studio||0"}));
}

TEST_F(Start, NamesThatAreNotOnePathComponentOpenNothing) {
  info_.set("../etc", 1);
  // Put into the path of the database folder, this name would turn Dedup/../etc into
  // Databases/etc, outside the folder meant for it.
  DataBaseController c("../etc", "anna", DataBaseControllerServices(info_, accounts_, clock_, &shippedKey));
  EXPECT_FALSE(c.initializeMainDataBase(true));
  EXPECT_EQ(c.databaseq(), nullptr);
  EXPECT_FALSE(c.addFilestoDBWithFilePathDetails({record("/a/b.txt")}, "anna", "Online"));
  EXPECT_EQ(c.getTotalFileCountForProfile("anna", "Online"), 0);
  DataBaseController unknown("alice", "nobody", DataBaseControllerServices(info_, accounts_, clock_, &shippedKey));
  EXPECT_FALSE(unknown.initializeMainDataBase(true));
}

TEST_F(Start, FoldersMadeOnTheWayBelongToTheHomeAndTheHomeKeepsItsMode) {
  // 0751 differs from the 0700 and 0755 expected of the folders below, so a change to the home's
  // mode would show.
  ASSERT_EQ(::chmod(home_.c_str(), 0751), 0);
  info_.set("alice", 2);
  // Replacing one key shortens the layout: "%@/%@" filled with the home and the user gives
  // home_/alice, so the folder above the database folder is the home itself. In the shipped layout
  // that folder is set to 0700, which must not happen to a home.
  auto lookup = [](std::string_view key) -> std::string {
    return key == "LDB_NEW_Folder" ? "%@/%@" : shippedKey(key);
  };
  DataBaseController c("alice", "anna", DataBaseControllerServices(info_, accounts_, clock_, lookup));
  ASSERT_TRUE(c.initializeMainDataBase(true));
  EXPECT_EQ(c.dbPath(), home_ + "/alice/alice.mv");
  EXPECT_EQ(modeOf(home_), 0751u);
  EXPECT_EQ(modeOf(home_ + "/alice"), 0700u);
  // With the shipped layout the folders above the database folder's parent
  // are the user's ordinary folders.
  auto d = start(2);
  EXPECT_EQ(modeOf(home_ + "/.local/share/tarsel"), 0755u);
  EXPECT_EQ(modeOf(dedupFolder()), 0700u);
}

// Root makes the database folders in the user's home: a link the user planted
// at any component below the home, a file in a folder's place, or a folder of
// his own where the daemon's folder goes keeps the database closed, and
// nothing is written where the link leads.
TEST_F(Start, ALinkPlantedAtAnyComponentBelowTheHomeKeepsTheDatabaseClosed) {
  info_.set("alice", 2);
  const std::string elsewhere = root_.at("elsewhere");
  const std::vector<std::string> components = {".local", "share", "tarsel", "Databases", "Dedup", "alice"};
  enum class Plant { Link, File, UsersFolder };
  struct Case {
    std::size_t at;  // index into components
    Plant plant;
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < components.size(); ++i) cases.push_back({i, Plant::Link});
  cases.push_back({3, Plant::File});
  if (::geteuid() == 0) {
    cases.push_back({4, Plant::UsersFolder});
    cases.push_back({5, Plant::UsersFolder});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(components[c.at] + (c.plant == Plant::Link ? " link" : c.plant == Plant::File ? " file" : " folder"));
    // Each case starts afresh. remove_all deletes a link itself and not what it points to, so
    // elsewhere is cleared on its own.
    std::filesystem::remove_all(home_ + "/.local");
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directories(elsewhere);
    std::string path = home_;
    // Components above the planted one are real folders. For at = 2 this makes .local and
    // .local/share, and the plant then takes the name tarsel.
    for (std::size_t i = 0; i < c.at; ++i) {
      path += "/" + components[i];
      std::filesystem::create_directories(path);
    }
    path += "/" + components[c.at];
    if (c.plant == Plant::Link) {
      std::filesystem::create_symlink(elsewhere, path);
      // lchown changes the owner of the link itself; chown would follow it and change elsewhere.
      ASSERT_EQ(::lchown(path.c_str(), 1000, 1000), ::geteuid() == 0 ? 0 : -1);
    } else if (c.plant == Plant::File) {
      std::ofstream(path) << "x";
    } else {
      std::filesystem::create_directories(path);
      ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
    }
    DataBaseController controller("alice", "anna", DataBaseControllerServices(info_, accounts_, clock_, &shippedKey));
    EXPECT_FALSE(controller.initializeMainDataBase(true));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
  // Nothing planted: the folders are made, the database's two are root's.
  std::filesystem::remove_all(home_ + "/.local");
  auto c = start(2);
  EXPECT_TRUE(std::filesystem::exists(c->dbPath()));
  auto ownerOf = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  // The fixture gives uid 1000 to "anna"; without root the new folders can only belong to the
  // running user.
  const uid_t user = ::geteuid() == 0 ? 1000 : ::geteuid();
  EXPECT_EQ(ownerOf(home_ + "/.local"), user);
  EXPECT_EQ(ownerOf(home_ + "/.local/share/tarsel/Databases"), user);
  EXPECT_EQ(ownerOf(dedupFolder()), ::geteuid());
  EXPECT_EQ(ownerOf(std::filesystem::path(dedupFolder()).parent_path().string()), ::geteuid());
}

// The user owns the folder above "Databases": once the daemon has checked the
// database folder, he can rename "Databases" away and put a link in its place
// before the databases open. They (and the journals SQLite makes beside them)
// still open in the checked folder, and nothing lands where the link leads.
TEST_F(Start, ALinkSwappedInAfterTheFolderCheckLeadsNowhere) {
  const std::string tarsel = home_ + "/.local/share/tarsel";
  const std::string elsewhere = root_.at("elsewhere");
  // Asked for the account type right after the folder check, it swaps once.
  class SwapAfterCheck final : public DatabaseAccountInfo {
   public:
    std::function<bool()> swap;
    int typeOfUser(const std::string&) override {
      if (swap && swap()) swap = nullptr;
      return 1;
    }
    std::string currentMPCNameForUser(const std::string&) override { return "Studio"; }
  } info;
  info.swap = [&] {
    // The account type may be asked for before the database folder exists; returning false then
    // leaves the swap armed for a later call.
    if (!std::filesystem::is_directory(dedupFolder())) return false;
    // The rename has to come first to free the name for the link. The same Dedup/alice folders are
    // made behind the link, so opening by path would find a folder there and leave files in it,
    // which the emptiness check would catch.
    std::filesystem::rename(tarsel + "/Databases", tarsel + "/Moved");
    std::filesystem::create_directories(elsewhere + "/Dedup/alice");
    std::filesystem::create_symlink(elsewhere, tarsel + "/Databases");
    return true;
  };
  DataBaseController c("alice", "anna", DataBaseControllerServices(info, accounts_, clock_, &shippedKey));
  ASSERT_TRUE(c.initializeMainDataBase(true));
  ASSERT_EQ(info.swap, nullptr) << "the swap ran";
  EXPECT_EQ(c.dbPath(), dedupFolder() + "/alice.mv") << "shown by its path";
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere + "/Dedup/alice"));
  const std::string checked = tarsel + "/Moved/Dedup/alice";
  for (const char* name : {"alice.mv", "alice_ac.mv", "cdptemp_alice.mv"})
    EXPECT_TRUE(std::filesystem::exists(checked + "/" + name)) << name;
  // Tables in the moved file show that the schema was written here too, beyond the mere creation
  // of a file.
  EXPECT_FALSE(tablesOf(checked + "/alice.mv").empty());
}

TEST(DataBaseControllerRegistry, OneStartedControllerPerUserAndProfile) {
  TempRoot root;
  TableAccounts accounts;
  TableAccountInfo info;
  for (const char* profile : {"anna", "x_y", "x"}) {
    const std::string home = root.at(std::string("/home/") + profile);
    std::filesystem::create_directories(home);
    accounts.add(AccountEntry{profile, 1000, 1000, "", home, "/bin/sh"});
  }
  info.set("alice", 1);
  info.set("y_z", 2);
  info.set("z", 2);
  VirtualClock clock{VirtualClock::defaultStart()};
  DataBaseControllerRegistry registry(DataBaseControllerServices(info, accounts, clock, &shippedKey));
  // The vector has its full size before the threads start, so each thread writes only its own
  // element and needs no lock; the joins come before the first read.
  std::vector<std::shared_ptr<DataBaseController>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = registry.dbControllerForUser("alice", "anna"); });
  for (auto& t : threads) t.join();
  for (auto& c : got) EXPECT_EQ(c, got[0]);
  ASSERT_TRUE(got[0]->databaseq());
  EXPECT_TRUE(std::filesystem::exists(got[0]->cdpDbPath())) << "type 1 starts new-style";
  // "x_y" + "z" and "x" + "y_z" are different pairs.
  auto a = registry.dbControllerForUser("z", "x_y");
  // Joined as profile, underscore, user, both pairs give "x_y_z", so a registry key built that way
  // would hand out one controller for two databases.
  auto b = registry.dbControllerForUser("y_z", "x");
  EXPECT_NE(a, b);
  EXPECT_NE(a->dbPath(), b->dbPath());
}

}  // namespace
}  // namespace tarsel::test
