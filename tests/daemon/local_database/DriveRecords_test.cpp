// Backup records into the drive's databases: the record writer's pending
// databases (numbered Wi-Fi batches), the online pending databases of both
// engines, the local destination manager's restore-database rows, and the
// monitor's removal request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/local_database/LocalTarselDBManager.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "tests/daemon/local_database/LocalDatabaseWorld.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// Backup records are pushed through the code that writes a drive's databases, and each test then
// reads the resulting files back from disk. SetUp mounts a drive for one account and points the
// service's shared state at it; most tests then feed records to the service's record writer,
// others to a local destination manager or the removal request. Rows are collected before they
// reach a file, so a test has to end or commit the batch, or wait for the manager's writes, before
// it looks. The checks open the databases through a DatabaseHandle of their own and compare rows,
// file names, owners or absence.
class DriveRecords : public test::LocalDatabaseWorld {
 protected:
  // The drive is mounted first because its path is what the shared state is given as the backup
  // destination. A test may still change current_ afterwards: the online test does so, and its
  // files then land in the other account's folder.
  void SetUp() override {
    current_ = "bob@x.com";
    drive_ = mountDrive("Drive", "bob@x.com");
    service_ = std::make_unique<TarselLocalDatabaseService>(services_);
    service_->state()->setLocalBackupDestinationPath(drive_);
  }
  std::string ldb() const { return drive_ + "/TarselLocal/bob@x.com/LDB/"; }
  std::vector<std::string> names(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception. The sort
    // is needed because directory order is unspecified, and tests index into the result.
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Rows of FILE_TABLE_TEMP in a pending database.
  int pendingRows(const std::string& path) {
    DatabaseHandle db(path, *clock_);
    EXPECT_TRUE(db.open());
    ResultSet rs = db.executeQuery("SELECT COUNT(*) FROM FILE_TABLE_TEMP");
    // The -1 keeps a query that returned no row apart from a table that really holds 0 rows.
    return rs.next() ? rs.int32(0) : -1;
  }
  Value record(const std::string& path, int version = 1) {
    Value r = Value::makeDictionary({{"LDBFilePath", Value(path)},
                                     {"LDBFileSize", Value(10)},
                                     {"mpcName", Value("STUDIO")},
                                     {"folderID", Value("F1")},
                                     {"encFilename", Value("enc")}});
    // The file's own path is a key too, and its value is the version. A record for /a/f.txt with
    // version 1 therefore carries "/a/f.txt" = 1, which comes back as the VERSION column.
    r.set(path, Value(version));
    return r;
  }

  std::string drive_;
  std::unique_ptr<TarselLocalDatabaseService> service_;
};

TEST_F(DriveRecords, SmallFileBatchesGetRisingWifiNumbers) {
  auto& records = service_->records();
  records.setIsLocalBackup(true);
  // Together with the local backup flag this selects the numbered names: the next test leaves it
  // unset and its pending file ends in plain ".mvt".
  records.setIsLessThan3MBBackupStartedSchB(true);
  records.setVolumePathOfCurrentLocalBackup(drive_);
  std::vector<std::string> files;
  for (int i = 0; i < 1001; ++i) files.push_back(file("home/ann/Small/f" + std::to_string(i)));
  for (int i = 0; i < 1000; ++i) records.insertRecord(record(files[i]), 2, false);
  // The 1000th record ended batch 0; the 1001st opens batch 1.
  records.insertRecord(record(files[1000]), 1, false);
  // A call without a record adds no row; its last argument ends the run. That closes batch 1
  // although it holds a single row, so 1001 files give batches of 1000 and 1.
  records.insertRecord(std::nullopt, 1, true);
  std::vector<std::string> pending;
  for (const auto& n : names(ldb()))
    if (n.find(".mvt") != std::string::npos) pending.push_back(n);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_NE(pending[0].find(".mvt.wifi_0"), std::string::npos) << pending[0];
  EXPECT_NE(pending[1].find(".mvt.wifi_1"), std::string::npos) << pending[1];
  // A file carries ".progress" in its name while it is being written, so a name without it shows
  // that the batch was closed and renamed.
  EXPECT_EQ(pending[0].find("progress"), std::string::npos);
  EXPECT_EQ(pendingRows(ldb() + pending[0]), 1000);
  EXPECT_EQ(pendingRows(ldb() + pending[1]), 1);
  EXPECT_TRUE(fs::exists(ldb() + "bob@x.com.mvenc"));
}

TEST_F(DriveRecords, IncompleteRecordsAndAnUnmountedDriveWriteNothing) {
  auto& records = service_->records();
  records.setIsLocalBackup(true);
  const std::string good = file("home/ann/a.txt");
  Value noFolderId = record(file("home/ann/b.txt"));
  // Two records are unusable in different ways: this one lacks a required key, and the one for
  // gone.txt names a file that was not created on disk. Neither may leave a row.
  noFolderId.erase("folderID");
  records.setVolumePathOfCurrentLocalBackup(root_.at("media/Other"));  // not mounted
  records.insertRecord(record(good), 1, false);
  // This commit finds no mounted drive. It must neither write nor drop the good record, which the
  // run on the mounted drive below has to deliver.
  records.commitEngine1Files();
  records.setVolumePathOfCurrentLocalBackup(drive_);
  records.insertRecord(noFolderId, 1, false);
  records.insertRecord(record(root_.at("home/ann/gone.txt")), 1, false);
  records.insertRecord(std::nullopt, 1, true);
  std::vector<std::string> pending;
  for (const auto& n : names(ldb()))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".mvt") == 0) pending.push_back(n);
  ASSERT_EQ(pending.size(), 1u);
  // The batch kept while the drive was away is written with the next commit.
  DatabaseHandle db(ldb() + pending[0], *clock_);
  ASSERT_TRUE(db.open());
  ResultSet rs = db.executeQuery("SELECT FILEPATH, VERSION, MPC FROM FILE_TABLE_TEMP");
  ASSERT_TRUE(rs.next());
  // The stored path is a slash, the computer's name and the path on disk, here "/STUDIO" followed
  // by the path of a.txt.
  EXPECT_EQ(rs.text(0), "/STUDIO" + good);
  EXPECT_EQ(rs.int64(1), 1);
  EXPECT_FALSE(rs.next());
}

