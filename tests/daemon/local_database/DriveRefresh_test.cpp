// The drive refresh: leftover Wi-Fi batches of a drive listed in "wifiMvt"
// are finished, and waiting pending databases are merged into the drive's
// master, only on a mounted drive the console user may use.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/database/local/DataBaseWrapper.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "daemon/local_database/DriveDatabaseRefresh.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "tests/daemon/local_database/LocalDatabaseWorld.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// Runs the drive refresh over prepared drive folders and checks what it renames, merges, deletes
// or leaves. The first test calls the Wi-Fi step alone on dummy files, where names are all that
// counts. The second builds real databases and runs the whole pass, which has to finish listed
// batches before merging so that their rows reach the master too. The last one takes away the
// conditions for a pass one at a time. Files on disk and the service's shared state are what
// carries over between passes, since each call uses a new refresh object.
class DriveRefresh : public test::LocalDatabaseWorld {
 protected:
  void SetUp() override { service_ = std::make_unique<TarselLocalDatabaseService>(services_); }
  DriveDatabaseRefresh refresh() { return DriveDatabaseRefresh(*service_->state(), service_->commonDatabaseHandler()); }
  // The content is a single "x", not a database, so such files suit tests that rename them or
  // expect them to be left alone.
  std::string touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    return path;
  }
  std::vector<std::string> wifiNames(const std::string& folder) {
    std::vector<std::string> out;
    // The match also catches the list itself, "wifiMvt", and the walk includes subfolders.
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.path().filename().string().find("wifi") != std::string::npos) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::unique_ptr<TarselLocalDatabaseService> service_;
};

TEST_F(DriveRefresh, FinishedBatchesAreRenamedAndAnEmptyListRemovesTheWifiFiles) {
  const std::string drive = mountDrive("Wifi", "w@x.com");
  const std::string f = drive + "/TarselLocal/w@x.com/LDB/";
  const std::string done = touch(f + "a.mvt.wifi_0");                // batch 0 ended
  const std::string running = touch(f + "b.mvt.wifi_1.progress");     // batch 1 still written
  touch(f + "sub/c.mvt.wifi_2.progress");
  // The list keeps the name a batch had while it was written. The first entry's ".progress" file
  // is gone but the name without it exists, so that batch has ended and becomes "a.mvt". The
  // second still exists under its listed name and stays listed. The last two match no file and are
  // dropped.
  ASSERT_TRUE(writePlistFile(f + "wifiMvt", Value::makeArray({Value(done + ".progress"), Value(running),
                                                               Value(f + "gone.mvt.wifi_3.progress"),
                                                               Value(root_.at("etc/passwd.x"))})));
  refresh().finishWifiBatches(f);
  EXPECT_TRUE(fs::exists(f + "a.mvt"));
  auto list = readPlistFile(f + "wifiMvt");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, Value::makeArray({Value(running)}));
  // The unlisted batch in the subfolder survives this pass because the list still has an entry.
  EXPECT_EQ(wifiNames(f), (std::vector<std::string>{"b.mvt.wifi_1.progress", "c.mvt.wifi_2.progress", "wifiMvt"}));

  // Batch 1 ends; the next pass empties the list and clears every Wi-Fi file.
  fs::rename(running, f + "b.mvt.wifi_1");
  // With batch 1 finished no entry remains, so this pass also deletes the unlisted
  // "c.mvt.wifi_2.progress" and the list file.
  refresh().finishWifiBatches(f);
  EXPECT_TRUE(fs::exists(f + "b.mvt"));
  EXPECT_TRUE(wifiNames(f).empty());
  EXPECT_TRUE(fs::exists(f + "a.mvt"));
}

