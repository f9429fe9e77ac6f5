/*
 * Runs the checksum side of the main database controller on real database files. Records built
 * with predictable seek ids are written in bulk to the file and folder tables; the same-file
 * search then works on a cache copy, which has to be refreshed after each write to see it. The
 * fetches that hand out files or checksums mark what they return, so repeating a call shows
 * whether the mark was stored. Threads and a held background queue fix the order of events where
 * it matters. The last test follows server matches from a batch into the cleanup table.
 */
#include <algorithm>

#include "daemon/database/backup/CleanupAccess.h"
#include "daemon/database/SqliteAccountDatabaseMatcher.h"
#include "daemon/database/dedup/TarselSyncCheckDedup.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

using Rows = std::vector<std::string>;

// Seek ids are derived from the inputs so that expected rows can be written down directly.
// ("/a/b/c/one.jpg", "C1") gives fs-C1, ds-/a/b/c and ps-/a/b/c/one.jpg. Status and considered
// keep their defaults, which the bulk insert stores as 1 and 0.
ChecksumRecord checksumRecord(const std::string& path, const std::string& checksum, std::int64_t size = 10,
                              const std::string& lmd = "03-01-2024 09:15:00") {
  ChecksumRecord r;
  r.fileName = path;
  r.checksum = checksum;
  r.lmd = lmd;
  r.fileSize = size;
  r.fileSeekId = "fs-" + checksum;
  r.folderSeekId = "ds-" + dbforms::parentPath(path);
  r.fullPathSeekId = "ps-" + path;
  return r;
}

class Checksums : public DatabaseFixture {
 protected:
  // Returns one line per file with the columns joined by "|". Folder and file names both keep
  // their stored quotes, hence '/''top.txt'. In the sorted result files of the root come first,
  // because a quote sorts before a letter; tests that use index 0 rely on this.
  Rows fileRows(const std::shared_ptr<DataBaseController>& c) {
    Rows out = rows(c->dbPath(),
                    "SELECT mvfolder.NAME || mvfile.NAME, mvfile.FILE_LMD, mvfile.FILE_SIZE, HASH_VALUE, "
                    "BACKUP_STATUS, CONSIDERED, mvfile.SEEK_ID, FULLPATHSEEK_ID, THUMB, EXCLUDED FROM mvfile JOIN "
                    "mvfolder USING (DIRID)");
    std::sort(out.begin(), out.end());
    return out;
  }
};

// --- bulk writes --------------------------------------------------------------------------------------

TEST_F(Checksums, BulkInsertCreatesFoldersWithTheSeekIdOfTheDeepestAndUpdatesKnownRows) {
  auto c = start(1);
  // 5368709120 is 5 times 2^30 and does not fit in 32 bits, so a narrowed size would show in the
  // stored row.
  auto a = checksumRecord("/a/b/c/one.jpg", "C1", 5368709120LL);
  auto b = checksumRecord("/a/b/c/two.txt", "C2");
  b.folderSeekId = "ignored: the memo has the folder";
  auto root = checksumRecord("/top.txt", "C3");
  root.folderSeekId = "ROOTSEEK";
  ASSERT_TRUE(c->insertChecksumConsideredAndBackupstatusInMvfile({a, b, root}, "anna", "Online", false, false));
  // The root row exists from the start and only receives its seek id here. For /a/b/c/ the deepest
  // folder is inserted first and its parents after it. The parents have empty seek ids, since the
  // record only knows the id of the folder that holds the file.
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME, SEEK_ID FROM mvfolder ORDER BY DIRID"),
            (Rows{"'/'|ROOTSEEK", "'/a/b/c/'|ds-/a/b/c", "'/a/b/'|", "'/a/'|"}));
  // THUMB is 1 for the .jpg and 0 for the .txt files, though the records say nothing about it.
  EXPECT_EQ(fileRows(c), (Rows{"'/''top.txt'|03-01-2024 09:15:00|10|C3|1|0|fs-C3|ps-/top.txt|0|0",
                               "'/a/b/c/''one.jpg'|03-01-2024 09:15:00|5368709120|C1|1|0|fs-C1|ps-/a/b/c/one.jpg|1|0",
                               "'/a/b/c/''two.txt'|03-01-2024 09:15:00|10|C2|1|0|fs-C2|ps-/a/b/c/two.txt|0|0"}));
  // A known row is updated, not duplicated; its status follows the record.
  a.checksum = "C9";
  a.backupStatus = 0;
  a.considered = 1;
  ASSERT_TRUE(c->insertChecksumConsideredAndBackupstatusInMvfile({a}, "anna", "Online", false, false));
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*), HASH_VALUE, BACKUP_STATUS, CONSIDERED FROM mvfile WHERE NAME = "
                              "'''one.jpg'''"),
            (Rows{"1|C9|0|1"}));
}