TEST_F(DriveRecords, OnlineRecordsOfBothEnginesEndAsWaitingPendingDatabases) {
  // The local backup flag stays unset here, so the records go to the account's own folder under
  // var/lib instead of a drive.
  current_ = "rs@x.com";
  auto& records = service_->records();
  const std::string a = file("home/ann/one.txt");
  const std::string b = file("home/ann/two.txt");
  records.insertRecord(record(a), 2, false);
  records.insertRecord(record(b), 1, false);
  // The single closing call names engine 1, yet it has to finish the files of both engines: the
  // loop below accepts no name that still contains "progress".
  records.insertRecord(std::nullopt, 1, true);
  const std::string folder = root_.at("var/lib/tarsel/users/rs@x.com/LDB/");
  std::vector<std::string> waiting;
  for (const auto& n : names(folder)) {
    EXPECT_EQ(n.find("progress"), std::string::npos) << n;
    waiting.push_back(n);
  }
  ASSERT_EQ(waiting.size(), 2u);
  int rows = 0;
  for (const auto& n : waiting) {
    DatabaseHandle db(folder + n, *clock_);
    // These online databases are opened without a key, unlike the ones on a drive, which the other
    // tests open with open().
    ASSERT_TRUE(db.openWithOutKey());
    ResultSet rs = db.executeQuery("SELECT COUNT(*) FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = 'INSERT'");
    rows += rs.next() ? rs.int32(0) : 0;
  }
  EXPECT_EQ(rows, 2);

  // A de-duplicating account's online records go nowhere.
  dedup_.insert("dd@x.com");
  current_ = "dd@x.com";
  records.insertRecord(record(a), 1, true);
  EXPECT_FALSE(fs::exists(root_.at("var/lib/tarsel/users/dd@x.com")));
}

