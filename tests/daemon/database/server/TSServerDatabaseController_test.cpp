/*
 * Runs the controller against real SQLite files for the user "alice" and checks what ends up on
 * disk. A test opens the account or repository database, sends records or removals through the
 * controller, then queries the same file by its path, so the checks do not rely on the
 * controller's own answers. Some tests first alter the file with raw SQL to stand for one in an
 * older or foreign state, and open it again. Removals are queued and report nothing themselves, so
 * a call that waits for the queue has to come before their effect is read.
 */
#include "daemon/database/server/TSServerDatabaseController.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "daemon/database/server/ServerDatabaseFiles.h"
#include "tests/daemon/database/DatabaseTestSupport.h"

namespace tarsel::test {
namespace {

using Rows = std::vector<std::string>;

// Sets just the fields most cases need. The others keep their defaults, and the insert test pins
// how those are stored: reference "0", repository number "NA", soft link as empty text.
ServerFileRecord rec(const std::string& path, const std::string& checksum, const std::string& seekId,
                     std::int64_t version = 1) {
  ServerFileRecord r;
  r.filePath = path;
  r.checksum = checksum;
  r.fullPathSeekId = seekId;
  r.version = version;
  return r;
}

// Gives each test a way to open a controller, add records and read the file table back as text.
// Every controller opened here uses the same user, so a second open() in a test reaches the same
// files as the first.
class ServerDatabase : public DatabaseFixture {
 protected:
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one. A failed opening is therefore reported, but the test goes on with
  // the controller.
  std::shared_ptr<TSServerDatabaseController> open(ServerDatabaseType type) {
    auto c = std::make_shared<TSServerDatabaseController>("alice", "anna", clock_.inner());
    EXPECT_TRUE(type == ServerDatabaseType::Account ? c->initializeAccountServerDatabase()
                                                    : c->initializeRepoServerDatabase());
    return c;
  }
  // One string per file row, columns joined by "|". Folder and file names are stored with their
  // single quotes, so /a/f.txt reads back as '/a/''f.txt'. A NULL soft link is spelled out as NULL
  // to tell it from the empty text that a plain insert stores.
  static Rows files(const std::string& db) {
    Rows r = rows(db,
                  "SELECT mvfolder.NAME || mvfile.NAME, HASH_VALUE, FULLPATHSEEK_ID, VERSION, REF_ID, REPO_NUMBER, "
                  "ifnull(SOFT_LINK,'NULL'), BACKUP_STATUS, THUMB, mvfile.FILE_SIZE, BKSET_NAME FROM mvfile JOIN mvfolder "
                  "USING (DIRID)");
    // The query has no ORDER BY, so SQLite promises no row order; sorting makes the result
    // comparable with a fixed list.
    std::sort(r.begin(), r.end());
    return r;
  }
  // Passes on the controller's own answer, so tests can check for a refusal as well as for
  // success.
  static bool add(TSServerDatabaseController& c, const std::vector<ServerFileRecord>& records,
                  ServerDatabaseType type = ServerDatabaseType::Account) {
    return c.addFilesToServerDBWithFilePathDetails(records, "anna", "Online", type);
  }
};

TEST_F(ServerDatabase, OpeningMakesAPrivatePlainDatabaseWithRollbackJournalAndRootRow) {
  auto c = open(ServerDatabaseType::Account);
  const std::string path = ServerDatabaseFiles::accountDatabasePath("alice");
  EXPECT_EQ(c->accountDBPath(), path);
  EXPECT_EQ(path, root_.at("/var/lib/tarsel/users/alice/ServerDB/alice_account.mv"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ServerDatabaseFiles::folder("alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(rows(path, "PRAGMA journal_mode"), (Rows{"delete"}));
  // A new database already holds one folder row, the root at level 0. Folder counts in the later
  // tests include it.
  EXPECT_EQ(rows(path, "SELECT NAME, FILE_SIZE, LEVEL_NO FROM mvfolder"), (Rows{"'/'|1024|0"}));
  // Opening again leaves the file as it is.
  c->close();
  // Inside an SQL literal a doubled quote stands for one quote, so the stored name is '/kept/'
  // with its quotes, the form the controller writes.
  exec(path, "INSERT INTO mvfolder (NAME) VALUES ('''/kept/''')");
  auto again = open(ServerDatabaseType::Account);
  // Root plus the added row. A file made anew would give 1, and a second root row would give 3.
  EXPECT_EQ(rows(path, "SELECT count(*) FROM mvfolder"), (Rows{"2"}));
  // A file that arrives in write-ahead mode is switched back at opening (the
  // folder clean-up would remove its log).
  again->close();
  EXPECT_EQ(rows(path, "PRAGMA journal_mode = WAL"), (Rows{"wal"}));
  auto third = open(ServerDatabaseType::Account);
  third->close();
  EXPECT_EQ(rows(path, "PRAGMA journal_mode"), (Rows{"delete"}));
  EXPECT_EQ(rows(path, "SELECT count(*) FROM mvfolder"), (Rows{"2"}));
}

TEST_F(ServerDatabase, NamesThatAreNoSinglePathComponentOpenNothing) {
  // The user name becomes a folder name on disk. These stand for an empty name, a step to the
  // parent, a nested path and a control character.
  for (const std::string user : {"", "..", "a/b", "x\ny"}) {
    TSServerDatabaseController c(user, "anna", clock_.inner());
    EXPECT_FALSE(c.initializeAccountServerDatabase()) << user;
    // With nothing opened, a write has to answer false and not create a file on its own.
    EXPECT_FALSE(c.updateDataIntoAccountDB({rec("/a.txt", "C", "S")}));
  }
}

TEST_F(ServerDatabase, InsertCreatesMissingFoldersOnceAndStoresDefaults) {
  auto c = open(ServerDatabaseType::Account);
  // A real local file (size known) and files that are not on this machine.
  std::filesystem::create_directories(root_.at("/data"));
  { std::ofstream(root_.at("/data/pic.JPG")) << "12345"; }
  // The upper-case extension matters: the expected row has THUMB 1 for it, while the .txt files
  // get 0. Its size is read from disk, 5 for the content "12345".
  const std::string local = root_.at("/data/pic.JPG");
  ServerFileRecord full = rec("/a/b/c.txt", "C1", "S1", 3);
  full.refId = "17";
  full.repoNumber = "R2";
  full.softLink = "0";
  full.fileSize = 999;  // ignored: the file is not on this machine
  ASSERT_TRUE(add(*c, {full, rec("/a/b/d.txt", "C2", "S2"), rec("/x.txt", "C3", "S3"), rec(local, "C4", "S4")}));
  const std::string db = c->accountDBPath();
  Rows folders = rows(db, "SELECT NAME FROM mvfolder ORDER BY DIRID");
  EXPECT_EQ(folders[0], "'/'");
  // Row 0 is the root made at opening. '/a/b/' has a lower id than '/a/', so the file's own folder
  // is inserted before its missing parent. Both appear once, although two files lie in '/a/b/'.
  EXPECT_EQ(Rows(folders.begin() + 1, folders.begin() + 3), (Rows{"'/a/b/'", "'/a/'"}));
  EXPECT_EQ(rows(db, "SELECT FILE_SIZE FROM mvfolder WHERE NAME = '''/a/b/'''"), (Rows{"1024"}));
  // Columns follow files(): path, checksum, seek id, version, reference, repository number, soft
  // link, backup status, thumb, size, backup set. For c.txt that gives C1, S1, 3, 17, R2, 0, 1, 0,
  // no size, Default Backupset, so the values set on the record replace the defaults seen in the
  // other rows.
  Rows expected{"'" + root_.at("/data") + "/''pic.JPG'|C4|S4|1|0|NA||1|1|5|Default Backupset",
                "'/''x.txt'|C3|S3|1|0|NA||1|0||Default Backupset",
                "'/a/b/''c.txt'|C1|S1|3|17|R2|0|1|0||Default Backupset",
                "'/a/b/''d.txt'|C2|S2|1|0|NA||1|0||Default Backupset"};
  // The first path contains the temporary root, so its place among the others is not known in
  // advance.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(db), expected);
}

TEST_F(ServerDatabase, NamesDifferingOnlyInLetterCaseAreTwoFiles) {
  auto c = open(ServerDatabaseType::Account);
  ASSERT_TRUE(add(*c, {rec("/Docs/a.txt", "C1", "S1"), rec("/docs/a.txt", "C2", "S2"), rec("/docs/A.txt", "C3", "S3")}));
  EXPECT_EQ(rows(c->accountDBPath(), "SELECT count(*) FROM mvfile"), (Rows{"3"}));
  // The root, '/Docs/' and '/docs/'. A look-up that ignored case would reuse one folder and leave
  // 2.
  EXPECT_EQ(rows(c->accountDBPath(), "SELECT count(*) FROM mvfolder"), (Rows{"3"}));
}

TEST_F(ServerDatabase, AKnownPathIsUpdatedInTheAccountDatabaseButAddedInTheRepository) {
  auto account = open(ServerDatabaseType::Account);
  ASSERT_TRUE(add(*account, {rec("/a/f.txt", "OLD", "S1", 1)}));
  // Same path, but new checksum, version and soft link. The single row expected below shows that
  // the path decides whether a row is updated, not the content.
  ServerFileRecord link = rec("/a/f.txt", "NEW", "S1", 2);
  link.softLink = "1";
  ASSERT_TRUE(add(*account, {link}));
  EXPECT_EQ(files(account->accountDBPath()), (Rows{"'/a/''f.txt'|NEW|S1|2|0|NA|1|1|0||Default Backupset"}));
  // A record without a soft-link value clears it (NULL), as the update binds it.
  ASSERT_TRUE(add(*account, {rec("/a/f.txt", "NEWER", "S1", 3)}));
  EXPECT_EQ(files(account->accountDBPath()), (Rows{"'/a/''f.txt'|NEWER|S1|3|0|NA|NULL|1|0||Default Backupset"}));

  auto repo = open(ServerDatabaseType::Repository);
  ASSERT_TRUE(add(*repo, {rec("/a/f.txt", "OLD", "S1")}, ServerDatabaseType::Repository));
  ASSERT_TRUE(add(*repo, {rec("/a/f.txt", "NEW", "S1")}, ServerDatabaseType::Repository));
  // The repository keeps a row per added record, so the same path with other content counts twice.
  EXPECT_EQ(rows(repo->repoDBPath(), "SELECT count(*) FROM mvfile"), (Rows{"2"}));
}

TEST_F(ServerDatabase, EmptyBatchesUnknownDatabasesAndStopsAnswerNoWithoutWriting) {
  auto account = open(ServerDatabaseType::Account);
  EXPECT_FALSE(add(*account, {}));
  EXPECT_FALSE(account->updateDataIntoAccountDB({}));
  // This instance holds no repository database.
  EXPECT_FALSE(add(*account, {rec("/a.txt", "C", "S")}, ServerDatabaseType::Repository));
  // A value outside the enumeration must be refused and not fall through to one of the two
  // databases.
  EXPECT_FALSE(add(*account, {rec("/a.txt", "C", "S")}, static_cast<ServerDatabaseType>(7)));
  account->stopOperations();
  EXPECT_FALSE(add(*account, {rec("/a.txt", "C", "S")}));  // returns, never hangs
  // Counts after all the refused calls together: none of them left a row behind.
  EXPECT_EQ(rows(account->accountDBPath(), "SELECT count(*) FROM mvfile"), (Rows{"0"}));
}

TEST_F(ServerDatabase, SyncCheckMarksOnlyKeysTheAccountHoldsAndNeverNA) {
  auto c = open(ServerDatabaseType::Account);
  ASSERT_TRUE(add(*c, {rec("/a/one.txt", "C1", "S1"), rec("/a/two.txt", "NA", "S2"), rec("/a/bare.txt", "C4", "")}));
  // Keyed by checksum and seek id joined with "_", for example "C1_S1". The look-up both returns
  // the matching file names and marks the entries of this map in place, so the test checks the two
  // results.
  std::map<std::string, ChecksumRecord> batch;
  auto put = [&](const std::string& file, const std::string& checksum, const std::string& seek) {
    ChecksumRecord r;
    r.fileName = file;
    r.checksum = checksum;
    r.fullPathSeekId = seek;
    batch[syncCheckKey(r)] = r;
  };
  put("/a/one.txt", "C1", "S1");   // on the server
  // The server holds exactly this pair too, so a plain comparison would match. "NA" means there is
  // no content to compare, and the entry stays unconsidered.
  put("/a/two.txt", "NA", "S2");   // on the server, but no checksum here
  put("/a/three.txt", "C3", "S3"); // not on the server
  put("/a/moved.txt", "C1", "S9"); // same content, other path
  put("/a/bare.txt", "C4", "");     // an empty seek id is text, not NULL
  put("/a/unseen.txt", "C5", "");
  // A match needs both halves of the key. C1_S1 and "C4_" are held by the account; C1_S9 has a
  // known checksum but an unknown seek id, and C5_ has an unknown checksum.
  EXPECT_EQ(c->fetchMatchedFilesFromDBWith("anna", batch, "Online"), (Rows{"/a/one.txt", "/a/bare.txt"}));
  EXPECT_EQ(batch["C1_S1"].considered, 1);
  // A match clears the backup status to 0, while the unmatched C3_S3 below still has 1.
  EXPECT_EQ(batch["C1_S1"].backupStatus, 0);
  EXPECT_EQ(batch["NA_S2"].considered, 0);
  EXPECT_EQ(batch["C3_S3"].backupStatus, 1);
  EXPECT_EQ(batch["C1_S9"].considered, 0);
  EXPECT_EQ(batch["C4_"].considered, 1);
  EXPECT_EQ(batch["C5_"].considered, 0);
}

// Look-ups by content and by seek id scan the whole table without their
// indexes (minutes per million keys); a database made by the server has none.
TEST_F(ServerDatabase, OpeningAddsTheContentAndSeekIdIndexesToADatabaseWithout) {
  for (const auto type : {ServerDatabaseType::Account, ServerDatabaseType::Repository}) {
    auto c = open(type);
    const std::string path = type == ServerDatabaseType::Account ? c->accountDBPath() : c->repoDBPath();
    c->close();
    exec(path, "DROP INDEX IF EXISTS mvfile_hash_indx");
    exec(path, "DROP INDEX IF EXISTS mvfile_seek_indx");
    auto again = open(type);
    // Indexes that SQLite makes by itself have no SQL text, so the condition leaves just those
    // made by a statement. mvfile_indx was not dropped and is listed along with the two restored
    // ones.
    EXPECT_EQ(rows(path, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'mvfile' AND sql IS NOT NULL "
                         "ORDER BY 1"),
              (Rows{"mvfile_hash_indx", "mvfile_indx", "mvfile_seek_indx"}));
    // The sync check reads the account database, so the repository round ends with the index
    // check.
    if (type != ServerDatabaseType::Account) continue;
    // A batch of many statements' worth of keys, every other one on the server.
    std::vector<ServerFileRecord> held;
    std::map<std::string, ChecksumRecord> batch;
    Rows expected;
    for (int i = 0; i < 1300; ++i) {
      ChecksumRecord r;
      r.fileName = "/a/f" + std::to_string(i);
      r.checksum = "C" + std::to_string(i);
      r.fullPathSeekId = "S" + std::to_string(i);
      batch[syncCheckKey(r)] = r;
      // Even numbers are stored and expected back: 650 of the 1300 keys. An answer lost or
      // repeated where the batch is split would change the list.
      if (i % 2) continue;
      held.push_back(rec(r.fileName, r.checksum, r.fullPathSeekId));
      expected.push_back(r.fileName);
    }
    ASSERT_TRUE(add(*again, held, type));
    Rows matched = again->fetchMatchedFilesFromDBWith("anna", batch, "Online");
    // Both lists are sorted as text, so f10 comes before f2 in each and the order of the answer
    // does not matter.
    std::sort(matched.begin(), matched.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(matched, expected);
  }
}

// The covering index cannot be made on a file table without the seek id
// column (an older server-made file): the older content index must stay, or
// every sync check scans the table.
TEST_F(ServerDatabase, AFailedIndexRebuildKeepsTheOlderContentIndex) {
  const std::string path = ServerDatabaseFiles::accountDatabasePath("alice");
  // SQLite creates a missing file but not a missing folder, so the folder has to exist before the
  // first statement.
  ASSERT_TRUE(ServerDatabaseFiles::ensureFolder("alice"));
  exec(path,
       "CREATE TABLE mvfolder (DIRID integer primary key autoincrement, NAME char(1024), FILE_LMD char(256), "
       "FILE_SIZE __int64, LEVEL_NO integer)");
  exec(path,
       "CREATE TABLE mvfile (FILEID integer primary key autoincrement, DIRID integer, NAME char(1024), "
       "HASH_VALUE char(80))");
  exec(path, "CREATE INDEX mvfile_hash_indx ON mvfile (HASH_VALUE)");
  auto c = open(ServerDatabaseType::Account);
  // index_info gives position in the index, column number in the table and name. HASH_VALUE is the
  // fourth column above, counted from 0, hence 3. The single row shows the one-column index is
  // still there, and open() has checked that opening succeeded all the same.
  EXPECT_EQ(rows(path, "PRAGMA index_info(mvfile_hash_indx)"), (Rows{"0|3|HASH_VALUE"}));
}

// The sync check reads only the content hash and the seek id: the content
// index holds both, so the check never reads a row of the table (at a
// million files those reads were most of its time). A database indexed by an
// older build (content alone) gets the covering form at its next opening.
TEST_F(ServerDatabase, TheSyncCheckAnswersFromTheContentIndexAloneAndAnOlderIndexIsMadeAgain) {
  auto c = open(ServerDatabaseType::Account);
  const std::string path = c->accountDBPath();
  c->close();
  exec(path, "DROP INDEX mvfile_hash_indx");
  exec(path, "CREATE INDEX mvfile_hash_indx ON mvfile (HASH_VALUE)");
  auto again = open(ServerDatabaseType::Account);
  // Two rows mean a two-column index. The checksum comes first, so a search by checksum alone can
  // still use it.
  EXPECT_EQ(rows(path, "PRAGMA index_info(mvfile_hash_indx)"), (Rows{"0|10|HASH_VALUE", "1|15|FULLPATHSEEK_ID"}));
  // The plan belongs to the query text: the condition on the bare HASH_VALUE is what lets SQLite
  // search the index, since the joined expression alone offers no indexed column to search by.
  const Rows plan = rows(path,
                         "EXPLAIN QUERY PLAN SELECT HASH_VALUE||'_'||FULLPATHSEEK_ID as checksumwithseekid FROM mvfile "
                         "WHERE HASH_VALUE IN('a','b') AND checksumwithseekid IN('a_1','b_2')");
  std::string planText;
  for (const std::string& step : plan) planText += step + "\n";
  EXPECT_NE(planText.find("COVERING INDEX mvfile_hash_indx"), std::string::npos) << planText;
  // The answers are those of the one-column index: same hash, other seek id, no match.
  ASSERT_TRUE(add(*again, {rec("/a/one.txt", "C1", "S1"), rec("/a/two.txt", "C1", "S2")}));
  std::map<std::string, ChecksumRecord> batch;
  // Both keys share the checksum C1, but S3 is held by no row, so just the first may match.
  for (const auto& [checksum, seek, name] : {std::tuple{"C1", "S1", "/a/one.txt"}, std::tuple{"C1", "S3", "/b/x"}}) {
    ChecksumRecord r;
    r.fileName = name;
    r.checksum = checksum;
    r.fullPathSeekId = seek;
    batch[syncCheckKey(r)] = r;
  }
  EXPECT_EQ(again->fetchMatchedFilesFromDBWith("anna", batch, "Online"), (Rows{"/a/one.txt"}));
}

TEST_F(ServerDatabase, ChecksumLookupsSkipLinksAndJoinTheAccountDatabase) {
  auto repo = open(ServerDatabaseType::Repository);
  ServerFileRecord linked = rec("/r/link.txt", "L", "SL");
  // Marked as a link, so its checksum "L" must not be answered although it is asked for below.
  linked.softLink = "1";
  ServerFileRecord r1 = rec("/r/one.txt", "C1", "S1", 4);
  r1.repoNumber = "7";
  ASSERT_TRUE(add(*repo, {r1, rec("/r/two.txt", "C2", "S2"), linked}, ServerDatabaseType::Repository));
  // Of the three checksums, "L" belongs to a link and "missing" to no row, which leaves C1.
  auto found = repo->fetchRecordsFromRepoDBForChecksums({"C1", "L", "missing"}, "anna", "Online");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found["C1"].filePath, "/r/one.txt");
  EXPECT_EQ(found["C1"].version, 4);
  EXPECT_EQ(found["C1"].repoNumber, "7");
  // Without the account database the combined lookup finds nothing.
  EXPECT_TRUE(repo->fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums({"C1", "C2"}, "anna", "Online").empty());
  // A second controller creates the account file. The repository controller, opened earlier, finds
  // it from its next call on without being reopened.
  auto account = open(ServerDatabaseType::Account);
  ASSERT_TRUE(add(*account, {rec("/elsewhere/x.txt", "C1", "S1"), rec("/a/y.txt", "Y", "SY")}));
  auto joined = repo->fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums({"C1", "C2"}, "anna", "Online");
  ASSERT_EQ(joined.size(), 1u);
  // C2 is in the repository alone and drops out. For C1 the path comes from the repository row and
  // not from /elsewhere/x.txt in the account.
  EXPECT_EQ(joined["C1"].filePath, "/r/one.txt");
  // Of two rows of one checksum the later one counts.
  ASSERT_TRUE(add(*account, {rec("/b/later.txt", "Y", "SZ")}));
  EXPECT_EQ(account->fetchRecordsFromAccountDBForChecksums({"Y"}, "anna", "Online")["Y"].filePath, "/b/later.txt");
}

TEST_F(ServerDatabase, CleanupRemovalTakesFilesOfFoldersByPrefixAndSingleFiles) {
  auto c = open(ServerDatabaseType::Account);
  ASSERT_TRUE(add(*c, {rec("/a/x.txt", "1", "1"), rec("/a/sub/y.txt", "2", "2"), rec("/a%b/z.txt", "3", "3"),
                       rec("/ab/w.txt", "4", "4"), rec("/b.txt", "5", "5"), rec("/c/keep.txt", "6", "6"),
                       rec("/c/gone.txt", "7", "7")}));
  // "/a/" takes x.txt and also sub/y.txt below it, while the two file paths take one row each. The
  // empty entry must take nothing; as a prefix it would fit every path.
  c->removeDeletedFilesFromAccountDBMvfile_cleanup({"/a/", "/b.txt", "/c/gone.txt", ""}, "anna", "Online");
  // "%" in a folder name is text: "/a%b/" is not inside "/a/", nor is "/ab/".
  c->removeDeletedFilesFromAccountDBMvfile_cleanup({"/a_/", "/a%/"}, "anna", "Online");
  // An empty list changes no row, so this call serves purely as a barrier behind the two removals.
  EXPECT_TRUE(c->updateRecordsAccountDBForIndexingWithFiles({}, "anna", "Online"));  // waits for the queue
  EXPECT_EQ(files(c->accountDBPath()).size(), 3u);
  Rows left = rows(c->accountDBPath(), "SELECT mvfolder.NAME || mvfile.NAME FROM mvfile JOIN mvfolder USING (DIRID) "
                                       "ORDER BY 1");
  EXPECT_EQ(left, (Rows{"'/a%b/''z.txt'", "'/ab/''w.txt'", "'/c/''keep.txt'"}));
  // The folder row outlives its files: this clean-up deletes from the file table and leaves
  // mvfolder alone.
  EXPECT_EQ(rows(c->accountDBPath(), "SELECT count(*) FROM mvfolder WHERE NAME = '''/a/sub/'''"), (Rows{"1"}));
}

TEST_F(ServerDatabase, ProductionCleanupRemovalNeedsTheComputerName) {
  auto c = open(ServerDatabaseType::Account);
  ASSERT_TRUE(add(*c, {rec("/m/x.txt", "1", "1"), rec("/m/y.txt", "2", "2")}));
  // The computer name is kept on the folder row, so both files in /m/ belong to "Studio".
  exec(c->accountDBPath(), "UPDATE mvfolder SET MPC_NAME = 'Studio' WHERE NAME = '''/m/'''");
  // The path exists but the name differs, so x.txt has to survive; the next call, with the right
  // name, removes y.txt.
  c->removeDeletedFilesFromProductionAccountDBMvfile_cleanup({"/m/x.txt"}, "anna", "Online", "Laptop");
  c->removeDeletedFilesFromProductionAccountDBMvfile_cleanup({"/m/y.txt"}, "anna", "Online", "Studio");
  ASSERT_TRUE(c->updateRecordsAccountDBForIndexingWithFiles({}, "anna", "Online"));
  EXPECT_EQ(rows(c->accountDBPath(), "SELECT NAME FROM mvfile"), (Rows{"'x.txt'"}));
}

TEST_F(ServerDatabase, IndexTrimmingBySeekIdAndByFolder) {
  auto c = open(ServerDatabaseType::Account);
  ASSERT_TRUE(add(*c, {rec("/f/a.txt", "1", "S1"), rec("/f/b.txt", "2", "S2"), rec("/f/g/c.txt", "3", "S3"),
                       rec("/h/d.txt", "4", "S4")}));
  // S1 takes a.txt. An id that matches no row is not an error, and the answer is still true.
  EXPECT_TRUE(c->updateRecordsAccountDBForIndexingWithFiles({"S1", "unknown"}, "anna", "Online"));
  // Takes b.txt, the last file directly in /f/, together with the folder's row. /f/g/c.txt is
  // kept, unlike in the clean-up by prefix.
  EXPECT_TRUE(c->updateRecordsInMvfolderAndMvfileForFolderPaths({"/f/", "/nothing/"}, "anna", "Online"));
  // Only the folder itself and its own files go; the sub-folder stays.
  EXPECT_EQ(rows(c->accountDBPath(), "SELECT NAME FROM mvfile ORDER BY NAME"), (Rows{"'c.txt'", "'d.txt'"}));
  EXPECT_EQ(rows(c->accountDBPath(), "SELECT count(*) FROM mvfolder WHERE NAME = '''/f/'''"), (Rows{"0"}));
  // An empty list counts as success here, whereas adding an empty batch answers false.
  EXPECT_TRUE(c->updateRecordsInMvfolderAndMvfileForFolderPaths({}, "anna", "Online"));
}

}  // namespace
}  // namespace tarsel::test