// The insert is accepted and reports success, but must notice when it finally runs that its
// profile is being emptied. Otherwise rows could appear for a set that is on its way out.
TEST_F(Checksums, BulkInsertIntoAProfileBeingEmptiedWritesNothing) {
  auto c = start(1);
  // With the queue held, the insert can be queued and the emptying registered before either does
  // any work.
  auto gate = holdBackgroundQueue(*c);
  // The insert is queued first; the emptying is registered before it runs.
  std::thread insert([&] {
    EXPECT_TRUE(c->insertChecksumConsideredAndBackupstatusInMvfile({checksumRecord("/a/x", "C")}, "anna", "Online",
                                                                   false, false));
  });
  // Two operations are the one holding the queue and the insert. Starting the emptying before this
  // point could put it ahead of the insert.
  EXPECT_TRUE(eventually([&] { return c->backgroundQueue().operationCount() >= 2; }));
  std::thread rotation([&] { c->deleteAllRecordsforProfileName("anna", "Online"); });
  // Releasing the queue earlier would let the insert run before the profile is registered, and it
  // would then write its rows.
  EXPECT_TRUE(eventually([&] { return !c->toDeleteProfileBackupSetType().empty(); }));
  gate->release();
  // Both threads use the controller through references to locals, so they must end before the
  // tables are read and before the test returns.
  insert.join();
  rotation.join();
  // Neither the file row nor its folder row was written.
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME FROM mvfolder"), (Rows{"'/'"}));
}

TEST_F(Checksums, NarrowUpdatesTouchOnlyRowsThatExist) {
  auto c = start(1);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/a/f"), record("/g")}, "anna", "Online"));
  // Only the record for /a/f has a row. The unknown path and the empty path must neither fail the
  // call nor add anything.
  auto f = checksumRecord("/a/f", "CF", 20, "04-01-2024 10:00:00");
  f.backupStatus = 0;
  ASSERT_TRUE(c->updateMvfile({f, checksumRecord("/a/missing", "X"), checksumRecord("", "Y")}, "anna", "Online"));
  EXPECT_EQ(fileRows(c)[0], "'/''g'|03-01-2024 09:15:00|10||1|0|||0|0");
  EXPECT_EQ(fileRows(c)[1], "'/a/''f'|04-01-2024 10:00:00|20|CF|0|0|fs-CF|ps-/a/f|0|0");
  // The update also reaches the folder table: the parent of /a/f takes the seek id from the
  // record.
  EXPECT_EQ(rows(c->dbPath(), "SELECT SEEK_ID FROM mvfolder WHERE NAME = '''/a/'''"), (Rows{"ds-/a"}));
  auto g = checksumRecord("/g", "CG");
  ASSERT_TRUE(c->updateSeekIDInMvfile({g}, "anna", "Online"));
  // Only the two seek ids changed; the checksum column is still blank.
  EXPECT_EQ(fileRows(c)[0], "'/''g'|03-01-2024 09:15:00|10||1|0|fs-CG|ps-/g|0|0");
  ASSERT_TRUE(c->updateChecksumConsideredAndBackupstatusInMvfile({g}, "anna", "Online"));
  // Now the checksum is stored and CONSIDERED becomes 1, although the record's own field was left
  // at its default.
  EXPECT_EQ(fileRows(c)[0], "'/''g'|03-01-2024 09:15:00|10|CG|1|1|fs-CG|ps-/g|0|0");
  // Still the two files added at the start, so none of the three updates inserted a row.
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile")[0], "2");
}

