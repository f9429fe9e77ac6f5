/*
 * Exercises the parts of MVUtility that ask the system about itself: login history, mounted
 * volumes, machine identity, processes and the Wi-Fi disk list. Fakes stand in for the console,
 * the mounts, the machine and the process table, while the login history and property lists are
 * real files below a temporary root. Many tests change one fact at a time and ask again, so their
 * steps build on each other and their order matters. The set of network devices is kept by the
 * class between calls and has to be filled before it is queried.
 */
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "platform/mounts/FakeMountTable.h"
#include "platform/processes/FakeProcessTable.h"
#include "tests/foundation/utils/UtilityFakes.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using M = MVUtility;
namespace fs = std::filesystem;

// Appends one login record to a wtmp-format file (created when missing).
void record(const std::string& wtmp, short type, const char* user, const char* line, long when) {
  // updwtmpx appends to an existing file and does not create one, so an empty file has to be there
  // first.
  if (!fs::exists(wtmp)) std::ofstream(wtmp, std::ios::binary);
  utmpx u{};
  u.ut_type = type;
  u.ut_pid = 1234;
  // The record starts out zeroed and at most size - 1 characters are copied, so both texts stay
  // terminated.
  std::strncpy(u.ut_user, user, sizeof u.ut_user - 1);
  std::strncpy(u.ut_line, line, sizeof u.ut_line - 1);
  // The type of tv_sec differs between platforms, so the cast takes it from the field itself.
  u.ut_tv.tv_sec = static_cast<decltype(u.ut_tv.tv_sec)>(when);
  ::updwtmpx(wtmp.c_str(), &u);
}

TEST(MVUtilitySystemTest, LastConsoleLoginFromTheLoginHistory) {
  test::TempRoot root;
  const std::string wtmp = root.at("/var/log/wtmp");
  fs::create_directories(root.at("/var/log"));
  EXPECT_EQ(M::lastConsoleUserName(), "");  // no history at all
  record(wtmp, BOOT_TIME, "reboot", "~", 100);
  record(wtmp, USER_PROCESS, "alice", "tty2", 200);
  record(wtmp, USER_PROCESS, "bob", ":0", 300);
  record(wtmp, USER_PROCESS, "mallory", "pts/3", 400);  // a terminal session, not the console
  record(wtmp, DEAD_PROCESS, "", "tty2", 500);
  // The newest entry does not win by itself: the record at 500 is the end of a session and the one
  // at 400 belongs to a pts terminal, which leaves bob on :0 at 300.
  EXPECT_EQ(M::lastConsoleUserName(), "bob");
  record(wtmp, USER_PROCESS, "alice", "tty2", 600);
  EXPECT_EQ(M::lastConsoleUserNameFromLoginHistory(wtmp), "alice");
}

TEST(MVUtilitySystemTest, ConsoleUserFallsBackToTheLoginHistory) {
  test::TempRoot root;
  fs::create_directories(root.at("/var/log"));
  test::TableAccounts accounts;
  accounts.add("alice", 1000, root.at("/home/alice"));
  test::FixedConsoleUser console;
  console.user = "alice";
  EXPECT_EQ(M::currentConsoleUserName(console), "alice");
  EXPECT_EQ(M::getConsoleUserName(console, accounts), "alice");
  console.user = "loginwindow";  // no home folder: the history decides
  // The history file does not exist yet, so the fallback has nothing to offer and the result is
  // empty.
  EXPECT_EQ(M::getConsoleUserName(console, accounts), "");
  record(root.at("/var/log/wtmp"), USER_PROCESS, "carol", "tty1", 10);
  // carol is not in the account table, so a name from the history is returned without the check
  // for a home that the console name has to pass.
  EXPECT_EQ(M::getConsoleUserName(console, accounts), "carol");
  console.user.reset();
  EXPECT_EQ(M::getConsoleUserName(console, accounts), "carol");
}