TEST_F(DriveRecords, DeDuplicatingDriveRowsGoStraightIntoTheComputerFolderInThrees) {
  dedup_.insert("bob@x.com");
  auto& records = service_->records();
  records.setIsLocalBackup(true);
  records.setVolumePathOfCurrentLocalBackup(drive_);
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(file("home/ann/D/f" + std::to_string(i)));
  auto dedupRecord = [&](const std::string& path) {
    Value r = record(path);
    r.set("mpcName", Value("Mac1"));
    // The checksum is "c" plus the last character of the path, so ".../f2" gets "c2" and each row
    // can be matched to its file.
    r.set("checkSum", Value("c" + path.substr(path.size() - 1)));
    return r;
  };
  const std::string master = drive_ + "/TarselLocal/bob@x.com/LDBNEW/Mac1/bob@x.com.mvenc";
  // This lambda hides the fixture's names() for the rest of the test: it lists database rows, not
  // files.
  auto names = [&] {
    DatabaseHandle db(master, *clock_);
    EXPECT_TRUE(db.open());
    std::vector<std::string> out;
    ResultSet rs = db.executeQuery("SELECT NAME, CHECKSUM FROM mvfile ORDER BY NAME");
    while (rs.next()) out.push_back(rs.text(0) + "|" + rs.text(1));
    return out;
  };
  for (int i = 0; i < 2; ++i) records.insertRecordinLocalDB(dedupRecord(files[i]), 1, false);
  // Two rows are still held back. The third fills a group and all three are written at once.
  EXPECT_TRUE(names().empty());
  records.insertRecordinLocalDB(dedupRecord(files[2]), 1, false);
  EXPECT_EQ(names(), (std::vector<std::string>{"'f0'|c0", "'f1'|c1", "'f2'|c2"}));
  // The last argument is true, so the fourth row is written although its group holds just one.
  records.insertRecordinLocalDB(dedupRecord(files[3]), 1, true);
  EXPECT_EQ(names().size(), 4u);
  EXPECT_FALSE(fs::exists(ldb()));  // nothing in the drive's plain database folder
}

TEST_F(DriveRecords, LocalManagerWritesTheRestoreDatabaseAndTheMonitorCanRemoveItems) {
  LocalTarselDBManager manager(service_->state(), false);
  LocalTarselDBManager::Account account;
  account.userName = "bob@x.com";
  account.destination = drive_;
  account.mpcName = "/STUDIO";
  account.password = "pw";
  manager.setUp(account);
  manager.setMIsLocalBackupRunning(true);
  const std::string keep = file("home/ann/Docs/keep.txt", 7);
  const std::string drop = file("home/ann/Docs/drop.txt", 9);
  auto progress = [](const std::string& path) {
    return Value::makeDictionary({{"filename", Value(path)}, {"VersionNumber", Value(2)}, {"mpcName", Value("STUDIO")},
                                  {"folderID", Value("F")}, {"encFilename", Value("e")}});
  };
  manager.addBackedUpFileDetails(progress(keep));
  manager.addBackedUpFileDetails(progress(drop));
  manager.addBackedUpFileDetails(progress(root_.at("home/ann/Docs")));  // a folder is skipped
  manager.addFilesToDB();
  // The rows must have been written before the database is read; without this wait the check could
  // run too early.
  manager.waitForWrites();
  const std::string restore = ldb() + "bob@x.com.mvenc";
  auto rows = [&] {
    DatabaseHandle db(restore, *clock_);
    EXPECT_TRUE(db.open());
    std::vector<std::string> out;
    ResultSet rs = db.executeQuery("SELECT NAME, FILE_SIZE, FILE_OR_FOLDER FROM mvfile ORDER BY NAME");
    while (rs.next()) out.push_back(rs.text(0) + "|" + rs.text(1) + "|" + rs.text(2));
    return out;
  };
  // The progress records carry no size, so 9 and 7 are the sizes of the files on disk. The names
  // are stored with their quotes.
  EXPECT_EQ(rows(), (std::vector<std::string>{"'drop.txt'|9|2", "'keep.txt'|7|2"}));

  // Removal looks for the drive under the restore destination, which is recorded apart from the
  // backup destination, so the same drive is registered a second time.
  mountDrive("Drive", "bob@x.com", "LocalRestoreDestinationDrivePath");
  service_->deleteRecordInLocalDB(Value::makeArray(
      {Value("DeleteFilesFromDB"),
       Value::makeDictionary({{"deleteArray", Value::makeArray({Value("/STUDIO" + drop)})},
                              {"UserName", Value("bob@x.com")},
                              {"Profile", Value("ann")}})}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"'keep.txt'|7|2"}));
  // A name that is not one path component is refused.
  service_->deleteRecordInLocalDB(Value::makeArray(
      {Value("DeleteFilesFromDB"),
       Value::makeDictionary({{"deleteArray", Value::makeArray({Value("/STUDIO" + keep)})},
                              {"UserName", Value("../bob@x.com")},
                              {"Profile", Value("ann")}})}));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(DriveRecords, RemovalRequestForAnUnmountedRestoreDriveCreatesNothingThere) {
  // The restore drive's file names a drive that is not mounted (its mount
  // point left behind, or gone): nothing may be made on the disk beneath.
  for (const bool leftBehind : {false, true}) {
    const std::string gone = root_.at(leftBehind ? "media/Left" : "media/Gone");
    if (leftBehind) fs::create_directories(gone);
    // The drive's file is written directly instead of through mountDrive(), so the path is known
    // but no mount stands behind it.
    root_.writeFile("home/ann/.local/share/tarsel/bob@x.com/LocalRestoreDestinationDrive.txt", gone);
    service_->deleteRecordInLocalDB(Value::makeArray(
        {Value("DeleteFilesFromDB"),
         Value::makeDictionary({{"deleteArray", Value::makeArray({Value("/STUDIO/home/ann/x.txt")})},
                                {"UserName", Value("bob@x.com")},
                                {"Profile", Value("ann")}})}));
    EXPECT_FALSE(fs::exists(gone + "/TarselLocal")) << gone;
    // On the first pass the folder must stay absent; on the second the leftover mount point must
    // survive.
    EXPECT_EQ(fs::exists(gone), leftBehind) << gone;
  }
}