TEST_F(Checksums, SameFileSearchOnTheCacheCopyKeepsOnlyTrustworthyMatches) {
  auto c = start(1);
  std::vector<ChecksumRecord> recs;
  struct Row {
    const char* path;
    const char* checksum;
    std::int64_t size;
  };
  // Size decides whether a weak checksum is believed. "NA" is accepted at 1048576 bytes and
  // refused at 2000000, yet accepted at 4294967295 (2^32 - 1), so the rule is not a plain upper
  // limit. "abcd" is refused at 2000000 bytes while the equally short "QSUM" passes at 3. An empty
  // checksum is refused even at 5 bytes.
  const std::vector<Row> table = {{"/s/na-2mb", "NA", 2000000},    {"/s/na-1mb", "NA", 1048576},
                                  {"/s/na-zero", "NA", 0},         {"/s/na-4gb", "NA", 4294967295LL},
                                  {"/s/short", "abcd", 2000000},   {"/s/empty", "", 5},
                                  {"/s/good", "GOODSUM", 2000000}, {"/s/q\"uote", "QSUM", 3}};
  for (const Row& r : table) {
    auto rec = checksumRecord(r.path, r.checksum, r.size);
    rec.backupStatus = 0;
    recs.push_back(rec);
  }
  ASSERT_TRUE(c->insertChecksumConsideredAndBackupstatusInMvfile(recs, "anna", "Online", false, false));
  // The search reads the copy, not the main database, so copying before the insert would leave it
  // nothing to match.
  c->copyMainDBToCacheDB();
  std::vector<SameFileCandidate> files;
  for (const Row& r : table) {
    // "/s/good" comes with a new date: no match.
    const bool good = std::string_view(r.path) == "/s/good";
    files.push_back({r.path, r.size, good ? "03-01-2024 09:15:01" : "03-01-2024 09:15:00"});
  }
  // A path without any row is reported as not matching instead of being dropped.
  files.push_back({"/s/unknown", 1, "03-01-2024 09:15:00"});
  auto result = c->searchIfFileWithSameLMDAndSizeExists(std::move(files), "anna", "Online");
  ASSERT_TRUE(result.has_value());
  std::vector<std::string> matched;
  for (const auto& r : result->matchingRecords) {
    matched.push_back(r.fileName);
    EXPECT_TRUE(r.isFound);
    EXPECT_EQ(r.considered, 1) << r.fileName;  // backed up: considered
  }
  std::sort(matched.begin(), matched.end());
  EXPECT_EQ(matched, (Rows{"/s/na-1mb", "/s/na-4gb", "/s/na-zero", "/s/q\"uote"}));
  // Compared without sorting, so the path order of this list is part of the check.
  EXPECT_EQ(result->notMatchingRecords,
            (Rows{"/s/empty", "/s/good", "/s/na-2mb", "/s/short", "/s/unknown"}));
}

// Regression: a whole batch of files (two parameters each) once overran the
// statement's parameter limit and matched nothing.
TEST_F(Checksums, SameFileSearchMatchesAWholeBatchOfFiles) {
  auto c = start(1);
  std::vector<ChecksumRecord> recs;
  std::vector<SameFileCandidate> files;
  // At two parameters each, 1200 files need 2400 parameters if they are asked in one statement.
  for (int i = 0; i < 1200; ++i) {
    const std::string path = "/s/f" + std::to_string(i);
    auto rec = checksumRecord(path, "SUM" + std::to_string(i), 10);
    recs.push_back(rec);
    files.push_back({path, 10, "03-01-2024 09:15:00"});
  }
  ASSERT_TRUE(c->insertChecksumConsideredAndBackupstatusInMvfile(recs, "anna", "Online", false, false));
  c->copyMainDBToCacheDB();
  auto result = c->searchIfFileWithSameLMDAndSizeExists(std::move(files), "anna", "Online");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->matchingRecords.size(), 1200u);
  // Together with the count above this rules out a partly answered batch, where the remaining
  // files would land here.
  EXPECT_TRUE(result->notMatchingRecords.empty());
}

// The walk's comparison reads the cache copy on its own connection: it is
// answered while the main database's queue is busy with other work.
TEST_F(Checksums, SameFileSearchIsAnsweredWhileTheBackgroundQueueIsBusy) {
  auto c = start(1);
  ASSERT_TRUE(c->insertChecksumConsideredAndBackupstatusInMvfile({checksumRecord("/s/kept", "K", 10)}, "anna",
                                                                 "Online", false, false));
  c->copyMainDBToCacheDB();
  // Held before the search and released only after it, on the same thread. If the search waited
  // for this queue, the release would never be reached and the test would hang.
  auto gate = holdBackgroundQueue(*c);
  auto result = c->searchIfFileWithSameLMDAndSizeExists(
      {{"/s/kept", 10, "03-01-2024 09:15:00"}, {"/s/new", 10, "03-01-2024 09:15:00"}}, "anna", "Online");
  gate->release();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->matchingRecords.size(), 1u);
  EXPECT_EQ(result->matchingRecords[0].checksum, "K");
  EXPECT_EQ(result->notMatchingRecords, (std::vector<std::string>{"/s/new"}));
}

