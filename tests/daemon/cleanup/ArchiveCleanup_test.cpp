// The archive cleanup of a profile: the backup set it fetches for, the
// messages to the client, and the deletion result file it accepts.
#include <sys/stat.h>

#include "foundation/users/UserDS.h"
#include "tests/daemon/cleanup/CleanupWorld.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

class ArchiveCleanupTest : public CleanupWorld {
 protected:
  std::string listPath() { return db_->cleanupListPath("ArchiveCleanupFileList"); }
  std::vector<std::string> listLines() {
    std::vector<std::string> out;
    std::ifstream in(listPath());
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& s : sent_) {
      EXPECT_EQ(s.tag, 100);
      EXPECT_EQ(s.message.stringFor("type"), "archiveCleanup");
      const Value* data = s.message.get("data");
      EXPECT_TRUE(data && data->stringFor("profile") == "anna" && data->stringFor("UserName") == "alice" &&
                  data->stringFor("backuptype") == "Online");
      out.push_back(data ? data->stringFor("state") : "");
    }
    return out;
  }
};

TEST_F(ArchiveCleanupTest, BackupSetKeepsVolumePathsOnlyWhileTheirDiskIsMounted) {
  startDatabase(2);
  const std::string docs = home_ + "/docs";
  const std::string usb = root_.at("/media/anna/USB");
  const std::string usbLookalike = root_.at("/media/anna/USB2");
  fs::create_directories(usb);
  backupSet({{"/", true}, {docs, true}, {home_ + "/notes.txt", false}, {usb + "/photos", true},
             {usbLookalike + "/x", true}});
  ArchiveCleanupController c(archiveServices(), "alice", "anna");

  // No disk mounted in the mount roots: no volume path stays.
  auto set = c.backupSetForCleanup();
  std::sort(set.begin(), set.end());
  EXPECT_EQ(set, (std::vector<std::string>{"/", docs + "/", home_ + "/notes.txt"}));

  // The USB disk mounted: its paths stay, not those of a lookalike name.
  mounts_->add(usb, "vfat", "/dev/sdb1", MountEntry::Kind::Removable);
  set = c.backupSetForCleanup();
  std::sort(set.begin(), set.end());
  EXPECT_EQ(set, (std::vector<std::string>{"/", docs + "/", home_ + "/notes.txt", usb + "/photos/"}));

  // The chosen part: exact matches of backup-set paths only.
  EXPECT_EQ(c.filterBackupSet({docs, docs + "/", "/nowhere"}), (std::vector<std::string>{docs + "/"}));
}

TEST_F(ArchiveCleanupTest, TheRegistrysCleanupFetchesTheListsAndTellsTheClient) {
  startDatabase(2);
  const std::string docs = home_ + "/docs";
  touch(docs + "/kept.txt");
  db_->updateCleanupTableWithFilePaths({docs + "/kept.txt", docs + "/gone.txt"}, "anna", "Online");
  backupSet({{docs, true}});
  RegistryFactories f;
  f.archiveCleanupController = makeArchiveCleanupFactory(archiveServices());
  UserDS registry(UserDS::Services{});
  registry.setFactories(std::move(f));

  // The request's handler finds the cleanup in the registry as a runner.
  auto runner = std::dynamic_pointer_cast<ArchiveCleanupRunner>(registry.getArchiveControllerForProfile("anna", "alice"));
  ASSERT_TRUE(runner);
  auto controller = std::dynamic_pointer_cast<ArchiveCleanupController>(runner);
  ASSERT_TRUE(controller);
  runner->prepareArchiveCleanup(nullptr, "anna", "alice");
  EXPECT_TRUE(runner->performCleanupForArchiveCleanup(true));
  EXPECT_EQ(states(), (std::vector<std::string>{"FetchComplete"}));
  EXPECT_EQ(listLines(), (std::vector<std::string>{docs + "/gone.txt", docs + "/kept.txt"}));
  EXPECT_TRUE(controller->isCleanupInProgress());

  // A selective request whose paths match nothing fetches with an empty set.
  sent_.clear();
  runner->performSelectiveCleanupForArchiveCleanup({"/elsewhere"});
  EXPECT_EQ(states(), (std::vector<std::string>{"FetchComplete"}));

  // The result file names the deleted entry: it leaves the cleanup table and the file goes.
  const std::string result = touch(home_ + "/Desktop/deleted.txt", docs + "/gone.txt\n");
  runner->completeCleanupOperationForFilePath(result);
  EXPECT_FALSE(controller->isCleanupInProgress());
  const auto rows = cleanupRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("kept.txt"), std::string::npos);
  EXPECT_FALSE(fs::exists(result));
}

TEST_F(ArchiveCleanupTest, FullFetchWithoutNotifySendsNothing) {
  startDatabase(2);
  backupSet({});
  ArchiveCleanupController c(archiveServices(), "alice", "anna");
  EXPECT_TRUE(c.performCleanupForArchiveCleanup(false));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(c.isCleanupInProgress());
}

TEST_F(ArchiveCleanupTest, ForeignResultFilesAreNeitherReadNorRemoved) {
  startDatabase(2);
  const std::string docs = home_ + "/docs";
  db_->updateCleanupTableWithFilePaths({docs + "/a.txt", docs + "/b.txt"}, "anna", "Online");
  ArchiveCleanupController c(archiveServices(), "alice", "anna");

  // Outside the profile's home, a link inside it (even to a file of the
  // home), and a folder: each refused, each left where it was.
  const std::string outside = root_.at("/etc/tarsel-list.txt");
  root_.writeFile("/etc/tarsel-list.txt", docs + "/a.txt\n");
  const std::string target = touch(home_ + "/real.txt", docs + "/a.txt\n");
  const std::string link = home_ + "/link.txt";
  fs::create_symlink(target, link);
  const std::string viaLinkedFolder = home_ + "/linked";
  fs::create_directories(root_.at("/var/other"));
  root_.writeFile("/var/other/list.txt", docs + "/a.txt\n");
  fs::create_directory_symlink(root_.at("/var/other"), viaLinkedFolder);
  const std::string folder = home_ + "/afolder";
  fs::create_directories(folder);
  for (const std::string& p : {outside, link, viaLinkedFolder + "/list.txt", folder, home_ + "/../anna/link.txt"}) {
    c.completeCleanupOperationForFilePath(p);
    EXPECT_FALSE(c.isCleanupInProgress());
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(root_.at("/var/other/list.txt")));
  EXPECT_EQ(cleanupRows().size(), 2u);

  if (::geteuid() == 0) {
    // A regular file in the home that another user owns.
    const std::string foreign = touch(home_ + "/foreign.txt", docs + "/a.txt\n");
    ASSERT_EQ(::chown(foreign.c_str(), ::getuid() + 1, ::getgid()), 0);
    c.completeCleanupOperationForFilePath(foreign);
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_EQ(cleanupRows().size(), 2u);
  }
  // A missing file and no file at all: only traced.
  c.completeCleanupOperationForFilePath(home_ + "/missing.txt");
  c.completeCleanupOperationForFilePath(std::nullopt);
  // The profile's own file is accepted.
  c.completeCleanupOperationForFilePath(target);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(cleanupRows().size(), 1u);
}

}  // namespace
}  // namespace tarsel::test
