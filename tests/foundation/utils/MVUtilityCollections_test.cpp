/*
 * Covers wildcard matching, a loose e-mail check, folder sizes and an existence test. The size of
 * a volume comes from the mount table, as used space, while an ordinary folder is walked and its
 * files' disk blocks are added up. A fake mount table supplies exact figures, and one test
 * compares the real table with statvfs.
 */
#include "foundation/utils/MVUtility.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/mounts/FakeMountTable.h"
#include "platform/mounts/RealMountTable.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(MVUtility, IsStringMatchesPatternUsesShellWildcardsIgnoringCase) {
  struct Case {
    const char* string;
    const char* pattern;
    bool matches;
  };
  // A star also matches slashes and a leading dot, unlike a shell's file name expansion: "a*c"
  // matches "a/b/c". A backslash makes the star literal, so "file\*" matches "file*" but not
  // "fileX".
  const Case cases[] = {
      {"report.txt", "*.TXT", true},     {"REPORT.TXT", "*.txt", true},   {"Photos/a.JPG", "*.jpg", true},
      {".hidden", "*", true},            {"a/b/c", "a*c", true},          {"file7", "FILE[0-9]", true},
      {"fileX", "file[0-9]", false},     {"file*", "file\\*", true},      {"fileX", "file\\*", false},
      {"abc", "a?c", true},              {"abc", "a?d", false},           {"", "*", true},
      {"ünï", "ünï", true},              {"notes.doc", "*.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MVUtility::isStringMatchesPattern(c.string, c.pattern), c.matches) << c.string << " ~ " << c.pattern;
}

TEST(MVUtility, IsEmailID) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Much looser than EmailAddress::isValid: an empty local part and a domain ending in a dot both
  // pass. A second @ is refused, as is a domain without a dot or with its sole dot in front.
  const Case cases[] = {
      {"user@example.com", true}, {"@example.com", true},  {"a@b.", true},       {"a@b.c.d", true},
      {"a@@example.com", false},  {"a@b@example.com", false}, {"a@.com", false}, {"a@example", false},
      {"example.com", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MVUtility::isEmailID(c.text), c.valid) << c.text;
}

std::uint64_t onDisk(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system. lstat above
  // measures a symbolic link itself and not its target.
  return static_cast<std::uint64_t>(st.st_blocks) * 512u;
}

TEST(MVUtility, GetFolderSizeOfAVolumeIsItsUsedSpace) {
  test::TempRoot root;
  std::filesystem::create_directories(root.at("/media/Backup"));
  FakeMountTable mounts;
  mounts.roots = {root.at("/media")};
  mounts.add("/", "ext4", "/dev/sda1");
  mounts.add(root.at("/media/Backup"), "exfat", "/dev/sdb1", MountEntry::Kind::Removable);
  // Used space is the first figure less the second: 1000000 - 250000 = 750000. Taking the third
  // figure instead would give 800000 and fail.
  mounts.space["/"] = VolumeSpace{1000000, 250000, 200000};
  mounts.space[root.at("/media/Backup")] = VolumeSpace{64000, 16000, 16000};
  EXPECT_EQ(MVUtility::getFolderSize("/", mounts), 750000u);  // total less free
  // The trailing slash must not hide the mount point: 64000 - 16000 = 48000.
  EXPECT_EQ(MVUtility::getFolderSize(root.at("/media/Backup/"), mounts), 48000u);
  mounts.space.clear();
  EXPECT_EQ(MVUtility::getFolderSize("/", mounts), std::nullopt);
}

TEST(MVUtility, GetFolderSizeOfTheRealStartupVolume) {
  RealMountTable mounts;
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs("/", &vfs), 0);
  // f_blocks and f_bfree are counted in units of f_frsize, not f_bsize.
  const double used = static_cast<double>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
  auto size = MVUtility::getFolderSize("/", mounts);
  ASSERT_TRUE(size);
  // Other processes write meanwhile: the two readings agree closely.
  EXPECT_NEAR(static_cast<double>(*size), used, 64.0 * 1024 * 1024);
}

TEST(MVUtility, GetFolderSizeOfAFolderSumsWhatItsFilesOccupy) {
  test::TempRoot root;
  root.writeFile("/data/a.txt", std::string(10000, 'a'));
  root.writeFile("/data/sub/b.bin", std::string(70000, 'b'));
  root.writeFile("/data/sub/deeper/c", "c");
  // Reachable from /data just through the link, so following it would add at least 200000 bytes'
  // worth of blocks and break the equality below.
  root.writeFile("/outside/big", std::string(200000, 'x'));
  std::filesystem::create_symlink(root.at("/outside"), root.at("/data/link"));  // not followed
  const std::uint64_t expected = onDisk(root.at("/data/a.txt")) + onDisk(root.at("/data/sub/b.bin")) +
                                 onDisk(root.at("/data/sub/deeper/c")) + onDisk(root.at("/data/link"));
  FakeMountTable mounts;
  mounts.add("/", "ext4", "/dev/sda1");
  auto size = MVUtility::getFolderSize(root.at("/data"), mounts);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, expected);
  // A bound from the data itself, 10000 + 70000 bytes, so that two sums of zero could not pass as
  // equal.
  EXPECT_GE(*size, 80000u);

  // A plain file gives 0, whereas a missing path gives no value; callers can tell the two apart.
  EXPECT_EQ(MVUtility::getFolderSize(root.at("/data/a.txt"), mounts), 0u);  // not a folder
  EXPECT_EQ(MVUtility::getFolderSize(root.at("/missing"), mounts), std::nullopt);
}

TEST(MVUtility, IsFileExistsForAutoSync) {
  test::TempRoot root;
  root.writeFile("/tmp/present", "x");
  std::filesystem::create_symlink(root.at("/tmp/nowhere"), root.at("/tmp/dangling"));
  EXPECT_TRUE(MVUtility::isFileExistsForAutoSync(root.at("/tmp/present")));
  EXPECT_TRUE(MVUtility::isFileExistsForAutoSync(root.at("/tmp")));
  EXPECT_FALSE(MVUtility::isFileExistsForAutoSync(root.at("/tmp/absent")));
  // The link exists but its target does not, so the check has to follow links.
  EXPECT_FALSE(MVUtility::isFileExistsForAutoSync(root.at("/tmp/dangling")));
  EXPECT_FALSE(MVUtility::isFileExistsForAutoSync(""));
  // Six characters including the NUL. Cut at the NUL it would read "/tmp", a folder that normally
  // exists, so the whole string must be refused.
  EXPECT_FALSE(MVUtility::isFileExistsForAutoSync(std::string("/tmp\0x", 6)));
  // Any answer other than "no such file" counts as present.
  EXPECT_TRUE(MVUtility::isFileExistsForAutoSync(root.at("/tmp/present/child")));
}

}  // namespace
}  // namespace tarsel