// Supplies a mount table with a startup volume, two more partitions of the same disk, two
// removable disks and two network shares, of which one lies outside the usual mount roots. The
// order of the add calls is the order the tests expect in their lists.
class MVUtilityVolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mounts.startup = "/";
    mounts.add("/", "ext4", "/dev/nvme0n1p2");
    mounts.add("/boot/efi", "vfat", "/dev/nvme0n1p1");
    mounts.add("/media/alice/Backup", "ext4", "/dev/sdb1", MountEntry::Kind::Removable);
    mounts.add("/media/alice/CAMERA", "vfat", "/dev/sdc1", MountEntry::Kind::Removable);
    mounts.add("/mnt/nas", "nfs4", "nas:/export", MountEntry::Kind::Network);
    mounts.add("/srv/share", "cifs", "//fs/share", MountEntry::Kind::Network);
    mounts.add("/home", "ext4", "/dev/nvme0n1p3");
  }
  FakeMountTable mounts;
};

TEST_F(MVUtilityVolumesTest, ListsTheStartupVolumeAndTheVolumesBelowTheMountRoots) {
  // /boot/efi, /srv/share and /home are mounted but lie below no mount root, so they are left out.
  EXPECT_EQ(M::listMountedVolumesPaths(mounts),
            (std::vector<std::string>{"/", "/media/alice/Backup", "/media/alice/CAMERA", "/mnt/nas"}));
  // The slash at the end does not matter, but a folder inside the volume is not a volume.
  EXPECT_TRUE(M::isVolume("/media/alice/Backup/", mounts));
  EXPECT_TRUE(M::isVolume("/", mounts));
  EXPECT_FALSE(M::isVolume("/media/alice/Backup/folder", mounts));
  // The path need not exist or be a mount point: the file system is that of the volume holding it.
  // CAMERAS only shares its first letters with CAMERA and so belongs to the ext4 volume at "/".
  EXPECT_TRUE(M::isFATFileSystem("/media/alice/CAMERA/DCIM/IMG_1.JPG", mounts));
  EXPECT_TRUE(M::isFATFileSystem("/boot/efi", mounts));
  EXPECT_FALSE(M::isFATFileSystem("/media/alice/Backup", mounts));
  EXPECT_FALSE(M::isFATFileSystem("/media/alice/CAMERAS", mounts));
}

TEST_F(MVUtilityVolumesTest, NetworkAndRemovableVolumeSet) {
  // IsNetworkDrive takes no mount table and answers from the set stored by this call, so a change
  // in the mounts shows only after another update.
  M::updateListOfNetworkDevices(mounts);
  EXPECT_TRUE(M::IsNetworkDrive("/mnt/nas/photos/a.jpg"));
  EXPECT_TRUE(M::IsNetworkDrive("/srv/share/x"));      // a network share outside the mount roots
  EXPECT_TRUE(M::IsNetworkDrive("/media/alice/CAMERA"));
  // Removable disks are in the set as well, so a true answer does not prove that the volume is on
  // the network.
  EXPECT_TRUE(M::IsNetworkDrive("/media/alice/Backup/2024"));
  EXPECT_FALSE(M::IsNetworkDrive("/media/alice/Backup2/x"));  // only at a folder boundary
  EXPECT_FALSE(M::IsNetworkDrive("/mnt/nasty"));
  EXPECT_FALSE(M::IsNetworkDrive("/home/alice"));
  FakeMountTable empty;
  // An update replaces the old set rather than adding to it. Emptying it here also leaves nothing
  // behind for other tests in the process.
  M::updateListOfNetworkDevices(empty);
  EXPECT_FALSE(M::IsNetworkDrive("/mnt/nas/photos/a.jpg"));
}

TEST_F(MVUtilityVolumesTest, PartitionListLeavesOutTheStartupVolumeAndShares) {
  test::TempRoot root;
  ASSERT_TRUE(M::writePartitionDetailsAtPath(root.at("/partitions.plist"), mounts));
  auto list = readPlistFile(root.at("/partitions.plist"));
  ASSERT_TRUE(list);
  // /boot/efi and /home are listed although they lie outside the mount roots, since they are local
  // partitions. The entries keep the order of the mount table.
  EXPECT_EQ(*list, Value::makeArray({"/boot/efi", "/media/alice/Backup", "/media/alice/CAMERA", "/home"}));
}

