/*
 * Pins how numbers, names and times are read from engine text, how sizes and times are written as
 * text, and how output arriving in arbitrary pieces is cut into lines. Most checks hold fixed
 * inputs against expected values. Two tests instead compare a direct way with a plainer one:
 * numberValue with leadingNumberValue, and appendEachLine with append followed by forEachLine. The
 * line assembler keeps an unfinished line between calls until a newline or takeRemainder releases
 * it, so the order of its calls is part of what is tested.
 */
#include "daemon/operations/engine/EngineText.h"

#include <gtest/gtest.h>

#include "daemon/operations/engine/EngineLineAssembler.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/daemon/operations/FakeParserDelegate.h"

namespace tarsel {
namespace {

using namespace engine_text;

TEST(EngineTextNumbers, LeadingDecimalNumberOrZero) {
  // The longest valid start counts: "1e" reads as 1, "2.5e+3x" as 2500, and "0x10" as 0 because
  // reading stops at the x. Words for non-finite values and the overflowing "1e999" give 0. The
  // last entry is 2^64, one more than an unsigned 64-bit integer holds, and must not wrap.
  const std::vector<std::pair<std::string, double>> cases = {
      {"100", 100.0},       {"100.0", 100.0}, {"1e2", 100.0},  {"99.9", 99.9},    {"nan", 0.0},
      {"NaN", 0.0},         {"inf", 0.0},     {"", 0.0},       {"abc", 0.0},      {"  42 bytes", 42.0},
      {"-7", -7.0},         {"+5", 5.0},      {"1e", 1.0},     {"2.5e+3x", 2500.0}, {".5", 0.5},
      {"1e999", 0.0},       {"0x10", 0.0},    {"18446744073709551616", 18446744073709551616.0},
  };
  for (const auto& [text, value] : cases) EXPECT_DOUBLE_EQ(numberValue(text), value) << text;
}

// Whole numbers are read eight digits at a time: every length up to and past
// the sixteen read that way, each with a byte that is no digit at every
// place, reads as the general reading does.
TEST(EngineTextNumbers, WholeNumbersOfEveryLengthReadAsTheGeneralReading) {
  // Twenty digits go past both eight-digit blocks and, at full length, past the unsigned 64-bit
  // range.
  const std::string digits = "98765432109876543210";
  for (std::size_t n = 1; n <= digits.size(); ++n) {
    const std::string whole = digits.substr(0, n);
    EXPECT_DOUBLE_EQ(numberValue(whole), leadingNumberValue(whole)) << whole;
    EXPECT_DOUBLE_EQ(numberValue(std::string(n, '0')), 0.0) << n;
    EXPECT_DOUBLE_EQ(numberValue(std::string(n, '9')), leadingNumberValue(std::string(n, '9'))) << n;
    for (std::size_t at = 0; at < n; ++at) {
      // '/' and ':' are the ASCII neighbours of '0' and '9', and '\xB9' is '9' with its high bit
      // set, so a digit test that is slightly too wide shows up here.
      for (const char odd : {'.', ' ', '/', ':', 'a', '-', '\0', '\xB9'}) {
        std::string text = whole;
        text[at] = odd;
        EXPECT_DOUBLE_EQ(numberValue(text), leadingNumberValue(text)) << n << " " << at << " " << int(odd);
      }
    }
  }
  // Values as the engine writes them, inside a line: the reading stops at the
  // value's end, never at the bytes around it.
  const std::string line = R"(size="12345678" tottrf_sz="1234567890123" per="100")";
  EXPECT_DOUBLE_EQ(numberValue(std::string_view(line).substr(6, 8)), 12345678.0);
  // The view ends inside the value: the digits 45678 that follow in memory must not be read.
  EXPECT_DOUBLE_EQ(numberValue(std::string_view(line).substr(6, 3)), 123.0);
  EXPECT_DOUBLE_EQ(numberValue(std::string_view(line).substr(27, 13)), 1234567890123.0);
  EXPECT_DOUBLE_EQ(numberValue(std::string_view(line).substr(47, 3)), 100.0);
}

TEST(EngineTextSizes, FormattedSizeTexts) {
  // Units step by 1000 and GB is the largest. The unit is chosen before rounding, so 999999 is
  // 999.999 KB and shows as "1000 KB", not "1 MB". A missing size reads "0.0 bytes", unlike a real
  // zero.
  const std::vector<std::pair<std::optional<double>, std::string>> cases = {
      {std::nullopt, "0.0 bytes"},
      {0.0, "0 bytes"},
      {999.0, "999 bytes"},
      {1000.0, "1 KB"},
      {1500.0, "1.5 KB"},
      {1230.0, "1.23 KB"},
      {2048.0, "2.05 KB"},
      {999999.0, "1000 KB"},
      {1000000.0, "1 MB"},
      {4294967296.0, "4.3 GB"},
      {1e12, "1000 GB"},
      {1.8e19, "18000000000 GB"},
      {-5.0, "-5 bytes"},
  };
  // Written into a string that held a longer, a shorter or the same text:
  // only the new text is left.
  std::string reused = "an earlier text, longer than any size text";
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(formatedFileSizeAsString(bytes), text) << (bytes ? *bytes : -1);
    formatFileSizeInto(reused, bytes);
    EXPECT_EQ(reused, text) << (bytes ? *bytes : -1);
    formatFileSizeInto(reused, bytes);
    EXPECT_EQ(reused, text) << (bytes ? *bytes : -1);
  }
  formatFileSizeInto(reused, 1e300);
  EXPECT_EQ(reused, formatedFileSizeAsString(1e300));
  // Sizes far beyond any disk still give a text in GB, not garbage or a crash.
  std::string huge = formatedFileSizeAsString(1e300);
  // 1e300 bytes are 1e291 GB; only the start and the unit are checked, not the digits between.
  EXPECT_EQ(huge.substr(0, 4), "1000");
  EXPECT_EQ(huge.substr(huge.size() - 3), " GB");
}

TEST(EngineTextNames, BracketAndQuoteSpans) {
  EXPECT_EQ(getVexloOutFileName("IOERROR [/a/b], : x"), "[/a/b]");
  // The span runs from the first "[" to the last "]", so text between two bracketed names is
  // included.
  EXPECT_EQ(getVexloOutFileName("x [a] y [b] z"), "[a] y [b]");
  EXPECT_EQ(getVexloOutFileName("skipping non-regular file \"a/b\""), "\"a/b\"");
  EXPECT_EQ(getVexloOutFileName("IOERROR [/a/b, : x"), "");
  EXPECT_EQ(getVexloOutFileName("] before ["), "");
  // This variant accepts a missing "]" and takes the rest of the line, where getVexloOutFileName
  // gives an empty text.
  EXPECT_EQ(getVexloOutSpecialFileName("kovra: [/a/b: too long"), "[/a/b: too long");
  EXPECT_EQ(getVexloOutSpecialFileName("no bracket"), "");

  EXPECT_EQ(pathvalueForError("IOERROR [/a/b], : x"), "/a/b");
  EXPECT_EQ(pathvalueForError("IOERROR [], : x"), std::nullopt);
  EXPECT_EQ(pathvalueForError("IOERROR [/a/b, : x"), std::nullopt);
  // Without brackets, an SFERROR line yields what follows the word, leading space included; with
  // nothing after it the result is an empty text, not nullopt.
  EXPECT_EQ(pathvalueForError("SFERROR /a/b"), " /a/b");
  EXPECT_EQ(pathvalueForError("SFERROR"), "");

  // Surrounding brackets are dropped and only "$$$" separates fields; "$$" stays part of the name.
  EXPECT_EQ(getArrayOfChecksumWithFileName("[/a$$$1$$$c]"), (std::vector<std::string>{"/a", "1", "c"}));
  EXPECT_EQ(getArrayOfChecksumWithFileName("/a$$b"), (std::vector<std::string>{"/a$$b"}));
}

TEST(EngineTextTimes, SessionAndEpochTimesInLocalTime) {
  // Must come before any formatting, since the expected texts are in UTC; the month stands first,
  // so 03-05 is March 5.
  test::useUtc();
  VirtualClock clock{VirtualClock::defaultStart()};
  EXPECT_EQ(sessionLogTime(clock), "03-05-2024 21:07:03");
  EXPECT_EQ(localTimeFromEpochText("1709672823"), "03-05-2024 21:07:03");
  // Text without a number counts as 0 and gives the start of the epoch.
  EXPECT_EQ(localTimeFromEpochText("junk"), "01-01-1970 00:00:00");
  EXPECT_FALSE(localTimeFromEpochText("1e300").empty());
}

TEST(EngineLineAssembler, JoinsALineCutByReadsAndHoldsTheRest) {
  EngineLineAssembler a;
  // No newline yet, so "ab" is held; the next piece completes "abc\n" and leaves "de" held in
  // turn.
  EXPECT_EQ(a.append("ab"), "");
  EXPECT_EQ(a.append("c\nde"), "abc\n");
  EXPECT_EQ(a.append("f\n"), "def\n");
  EXPECT_FALSE(a.holdsText());
  EXPECT_EQ(a.append("one\ntwo\nthr"), "one\ntwo\n");
  EXPECT_EQ(a.takeRemainder(), "thr");
  EXPECT_FALSE(a.holdsText());

  std::vector<std::string> lines;
  EngineLineAssembler::forEachLine("a\r\n\nb\rc\r\nlast", [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  // A "\r" is removed only directly before "\n", so "b\rc" keeps its own, and the last line is
  // passed on without a newline.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\rc", "last"}));
}

// Reading the lines in the piece itself gives what joining gives: the same
// lines, the same held rest, wherever the reads cut the text, and the same
// stop.
TEST(EngineLineAssembler, LinesReadInThePieceAreTheJoinedOnes) {
  const std::string text = "<a x=\"1\"/>\r\n\nsecond line\nthird\r\n\nfifth\ntail";
  // Every pair of cuts is tried, including empty pieces and a cut between "\r" and "\n".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    for (std::size_t j = i; j <= text.size(); ++j) {
      const std::string_view pieces[] = {std::string_view(text).substr(0, i),
                                         std::string_view(text).substr(i, j - i), std::string_view(text).substr(j)};
      EngineLineAssembler joined, direct;
      std::vector<std::string> a, b;
      for (auto piece : pieces) {
        EngineLineAssembler::forEachLine(joined.append(piece), [&](std::string_view l) {
          a.emplace_back(l);
          return true;
        });
        direct.appendEachLine(piece, [&](std::string_view l) {
          b.emplace_back(l);
          return true;
        });
      }
      ASSERT_EQ(a, b) << i << " " << j;
      ASSERT_EQ(joined.takeRemainder(), direct.takeRemainder()) << i << " " << j;
    }
  }
  EngineLineAssembler a;
  a.appendEachLine("held", [](std::string_view) { return true; });
  std::vector<std::string> seen;
  a.appendEachLine(" one\ntwo\nthree\nrest", [&](std::string_view l) {
    seen.emplace_back(l);
    // Returning false at the second line stops the walk: "three" is dropped, yet "rest", after the
    // last newline, is still held.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"held one", "two"}));
  EXPECT_EQ(a.takeRemainder(), "rest");
}

}  // namespace
}  // namespace tarsel
