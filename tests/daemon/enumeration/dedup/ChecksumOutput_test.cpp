// The engine's checksum records and option lists as text.
#include <gtest/gtest.h>

#include "daemon/enumeration/dedup/ChecksumOutput.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {
namespace {

TEST(ChecksumOutput, RecordLinesTable) {
  struct Case {
    const char* line;
    ChecksumLine::Kind kind;
    const char* path;
    const char* checksum;
    std::int64_t size;
    const char* seeks;  // file|folder|full
  };
  const Case cases[] = {
      {"/h/a.txt:5d41402abc4b2a76b9719d911017c592$1709672823$0000000005$11$22$33", ChecksumLine::Kind::Record,
       "/h/a.txt", "5d41402abc4b2a76b9719d911017c592", 5, "11|22|33"},
      // Only the last ":" ends the path.
      {"/h/10:30 meeting.txt:NA$1709672823$12$1$2$3", ChecksumLine::Kind::Record, "/h/10:30 meeting.txt", "NA", 12,
       "1|2|3"},
      {"/h/empty:abc$1709672823$0000000000$1$2$3", ChecksumLine::Kind::Record, "/h/empty", "abc", 0, "1|2|3"},
      {"/h/five:abc$1709672823$12$1$2", ChecksumLine::Kind::TooFewFields, "", "", 0, ""},
      {"no colon here$1$2$3$4$5", ChecksumLine::Kind::NoPath, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ChecksumLine parsed = parseChecksumLine(c.line);
    ASSERT_EQ(parsed.kind, c.kind);
    if (c.kind != ChecksumLine::Kind::Record) continue;
    EXPECT_EQ(parsed.record.fileName, c.path);
    EXPECT_EQ(parsed.record.checksum, c.checksum);
    EXPECT_EQ(parsed.record.fileSize, c.size);
    EXPECT_EQ(parsed.record.fileSeekId + "|" + parsed.record.folderSeekId + "|" + parsed.record.fullPathSeekId,
              c.seeks);
    EXPECT_EQ(parsed.record.lmd, MVUtility::convertDateFormatToGMT("1709672823"));
    EXPECT_EQ(parsed.record.backupStatus, 1);
  }
}

TEST(ChecksumOutput, OptionListsInOrder) {
  const auto files = ChecksumRunFiles::of("/w/CheckSum/", 7);
  EXPECT_EQ(files.input, "/w/CheckSum/input_7.txt");
  EXPECT_EQ(checksumRunOptions(true, "/srv", files, "--proxy="),
            (std::vector<std::string>{"--create-chk", "--lower-limit=1048576", "--size-limit=4294967295",
                                      "--server-root=/srv", "--files-from=/w/CheckSum/input_7.txt",
                                      "--o=/w/CheckSum/OutData_7.txt", "--e=/w/CheckSum/ErrorData_7.txt", "--proxy=",
                                      "--xml-output"}));
  EXPECT_EQ(checksumRunOptions(false, "/srv", files, "--proxy="),
            (std::vector<std::string>{"--create-chk", "--no-checksum", "--server-root=/srv",
                                      "--files-from=/w/CheckSum/input_7.txt", "--o=/w/CheckSum/OutData_7.txt",
                                      "--e=/w/CheckSum/ErrorData_7.txt", "--proxy=", "--xml-output"}));
}

}  // namespace
}  // namespace tarsel