// A few files of a huge folder and of small ones in one batch: the rows are
// found whichever way each folder is read, with their stored values, in
// path order.
TEST_F(Checksums, SameFileSearchOfAFewFilesOfAHugeFolder) {
  auto c = start(1);
  std::vector<ChecksumRecord> recs;
  // One folder of 600 rows next to folders with one or two, so the batch below asks for a small
  // part of the big folder and for all rows of a small one.
  for (int i = 0; i < 600; ++i) recs.push_back(checksumRecord("/big/f" + std::to_string(i), "B" + std::to_string(i)));
  recs.push_back(checksumRecord("/small/one", "S1", 7));
  recs.push_back(checksumRecord("/small/two", "S2", 8));
  recs.push_back(checksumRecord("/top", "T", 9));
  ASSERT_TRUE(c->insertChecksumConsideredAndBackupstatusInMvfile(recs, "anna", "Online", false, false));
  c->copyMainDBToCacheDB();
  const std::string lmd = "03-01-2024 09:15:00";
  // The names f7 and f70 share a beginning, which would expose a lookup by prefix. f8 is asked
  // with 11 bytes but stored with 10, and /small/one with 1 but stored with 7. The batch is
  // deliberately out of path order.
  std::vector<SameFileCandidate> files = {
      {"/big/f7", 10, lmd},     {"/big/f70", 10, lmd},   {"/big/f599", 10, lmd},
      {"/big/f8", 11, lmd},  // another size
      {"/big/none", 10, lmd},   {"/small/two", 8, lmd},
      {"/small/one", 1, lmd},  // another size
      {"/top", 9, lmd},         {"/gone/x", 1, lmd},
  };
  auto result = c->searchIfFileWithSameLMDAndSizeExists(std::move(files), "anna", "Online");
  ASSERT_TRUE(result.has_value());
  Rows matched;
  for (const auto& r : result->matchingRecords)
    matched.push_back(r.fileName + "|" + r.checksum + "|" + std::to_string(r.fileSize) + "|" + r.fileSeekId + "|" +
                      r.folderSeekId + "|" + r.fullPathSeekId);
  // The result is not sorted here. Path order means plain text order, so f599 comes before f7 and
  // f7 before f70.
  EXPECT_EQ(matched, (Rows{"/big/f599|B599|10|fs-B599|ds-/big|ps-/big/f599", "/big/f7|B7|10|fs-B7|ds-/big|ps-/big/f7",
                           "/big/f70|B70|10|fs-B70|ds-/big|ps-/big/f70", "/small/two|S2|8|fs-S2|ds-/small|ps-/small/two",
                           "/top|T|9|fs-T|ds-/|ps-/top"}));
  EXPECT_EQ(result->notMatchingRecords, (Rows{"/big/f8", "/big/none", "/gone/x", "/small/one"}));
}

// The walk's own form of the search: a path the batch holds twice is asked
// once, with what was read of it last; a path no folder row can name (a
// closing "/", "//" in it) answers nothing; both lists come in path order.
TEST_F(Checksums, SameFileSearchOfWalkedFilesAsksEachPathOnceWithItsLastFacts) {
  auto c = start(1);
  ASSERT_TRUE(c->insertChecksumConsideredAndBackupstatusInMvfile(
      {checksumRecord("/s/a", "SA", 10), checksumRecord("/s/b", "SB", 20), checksumRecord("/s/d", "SD", 30)}, "anna",
      "Online", false, false));
  c->copyMainDBToCacheDB();
  const std::string lmd = "03-01-2024 09:15:00";
  // /s/a comes first with 99 bytes and later with the stored 10, so it matches. /s/d goes the
  // other way, first 30 as stored and then 31, so it does not. Using the first entry instead of
  // the last would swap the two.
  std::vector<SameFileCandidate> files = {{"/s/b", 20, lmd},     {"/s/a", 99, lmd},  {"/s/d", 30, lmd},
                                          {"/s/a", 10, lmd},     {"/s//b", 20, lmd}, {"/s/b/", 20, lmd},
                                          {"/s/c", 1, lmd},      {"/s/d", 31, lmd}};
  auto result = c->searchIfFileWithSameLMDAndSizeExists(std::move(files), "anna", "Online");
  ASSERT_TRUE(result.has_value());
  Rows matched;
  for (const auto& r : result->matchingRecords) matched.push_back(r.fileName + "|" + r.checksum + "|" + r.lmd);
  EXPECT_EQ(matched, (Rows{"/s/a|SA|" + lmd, "/s/b|SB|" + lmd}));
  // /s//b and /s/b/ both point at the existing /s/b, but are not normalised to it and come back as
  // they were given.
  EXPECT_EQ(result->notMatchingRecords, (Rows{"/s//b", "/s/b/", "/s/c", "/s/d"}));
}

