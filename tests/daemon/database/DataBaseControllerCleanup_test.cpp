// The cleanup table on a real cleanup database: list files, removals and the
// periodic selection, with "_" and "%" in names and with backup-set roots
// whose drive is not mounted.
#include <algorithm>
#include <set>

#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/database/DatabaseTestSupport.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

class CleanupTest : public DatabaseFixture {
 protected:
  std::shared_ptr<DataBaseController> startWithMounts(int type) {
    auto c = start(type);
    mounts_ = std::make_shared<FakeMountTable>();
    mounts_->roots = {root_.at("/media"), root_.at("/mnt")};
    mounts_->add(root_.path(), "ext4", "/dev/sda1");
    c->setMountTable(mounts_);
    return c;
  }
  std::vector<std::string> lines(const char* key, DataBaseController& c) {
    std::ifstream in(c.cleanupListPath(key));
    std::vector<std::string> out;
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  }
  static void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  // Waits for the cleanup queue by running a waiting call on it.
  static void drain(DataBaseController& c) { (void)c.fetchAndWriteFilesForCleanupForProfile("anna", "Online", {}); }

  std::shared_ptr<FakeMountTable> mounts_;
};

TEST_F(CleanupTest, ListsOfAFolderWithUnderscoreNeverReachTheLookalikeFolder) {
  auto c = startWithMounts(2);
  const std::string a = home_ + "/a_b";
  const std::string x = home_ + "/axb";
  touch(a + "/kept.jpg");
  touch(x + "/other.txt");
  c->updateCleanupTableWithFilePaths({a + "/kept.jpg", a + "/gone.mov", a + "/sub/deep.txt", x + "/other.txt",
                                      x + "/lost.txt"},
                                     "anna", "Online");
  EXPECT_TRUE(c->fetchAndWriteFilesForCleanupForProfile("anna", "Online", {a + "/"}));
  EXPECT_EQ(lines("ArchiveCleanupFileList", *c),
            (std::vector<std::string>{a + "/gone.mov", a + "/kept.jpg", a + "/sub/deep.txt"}));
  EXPECT_EQ(lines("ArchiveCleanupNewDBDeletedFileList", *c),
            (std::vector<std::string>{a + "/gone.mov", a + "/sub/deep.txt"}));
  // The deleted video adds its four thumbnail names under the computer's folder.
  const std::string server = "Studio" + a + "/gone.mov";
  EXPECT_EQ(lines("ArchiveCleanupNewDbThumbnailList", *c),
            (std::vector<std::string>{server + "_THINT", server + "_THSML", server + "_THTIN", server + "_THVID"}));

  // Removing the folder "/a_b/" removes its subtree, never "/axb/".
  c->removeDeletedFilesFromMvfile_cleanup({a + "/"}, "anna", "Online");
  drain(*c);
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup ORDER BY NAME"),
            (std::vector<std::string>{"'lost.txt'", "'other.txt'"}));
}

TEST_F(CleanupTest, RootsOfUnpluggedDrivesYieldNoEntries) {
  auto c = startWithMounts(2);
  // A volume under a mount root that is not mounted, and a drive of
  // /etc/fstab whose empty mount point is still there.
  const std::string volume = root_.at("/media/anna/Drive/photos");
  const std::string fstabDrive = root_.at("/data/disk2");
  fs::create_directories(fstabDrive);
  root_.writeFile("/etc/fstab", "# static\nUUID=1234 /data/disk2 ext4 defaults 0 2\n");
  c->updateCleanupTableWithFilePaths({volume + "/p1.jpg", fstabDrive + "/f.txt"}, "anna", "Online");
  EXPECT_TRUE(c->fetchAndWriteFilesForCleanupForProfile("anna", "Online", {volume + "/", fstabDrive + "/"}));
  EXPECT_FALSE(fs::exists(c->cleanupListPath("ArchiveCleanupFileList")));
  EXPECT_FALSE(fs::exists(c->cleanupListPath("ArchiveCleanupNewDBDeletedFileList")));
  EXPECT_TRUE(c->fetchFilesForPeriodicCleanupFromDBWithBackupset({volume + "/", fstabDrive + "/"}, "anna", "Online",
                                                                 "now")
                  .empty());

  // Once the drives are mounted, their files are listed.
  fs::create_directories(volume);
  mounts_->add(root_.at("/media/anna/Drive"), "vfat", "/dev/sdb1", MountEntry::Kind::Removable);
  mounts_->add(fstabDrive, "ext4", "UUID=1234");
  auto selected = c->fetchFilesForPeriodicCleanupFromDBWithBackupset({volume + "/", fstabDrive + "/"}, "anna",
                                                                     "Online", "now");
  EXPECT_EQ(selected.size(), 2u);
}

TEST_F(CleanupTest, DeletedBackupSetFolderOnAMountedVolumeIsSelectedButNotOneOnAnUnmountedVolume) {
  auto c = startWithMounts(2);
  // Both folders are gone from disk; only the drive of the second is unplugged.
  const std::string deleted = home_ + "/Gone";
  const std::string unplugged = root_.at("/media/anna/Drive/Gone");
  c->updateCleanupTableWithFilePaths({deleted + "/m.txt", unplugged + "/u.txt"}, "anna", "Online");
  EXPECT_TRUE(c->fetchAndWriteFilesForCleanupForProfile("anna", "Online", {deleted + "/", unplugged + "/"}));
  EXPECT_EQ(lines("ArchiveCleanupFileList", *c), std::vector<std::string>{deleted + "/m.txt"});
  EXPECT_EQ(lines("ArchiveCleanupNewDBDeletedFileList", *c), std::vector<std::string>{deleted + "/m.txt"});
  const auto selected =
      c->fetchFilesForPeriodicCleanupFromDBWithBackupset({deleted + "/", unplugged + "/"}, "anna", "Online", "now");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].filePath, deleted + "/m.txt");
}

