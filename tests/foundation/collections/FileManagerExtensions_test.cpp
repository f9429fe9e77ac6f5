/*
 * Checks that a folder path is created at every level with mode 0755 whatever the umask, and that
 * repeated, blocked and empty requests pass quietly.
 */
#include "foundation/collections/FileManagerExtensions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(FileManagerExtensions, CreatesEveryMissingFolderWithTheModeAndIgnoresFailures) {
  test::TempRoot root;
  const std::string deep = root.at("/home/u/.local/share/tarsel/logs/");
  // With this mask a plain mkdir would leave 0700, on the parents as well as on the last folder.
  const mode_t old = ::umask(0077);
  FileManagerExtensions::createDirectoryHierarchyAtPath(deep);
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(root.at("/home/u/.local/share/tarsel/logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(root.at("/home/u/.local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  FileManagerExtensions::createDirectoryHierarchyAtPath(deep);  // exists: nothing happens
  root.writeFile("/tmp/file", "x");
  // A regular file stands where a parent folder is needed, and it must survive unchanged.
  FileManagerExtensions::createDirectoryHierarchyAtPath(root.at("/tmp/file/sub"));  // fails quietly
  EXPECT_EQ(root.readFile("/tmp/file"), "x");
  FileManagerExtensions::createDirectoryHierarchyAtPath("");
}

}  // namespace
}  // namespace tarsel