// Pages continue from a row id and not from a count of rows. The file moved to a high id must
// therefore turn up exactly once, behind the others.
TEST_F(Checksums, ConsideredPagesCoverEveryRowOnceInRowIdOrder) {
  auto c = start(1);
  std::vector<ChecksumRecord> recs;
  for (int i = 0; i < 4003; ++i) {
    auto r = checksumRecord("/p/f" + std::to_string(i), "C" + std::to_string(i), 1);
    r.considered = 1;
    // The even numbers from 0 to 4002 give 2002 rows with status 0, which come back as sync files;
    // the odd ones give 2001 with status 1.
    r.backupStatus = i % 2;
    recs.push_back(r);
  }
  ASSERT_TRUE(c->insertChecksumConsideredAndBackupstatusInMvfile(recs, "anna", "Online", false, false));
  // Rows whose row ids are out of order with their insertion (a later update
  // moves nothing, but a re-inserted row gets a high row id).
  exec(c->dbPath(), "UPDATE mvfile SET FILEID = FILEID + 100000 WHERE NAME = '''f0'''");
  std::set<std::string> seen;
  std::uint64_t offset = 0;
  std::size_t sync = 0;
  for (int pages = 0; pages < 10; ++pages) {
    auto page = c->fetchConsideredFilesFromDBwithOffSet(offset, "anna", "Online", false);
    // Both lists have to be empty before stopping, since a page may hold files of one kind only.
    if (page.allFiles.empty() && page.syncFiles.empty()) {
      // An empty page hands the offset back unchanged and gives no size at all, rather than a size
      // of 0.
      EXPECT_EQ(page.rowId, offset);
      EXPECT_FALSE(page.totalFileSize.has_value());
      break;
    }
    // The limit counts both lists together, so 4003 rows need a second page.
    EXPECT_LE(page.allFiles.size() + page.syncFiles.size(), 4000u);
    // insert().second is false for a path already seen, so a row on two pages fails here by name.
    for (const auto& e : page.allFiles) EXPECT_TRUE(seen.insert(e.filePath).second);
    for (const auto& e : page.syncFiles) EXPECT_TRUE(seen.insert(e.filePath).second);
    sync += page.syncFiles.size();
    offset = page.rowId;
  }
  EXPECT_EQ(seen.size(), 4003u);
  EXPECT_EQ(sync, 2002u);
  auto nonSync = c->fetchConsideredFilesFromDBwithOffSet(0, "anna", "Online", true);
  EXPECT_TRUE(nonSync.syncFiles.empty());
  // With the last argument true the backed-up rows are left out, and the 2001 others fit on one
  // page.
  EXPECT_EQ(nonSync.allFiles.size(), 2001u);
}

