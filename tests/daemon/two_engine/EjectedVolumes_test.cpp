// The backup-set volumes that go away during an interactive backup: a
// missing item on a volume that is not mounted names that volume once; an
// item elsewhere names none; an unmounted volume counts only when the set
// has an item on it.

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/daemon/two_engine/TwoEngineWorld.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

TEST(EjectedVolumes, MissingItemsNameTheirVolumeOnce) {
  test::TwoEngineWorld w;
  const std::string media = w.root.at("media");
  fs::create_directories(media + "/Disk/docs");
  w.mounts->add(media + "/Disk", "ext4", "/dev/sdb1", MountEntry::Kind::Removable);
  auto m = w.backupManager();
  struct Case {
    std::string missing;
    std::vector<std::string> after;  // the set afterwards
  };
  for (const Case& c : {Case{media + "/Photos/2024/a.jpg", {media + "/Photos"}},          // not mounted
                        Case{media + "/Photos/other.jpg", {media + "/Photos"}},           // named once
                        Case{w.root.at("home/mac/gone.txt"), {media + "/Photos"}},        // not on a volume
                        Case{media + "/Disk/docs/gone.txt", {media + "/Photos"}},         // mounted and usable
                        Case{media + "/Stick/x/y/z.txt", {media + "/Photos", media + "/Stick"}}}) {
    SCOPED_TRACE(c.missing);
    m->backupsetFileFolderDoesNotExistDuringEnumeration(c.missing);
    EXPECT_EQ(m->ejectedVolumeSetForInteractiveBackup(), c.after);
  }
}

TEST(EjectedVolumes, AnUnmountedVolumeCountsWhenTheSetHasAnItemOnIt) {
  test::TwoEngineWorld w;
  const std::string media = w.root.at("media");
  auto m = w.backupManager();
  m->setFileFolderSetForOperation({media + "/Disk/docs", w.root.at("home/mac/Documents")});
  m->volumeUnmountedDuringBackup(media + "/Other");
  EXPECT_TRUE(m->ejectedVolumeSetForInteractiveBackup().empty());
  m->volumeUnmountedDuringBackup(media + "/Disk/");
  m->volumeUnmountedDuringBackup(media + "/Disk");
  EXPECT_EQ(m->ejectedVolumeSetForInteractiveBackup(), std::vector<std::string>{media + "/Disk"});
  EXPECT_TRUE(w.traced("Volume UnMounted observed during interactive backup: " + media + "/Disk"));
}

}  // namespace
}  // namespace tarsel