TEST_F(CleanupTest, PeriodicSelectionWithPercentInNamesAndSyncDates) {
  auto c = startWithMounts(2);
  const std::string pct = home_ + "/100%";
  const std::string other = home_ + "/100x";
  fs::create_directories(pct);
  fs::create_directories(other);
  c->updateCleanupTableWithFilePaths({pct + "/a.txt", other + "/b.txt", home_ + "/c_d.txt", home_ + "/cxd.txt"},
                                     "anna", "Online");
  auto folder = c->fetchFilesForPeriodicCleanupFromDBWithBackupset({pct + "/"}, "anna", "Online", "2024-03-01");
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(folder[0].filePath, pct + "/a.txt");
  EXPECT_EQ(folder[0].syncDate, std::optional<std::string>("NA"));
  touch(home_ + "/c_d.txt");
  auto file = c->fetchFilesForPeriodicCleanupFromDBWithBackupset({home_ + "/c_d.txt"}, "anna", "Online", "t");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].filePath, home_ + "/c_d.txt");

  c->updateSyncDateInMvfilescleanupForFiles({{pct + "/a.txt", "2024-03-02 10:00:00"}, {home_ + "/new/x.txt", "d"}},
                                            "anna", "Online");
  drain(*c);
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT SYNC_DATE FROM mvfile_cleanup WHERE NAME = '''a.txt'''"),
            std::vector<std::string>{"2024-03-02 10:00:00"});
  // The update made the missing folder row and changed nothing else.
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT COUNT(*) FROM mvfolder WHERE NAME = ?", {SqlValue("'" + home_ + "/new/'")}),
            std::vector<std::string>{"1"});
  EXPECT_EQ(c->fetchTotalFileCountFromMvfiles_cleanupforProfile("anna", "Online"), 4);
  EXPECT_EQ(c->fetchTotalFileCountFromMvfiles_cleanupforProfile("nobody", "Online"), 0);
}

TEST_F(CleanupTest, MultiComputerTwinsStayOnTheirComputersRows) {
  auto c = startWithMounts(0);
  const std::string docs = home_ + "/Docs";
  fs::create_directories(docs);
  c->updateCleanupTableWithFilePaths({docs + "/mine.txt"}, "anna", "Online");
  // The same folder path for another computer of the account.
  c->cleanupDatabaseQ()->inTransaction([&](DatabaseHandle& h, bool&) {
    c->insertFolderNameInProductionDBWithName(docs, "Laptop", h);
    auto id = c->fetchDiridProductionUserForParentFolderName(docs, "Laptop", h);
    ASSERT_TRUE(id);
    ASSERT_TRUE(h.executeUpdate("INSERT INTO mvfile_cleanup (DIRID, NAME, BKSET_NAME) VALUES (?, ?, ?)",
                                SqlArguments{SqlValue(std::stoll(*id)), SqlValue("'theirs.txt'"),
                                             SqlValue("Default Backupset_anna")}));
  });
  EXPECT_TRUE(c->fetchAndWriteFilesForProductionCleanupForProfile("anna", "Online", {docs + "/"}));
  EXPECT_EQ(lines("ArchiveCleanupFileList", *c), std::vector<std::string>{docs + "/mine.txt"});
  // Type 0: the thumbnail and server path is the local path itself.
  c->removeDeletedFilesFromProductionMvfile_cleanup({docs + "/"}, "anna", "Online", "Studio");
  drain(*c);
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), std::vector<std::string>{"'theirs.txt'"});

  // Continuous-protection inserts: a second insert of a path leaves one row.
  EXPECT_TRUE(c->insertRecordsToProductionCleanupTableWithFilePathDetails({docs + "/cdp.jpg"}, "anna", "Online"));
  EXPECT_TRUE(c->insertRecordsToProductionCleanupTableWithFilePathDetails({docs + "/cdp.jpg"}, "anna", "Online"));
  drain(*c);
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT THUMB, BACKUP_STATUS FROM mvfile_cleanup WHERE NAME = '''cdp.jpg'''"),
            std::vector<std::string>{"1|1"});
}

TEST_F(CleanupTest, RemovalAsksTheServerListToForgetTheSameFiles) {
  auto c = startWithMounts(2);
  // Records the paths the server list is asked to forget.
  struct Forgetting final : AccountDatabaseRemovalService {
    void removeDeletedFiles(const std::vector<std::string>& paths, const std::string&,
                            const std::optional<std::string>& mpc) override {
      EXPECT_FALSE(mpc);
      forgotten = paths;
    }
    std::vector<std::string> forgotten;
  };
  auto removal = std::make_shared<Forgetting>();
  const auto& forgotten = removal->forgotten;
  c->setAccountDatabaseRemoval(removal);
  c->updateCleanupTableWithFilePaths({"/notes.txt", home_ + "/a.txt"}, "anna", "Online");
  c->removeDeletedFilesFromMvfile_cleanup({"/notes.txt", home_ + "/a.txt/", ""}, "anna", "Online");
  drain(*c);
  EXPECT_EQ(forgotten.size(), 3u);
  // "/notes.txt" lies under the root folder row; "a.txt/" names a folder, not the file.
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), std::vector<std::string>{"'a.txt'"});
}

}  // namespace
}  // namespace tarsel::test