// The drive is the backup user's: the manager makes its folder and database
// files with that user's rights, so they are hers, and a database name she
// made a hard link to one of root's files writes nothing into it.
TEST_F(DriveRecords, TheDrivesDatabaseFilesAreMadeAndWrittenAsTheBackupsUser) {
  // Giving files to another user and acting with that user's rights both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  root_.addUser("carol", 1000, 1000);
  ::chmod(root_.path().c_str(), 0755);
  ASSERT_EQ(::chown(drive_.c_str(), 1000, 1000), 0);
  const std::string kept = file("home/ann/Docs/kept.txt", 7);
  const std::string gone = file("home/ann/Docs/gone.txt", 3);
  for (const bool hardLink : {true, false}) {
    SCOPED_TRACE(hardLink ? "hard link to root's file" : "fresh drive");
    std::error_code ec;
    fs::remove_all(drive_ + "/TarselLocal", ec);
    const std::string rootsFile = root_.at("var/lib/roots.db");
    fs::create_directories(fs::path(rootsFile).parent_path());
    { std::ofstream(rootsFile) << ""; }
    ::chmod(rootsFile.c_str(), 0644);
    if (hardLink) {
      // The walk goes from the LDB folder up to the drive. The first step creates the whole chain,
      // owned by root, so every level has to be handed over one by one. The path ends in a slash,
      // so the first parent_path() merely drops it.
      for (fs::path p = ldb(); p != drive_; p = p.parent_path()) {
        fs::create_directories(p);
        ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0);
      }
      ASSERT_EQ(::link(rootsFile.c_str(), (ldb() + "bob@x.com.mvenc").c_str()), 0);
    }
    {
      LocalTarselDBManager manager(service_->state(), false);
      TarselDBManaging::DBAccount account;
      account.userName = "bob@x.com";
      account.profile = "carol";
      account.destination = drive_;
      account.mpcName = "/STUDIO";
      manager.setUp(account);
      manager.addBackedUpFileDetails(Value::makeDictionary({{"filename", Value(kept)}, {"VersionNumber", Value(1)},
                                                            {"mpcName", Value("STUDIO")}, {"folderID", Value("F")},
                                                            {"encFilename", Value("e")}}));
      manager.addFilesToDB();
      // A deletion is recorded in a separate pending database, which is the one ".mvt" file
      // counted below.
      manager.addFileToDelete(gone);
      manager.updaterTimer();
      manager.waitForWrites();
      manager.stopDBOperationImmediately();
    }
    EXPECT_EQ(fs::file_size(rootsFile), 0u) << "root's file was written through the link";
    std::size_t pending = 0;
    for (const auto& e : fs::recursive_directory_iterator(drive_ + "/TarselLocal")) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      // A hard link shares the inode and thus the owner of root's file, so the ownership check
      // cannot apply to this name.
      if (hardLink && e.path() == ldb() + "bob@x.com.mvenc") continue;
      EXPECT_EQ(st.st_uid, 1000u) << e.path();
      if (e.path().extension() == ".mvt") ++pending;
    }
    EXPECT_EQ(pending, 1u) << "the deletion's change file";
    if (!hardLink) {
      EXPECT_TRUE(fs::is_regular_file(ldb() + "bob@x.com.mvenc"));
    }
  }
}

}  // namespace
}  // namespace tarsel