TEST(MVUtilitySystemTest, TimeMachineFoldersOnVolumes) {
  test::TempRoot root;
  FakeMountTable mounts;
  mounts.roots = {root.at("/media")};
  mounts.startup = root.path();
  mounts.add(root.at("/media/u/TM"), "hfsplus", "/dev/sdb2", MountEntry::Kind::Removable);
  mounts.add(root.at("/media/u/Other"), "ext4", "/dev/sdc1", MountEntry::Kind::Removable);
  fs::create_directories(root.at("/media/u/Other"));
  // Both volumes are mounted but neither holds a Backups.backupdb folder yet; the hfsplus type
  // alone is not enough.
  EXPECT_FALSE(M::isTimeMachineFolderPresent(mounts));
  fs::create_directories(root.at("/media/u/TM/Backups.backupdb"));
  EXPECT_EQ(M::timeMachineFolders(mounts), std::vector<std::string>{root.at("/media/u/TM/Backups.backupdb")});
  EXPECT_TRUE(M::isTimeMachineFolderPresent(mounts));
  EXPECT_TRUE(M::isTimeMachineFolderPresentLocallyAndInBackupSet({root.at("/media/u/TM/Backups.backupdb")}, mounts));
  // A backup set entry also counts when it lies inside a Backups.backupdb folder at some other
  // place than the local one.
  EXPECT_TRUE(M::isTimeMachineFolderPresentLocallyAndInBackupSet({"/x/Backups.backupdb/y"}, mounts));
  EXPECT_FALSE(M::isTimeMachineFolderPresentLocallyAndInBackupSet({"/home/u/Documents"}, mounts));
}

TEST(MVUtilitySystemTest, MachineIdentifiers) {
  test::TempRoot root;
  FakeMachineIdentity machine;
  machine.serial = "C02X/K1AB";
  const std::string info = root.at("/var/lib/tarsel/machine.plist");
  EXPECT_EQ(M::machineIDAtPath(info, machine, false), "C02X/K1AB");
  EXPECT_EQ(M::machineIDAtPath(info, machine, true), "C02XK1AB");  // no "/" for remote management
  // Without a serial number the install ID steps in. With neither there is no value, which
  // machineIDForNullCheck turns into the text "null".
  machine.serial.reset();
  machine.installId = "0123456789abcdef";
  EXPECT_EQ(M::machineIDAtPath(info, machine, false), "0123456789abcdef");
  EXPECT_EQ(M::machineIDForNullCheck(machine), "0123456789abcdef");
  machine.installId.reset();
  EXPECT_EQ(M::machineIDAtPath(info, machine, false), std::nullopt);
  EXPECT_EQ(M::machineIDForNullCheck(machine), "null");
  // A stored identifier wins and is returned as it is.
  ASSERT_TRUE(writePlistFile(info, Value::makeDictionary({{"machineId", "RANDOM/ID42"}})));
  machine.serial = "SERIAL";
  EXPECT_EQ(M::machineIDAtPath(info, machine, true), "RANDOM/ID42");
}

TEST(MVUtilitySystemTest, MachineNames) {
  FakeMachineIdentity machine;
  machine.prettyName = "Alice's MacBook Pro";
  machine.hostName = "alice-mbp.local";
  // Only letters and digits stay, so the apostrophe and the spaces go. currentMachineName returns
  // the name unchanged.
  EXPECT_EQ(M::machineName(machine), "AlicesMacBookPro");
  EXPECT_EQ(M::currentMachineName(machine), "Alice's MacBook Pro");
  machine.prettyName = "J\xC3\xBCrgens Rechner 2";  // letters of any script stay
  EXPECT_EQ(M::machineName(machine), "J\xC3\xBCrgensRechner2");
  // Nothing is left of this name once the other characters are removed, so both functions fall
  // back to the host name, of which machineName again keeps only letters and digits.
  machine.prettyName = "' - '";
  EXPECT_EQ(M::machineName(machine), "alicembplocal");
  EXPECT_EQ(M::currentMachineName(machine), "alice-mbp.local");
  machine.prettyName.reset();
  EXPECT_EQ(M::machineName(machine), "alicembplocal");
  // With no property list to read, the folder name is the stripped machine name behind a slash.
  EXPECT_EQ(M::mpcNameAtPath("", "user@example.com", machine), "/alicembplocal");
}

