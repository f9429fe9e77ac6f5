// The direct runner's pure rules for its engines' error lines: reason texts,
// the name between delimiters, the failed-verification name, which lines are
// counted, and what a storage-service or rsync-module line names.

#include "daemon/two_engine/DirectRunnerRules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarsel::direct_runner {
namespace {

TEST(DirectRunnerRules, ReasonTextsRowByRow) {
  struct Case {
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {"kovra: Device is NOT connected", " Reason: Device is not connected"},
      {"x failed verification -- update retained (will try again).", " Reason: update retained"},
      {"kovra: Syntax Or Usage Error (code 1)",
       " Unable to proceed. Reason : Command compatibility issue with syntax error."},
      {"kovra: MKDIR \"/r\" failed: No Such File or Directory", " Reason: Restore location does not exist"},
      {"kovra: send \"/a\" failed: no such file or directory", " Reason: No such file or directory"},
      {"IOERROR [/a], : PATH NOT FOUND", " Reason: Path not Found"},
      {"kovra: open [/a]: Permission Denied", " Reason: permission denied"},
      {"[/a] File name too long", " Reason: file name too long"},
      {"[skipped-over limit] /a", " Reason: Quota exceeded. For further backups, upgrade your account"},
      {"read [/a]: Device or resource busy", " Reason: Read error, file possibly open for access"},
      {"read [/a]: mount device busy", " Reason: Read error, file possibly open for access"},
      {"write: Not enough free space on device", " Reason: Not enough free space on device"},
      {"write: No space left on device", " Reason: Not enough free space on device"},
      {"@ERROR: account has been blocked", "Error: Account has been blocked"},
      {"@ERROR: account has been cancelled", " Reason: account has been cancelled"},
      {"@ERROR: password mismatch", " Reason: Password mismatch"},
      {"@ERROR: account is under maintenance", " Reason: account is under maintenance"},
      {"error in file write [/v/a]", "Reason: error in file write"},
      {"rmdir [/a]: Directory not empty", "Reason: Directory not empty"},
      {"skipping non-regular file [/dev/x]", "Reason: Skipping non-regular"},
      {"Error in transfer to device : /a", "Reason: Error in transfer to device"},
      {" Input/output error (5)", " Input/output error (5)"},
      // The first row of the table that the line holds wins.
      {"no such file or directory; no space left on device", " Reason: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(getErrorDescription(c.line), c.reason) << c.line;
}

TEST(DirectRunnerRules, NameBetweenDelimiters) {
  struct Case {
    const char* text;
    std::optional<std::string_view> delimiter;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"IOERROR [/a/b c], : x", std::nullopt, "/a/b c"},
      {"[]", std::nullopt, ""},
      {"only ]", std::nullopt, std::nullopt},
      {"only [", std::nullopt, std::nullopt},
      {"] before [", std::nullopt, std::nullopt},
      {"[/a/[b]/c] and ]", std::nullopt, "/a/[b]/c] and "},
      {"send \"/a/b\" failed", std::string_view("\""), "/a/b"},
      {"one \" only", std::string_view("\""), std::nullopt},
      {"|x|", std::string_view("|-"), "x"},
      {"[x]", std::string_view(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PathInBack(c.text, c.delimiter), c.name) << c.text;
}

TEST(DirectRunnerRules, FailedVerificationName) {
  struct Case {
    const char* line;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      // The blank after "WARNING:" stays: the report line reads "Error: /a/b Reason: ...".
      {"WARNING: /a/b failed verification -- update retained (will try again).", " /a/b"},
      {"WARNING:/a/b   failed verification -- update retained (will try again).", "/a/b"},
      {"/a/b failed verification -- update retained (will try again).", "/a/b"},
      {"WARNING: /a/b failed verification -- update discarded.", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(updateVerificationFailed(c.line), c.name) << c.line;
}

TEST(DirectRunnerRules, WhichLinesAreCounted) {
  struct Case {
    const char* line;
    bool counted;
    bool onlineFailure;
  };
  const Case cases[] = {
      {"SFERROR [/a], : x", true, true},
      {"[skipped-over limit] /a", true, true},
      {"IOERROR [/a], : x", true, true},
      {"kovra: mkstemp \"/a\" failed", true, true},
      {"send \"/a\" failed: No such file or directory (2)", true, false},
      {"[/a] FILE NAME TOO LONG", true, false},
      {"error in file write [/a]", true, true},
      {"rmdir [/a]: Directory not empty", true, true},
      {"skipping non-regular file \"/a\"", true, true},
      {"Error in transfer to device : /a", true, true},
      {"IOERROR [/a], : Path not Found", true, false},
      // Both engines' link_stat form together is the engine's own echo, not a file.
      {"rsync: link_stat kovra: link_stat IOERROR [/a]", false, true},
      {"rsync: link_stat IOERROR [/a]", true, true},
      {"sent 100 bytes", false, true},
      {"ioerror [/a]", false, true},  // exact case except for names too long
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCountedErrorLine(c.line), c.counted) << c.line;
    EXPECT_EQ(countsAsOnlineFailure(c.line), c.onlineFailure) << c.line;
  }
}

TEST(DirectRunnerRules, StorageServiceLines) {
  using Kind = StorageServiceErrorLine::Kind;
  struct Case {
    const char* line;
    Kind kind;
    std::optional<std::string> file;
    std::optional<std::string> reason;
    bool nameTooLong;
  };
  const Case cases[] = {
      {"IOERROR [/a/b], : Input/output error (5)", Kind::FileError, "/a/b", " Input/output error (5)", false},
      {"IOERROR [/a/b], : No such file or directory", Kind::FileError, "/a/b", " Reason: No such file or directory",
       false},
      // A name too long without ", :": the name with its brackets, and the reason of its own.
      {"kovra: [/a/long] File name too long", Kind::FileError, "[/a/long]", " Reason: file name too long", true},
      {"kovra: [/a/dir] Directory not empty", Kind::FileError, "[/a/dir]", "Reason: Directory not empty", false},
      {"Error in transfer to device : /a/b", Kind::FileError, "/a/b", "Reason: Error in transfer to device", false},
      // A write error on the drive names its file after "for".
      {"error in file write: File too large for [/Vol/big.iso]", Kind::WriteError, "/Vol/big.iso",
       "Reason: error in file write", false},
      {"error in file write: File too large", Kind::None, std::nullopt, std::nullopt, false},
      {"IOERROR without a second part", Kind::None, std::nullopt, std::nullopt, false},
      {"IOERROR no name, : x", Kind::FileError, std::nullopt, " x", false},
      {"SFERROR [/a], : x", Kind::None, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = storageServiceErrorLine(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.file, c.file) << c.line;
    EXPECT_EQ(got.reason, c.reason) << c.line;
    EXPECT_EQ(got.nameTooLong, c.nameTooLong) << c.line;
  }
}

TEST(DirectRunnerRules, RsyncModuleLinesNameTheirFileBetweenQuotes) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  const Case cases[] = {
      {"IOERROR: \"/Users/a/x.txt\", Input/output error (5)",
       std::make_pair(std::string("\"/Users/a/x.txt"), std::string(" Input/output error (5)"))},
      {"IOERROR: \"/a\", one\", two", std::make_pair(std::string("\"/a"), std::string(" one"))},
      {"IOERROR", std::nullopt},
      {"IOERROR: no quotes at all", std::nullopt},
      {"IOERROR: \",\", x", std::nullopt},  // an empty first part
  };
  for (const auto& c : cases) {
    const auto got = quotedErrorLine(c.line);
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->first, c.parts->first) << c.line;
      EXPECT_EQ(got->second, c.parts->second) << c.line;
    }
  }
}

}  // namespace
}  // namespace tarsel::direct_runner
