// Removing a folder a user could write: links inside it (or in its place) are
// removed themselves, never followed, so nothing outside the tree goes.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/files/UntrustedFile.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTreeWithoutLinks, RemovesTheTreeAndLeavesWhatItsLinksPointAt) {
  test::TempRoot root;
  root.writeFile("/outside/keep.txt", "root's");
  root.writeFile("/lent/work/a/b/c.txt", "deep");
  root.writeFile("/lent/work/top.txt", "top");
  fs::create_symlink(root.at("/outside"), root.at("/lent/work/a/to-folder"));
  fs::create_symlink(root.at("/outside/keep.txt"), root.at("/lent/work/to-file"));
  // The target does not exist, so removal has to work on the link itself without resolving it.
  fs::create_symlink("/nowhere", root.at("/lent/work/dangling"));

  ASSERT_TRUE(removeTreeWithoutLinks(root.at("/lent/work")));

  // symlink_status looks at the name without following it. A plain exists on the path would also
  // report false for a leftover link whose target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.at("/lent/work"))));
  EXPECT_TRUE(fs::exists(root.at("/lent")));
  EXPECT_EQ(root.readFile("/outside/keep.txt"), "root's");
}

TEST(RemoveTreeWithoutLinks, ALinkInTheFoldersPlaceIsRemovedNotFollowedAndAMissingFolderIsNoError) {
  test::TempRoot root;
  root.writeFile("/outside/keep.txt", "root's");
  fs::create_directories(root.at("/lent"));
  // This time the path handed to the function is itself the link, so following it even once would
  // empty the outside folder.
  fs::create_symlink(root.at("/outside"), root.at("/lent/work"));

  ASSERT_TRUE(removeTreeWithoutLinks(root.at("/lent/work")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.at("/lent/work"))));
  EXPECT_EQ(root.readFile("/outside/keep.txt"), "root's");

  // The first call already removed the name, so this one finds nothing; the next lacks even the
  // parent folder. Both count as success, while a relative path is refused.
  EXPECT_TRUE(removeTreeWithoutLinks(root.at("/lent/work")));
  EXPECT_TRUE(removeTreeWithoutLinks(root.at("/gone/work")));
  EXPECT_FALSE(removeTreeWithoutLinks("relative/work"));
}

}  // namespace
}  // namespace tarsel
