/*
 * Checks the file, path, text and server-listing helpers of MVUtility, all called as static
 * functions. The tests that touch the disk build what they need below a temporary root and hand
 * over full paths, so no two share a file. The text tests are pure input and output tables that
 * fix the edge cases: empty input, no match, broken patterns and characters outside ASCII.
 * Server-listing records are stored by one call and read back by another through state that the
 * class itself keeps.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "foundation/utils/MVUtility.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using M = MVUtility;
namespace fs = std::filesystem;

TEST(MVUtilityFilesTest, ExistenceKindsAndRemoval) {
  test::TempRoot root;
  root.writeFile("/d/f.txt", "x");
  // The link's target is never created, so a check that looked only at the link itself would
  // wrongly report an existing file.
  fs::create_symlink(root.at("/nowhere"), root.at("/d/dangling"));
  EXPECT_TRUE(M::isFileExists(root.at("/d/f.txt")));
  EXPECT_FALSE(M::isFileExists(root.at("/d/dangling")));  // links are followed
  EXPECT_TRUE(M::isDirectory(root.at("/d")));
  EXPECT_FALSE(M::isDirectory(root.at("/d/f.txt")));
  // The answer is true for the plain file and false for both the folder and the missing path, so
  // this is not simply the negation of isDirectory.
  EXPECT_FALSE(M::isMacDirectory(root.at("/d")));
  EXPECT_TRUE(M::isMacDirectory(root.at("/d/f.txt")));
  EXPECT_FALSE(M::isMacDirectory(root.at("/none")));
  EXPECT_TRUE(M::isWritableFileAtPath(root.at("/d/f.txt")));
  EXPECT_FALSE(M::isWritableFileAtPath(root.at("/none")));
  EXPECT_FALSE(M::isEmptyFolder(root.at("/d")));
  // A folder that does not exist counts as empty, so a true result does not prove that there is a
  // folder.
  EXPECT_TRUE(M::isEmptyFolder(root.at("/none")));

  // Both names resolve against the working directory of the test process, not the temporary root,
  // so they have to be refused before anything is deleted.
  M::removeFolder(".");
  M::removeFolder("..");
  M::removeFile(root.at("/none"));  // errors are ignored
  M::removeFolder(root.at("/d"));
  EXPECT_FALSE(fs::exists(root.at("/d")));
}

TEST(MVUtilityFilesTest, RemovingALinkKeepsItsTarget) {
  test::TempRoot root;
  root.writeFile("/keep/precious", "x");
  fs::create_directory_symlink(root.at("/keep"), root.at("/link"));
  M::removeFile(root.at("/link"));
  EXPECT_TRUE(fs::exists(root.at("/keep/precious")));
  // fs::exists follows links, so symlink_status is needed to ask about the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.at("/link"))));
}

TEST(MVUtilityFilesTest, FiltersPathsThatMustNotBeDeleted) {
  // Five entries go: those with a "." or ".." component, the one with "=" and the one with ";".
  // The survivors keep their order.
  std::vector<std::string> paths = {"a/b", "a/../b", "x=y", "a;rm", "./x", "/ok/file.txt", "dir/./x"};
  M::filterUndeletableFiles(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b", "/ok/file.txt"}));
}

TEST(MVUtilityFilesTest, SplitsServerPathsIntoSnapshotAndInsidePath) {
  auto plain = M::parentFolderAndFilePath("/Documents/a.txt");
  ASSERT_TRUE(plain);
  // Without a snapshot folder in front, the first element is empty and the whole path comes back
  // as the second.
  EXPECT_EQ((*plain)[0], "");
  EXPECT_EQ((*plain)[1], "/Documents/a.txt");
  auto snap = M::parentFolderAndFilePath("/BackUp_nightly.2024-03-05_21-07/Documents/a.txt");
  ASSERT_TRUE(snap);
  // Only the date between the "." and the "_" is kept; the time 21-07 and the name before the dot
  // are dropped.
  EXPECT_EQ((*snap)[0], "2024-03-05");
  EXPECT_EQ((*snap)[1], "/Documents/a.txt");
  // A snapshot folder with no path behind it gives no result, which differs from the empty first
  // element of a plain path.
  EXPECT_FALSE(M::parentFolderAndFilePath("/BackUp_nightly.2024-03-05_21-07"));
  EXPECT_FALSE(M::parentFolderAndFilePath("BackUp_nightly.2024-03-05_21-07/"));
}

TEST(MVUtilityFilesTest, ReadsARangeOfAFile) {
  test::TempRoot root;
  root.writeFile("/f", "0123456789");
  auto all = M::dataWithContentsOfFile(root.at("/f"), 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::string(all->begin(), all->end()), "0123456789");
  // With three arguments the offset comes before the size: four bytes from offset 3 are bytes 3 to
  // 6.
  auto mid = M::dataWithContentsOfFile(root.at("/f"), 3, 4);
  EXPECT_EQ(std::string(mid->begin(), mid->end()), "3456");
  // An offset past the end is a successful read of nothing, while a negative offset or a missing
  // file gives no value.
  EXPECT_TRUE(M::dataWithContentsOfFile(root.at("/f"), 50, 4)->empty());
  EXPECT_FALSE(M::dataWithContentsOfFile(root.at("/f"), -1, 4));
  EXPECT_FALSE(M::dataWithContentsOfFile(root.at("/missing"), 4));
  // A huge size asks for no more memory than the file holds.
  EXPECT_EQ(M::dataWithContentsOfFile(root.at("/f"), 0, UINT64_MAX)->size(), 10u);
}

TEST(MVUtilityFilesTest, FileNamesFromEngineOutputLines) {
  EXPECT_EQ(M::getVexloOutFileName("  1024 100% [/Users/a/b.txt]"), "[/Users/a/b.txt]");
  EXPECT_EQ(M::getVexloOutFileName("x [a] y [b] z"), "[a] y [b]");  // first "[" to last "]"
  EXPECT_EQ(M::getVexloOutFileName("deleting \"/a/b c.txt\" now"), "\"/a/b c.txt\"");
  EXPECT_EQ(M::getVexloOutFileName("no names here"), "");
  EXPECT_EQ(M::getVexloOutFileName("[open\nclose]"), "");  // a match stays on its line
  EXPECT_EQ(M::getVexloOutSpecialFileName("err [/a/b.txt] rest"), "[/a/b.txt] rest");
  EXPECT_EQ(M::getVexloOutSpecialFileName("none"), "");
  // The pattern is matched without regard to case, but the result keeps the spelling of the input.
  // The class [^ ]* ends the match at the space before "done".
  EXPECT_EQ(M::trimPath("Path: /Users/A/x.txt done", "/users/[^ ]*"), "/Users/A/x.txt");
  // Here the pattern only marks the start, and everything from there to the end is returned.
  EXPECT_EQ(M::trimSpecialPath("Path: /Users/A/x.txt done", "/users/"), "/Users/A/x.txt done");
  EXPECT_EQ(M::trimPath("abc", "("), "");  // a broken pattern matches nothing
  // Cut at "]", both lines hold the wanted name behind the "[" of their third piece: "3[name"
  // gives "name". Two pieces are too few, so "only]two" has no result.
  EXPECT_EQ(M::parseError("[a] [b] [/file/name] [d] [e]"), "/file/name");
  EXPECT_EQ(M::parseError("1]2]3[name]4]5"), "name");
  EXPECT_FALSE(M::parseError("only]two"));
}

TEST(MVUtilityFilesTest, TextSearches) {
  EXPECT_EQ(M::LocateCharecter("abc", u'c'), 2);
  EXPECT_EQ(M::LocateCharecter("", u'c'), -1);
  EXPECT_EQ(M::LocateCharecter("abc", u'x'), -1);
  // The emoji takes four bytes in UTF-8 but two UTF-16 units, so the slash is at index 2, not 4.
  EXPECT_EQ(M::LocateCharecter("\xF0\x9F\x98\x80/x", u'/'), 2);  // UTF-16 index
  EXPECT_TRUE(M::isStringContainsKeyString("Hello", "ell"));
  EXPECT_FALSE(M::isStringContainsKeyString("Hello", "ELL"));
  EXPECT_FALSE(M::isStringContainsKeyString("Hello", ""));
  // The bytes are a capital and a small a-umlaut, so case folding has to reach beyond ASCII.
  EXPECT_TRUE(M::isStringContainsKeyStringCaseInsesitive("Hello \xC3\x84pfel", "\xC3\xA4PF"));
  EXPECT_FALSE(M::isStringContainsKeyStringCaseInsesitive("", "a"));
  EXPECT_TRUE(M::isSupportedImage("/a/B.JPG"));
  EXPECT_FALSE(M::isSupportedImage("/a/b.heic"));
  const std::set<std::string> raw = {"cr2", "nef"};
  EXPECT_TRUE(M::isSupportedImageFileWithExtensions("/x/IMG.CR2", &raw));
  EXPECT_FALSE(M::isSupportedImageFileWithExtensions("/x/IMG.CR2", nullptr));
}

TEST(MVUtilityFilesTest, ServerListingRecords) {
  // The records outlive a single test, so this path must stay one that no test in the same process
  // records.
  EXPECT_FALSE(M::remoteFileSize("/srv/never-recorded"));
  M::setRemoteSize(4096, "/srv/a.txt");
  M::setRemoteDirectoryState("directory", "/srv/folder");
  M::setRemoteDirectoryState("file", "/srv/a.txt");
  EXPECT_EQ(M::remoteFileSize("/srv/a.txt"), 4096u);
  EXPECT_TRUE(M::isRemoteDirectory("/srv/folder"));
  EXPECT_FALSE(M::isRemoteDirectory("/srv/a.txt"));
  EXPECT_FALSE(M::isRemoteDirectory("/srv/other"));
}

}  // namespace
}  // namespace tarsel
