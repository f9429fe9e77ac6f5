// The cleanups' pure pieces: missing-since dates, the engine's delete output
// and error text, thumbnail names and the split into list files.
#include <gtest/gtest.h>

#include "daemon/cleanup/CleanupText.h"
#include "daemon/cleanup/periodic/PeriodicCleanup.h"

namespace tarsel::test {
namespace {

using namespace tarsel::cleanup;

// The first three texts are one instant: 23:07:03 at +0200 and 16:07:03 at -0500 are both 21:07:03
// UTC. A month of 13, a missing offset, trailing text or another date order gives no value rather
// than a guess, as does the NA of rows not yet dated.
TEST(CleanupDates, MissingSinceDatesReadAnyOffsetAndRefuseOtherText) {
  struct Case {
    const char* text;
    std::optional<std::time_t> expected;
  } cases[] = {
      {"2024-03-05 21:07:03 +0000", 1709672823},
      {"2024-03-05 23:07:03 +0200", 1709672823},
      {"2024-03-05 16:07:03 -0500", 1709672823},
      {"NA", std::nullopt},
      {"", std::nullopt},
      {"2024-13-05 21:07:03 +0000", std::nullopt},
      {"2024-03-05 21:07:03", std::nullopt},
      {"2024-03-05 21:07:03 +0000 trailing", std::nullopt},
      {"03/05/2024 21:07:03 +0000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSyncDate(c.text), c.expected) << c.text;
  // Whole days only: the part under a day is dropped.
  EXPECT_EQ(wholeDaysBetween(0, 3 * 86400 - 1), 2);
  // One second more than the case above completes the third day, so a file is due at the exact
  // boundary.
  EXPECT_EQ(wholeDaysBetween(0, 3 * 86400), 3);
  // An end before the start stays negative instead of being raised to zero.
  EXPECT_LT(wholeDaysBetween(86400, 0), 0);
}

// The name runs to the bracket just before the reason, so "/x/[odd] name.txt" keeps its own
// brackets. Extra spaces before the reason and the "(2)" after it do no harm, but another reason,
// a missing bracket or a WARNING line yields no name.
TEST(CleanupEngineText, ErrorLinesNameOnlyItemsTheServerDoesNotHave) {
  const std::string text =
      "IOERROR: [a/b c] Reason: No such file or directory\n"
      "IOERROR: [/x/[odd] name.txt] Reason:   No such file or directory (2)\n"
      "IOERROR: [kept.txt] Reason: Permission denied\n"
      "IOERROR: no brackets Reason: No such file or directory\n"
      "WARNING: [w.txt] Reason: No such file or directory\n";
  EXPECT_EQ(missingItemsInErrorText(text), (std::vector<std::string>{"a/b c", "/x/[odd] name.txt"}));
  EXPECT_TRUE(missingItemsInErrorText("").empty());
}

// The blank line between records is skipped and the &amp; in a name is decoded. The summary ends
// the reading, so after.txt is not reported although its record says deleted, and the stop text
// holds that record's op.
TEST(CleanupEngineText, DeleteOutputStopsAtTheFirstRecordThatIsNoDeletion) {
  const auto two = readDeleteOutput(
      "<item op=\"deleted\" fname=\"/a/one.txt\"/>\n\n<item op=\"deleted\" fname=\"/a/t&amp;wo.txt\"/>\n"
      "<item op=\"summary\" tot_items_deleted=\"2\"/>\n<item op=\"deleted\" fname=\"/a/after.txt\"/>\n");
  EXPECT_EQ(two.deleted, (std::vector<std::string>{"/a/one.txt", "/a/t&wo.txt"}));
  EXPECT_FALSE(two.complete);
  EXPECT_EQ(two.stopText, "summary");

  const auto summaryFirst = readDeleteOutput("<item op=\"summary\" tot_items_deleted=\"0\"/>\n");
  EXPECT_TRUE(summaryFirst.deleted.empty());

  // A line that is no record is passed over without stopping, and the last record counts even
  // without a line break. Reaching the end of the text is what makes the result complete.
  const auto all = readDeleteOutput("garbage line that is no record\n<item op=\"deleted\" fname=\"/z\"/>");
  EXPECT_EQ(all.deleted, (std::vector<std::string>{"/z"}));
  EXPECT_TRUE(all.complete);
}

TEST(CleanupEngineText, ImagesBringTheirTwoThumbnailNamesAfterThePaths) {
  std::vector<std::string> paths;
  for (int i = 0; i < 7; ++i) paths.push_back("/d/file" + std::to_string(i) + ".txt");
  paths.push_back("/d/x.JPG");
  paths.push_back("/d/y.png");
  paths.push_back("/d.jpg/z");  // a folder named like an image is no image
  paths.push_back("/d/w.tiff");
  const auto out = withThumbnailNames(paths);
  // Seven text files and four more paths make 11; three of them are images, whatever the case of
  // the extension, and each adds two names.
  ASSERT_EQ(out.size(), paths.size() + 6);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 11), paths);
  EXPECT_EQ(std::vector<std::string>(out.begin() + 11, out.end()),
            (std::vector<std::string>{"/d/x.JPG_THINT", "/d/x.JPG_THSML", "/d/y.png_THINT", "/d/y.png_THSML",
                                      "/d/w.tiff_THINT", "/d/w.tiff_THSML"}));
  EXPECT_EQ(withoutFirstFolder("/Studio/home/a/b.txt"), "/home/a/b.txt");
  EXPECT_EQ(withoutFirstFolder("/Studio"), "/");
}

// While more than 5000 paths remain, a list takes 4999; a remainder of 5000 or fewer goes out
// whole. So 9999 leaves exactly 5000 for the second list, while 10000 leaves 5001, which needs
// another 4999 and a last list of 2.
TEST(CleanupEngineText, ListFilesHoldAtMost5000Paths) {
  struct Case {
    std::size_t paths;
    std::vector<std::size_t> sizes;
  } cases[] = {{1, {1}}, {5000, {5000}}, {5001, {4999, 2}}, {9999, {4999, 5000}}, {10000, {4999, 4999, 2}}};
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.paths; ++i) paths.push_back("/p" + std::to_string(i));
    const auto lists = PeriodicCleanup::splitIntoListFiles(paths);
    std::vector<std::size_t> sizes;
    std::vector<std::string> joined;
    for (const auto& l : lists) {
      sizes.push_back(l.size());
      joined.insert(joined.end(), l.begin(), l.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.paths;
    // The sizes alone would not reveal a path lost or repeated where one list ends and the next
    // begins.
    EXPECT_EQ(joined, paths) << "every path once, in order";
  }
}

}  // namespace
}  // namespace tarsel::test
