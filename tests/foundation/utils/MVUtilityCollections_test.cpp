#include "foundation/utils/MVUtility.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(MVUtility, IsStringMatchesPatternUsesShellWildcardsIgnoringCase) {
  struct Case {
    const char* string;
    const char* pattern;
    bool matches;
  };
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
  const Case cases[] = {
      {"user@example.com", true}, {"@example.com", true},  {"a@b.", true},       {"a@b.c.d", true},
      {"a@@example.com", false},  {"a@b@example.com", false}, {"a@.com", false}, {"a@example", false},
      {"example.com", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MVUtility::isEmailID(c.text), c.valid) << c.text;
}

std::uint64_t usedSpace(const std::string& path) {
  struct statvfs vfs{};
  EXPECT_EQ(::statvfs(path.c_str(), &vfs), 0);
  return static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
}

std::uint64_t onDisk(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512u;
}

TEST(MVUtility, GetFolderSizeOfAVolumeIsItsUsedSpace) {
  // The root's used space can move while the test runs (other processes
  // write); both readings bracket each other closely.
  auto size = MVUtility::getFolderSize("/", {});
  ASSERT_TRUE(size);
  EXPECT_NEAR(static_cast<double>(*size), static_cast<double>(usedSpace("/")), 64.0 * 1024 * 1024);

  test::TempRoot root;
  auto asVolume = MVUtility::getFolderSize(root.at("/home"), {root.at("/home/")});
  ASSERT_TRUE(asVolume);
  EXPECT_NEAR(static_cast<double>(*asVolume), static_cast<double>(usedSpace(root.at("/home"))), 64.0 * 1024 * 1024);
}

TEST(MVUtility, GetFolderSizeOfAFolderSumsWhatItsFilesOccupy) {
  test::TempRoot root;
  root.writeFile("/data/a.txt", std::string(10000, 'a'));
  root.writeFile("/data/sub/b.bin", std::string(70000, 'b'));
  root.writeFile("/data/sub/deeper/c", "c");
  root.writeFile("/outside/big", std::string(200000, 'x'));
  std::filesystem::create_symlink(root.at("/outside"), root.at("/data/link"));  // not followed
  const std::uint64_t expected = onDisk(root.at("/data/a.txt")) + onDisk(root.at("/data/sub/b.bin")) +
                                 onDisk(root.at("/data/sub/deeper/c")) + onDisk(root.at("/data/link"));
  auto size = MVUtility::getFolderSize(root.at("/data"), {});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, expected);
  EXPECT_GE(*size, 80000u);

  EXPECT_EQ(MVUtility::getFolderSize(root.at("/data/a.txt"), {}), 0u);  // not a folder
  EXPECT_EQ(MVUtility::getFolderSize(root.at("/missing"), {}), std::nullopt);
}

TEST(MVUtility, IsFileExistsForAutoSync) {
  test::TempRoot root;
  root.writeFile("/tmp/present", "x");
  std::filesystem::create_symlink(root.at("/tmp/nowhere"), root.at("/tmp/dangling"));
  EXPECT_TRUE(MVUtility::isFileExistsForAutoSync(root.at("/tmp/present")));
  EXPECT_TRUE(MVUtility::isFileExistsForAutoSync(root.at("/tmp")));
  EXPECT_FALSE(MVUtility::isFileExistsForAutoSync(root.at("/tmp/absent")));
  EXPECT_FALSE(MVUtility::isFileExistsForAutoSync(root.at("/tmp/dangling")));
  EXPECT_FALSE(MVUtility::isFileExistsForAutoSync(""));
  EXPECT_FALSE(MVUtility::isFileExistsForAutoSync(std::string("/tmp\0x", 6)));
  // Any answer other than "no such file" counts as present.
  EXPECT_TRUE(MVUtility::isFileExistsForAutoSync(root.at("/tmp/present/child")));
}

}  // namespace
}  // namespace tarsel