TEST_F(Checksums, StatusByFolderNeedsTheStoredFolderFormAndResetMarksTheWholeSet) {
  auto c = start(1);
  auto a = checksumRecord("/x/a", "A");
  auto b = checksumRecord("/y/b", "B");
  // Status 0 and considered 1 are the opposite of what the calls below write, so every change is
  // visible.
  a.backupStatus = b.backupStatus = 0;
  a.considered = b.considered = 1;
  ASSERT_TRUE(c->insertChecksumConsideredAndBackupstatusInMvfile({a, b}, "anna", "Online", false, false));
  const std::string q = "SELECT NAME, BACKUP_STATUS, CONSIDERED FROM mvfile ORDER BY NAME";
  // Folder names are stored with a closing slash. "/x" matches no row, yet the call succeeds, so a
  // caller cannot tell from the result that nothing was updated.
  ASSERT_TRUE(c->updateBackupStatusInMvfileForFolderPaths({"/x"}, "anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), q), (Rows{"'a'|0|1", "'b'|0|1"}));
  ASSERT_TRUE(c->updateBackupStatusInMvfileForFolderPaths({"/x/"}, "anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), q), (Rows{"'a'|1|0", "'b'|0|1"}));
  ASSERT_TRUE(c->resetBackupStatusForAllFilesInMvfileForProfile("anna", "Online"));
  // Here 'b' changes as well: the reset takes no folder and reaches every file of the set.
  EXPECT_EQ(rows(c->dbPath(), q), (Rows{"'a'|1|0", "'b'|1|0"}));
}

// --- checksum table and fetches ------------------------------------------------------------------------

TEST_F(Checksums, ChecksumCalculationPagesEndWithTheirLastRowId) {
  auto c = start(1);
  std::vector<EnumeratedRecord> records;
  // 4001 files, one of which gets the checksum NA and is skipped, leave exactly one full page of
  // 4000.
  for (int i = 0; i < 4001; ++i) records.push_back(record("/c/f" + std::to_string(i)));
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(records, "anna", "Online"));
  exec(c->dbPath(), "UPDATE mvfile SET HASH_VALUE = 'NA' WHERE NAME = '''f1'''");
  exec(c->dbPath(), "UPDATE mvfile SET BACKUP_STATUS = 0 WHERE NAME = '''f2'''");
  auto first = c->fetchFilesFromDBForCheckSumCalculationWithOffSet(0, "anna", "Online", false);
  ASSERT_EQ(first.paths.size(), 4000u);
  EXPECT_EQ(first.paths[0], "/c/f0");
  // f1 is missing because of its NA checksum. f2 is still listed despite status 0, since the last
  // argument did not ask for files to back up only.
  EXPECT_EQ(first.paths[1], "/c/f2");
  auto second = c->fetchFilesFromDBForCheckSumCalculationWithOffSet(*first.lastRowId, "anna", "Online", false);
  EXPECT_EQ(second.paths, (Rows{}));
  // An empty page has no last row id, so a caller must check for that before using it as the next
  // offset.
  EXPECT_FALSE(second.lastRowId.has_value());
  auto toBackUp = c->fetchFilesFromDBForCheckSumCalculationWithOffSet(0, "anna", "Online", true);
  EXPECT_EQ(std::count(toBackUp.paths.begin(), toBackUp.paths.end(), "/c/f2"), 0);
  // The flag removes f2 in addition to f1: 4001 - 2 = 3999.
  EXPECT_EQ(toBackUp.paths.size(), 3999u);
  exec(c->dbPath(), "UPDATE mvfile SET CDP_CONSIDERED = 1 WHERE NAME IN ('''f1''', '''f7''')");
  // This variant goes by CDP_CONSIDERED, so f1 is returned even though its NA checksum kept it off
  // the pages above.
  EXPECT_EQ(c->fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(0, "anna", "Online").paths,
            (Rows{"/c/f1", "/c/f7"}));
  auto cmp = c->fetchForCacheDBQuery(0, "anna", "Online", false);
  // The comparison key joins file name, folder, size and date with colons, and the names keep
  // their stored quotes.
  EXPECT_EQ(cmp.keys["/c/f0"], "'f0':'/c/':10:03-01-2024 09:15:00");
}

// Each fetch marks the files it returns as considered and skips those already marked. The steps
// build on one another, so moving one changes what the later ones can still find.
TEST_F(Checksums, WriteBackAndFetchesByChecksumHandOutEachFileOnce) {
  auto c = start(1);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(
      {record("/k/a"), record("/k/b"), record("/k/c"), record("/k/ex", "03-01-2024 09:15:00", 10, 1), record("/z0"),
       record("/z1")},
      "anna", "Online"));
  // Two files share S1, so one is left over after a single-file fetch. /k/ex was added as excluded
  // and must not be handed out, even with a checksum of its own.
  std::vector<ChecksumRecord> entries = {checksumRecord("/k/a", "S1"), checksumRecord("/k/b", "S1"),
                                         checksumRecord("/k/c", "S2"), checksumRecord("/k/ex", "S3"),
                                         checksumRecord("/z0", "000000000000000000000000000000NA", 0),
                                         checksumRecord("/z1", "000000000000000000000000000000NA", 0)};
  ASSERT_TRUE(c->updateChecksumForFileDetails(entries, "anna", "Online"));
  EXPECT_EQ(c->fetchCheckSumForFileName("/k/c", "anna", "Online"), "S2");
  EXPECT_EQ(c->fetchCheckSumForFileName("/k/none", "anna", "Online"), "");
  EXPECT_EQ(c->fetchCheckSumForFileName("/z0", "anna", "Online"), "000000000000000000000000000000NA");

  // The last checksum contains both kinds of quote; it must simply find nothing and not disturb
  // the others.
  auto single = c->fetchSingleFileWithChecksumsInfo({"S1", "S2", "S3", "nope\"'"}, "anna", "Online");
  ASSERT_EQ(single.size(), 2u);  // S3 is excluded
  EXPECT_EQ(single["S2"].filePath, "/k/c");
  EXPECT_EQ(single["S2"].folderSeekId, "ds-/k");
  EXPECT_EQ(single["S2"].fullPathSeekId, "ps-/k/c");
  // One file for S1 and one for S2 are marked; the second S1 file is still open.
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile WHERE CONSIDERED = 1")[0], "2");
  // /k/c is the only file of S2 and was handed out above, so nothing remains.
  EXPECT_TRUE(c->fetchSingleFileWithChecksumsInfo({"S2"}, "anna", "Online").empty());
  // The other file of S1 is still to be handed out.
  auto all = c->fetchAllFilesForMultipleChecksums({"S1", "S2"}, "anna", "Online");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].checksum, "S1");
  // The fetch before this one took the last file of S1. The checksum now answers with an empty
  // list.
  EXPECT_TRUE(c->fetchAllFilesForChecksum("S1", "anna", "Online")["S1"].empty());
  auto zero = c->fetchZeroKBFilesForProfileName("anna", "Online");
  EXPECT_EQ(zero.size(), 2u);
  EXPECT_TRUE(c->fetchZeroKBFilesForProfileName("anna", "Online").empty());
  // All files are handed out except /k/ex, and that one is not counted because it is excluded.
  EXPECT_EQ(c->getTotalFileCountNotConsideredForProfile("anna", "Online"), 0);

  // Considered again from the backup status: to-back-up files become open again.
  ASSERT_TRUE(c->updateConsideredInMvfileBasedOnBackupStatusForProfile("anna", "Online"));
  // The marks of the five files that are not excluded have been cleared: three in /k and the two
  // zero files.
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile WHERE CONSIDERED = 0 AND EXCLUDED = 0")[0], "5");
}