TEST_F(DriveRefresh, PassMergesWaitingChangesOfAMountedDriveAndFinishesWifiLists) {
  wifi_.insert("w@x.com");
  lastLogin("w@x.com");
  const std::string drive = mountDrive("Wifi", "w@x.com");
  const std::string f = drive + "/TarselLocal/w@x.com/LDB/";
  {
    LocalTSDatabaseWrapper w(services_.fileDatabases);
    // The call with 1 makes the master and the one with 0 the pending database that takes the row.
    ASSERT_TRUE(w.initializeDatabaseAtPath(f, "w@x.com", 1));
    ASSERT_TRUE(w.initializeDatabaseAtPath(f, "w@x.com", 0));
    ASSERT_TRUE(w.insertRecord({"/STUDIO/a/f.txt", "d", 3, "NA", "NA", false, "NA", "NA", 1, "F", "STUDIO", "e"},
                               false, 0));
    w.commitTransaction();
    w.unInitializeDatabase();
  }
  std::string batch;
  {
    LocalTSDatabaseWrapper w(services_.fileDatabases);
    // The number has to be set before the database is opened, as it becomes part of the file name:
    // 0 gives ".mvt.wifi_0.progress".
    w.setWifvOrodovIndex(0);
    ASSERT_TRUE(w.initializeDatabaseAtPath(f, "w@x.com", 0));
    ASSERT_TRUE(w.insertRecord({"/STUDIO/a/g.txt", "d", 4, "NA", "NA", false, "NA", "NA", 1, "F", "STUDIO", "e"},
                               false, 0));
    w.commitTransaction();
    // The name is read before closing, since ending the batch renames the file while the list must
    // hold the name in use during writing.
    batch = w.tempFilePath();  // the batch's name while it was written
    w.unInitializeDatabase();  // the batch ended
  }
  ASSERT_NE(batch.find(".mvt.wifi_0.progress"), std::string::npos);
  ASSERT_TRUE(writePlistFile(f + "wifiMvt", Value::makeArray({Value(batch)})));
  refresh().updateLocalDBinBackground();
  EXPECT_FALSE(fs::exists(f + "wifiMvt"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(f)) left.push_back(e.path().filename().string());
  // Both pending databases were merged and deleted.
  EXPECT_EQ(left, std::vector<std::string>{"w@x.com.mvenc"});
  DatabaseHandle db(f + "w@x.com.mvenc", *clock_);
  ASSERT_TRUE(db.open());
  ResultSet rs = db.executeQuery("SELECT NAME FROM mvfile ORDER BY NAME");
  std::vector<std::string> merged;
  while (rs.next()) merged.push_back(rs.text(0));
  EXPECT_EQ(merged, (std::vector<std::string>{"'f.txt'", "'g.txt'"}));
  // This fixture sets no destination itself, so the value comes from the pass.
  EXPECT_EQ(service_->state()->localBackupDestinationPath(), drive);
}

TEST_F(DriveRefresh, UnmountedDriveAndRunningLocalBackupAreLeftAlone) {
  lastLogin("u@x.com");
  const std::string drive = root_.at("media/Gone");
  // Folder, drive record, pending file and master all exist; just the mount entry is absent, so
  // that alone must stop the pass.
  fs::create_directories(drive);
  root_.writeFile("home/ann/.local/share/tarsel/u@x.com/DestinationDrive.txt", drive);
  const std::string f = drive + "/TarselLocal/u@x.com/LDB/";
  const std::string pending = touch(f + "p.mvt");
  touch(f + "u@x.com.mvenc");
  refresh().updateLocalDBinBackground();
  EXPECT_TRUE(fs::exists(pending));

  // Now the drive counts as mounted, which leaves the running local backup as the reason to stop.
  mounts_->add(drive, "ext4", "/dev/sdc1", MountEntry::Kind::Removable);
  auto localBackup = std::make_shared<test::FakeLocalBackupRun>();
  localBackup->running = true;
  service_->setIsLocalBackup(localBackup);
  // A pass that goes ahead overwrites this path with the drive's, as the test above shows. Finding
  // "/kept" afterwards proves that the running backup's destination was not replaced.
  service_->state()->setLocalBackupDestinationPath("/kept");
  refresh().updateLocalDBinBackground();
  EXPECT_TRUE(fs::exists(pending));
  EXPECT_EQ(service_->state()->localBackupDestinationPath(), "/kept");
}

}  // namespace
}  // namespace tarsel
