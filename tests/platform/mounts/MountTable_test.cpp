/*
 * Tests the reading of mountinfo text, the sorting of mounts into local, removable and network
 * ones, and the search for the mount that holds a path. A recorded table is parsed directly, then
 * written under a temporary root together with a small sysfs tree, from which the real table
 * learns what kind of disk is behind a device number. Mount points then come back with the root in
 * front, so expectations go through root.at(). A fake table covers stacked mounts, and the last
 * test reads the machine's own table.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/mounts/FakeMountTable.h"
#include "platform/mounts/MountInfo.h"
#include "platform/mounts/RealMountTable.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using Kind = MountEntry::Kind;

// Recorded from a laptop with a USB stick, a USB disk, an SD card, an NFS
// export, an SMB share and an SSHFS mount (options shortened).
constexpr const char* kMountInfo =
    "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "24 22 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw\n"
    "45 22 259:1 / /boot/efi rw,relatime shared:29 - vfat /dev/nvme0n1p1 rw,fmask=0077,dmask=0077,codepage=437\n"
    "310 22 8:17 / /media/alice/KINGSTON rw,nosuid,nodev,relatime shared:170 - vfat /dev/sdb1 "
    "rw,uid=1000,gid=1000,fmask=0022,dmask=0022,codepage=437,iocharset=ascii,shortname=mixed,utf8\n"
    "320 22 8:33 / /run/media/alice/My\\040Passport rw,nosuid,nodev,relatime shared:180 - exfat /dev/sdc1 "
    "rw,uid=1000,gid=1000,fmask=0022,dmask=0022\n"
    "330 22 0:55 / /mnt/nas rw,relatime shared:190 - nfs4 nas.local:/export/backup rw,vers=4.2,rsize=1048576\n"
    "340 22 0:56 / /mnt/share rw,relatime shared:200 - cifs //fileserver/team rw,vers=3.1.1,cache=strict\n"
    "350 22 0:57 / /home/alice/remote rw,nosuid,nodev,relatime shared:210 - fuse.sshfs alice@host:/srv "
    "rw,user_id=1000,group_id=1000\n"
    "360 22 179:1 / /media/alice/SDCARD rw,nosuid,nodev,relatime shared:220 - vfat /dev/mmcblk0p1 rw\n";

// A sysfs tree for the block devices of the recording.
void makeSysfs(const test::TempRoot& root) {
  struct Disk {
    const char* majorMinor;
    const char* diskPath;  // below /sys/devices
    const char* partition;
    const char* removable;
  };
  // Each disk settles one case. sdb has the removable flag set. sdc has it cleared, as USB disks
  // do, but its path runs through usb2. The SD card also has it cleared and sits below mmc_host.
  // The two NVMe partitions have neither sign and must stay local.
  const Disk disks[] = {
      {"259:2", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "nvme0n1p2", "0"},
      {"259:1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "nvme0n1p1", "0"},
      {"8:17", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb1", "1"},
      {"8:33", "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc", "sdc1", "0"},
      {"179:1", "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "mmcblk0p1", "0"},
  };
  for (const auto& d : disks) {
    const std::string disk = std::string("/sys/devices/") + d.diskPath;
    // The flag belongs to the disk, one folder above the partition that the device number leads
    // to, so a reader has to go up from the partition to find it.
    root.writeFile(disk + "/removable", std::string(d.removable) + "\n");
    root.writeFile(disk + "/" + d.partition + "/partition", "1\n");
    fs::create_directories(root.at("/sys/dev/block"));
    // As in a real sysfs, the entry under /sys/dev/block is a link into the device tree. Following
    // it is what reveals the bus: 8:33 leads to a path that contains usb2.
    fs::create_directory_symlink(root.at(disk + "/" + d.partition), root.at(std::string("/sys/dev/block/") + d.majorMinor));
  }
}

TEST(MountInfoTest, ParsesFieldsAndUndoesOctalEscapes) {
  const auto entries = parseMountInfo(kMountInfo);
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[0].mountId, 22);
  EXPECT_EQ(entries[0].parentId, 1);
  EXPECT_EQ(entries[0].device, "259:2");
  EXPECT_EQ(entries[0].mountPoint, "/");
  EXPECT_EQ(entries[0].fsType, "ext4");
  EXPECT_EQ(entries[0].source, "/dev/nvme0n1p2");
  // These are the options of the mount, from before the " - " separator; the file system's own
  // options after it, such as uid=1000, are not mixed in.
  EXPECT_EQ(entries[4].options, "rw,nosuid,nodev,relatime");
  // The table writes a space as \040, octal for 32, because a bare space would split the field.
  EXPECT_EQ(entries[5].mountPoint, "/run/media/alice/My Passport");
  EXPECT_EQ(entries[6].source, "nas.local:/export/backup");
}

TEST(MountInfoTest, SkipsMalformedLines) {
  // A bad line is dropped without losing the lines after it. The good one carries two optional
  // fields, master:1 and propagate_from:2; their number varies from line to line, so the type and
  // source must be counted from the separator and not from the start.
  const auto entries = parseMountInfo(
      "garbage\n"
      "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 ext3 /dev/root rw\n"  // no separator
      "x 35 98:0 / /mnt/a rw - ext3 /dev/root rw\n"                          // id not a number
      "37 35 98:0 / relative rw - ext3 /dev/root rw\n"                       // mount point not absolute
      "38 35 98:0 / /mnt/b rw - ext3\n"                                      // no source
      "\n"
      "39 35 98:0 / /mnt/ok rw master:1 propagate_from:2 - ext3 /dev/root rw\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mountPoint, "/mnt/ok");
}

TEST(MountInfoTest, RecognisesNetworkFileSystems) {
  EXPECT_TRUE(isNetworkFileSystem("nfs4", "nas:/x"));
  EXPECT_TRUE(isNetworkFileSystem("cifs", "//srv/share"));
  EXPECT_TRUE(isNetworkFileSystem("fuse.sshfs", "a@b:/"));
  EXPECT_TRUE(isNetworkFileSystem("smbfs", "//srv/share"));
  // The plain type "fuse" says nothing about a network; the leading // of the source decides.
  EXPECT_TRUE(isNetworkFileSystem("fuse", "//srv/share"));  // by its source
  EXPECT_FALSE(isNetworkFileSystem("ext4", "/dev/sda1"));
  EXPECT_FALSE(isNetworkFileSystem("vfat", "/dev/sdb1"));
  EXPECT_FALSE(isNetworkFileSystem("tmpfs", "tmpfs"));
}

TEST(RealMountTableTest, ClassifiesRecordedMountsUnderTheSandboxRoot) {
  // The root has to exist before the table is made, because the default-constructed table looks
  // for its files below it.
  test::TempRoot root;
  root.writeFile("/proc/self/mountinfo", kMountInfo);
  makeSysfs(root);
  RealMountTable table;
  const auto all = table.mounts();
  ASSERT_EQ(all.size(), 10u);
  auto find = [&](const std::string& mp) {
    for (const auto& e : all)
      if (e.mountPoint == root.at(mp)) return e;
    // ADD_FAILURE does not leave the function, so an empty entry is returned and the test goes on
    // to its other mounts.
    ADD_FAILURE() << "no mount at " << mp;
    return MountEntry{};
  };
  EXPECT_EQ(all[0].mountPoint, root.path());  // "/" is the root itself
  EXPECT_EQ(all[0].kind, Kind::Local);
  EXPECT_EQ(find("/boot/efi").kind, Kind::Local);                   // internal FAT partition
  EXPECT_EQ(find("/media/alice/KINGSTON").kind, Kind::Removable);   // removable flag
  EXPECT_EQ(find("/run/media/alice/My Passport").kind, Kind::Removable);  // USB bus
  EXPECT_EQ(find("/media/alice/SDCARD").kind, Kind::Removable);     // SD card slot
  EXPECT_EQ(find("/mnt/nas").kind, Kind::Network);
  EXPECT_EQ(find("/mnt/share").kind, Kind::Network);
  EXPECT_EQ(find("/home/alice/remote").kind, Kind::Network);

  std::vector<std::string> volumes;
  for (const auto& v : table.volumes()) volumes.push_back(v.mountPoint);
  // The volumes keep the order of the mount table, which puts the SD card last. The SSHFS mount in
  // the home folder is missing here although its kind is Network, so the kind alone does not make
  // a volume.
  EXPECT_EQ(volumes, (std::vector<std::string>{root.at("/media/alice/KINGSTON"), root.at("/run/media/alice/My Passport"),
                                               root.at("/mnt/nas"), root.at("/mnt/share"),
                                               root.at("/media/alice/SDCARD")}));
  EXPECT_EQ(table.startupVolumePath(), root.path());
  EXPECT_EQ(table.mountRoots().front(), root.at("/media"));
}

TEST(RealMountTableTest, FindsTheMountHoldingAPath) {
  test::TempRoot root;
  root.writeFile("/proc/self/mountinfo", kMountInfo);
  RealMountTable table;
  EXPECT_EQ(table.mountContaining(root.at("/media/alice/KINGSTON/DCIM/a.jpg"))->fsType, "vfat");
  // A mount point matches by whole path components: KINGSTONX begins with the same letters as the
  // stick's folder but belongs to the ext4 root.
  EXPECT_EQ(table.mountContaining(root.at("/media/alice/KINGSTONX"))->fsType, "ext4");
  EXPECT_EQ(table.mountContaining(root.at("/home/alice"))->fsType, "ext4");
  // Every mount point of this table lies under the temporary root, "/" included, so a path outside
  // it has no mount.
  EXPECT_FALSE(table.mountContaining("/elsewhere"));
}

TEST(RealMountTableTest, LaterMountHidesEarlierOneOnTheSamePoint) {
  FakeMountTable table;
  table.add("/", "ext4", "/dev/sda1");
  table.add("/media/u/DISK", "ext4", "/dev/sdb1", Kind::Removable);
  // Mounted over the entry above; the later one is what a path on this point reaches, and the
  // volume must be listed once, not twice.
  table.add("/media/u/DISK", "vfat", "/dev/sdc1", Kind::Removable);
  const auto volumes = table.volumes();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].source, "/dev/sdc1");
  EXPECT_EQ(table.mountContaining("/media/u/DISK/x")->fsType, "vfat");
}

TEST(RealMountTableTest, MissingTableAndRealSizes) {
  test::TempRoot root;
  RealMountTable table;
  EXPECT_TRUE(table.mounts().empty());
  // The sizes come from the real file system behind the path, so they are available even though
  // this root has no mount table.
  auto space = table.spaceOf(root.path());
  ASSERT_TRUE(space);
  EXPECT_GT(space->totalBytes, 0u);
  EXPECT_LE(space->freeBytes, space->totalBytes);
  EXPECT_FALSE(table.spaceOf(root.at("/no/such/folder")));
}

TEST(RealMountTableTest, ReadsTheMachinesOwnTable) {
  // Explicit paths take the place of the temporary root, and the root "/" leaves the mount points
  // as the kernel gives them.
  RealMountTable table(RealMountTable::Options{"/proc/self/mountinfo", "/sys", "/"});
  const auto all = table.mounts();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(table.mountContaining("/proc/self"));
  EXPECT_EQ(table.startupVolumePath(), "/");
}

}  // namespace
}  // namespace tarsel
