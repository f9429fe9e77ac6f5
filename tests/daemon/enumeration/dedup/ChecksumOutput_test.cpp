// The engine's checksum records and option lists as text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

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

// The zone of the test process for one scope, given back after it.
class ZoneForScope {
 public:
  explicit ZoneForScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneForScope() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The walk's date texts are lmdText's, text for text: over years of times,
// second by second across changes of the zone's offset (summer time, half-
// hour zones, the odd seconds of an old local mean time), and at the ends of
// the range they compute themselves.
TEST(ChecksumOutput, WalkDateTextsAreThoseOfLmdTextInEveryZone) {
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
                         "Pacific/Chatham", "America/St_Johns"};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    ZoneForScope scope(zone);
    LocalDateTexts reused;
    int differing = 0;
    auto check = [&](std::int64_t t) {
      LocalDateTexts fresh;
      const std::string expected = lmdText(t);
      if (reused.of(t) != expected || fresh.of(t) != expected) {
        if (++differing <= 5) ADD_FAILURE() << t << ": " << reused.of(t) << " / " << expected;
      }
    };
    // Every 7,919 s over 2023 to 2026 (offsets change twice a year).
    for (std::int64_t t = 1672531200; t < 1798761600; t += 7919) check(t);
    // Second by second across the changes of 2024 in the zones that have them.
    for (std::int64_t around : {1711846800LL, 1729990800LL, 1710054000LL, 1730613600LL, 1712412000LL,
                                1712415600LL, 1728142200LL, 1710048600LL}) {
      for (std::int64_t t = around - 2000; t < around + 2000; ++t) check(t);
    }
    // Old times (a local mean time with odd seconds in some zones), before
    // 1970, and the ends of the computed range and beyond.
    for (std::int64_t t : {-2422054408LL, -2422054409LL, -3000000000LL, -1LL, 0LL, 59LL, 86399LL, 951782400LL,
                           3999999999LL, 4000000000LL, 4000000001LL, 8999999999LL, -3999999999LL, -4000000000LL,
                           -4000000001LL, -8999999999LL, 1709672823LL})
      check(t);
    // The same time twice in a row, and back after another.
    check(1709672823);
    check(1709672823);
    EXPECT_EQ(differing, 0);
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