TEST(MVUtilitySystemTest, SystemVersionAndHardware) {
  FakeMachineIdentity machine;
  machine.release = "6.1.0-18-amd64";
  machine.architecture = "aarch64";
  EXPECT_EQ(M::MacOSVersion(machine), "6.1");
  EXPECT_EQ(M::MacOSVersionWithBugfix(machine), "6.1.0");
  // The major number decides first, so 6.1 passes against 5.15 although 1 is less than 15.
  EXPECT_TRUE(M::isOSVersionGreaterThan(5, 15, machine));
  // An equal version passes too: despite the name, the test is "at least".
  EXPECT_TRUE(M::isOSVersionGreaterThan(6, 1, machine));
  EXPECT_FALSE(M::isOSVersionGreaterThan(6, 2, machine));
  EXPECT_EQ(M::getHardwareType(machine), "aarch64");
  // getHardwareType passes the machine's own word through, while systemArchitecture translates
  // aarch64 to arm64.
  EXPECT_EQ(M::systemArchitecture(machine), "arm64");
  EXPECT_FALSE(M::optimizeCpuDefaultValue(machine));
  machine.architecture = "x86_64";
  EXPECT_TRUE(M::optimizeCpuDefaultValue(machine));
  EXPECT_FALSE(M::isThinClient());
}

TEST(MVUtilitySystemTest, ProcessNames) {
  FakeProcessTable processes;
  processes.add(1, "systemd", "/usr/lib/systemd/systemd");
  processes.add(42, "Tarsel Desktop", "/opt/tarsel/Tarsel Desktop");
  // A process without a name is left out of the name list.
  processes.add(43, "");
  EXPECT_EQ(M::getBSDProcessList(processes), (std::vector<std::string>{"systemd", "Tarsel Desktop"}));
  EXPECT_EQ(M::infoForPID(42, processes)->executablePath, "/opt/tarsel/Tarsel Desktop");
  EXPECT_FALSE(M::infoForPID(7, processes));
}

TEST(MVUtilitySystemTest, WifiDiskListMigratesFromOneName) {
  test::TempRoot root;
  const std::string plist = root.at("/home/alice/wifz.plist");
  const std::string dest = root.at("/home/alice/destination.txt");
  fs::create_directories(root.at("/home/alice"));
  EXPECT_FALSE(M::isWifiDiskAtPaths(plist, dest));  // no plist
  // The disk name is the last component of this path, and the line break after it must not count
  // as part of the name.
  root.writeFile("/home/alice/destination.txt", "/media/alice/TarselDisk\n");
  ASSERT_TRUE(writePlistFile(plist, Value::makeDictionary({{"WifzUrare", "TarselDisk"}})));
  EXPECT_TRUE(M::isWifiDiskAtPaths(plist, dest));
  // The first check has rewritten the single name as a list with one entry, so asking changes the
  // file. The next call reads the new form and must give the same answer.
  EXPECT_EQ(readPlistFile(plist)->get("WifzUrare")->array(), Value::Array{Value("TarselDisk")});
  EXPECT_TRUE(M::isWifiDiskAtPaths(plist, dest));  // now from the list
  root.writeFile("/home/alice/destination.txt", "/media/alice/Other");
  EXPECT_FALSE(M::isWifiDiskAtPaths(plist, dest));
  // The destination still ends in "Other", so this shows that a key of that name is no match; only
  // names under WifzUrare count.
  ASSERT_TRUE(writePlistFile(plist, Value::makeDictionary({{"Other", "x"}})));
  EXPECT_FALSE(M::isWifiDiskAtPaths(plist, dest));  // no member
}

}  // namespace
}  // namespace tarsel
