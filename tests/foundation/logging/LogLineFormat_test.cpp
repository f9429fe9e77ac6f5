/*
 * Checks the pure text functions behind the log lines: dates, line layouts, name rewrites and
 * length counting. Dates depend on the process time zone, so that test sets TZ and calls tzset
 * before formatting. Lengths are in UTF-16 units although the strings are UTF-8, and cutting a
 * tail must respect surrogate pairs.
 */
#include "foundation/logging/LogLineFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "foundation/text/Utf8.h"

namespace tarsel {
namespace {

using namespace std::chrono;

Clock::WallTime at(long long secondsSince1970) { return Clock::WallTime(seconds(secondsSince1970)); }

TEST(LogLineFormat, DatePatternsInLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    long long t;
    const char* trace;
    const char* classTrace;
    const char* stamp;
  };
  // The three patterns pad differently. For 21:07:03 the trace has 09:07:03 PM, the class trace
  // 9:7:3 PM, and the stamp 21-7-3 on a 24-hour clock with only the month padded. Midnight is 12
  // AM in traces but 0 in the stamp.
  const Case cases[] = {
      {1709672823, "Tue Mar 5 2024 09:07:03 PM", "Tue Mar 5 2024 9:7:3 PM", "03-5-2024-21-7-3"},
      {1704067509, "Mon Jan 1 2024 12:05:09 AM", "Mon Jan 1 2024 12:5:9 AM", "01-1-2024-0-5-9"},
      {1735689599, "Tue Dec 31 2024 11:59:59 PM", "Tue Dec 31 2024 11:59:59 PM", "12-31-2024-23-59-59"},
      {1718452800, "Sat Jun 15 2024 12:00:00 PM", "Sat Jun 15 2024 12:0:0 PM", "06-15-2024-12-0-0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logline::traceDate(at(c.t)), c.trace);
    EXPECT_EQ(logline::classTraceDate(at(c.t)), c.classTrace);
    EXPECT_EQ(logline::sessionFileStamp(at(c.t)), c.stamp);
  }
  setenv("TZ", "America/New_York", 1);
  tzset();
  // New York is still on winter time on 5 March, five hours behind UTC, so 21:07 becomes 16:07.
  EXPECT_EQ(logline::traceDate(at(1709672823)), "Tue Mar 5 2024 04:07:03 PM");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LogLineFormat, LineLayouts) {
  EXPECT_EQ(logline::traceLine("D", "m"), "D : m \n");
  EXPECT_EQ(logline::sessionLine("D", "Backup started"), "Information : D : Backup started \n");
  EXPECT_EQ(logline::plainLine("a\nb"), "a\nb\n");
}

TEST(LogLineFormat, Rewrites) {
  // Only a name straight after "::" is rewritten, in any case; the next line shows that a bare one
  // stays.
  EXPECT_EQ(logline::rewriteModuleName("host::MERVO/x and ::Mervo", "Tarsel"), "host::tarsel/x and ::tarsel");
  EXPECT_EQ(logline::rewriteModuleName("mervo alone", "Tarsel"), "mervo alone");
  EXPECT_EQ(logline::rewriteSyncSession("Synced IN MERVO by Tarsel", "Tarsel"), "Synced in tarsel by Tarsel");
  // Under the name Mervo the rewrite turns round: "tarsel" in any case becomes "mervo", whereas
  // under Tarsel the word "Tarsel" is left alone.
  EXPECT_EQ(logline::rewriteSyncSession("Synced in tarsel by TARSEL", "Mervo"), "Synced in mervo by mervo");
  // The replacement matches the search text itself, so the scan must go on after it or it would
  // never end.
  EXPECT_EQ(logline::replaceIgnoringCase("JOHN john John", "john", "JoHn"), "JoHn JoHn JoHn");
  // An empty search text would match everywhere, so the input comes back unchanged.
  EXPECT_EQ(logline::replaceIgnoringCase("abc", "", "x"), "abc");
}

TEST(LogLineFormat, Utf16LengthCountsAsThePlatformStringsDo) {
  EXPECT_EQ(logline::utf16Length("abc"), 3u);
  EXPECT_EQ(logline::utf16Length("é"), 1u);
  EXPECT_EQ(logline::utf16Length("€"), 1u);
  EXPECT_EQ(logline::utf16Length("😀"), 2u);
}

TEST(LogLineFormat, Utf8ValidationAndTail) {
  EXPECT_TRUE(isValidUtf8("plain é € 😀"));
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(isValidUtf8("abc\xE2\x82"));       // truncated
  EXPECT_EQ(logline::lastUtf16Units("abcdef", 3), "def");
  EXPECT_EQ(logline::lastUtf16Units("a😀b", 3), "😀b");
  // The units are a, high half, low half, b. The last two would start inside the pair, so the
  // result is shorter than asked.
  EXPECT_EQ(logline::lastUtf16Units("a😀b", 2), "b");  // the pair is not split
}

}  // namespace
}  // namespace tarsel
