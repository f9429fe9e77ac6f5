/*
 * Checks how success lines, those that hold a file name between "File: " and " File size:", are
 * taken out of a details log, and how text is inserted at a running offset. The removal is tried
 * on a string, on a file in place and as a copy between two descriptors, and the last must match
 * the first byte for byte. Writes and removals on one file share the caller's offset, so their
 * order matters.
 */
#include "daemon/schedule_logs/logs/DetailsLogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
  // Names are compared literally and in full: "/a/b" leaves the line of "/a/b.txt" alone, and the
  // brackets, star and plus in the other name have no pattern meaning. The unfinished last line
  // goes too, since it holds both marks around "/a/b".
  const std::string kept = DetailsLogFile::withoutSuccessLines(log, {"/a/b", "/x/(1)*[a].+ \"q\""});
  EXPECT_EQ(kept,
            "header\n"
            " [Full Backup] [03-05-2024 21:07:03] File: /a/b.txt File size: 11 bytes\n"
            " [Full Backup] [03-05-2024 21:07:03] File: /x/(1)*[a] File size: 13 bytes\n"
            "File: /a/b without the size mark\n");
  EXPECT_EQ(DetailsLogFile::withoutSuccessLines(log, {}), log);
}

// A name may itself hold either mark, be empty, or sit between marks that also
// occur before and after it: a line is a success line when any "File: " is
// followed, at any later " File size:", by exactly a listed name.
TEST(DetailsLogFile, SuccessLinesAreFoundWhereverTheMarksRepeat) {
  // This gives 41 file marks and 41 size marks, thus 861 pairs in which the size mark comes later.
  // Only the last file mark starts "/far", so a search that stops at an early pair misses it.
  const std::string manyMarks = [] {
    std::string line = "x";
    for (int i = 0; i < 40; ++i) line += " File: F File size: F";
    return line + " File: /far File size: 1";
  }();
  // The two marks can't share a space. In "File:  File size: 0" one space ends the first mark and
  // the other begins the second, leaving an empty name between them; the glued case has a single
  // space, so there is no pair.
  const struct {
    const char* what;
    std::string line;
    std::vector<std::string> names;
    bool removed;
  } cases[] = {
      {"a name holding the size mark", "File: /a File size: b File size: 3", {"/a File size: b"}, true},
      {"the shorter name of the same line", "File: /a File size: b File size: 3", {"/a"}, true},
      {"a name holding the file mark", "File: /x File: /y File size: 3", {"/x File: /y"}, true},
      {"the later file mark", "File: /x File: /y File size: 3", {"/y"}, true},
      {"an empty name", "File:  File size: 0", {""}, true},
      {"the size mark before the file mark", " File size: 3 File: /a", {"/a"}, false},
      {"marks glued together", "File: File size:", {""}, false},
      {"lower case marks", "file: /a file size: 3", {"/a"}, false},
      {"a name found only past many marks", manyMarks, {"/far"}, true},
      {"a name that is no pair of those marks", manyMarks, {"/near"}, false},
      {"the letter of the marks and no mark", "FFFF File FileF", {"F"}, false},
  };
  for (const auto& c : cases) {
    const std::string log = c.line + "\nnext\n";
    EXPECT_EQ(DetailsLogFile::withoutSuccessLines(log, c.names), c.removed ? "next\n" : log) << c.what;
  }
}

TEST(DetailsLogFile, InsertsAtTheOffsetAndRemovalKeepsTheOffsetBetweenTheSameTexts) {
  test::TempRoot root;
  const std::string path = root.at("log");
  ProfileFiles files;
  std::uint64_t offset = 0;
  ASSERT_TRUE(DetailsLogFile::writeDataAtTheOffSet(files, path, "old session\n", false, offset).isOk());
  // Inserting moves the offset past the new text: 0 becomes 11 here, then 40 after the next 29
  // bytes. The removal below takes out a 24-byte line in front of the offset and must lower it to
  // 16, or "end" would land inside the old session's text.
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

TEST(DetailsLogFile, StreamedRemovalFindsLinesCutByTheReadBoundary) {
  test::TempRoot root;
  // Success lines of /f lie across each 1 MiB read boundary, the last one
  // without its line end.
  std::string text;
  const std::string line = " [Full Backup] [03-05-2024 21:07:03] File: /f File size: 1 bytes\n";
  while (text.size() < (3u << 20)) {
    text += std::string(997, 'x') + "\n";
    text += line;
  }
  text += line.substr(0, line.size() - 1);
  root.writeFile("log", text);
  const int from = ::open(root.at("log").c_str(), O_RDONLY);
  const int to = ::open(root.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::uint64_t offset = 5000;
  // The offset only splits the count and limits nothing: total covers the bytes removed from the
  // whole file, beforeOffset those of lines beginning before byte 5000. A round of the loop adds
  // 998 + 65 bytes, so success lines begin at 998, 2061, 3124 and 4187, and the fifth at 5250
  // falls outside.
  auto removed = DetailsLogFile::copyWithoutSuccessLines(from, to, {"/f"}, offset);
  ::close(from);
  ::close(to);
  ASSERT_TRUE(removed.isOk());
  const std::string kept = root.readFile("out");
  EXPECT_EQ(kept.find("File: /f"), std::string::npos);
  EXPECT_EQ(kept.size(), text.size() - removed->total);
  EXPECT_EQ(kept, DetailsLogFile::withoutSuccessLines(text, {"/f"}));
  EXPECT_EQ(removed->beforeOffset, 4 * line.size());  // four success lines begin before byte 5000
}

}  // namespace
}  // namespace tarsel