TEST_F(Checksums, TheChecksumTableIsFilledPagedMarkedAndEmptied) {
  auto c = start(1);
  std::vector<ChecksumRecord> recs;
  for (int i = 0; i < 1500; ++i) recs.push_back(checksumRecord("/t/f" + std::to_string(i), "H" + std::to_string(i)));
  // Shares H0 with /t/f0, so a fill without duplicate handling would give 1501 rows instead of
  // 1500.
  recs.push_back(checksumRecord("/t/dup", "H0"));
  auto done = checksumRecord("/t/done", "DONE");
  done.backupStatus = 0;
  recs.push_back(done);
  ASSERT_TRUE(c->insertChecksumConsideredAndBackupstatusInMvfile(recs, "anna", "Online", false, false));
  // A table made before it had the handed-out mark.
  exec(c->dbPath(), "DROP TABLE mvchecksum");
  exec(c->dbPath(), BackupDatabase::Sql::kCreateChecksum);
  // H5 is in the table before the fill, which has to step over it and still add the rest.
  exec(c->dbPath(), "INSERT INTO mvchecksum (HASH_VALUE) VALUES ('H5')");
  EXPECT_TRUE(c->insertChecksumInmvchecksumForProfileName("anna", "Online"));
  // H0 to H1499, each once. DONE is left out because its file has status 0.
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvchecksum")[0], "1500");
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvchecksum WHERE HASH_VALUE = 'DONE'")[0], "0");
  std::set<std::string> handed;
  // The offset stays 0 in every round. Progress comes from the handed-out mark alone, so pages of
  // at most 1000 need two rounds for 1500 checksums and the third finds none.
  for (int i = 0; i < 3; ++i) {
    auto page = c->fetchCheckSumWithOffSet(0, "anna", "Online");
    if (page.empty()) break;
    EXPECT_LE(page.size(), 1000u);
    for (const auto& h : page) EXPECT_TRUE(handed.insert(h).second) << h;
  }
  EXPECT_EQ(handed.size(), 1500u);
  // An engine error puts one file's checksum back.
  c->setConsideredInMvchecksumAsValue(false, "/t/f7", "anna", "Online");
  c->getFileCountAfterUpdate("anna", "Online");  // lands after the work queued before it
  // The call names a file, and only that file's checksum H7 is open again. This fetch marks it
  // once more, so it does not return below.
  EXPECT_EQ(c->fetchCheckSumWithOffSet(0, "anna", "Online"), (Rows{"H7"}));
  c->setConsideredForChecksums({"H1", "H2"}, "anna", "Online", false);
  auto again = c->fetchCheckSumWithOffSet(0, "anna", "Online");
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (Rows{"H1", "H2"}));
  // The fill ignores checksums already in the table.
  EXPECT_TRUE(c->insertChecksumInmvchecksumForProfileName("anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvchecksum")[0], "1500");
  ASSERT_TRUE(c->insertBackupHashValuesIntoCheckSumTable({"DONE", "ABSENT"}));
  // Two checksums are passed but only one row is added. DONE belongs to a backed-up file in the
  // file table, while ABSENT belongs to no file.
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvchecksum")[0], "1501");
  c->deleteRecordsFromChecksumForProfile("anna", "Online");
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvchecksum")[0], "0");
}

