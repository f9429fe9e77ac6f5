#include "daemon/schedule_logs/DetailsLogFile.h"

#include <gtest/gtest.h>

#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(DetailsLogFile, RemovesExactlyTheNamedSuccessLines) {
  const std::string log =
      "header\n"
      " [Full Backup] [03-05-2024 21:07:03] File: /a/b File size: 10 bytes\n"
      " [Full Backup] [03-05-2024 21:07:03] File: /a/b.txt File size: 11 bytes\n"
      " [Full Backup] [03-05-2024 21:07:03] File: /x/(1)*[a].+ \"q\" File size: 12 bytes\n"
      " [Full Backup] [03-05-2024 21:07:03] File: /x/(1)*[a] File size: 13 bytes\n"
      "File: /a/b without the size mark\n"
      "tail without line end File: /a/b File size: 1";
  const std::string kept = DetailsLogFile::withoutSuccessLines(log, {"/a/b", "/x/(1)*[a].+ \"q\""});
  EXPECT_EQ(kept,
            "header\n"
            " [Full Backup] [03-05-2024 21:07:03] File: /a/b.txt File size: 11 bytes\n"
            " [Full Backup] [03-05-2024 21:07:03] File: /x/(1)*[a] File size: 13 bytes\n"
            "File: /a/b without the size mark\n");
  EXPECT_EQ(DetailsLogFile::withoutSuccessLines(log, {}), log);
}

TEST(DetailsLogFile, InsertsAtTheOffsetAndRemovalKeepsTheOffsetBetweenTheSameTexts) {
  test::TempRoot root;
  const std::string path = root.at("log");
  ProfileFiles files;
  std::uint64_t offset = 0;
  ASSERT_TRUE(DetailsLogFile::writeDataAtTheOffSet(files, path, "old session\n", false, offset).isOk());
  ASSERT_TRUE(DetailsLogFile::writeDataAtTheOffSet(files, path, "new header\n", true, offset).isOk());
  EXPECT_EQ(offset, 11u);
  ASSERT_TRUE(DetailsLogFile::writeDataAtTheOffSet(files, path, "x File: /f File size: 1\nline\n", true, offset).isOk());
  EXPECT_EQ(root.readFile("log"), "new header\nx File: /f File size: 1\nline\nold session\n");
  ASSERT_TRUE(DetailsLogFile::removeSuccessLines(files, path, {"/f"}, &offset).isOk());
  ASSERT_TRUE(DetailsLogFile::writeDataAtTheOffSet(files, path, "end\n", true, offset).isOk());
  EXPECT_EQ(root.readFile("log"), "new header\nline\nend\nold session\n");
  // Appending ignores the offset; an empty text writes nothing.
  ASSERT_TRUE(DetailsLogFile::writeDataAtTheOffSet(files, path, "", false, offset).isOk());
  ASSERT_TRUE(DetailsLogFile::writeDataAtTheOffSet(files, path, "last\n", false, offset).isOk());
  EXPECT_EQ(root.readFile("log"), "new header\nline\nend\nold session\nlast\n");
}

}  // namespace
}  // namespace tarsel
