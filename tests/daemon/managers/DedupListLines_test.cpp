// The list lines of a de-duplicating backup (upload and link lines), the
// choice among the four lists of a batch, and the record of one file's
// checksum data.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "daemon/managers/db_fetch/DedupChecksumData.h"
#include "daemon/managers/db_fetch/DedupListLines.h"
#include "foundation/engine/MVSYNCParser.h"

namespace tarsel {
namespace {

using namespace dedup_lines;

// Seconds since 1970 of a local wall-clock time.
std::int64_t localSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so June 2024 is stored as 124 and 5.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out whether daylight saving applies on that date; 0 would put summer times
  // an hour off in zones that have it. As mktime uses the machine's zone, the expected values hold
  // wherever the test runs.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// The three seek ids differ, so fields written in the wrong order show up in the expected lines.
// The date must stay the one the upload line test passes to localSeconds().
MasterRecord sample() {
  MasterRecord r;
  r.filePath = "/home/anna/Docs/a b.txt";
  r.checksum = "0cc175b9c0f1b6a831c399e269772661";
  r.lmd = "06-01-2024 10:00:00";
  r.fileSize = 1024;
  r.fileSeekId = "11";
  r.folderSeekId = "22";
  r.fullPathSeekId = "33";
  return r;
}

TEST(DedupListLines, LocalTimesBecomeSecondsSince1970) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Only month-day-year text that is used up completely converts. Empty text, a year in front or
  // anything after the seconds gives no value, which is distinct from 0, itself a valid time.
  for (const Case& c : {Case{"06-01-2024 10:00:00", localSeconds(2024, 6, 1, 10, 0, 0)},
                        Case{"12-31-1999 23:59:59", localSeconds(1999, 12, 31, 23, 59, 59)},
                        Case{"", std::nullopt},
                        Case{"2024-06-01 10:00:00", std::nullopt},
                        Case{"06-01-2024 10:00:00 trailing", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(convertDateFormatToUnix(c.text), c.seconds);
  }
}

TEST(DedupListLines, UploadLineCarriesTheRecordWithTwentyDigitFields) {
  const std::string seconds = std::to_string(localSeconds(2024, 6, 1, 10, 0, 0));
  // The seconds of this date have ten digits, so ten zeros go in front; the size 1024 gets sixteen
  // in the same way.
  const std::string time = std::string(20 - seconds.size(), '0') + seconds;
  EXPECT_EQ(uploadLine(sample()), "/home/anna/Docs/a b.txt:0cc175b9c0f1b6a831c399e269772661$" + time +
                                      "$00000000000000001024$11$22$33");
  // The path is not escaped: a ":" in it stays, the engine splits at the last one.
  MasterRecord colon = sample();
  colon.filePath = "/home/anna/a:b.txt";
  colon.checksum = "NA";
  colon.lmd = "garbage";
  // A date that cannot be converted does not reject the record: its field becomes twenty zeros,
  // while the size and the seek ids are written as usual.
  EXPECT_EQ(uploadLine(colon), "/home/anna/a:b.txt:NA$00000000000000000000$00000000000000001024$11$22$33");
  EXPECT_EQ(zeroFilled(0), "00000000000000000000");
  // Twenty is a minimum width: this text has 21 digits and comes back whole, not cut.
  EXPECT_EQ(zeroFilledText("123456789012345678901"), "123456789012345678901");
}

TEST(DedupListLines, LinkLineEndsWithTheTargetItsVersionAndItsOrigin) {
  EXPECT_EQ(kLinkSeparator.size(), 9u);
  // A link line starts with the complete upload line of the same record, so each case spells out
  // only the part after the separator.
  const std::string upload = uploadLine(sample());
  const std::string sep(kLinkSeparator);
  struct Case {
    const char* name;
    std::optional<LinkTargetInfo> target;
    std::string fallback;
    std::string tail;
  };
  for (const Case& c : {
           // The tail is path$version$id$origin. A third member, "7" here, is written out and
           // followed by 1; without it the tail ends in NA and 0. A colon in the target path turns
           // the path into NA but keeps version 3, unlike the record's own path, where a colon
           // stays. With no target the fallback path is used with version 1.
           Case{"repository", LinkTargetInfo{"/home/anna/first.txt", 4, std::string("7")}, "", "/home/anna/first.txt$4$7$1"},
           Case{"account database", LinkTargetInfo{"/home/anna/first.txt", 2, std::nullopt}, "", "/home/anna/first.txt$2$NA$0"},
           Case{"target path with a colon", LinkTargetInfo{"/home/anna/x:y.txt", 3, std::nullopt}, "", "NA$3$NA$0"},
           Case{"no target", std::nullopt, "/home/anna/own.txt", "/home/anna/own.txt$1$NA$0"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linkLine(sample(), c.target, c.fallback), upload + sep + c.tail);
  }
}

TEST(DedupListLines, ListChoiceBalancesBytesOverTheOpenLists) {
  // Sizes 10, 1, 1, 1 then 5: lists 1, 2, 3, 4, then 2.
  std::array<std::uint64_t, 4> sizes{};
  const std::array<bool, 4> open{true, true, true, true};
  std::vector<int> chosen;
  for (std::uint64_t size : {10, 1, 1, 1, 5}) {
    const int i = chooseList(sizes, open);
    chosen.push_back(i);
    // chooseList() does not add the size itself; the caller has to, or the next choice would rest
    // on old totals. After four files the totals are 10, 1, 1, 1, and the tie for the fifth goes
    // to the lowest index, 1.
    sizes[static_cast<std::size_t>(i)] += size;
  }
  EXPECT_EQ(chosen, (std::vector<int>{0, 1, 2, 3, 1}));

  struct Case {
    std::array<std::uint64_t, 4> sizes;
    std::array<bool, 4> open;
    int expected;
  };
  // Closed lists are ignored however small they are: with totals 0, 9, 3, 1 and only indexes 1 and
  // 2 open, 3 beats 9 and the result is 2. With nothing open the result is -1, which must be
  // checked before it is used as an index.
  for (const Case& c : {Case{{5, 0, 0, 0}, {true, false, false, false}, 0},   // only list 1 left
                        Case{{0, 9, 3, 3}, {false, true, false, false}, 1},   // list 2 alone among 2-4
                        Case{{0, 9, 3, 1}, {false, true, true, false}, 2},    // 3 larger than a closed 4
                        Case{{0, 0, 7, 2}, {false, false, true, true}, 3},
                        Case{{0, 0, 0, 0}, {false, false, false, false}, -1}}) {
    EXPECT_EQ(chooseList(c.sizes, c.open), c.expected);
  }
}

TEST(DedupChecksumData, KeepsOnlyItsOwnFieldsFromAnEngineRecord) {
  DedupChecksumData d;
  const std::string line =
      "<item fname=\"/a/b.txt\" checksum=\"abc\" fileSeekID=\"1\" folderSeekID=\"2\" mdt=\"1700000000\" "
      "fileSize=\"12\" status=\"SUCCESS\" fullPathSeekID=\"3\" other=\"x\"/>";
  // A result of 0 means the line was parsed; the assert stops the test here, as the fields below
  // would mean nothing otherwise.
  ASSERT_EQ(MVSYNCParser::ParseLineStr(line, d, 0), 0);
  EXPECT_EQ(d.fname, "/a/b.txt");
  // Checked on its own because description() leaves this field out.
  EXPECT_EQ(d.fullPathSeekID, "3");
  EXPECT_EQ(d.description(), "fileName /a/b.txt \nfileChecksum abc  \nfileSeekID 1 \nfolderSeekID 2 \nmdt 1700000000 "
                             "\nfileSize 12 \nstatus SUCCESS");
  d.ClearData();
  // Labels, spaces and line breaks stay when the values are gone, so the text of a cleared record
  // is not empty.
  EXPECT_EQ(d.description(), "fileName  \nfileChecksum   \nfileSeekID  \nfolderSeekID  \nmdt  \nfileSize  \nstatus ");
}

}  // namespace
}  // namespace tarsel