// --- dedup sync check ------------------------------------------------------------------------------------

TEST_F(Checksums, TheSyncCheckMarksFilesOnTheServerAndQueuesThemForTheCleanupTable) {
  auto c = start(1);
  const std::string accountDb = root_.at("/account.db");
  exec(accountDb, "CREATE TABLE mvfile (HASH_VALUE char(80), FULLPATHSEEK_ID char(50))");
  // One row for each outcome: H1 with P1 is a full match, NA with P2 agrees in both columns but
  // has no usable checksum, and H3 appears under another seek id.
  exec(accountDb, "INSERT INTO mvfile VALUES ('H1', 'P1'), ('NA', 'P2'), ('H3', 'other')");
  auto matcher = std::make_shared<SqliteAccountDatabaseMatcher>(accountDb, tarsel::test::realClock());
  SyncCheckDatabases dbs{[&](const std::string& user, const std::string& profile) {
                           EXPECT_EQ(user, "alice");
                           EXPECT_EQ(profile, "anna");
                           return std::static_pointer_cast<AccountDatabaseMatcher>(matcher);
                         },
                         [&](const std::string&, const std::string&) { return CleanupAccess::of(c); }};
  auto rec = [](const std::string& path, const std::string& sum, const std::string& seek) {
    ChecksumRecord r;
    r.fileName = path;
    r.checksum = sum;
    r.fullPathSeekId = seek;
    return r;
  };
  std::map<std::string, ChecksumRecord> batch;
  // The key joins checksum and seek id, as in "H1_P1". The expectations below look entries up by
  // that text.
  for (auto r : {rec("/o/on-server", "H1", "P1"), rec("/o/na", "NA", "P2"), rec("/o/moved", "H3", "P3"),
                 rec("/o/new", "H4", "P4")})
    batch[syncCheckKey(r)] = r;
  // Results are written into the batch itself. The match also goes to the cleanup database, but on
  // a queue, so that part is not finished when the call returns.
  TarselSyncCheckDedup("alice", "anna", dbs).syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(batch);
  EXPECT_EQ(batch["H1_P1"].backupStatus, 0);
  EXPECT_EQ(batch["H1_P1"].considered, 1);
  // Status 1 and considered 0 are the untouched defaults, so these three files remain to be backed
  // up.
  for (const char* key : {"NA_P2", "H3_P3", "H4_P4"}) {
    EXPECT_EQ(batch[key].backupStatus, 1) << key;
    EXPECT_EQ(batch[key].considered, 0) << key;
  }
  // An empty operation added behind the pending cleanup work serves as a marker: once it is done,
  // the rows queued before it can be read. The wait is limited to two seconds.
  c->cleanupBackgroundQueue().addOperation([] {})->waitUntilDone(clock_, std::chrono::seconds(2));
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT mvfolder.NAME || mvfile_cleanup.NAME FROM mvfile_cleanup JOIN mvfolder "
                                     "USING (DIRID)"),
            (Rows{"'/o/''on-server'"}));

  // A batch that matches nothing, and a missing account database, change nothing.
  std::map<std::string, ChecksumRecord> none{{"H9_P9", rec("/o/x", "H9", "P9")}};
  TarselSyncCheckDedup("alice", "anna", dbs).syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(none);
  EXPECT_EQ(none["H9_P9"].backupStatus, 1);
  SqliteAccountDatabaseMatcher missing(root_.at("/nothing.db"), tarsel::test::realClock());
  // A database that does not exist gives an empty result and no error.
  EXPECT_TRUE(missing.fetchMatchedFilesFromDBWith("anna", batch, "Online").empty());
  // SQLite can create a missing file on opening, so this makes sure that the lookup left none
  // behind.
  EXPECT_FALSE(std::filesystem::exists(root_.at("/nothing.db")));
}

}  // namespace
}  // namespace tarsel::test
