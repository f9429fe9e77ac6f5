// The direct runner's pure rules for its engines' error lines: reason texts,
// the name between delimiters, the failed-verification name, which lines are
// counted, and what a storage-service or rsync-module line names.

#include "daemon/two_engine/direct_runner/rules/DirectRunnerRules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarsel::direct_runner {
namespace {

// The match ignores case for phrases such as "PATH NOT FOUND" and "Syntax Or Usage Error", while
// the returned text has a spelling of its own. The mkdir row also holds the general "No such file
// or directory", yet gives the restore-location reason, so the more specific row must come first
// in the table.
TEST(DirectRunnerRules, ReasonTextsRowByRow) {
  struct Case {
    const char* line;
    // Compared to the character, leading blank included: some reasons start with a blank and
    // others do not ("Reason: error in file write"). Report lines are joined from these texts, so
    // evening out the blanks would change what the user reads.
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

// Without a delimiter the name runs from the first "[" to the last "]", so a path that itself
// holds brackets is not cut short: "[/a/[b]/c] and ]" gives "/a/[b]/c] and ". A closing bracket
// ahead of the opening one gives no name.
TEST(DirectRunnerRules, NameBetweenDelimiters) {
  struct Case {
    const char* text;
    // No delimiter means square brackets; an empty one is a different case and finds nothing, even
    // in "[x]". A longer one is not searched for as a whole: "|-" finds "x" in "|x|", which does
    // not contain "|-".
    std::optional<std::string_view> delimiter;
    // An empty name and no name are different results: "[]" yields an empty string, a lone bracket
    // or a lone quote yields nullopt.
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

// The name is what stands before "failed verification -- update retained", less a leading
// "WARNING:" if there is one. Blanks after the name are dropped, so three of them before "failed"
// still give "/a/b". A line that says the update was discarded gives no name.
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

// Two separate questions about one line: whether it is counted as an error, and whether it counts
// as an online failure. Names too long, missing files and paths not found are counted but are no
// online failures.
TEST(DirectRunnerRules, WhichLinesAreCounted) {
  struct Case {
    const char* line;
    bool counted;
    // True also for lines that are no errors at all, such as "sent 100 bytes", so this answer
    // means something only together with the counted one.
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

// A line is split at ", :" into the bracketed name and the text after it, and that text then gets
// its reason: "IOERROR [/a/b], : No such file or directory" gives "/a/b" and " Reason: No such
// file or directory". Lines without ", :" are told apart by their phrases, and where the name
// stands depends on the phrase.
TEST(DirectRunnerRules, StorageServiceLines) {
  using Kind = StorageServiceErrorLine::Kind;
  struct Case {
    const char* line;
    // None means that the line names nothing to report here. An SFERROR line is None although
    // isCountedErrorLine counts it, so the two rules cannot stand in for each other.
    Kind kind;
    // Can be missing even when the kind is FileError: "IOERROR no name, : x" has a reason but no
    // brackets to take a name from. A caller has to check it before use.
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

// The line is cut at each quote followed by a comma, and the first two pieces count. In the row
// with two such cuts, "two" is dropped and " one" is the reason. The first piece loses its
// "IOERROR: " but keeps the opening quote, because only the closing one belongs to the cut.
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
    // A fatal assertion, so that the loop body below reads both optionals only when both hold a
    // value.
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->first, c.parts->first) << c.line;
      EXPECT_EQ(got->second, c.parts->second) << c.line;
    }
  }
}

TEST(DirectRunnerRules, TheHeadEndsBeforeThePartialTransferSummary) {
  // Trimming works on the ends only. The line feeds go first, which leaves the carriage return
  // last, and the second pass takes that; the line feed between the two messages stays, since the
  // head is cut out of this text afterwards.
  const std::string t = trimmedErrorText("\n\nkovra: send [/a] failed: Permission denied\n"
                                         "kovra error: some files could not be transferred (code 23)\r\n");
  EXPECT_EQ(t, "kovra: send [/a] failed: Permission denied\nkovra error: some files could not be transferred (code 23)");
  const auto p = partialTransferPhrase(t, "localized");
  EXPECT_EQ(p, std::string(kPartialTransfer));
  // The head keeps the line feed that ends its last line; only the summary is taken off.
  EXPECT_EQ(headBeforePartialTransfer(t, p), "kovra: send [/a] failed: Permission denied\n");
  // The key table's form when the engine's own summary is not there.
  EXPECT_EQ(partialTransferPhrase("some files could not be transferred", "the form"), "the form");
  EXPECT_EQ(partialTransferPhrase("IOERROR [/a]", "the form"), std::nullopt);
  // Without a phrase there is nothing to cut at, so the whole text is the head.
  EXPECT_EQ(headBeforePartialTransfer("IOERROR [/a]", std::nullopt), "IOERROR [/a]");
  EXPECT_EQ(trimmedErrorText("\n\n"), "");
  // Line feeds first, then carriage returns: a line feed inside a CR stays.
  EXPECT_EQ(trimmedErrorText("\r\nx\n"), "\nx");
}

// Tables A and B: a running engine's text; S is its status (0 while it runs).
TEST(DirectRunnerRules, ARunningEnginesTextRowByRow) {
  using O = ErrorOutcome;
  // The rules are tried in order and the first that fits decides, so a rule for a known text comes
  // ahead of the one for a bad status: "protocol version mismatch" with status 5 ends at A4 as
  // PerFile, while an unknown text with status 12 gets as far as A8 and is retried.
  struct Case {
    bool storage;
    const char* text;
    int status;
    // Over the quota a retry turns into PerFile under the same rule: "something new from the
    // engine" with status 12 is A8 either way, Retry with room left and PerFile without.
    bool quota;
    // The label of the rule that decided. Many rules share the outcome PerFile, so without it a
    // text caught by the wrong rule would still pass.
    const char* rule;
    O outcome;
    bool special;
  };
  // A8 alone does not mean a retry. An IOERROR line or a failed verification with status 12
  // reaches A8 too, but concerns a single file and stays PerFile.
  const Case cases[] = {
      {true, "kovra: send [/a] failed: Permission denied (13)", 0, false, "A1", O::PerFile, false},
      {true, "kovra: [/a] FILE NAME TOO LONG: Permission denied", 1, false, "A1", O::PerFile, false},
      {true, "@ERROR: account is under maintenance", 0, false, "A2", O::CleanUp, false},
      {true, "@ERROR: unauthorized user", 0, false, "A3", O::CleanUp, true},
      {true, "@ERROR: protocol version mismatch", 5, false, "A4", O::PerFile, false},
      {true, "error in file write [/v/a]", 5, false, "A5", O::PerFile, false},
      {true, "ERROR: out of memory in flist_expand", 5, false, "A6", O::PerFile, false},
      {true, "kovra: Error In File IO [/a]", 5, false, "A7", O::PerFile, false},
      {true, "kovra error: error in socket IO (code 10)", 0, false, "A8", O::Retry, false},
      {true, "kovra: failed to connect to backup.example", 0, true, "A8", O::PerFile, false},  // the quota is over
      {true, "kovra: nodename nor servname provided, or not known", 0, false, "A8", O::Retry, true},
      {true, "IOERROR [/a], : x", 12, false, "A8", O::PerFile, false},
      {true, "WARNING: /a failed verification -- update retained (will try again).", 12, false, "A8", O::PerFile,
       false},
      {true, "something new from the engine", 0, false, "A9", O::PerFile, false},
      {true, "something new from the engine", 12, false, "A8", O::Retry, false},
      {true, "something new from the engine", 12, true, "A8", O::PerFile, false},
      {false, "rsync: something", 0, false, "B1", O::PerFile, false},
      {false, "rsync error: some files could not be transferred (code 23)", 0, false, "B2", O::PerFile, false},
      {false, "rsync: [/a] File Name Too Long", 3, false, "B2", O::PerFile, false},
      {false, "rsync error: error in socket IO (code 10)", 0, false, "B3", O::Retry, false},
      {false, "rsync: connection unexpectedly closed", 12, false, "B3", O::Retry, false},
      {false, "rsync: connection unexpectedly closed", 12, true, "B3", O::PerFile, false},
  };
  for (const auto& c : cases) {
    // A new input for each row, so no flag carries over from the row before; the restore and
    // maintenance flags keep their defaults here.
    ErrorClassInput in;
    in.trimmed = c.text;
    // The classifier does not search for the summary itself: the caller finds the phrase first and
    // hands it over with the text.
    in.partialTransfer = partialTransferPhrase(c.text, kPartialTransfer);
    in.storageService = c.storage;
    in.terminationStatus = c.status;
    in.quotaExceeded = c.quota;
    const auto got = classifyRunningEngineError(in);
    EXPECT_EQ(got.rule, c.rule) << c.text;
    EXPECT_EQ(got.outcome, c.outcome) << c.text;
    EXPECT_EQ(got.specialErrorOnAccountMove, c.special) << c.text;
  }
}

// The same text is retried in the table above (rule A8). The maintenance flag alone turns that
// into PerFile, though the text says nothing of maintenance.
TEST(DirectRunnerRules, AnAccountUnderMaintenanceIsNotRetried) {
  ErrorClassInput in;
  in.trimmed = "kovra error: error in socket IO (code 10)";
  in.storageService = true;
  in.underMaintenance = true;
  EXPECT_EQ(classifyRunningEngineError(in).outcome, ErrorOutcome::PerFile);
}

// Tables C and D: an ended engine's error file.
TEST(DirectRunnerRules, AnEndedEnginesErrorFileRowByRow) {
  using O = ErrorOutcome;
  // Differs from the running engine's table for the same texts: "unauthorized user" and "account
  // is under maintenance" mean CleanUp while the engine runs but PerFile once it has ended. No row
  // here expects CleanUp.
  struct Case {
    bool storage;
    const char* text;
    int status;
    bool quota;
    // Lifts the quota's bar on retries, as a restore uploads nothing. It does not make every
    // failure worth a retry: a failed mkdir of the restore folder with status 23 stays PerFile,
    // where an unknown text with that status is retried.
    bool restore;
    const char* rule;
    O outcome;
  };
  const Case cases[] = {
      {true, "@ERROR: unauthorized user", 0, false, false, "C1", O::PerFile},
      {true, "kovra: io timeout after 60 seconds", 0, false, false, "C2", O::Retry},
      {true, "kovra: NETWORK IS DOWN", 0, true, false, "C2", O::PerFile},  // no backup retry over the quota
      {true, "kovra: NETWORK IS DOWN", 0, true, true, "C2", O::Retry},     // a restore is retried
      {true, "kovra: failed to stat [/a]: Permission denied", 0, false, false, "C3", O::PerFile},
      {true, "@ERROR: account is under maintenance", 0, false, false, "C4", O::PerFile},
      {true, "@ERROR: protocol version mismatch", 0, false, false, "C5", O::PerFile},
      {true, "skipping non-regular file [/dev/x]", 3, false, false, "C6", O::PerFile},
      {true, "kovra error: error in socket IO (code 10)", 0, false, false, "C7", O::Retry},
      {true, "kovra: mkdir [/r] failed: No such file or directory (2)", 23, false, true, "C7", O::PerFile},
      {true, "something new", 0, false, false, "C8", O::PerFile},
      {true, "something new", 23, false, false, "C7", O::Retry},
      {false, "rsync: something", 0, false, false, "D1", O::PerFile},
      {false, "rsync: send \"/a\" failed: No such file or directory", 23, false, false, "D2", O::PerFile},
      {false, "rsync: skipping non-regular file \"x\"", 23, false, false, "D2", O::PerFile},
      {false, "kovra error: error in socket IO (code 10)", 0, false, false, "D3", O::Retry},
      {false, "rsync: connection unexpectedly closed", 12, true, false, "D3", O::PerFile},
      {false, "rsync: connection unexpectedly closed", 12, true, true, "D3", O::Retry},
  };
  for (const auto& c : cases) {
    ErrorClassInput in;
    in.trimmed = c.text;
    in.partialTransfer = partialTransferPhrase(c.text, kPartialTransfer);
    in.storageService = c.storage;
    in.terminationStatus = c.status;
    in.quotaExceeded = c.quota;
    in.restore = c.restore;
    const auto got = classifyEndedEngineError(in);
    EXPECT_EQ(got.rule, c.rule) << c.text;
    EXPECT_EQ(got.outcome, c.outcome) << c.text;
  }
  // The missing restore folder is reported through a flag besides the outcome. The same text with
  // restore turned off must leave the flag unset, so the flag depends on the kind of job and not
  // on the text alone.
  ErrorClassInput missing;
  missing.trimmed = "kovra: mkdir [/r] failed: No such file or directory (2)";
  missing.storageService = true;
  missing.restore = true;
  EXPECT_TRUE(classifyEndedEngineError(missing).destinationNotFound);
  missing.restore = false;
  EXPECT_FALSE(classifyEndedEngineError(missing).destinationNotFound);
}

TEST(DirectRunnerRules, TheCutOffFiresFromThirtySecondsBeforeItsTime) {
  auto at = [](int h, int m, int s) { return h * 3600 + m * 60 + s; };
  // Times are seconds since midnight: 22:45:50 is 81950, so the check turns true at 81920, which
  // is 22:45:20. One second earlier, 81919, is still too soon. Later times of the same day stay
  // reached, while 08:00:00 (28800) is not.
  const int cutOff = at(22, 45, 50);
  struct Case {
    int now;
    bool reached;
  };
  const Case cases[] = {
      {at(22, 44, 59), false}, {at(22, 45, 19), false}, {at(22, 45, 20), true}, {at(22, 45, 50), true},
      // A minute without output no longer skips it.
      {at(22, 46, 5), true},   {at(23, 10, 0), true},   {at(8, 0, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cutOffReached(c.now, cutOff), c.reached) << c.now;
}

// Several rules can fit one text. A later one replaces the reason, but a flag set earlier can
// remain: "Invalid device id; encryption verification failed" ends with the encryption reason and
// both the encryption and the device flag. The match is case-sensitive, unlike the reason texts',
// so "Password Mismatch" is not fatal.
TEST(DirectRunnerRules, FatalAccountTextsAndTheirReasons) {
  struct Case {
    const char* text;
    // Selects the Continuous Backup wording for a blocked account and files the blocked and
    // mismatch texts under the continuous log. An expired account is not filed there even in a
    // continuous run.
    bool continuous;
    const char* reason;  // nullptr: not fatal
    bool mismatch, encryption, device, filed;
  };
  const Case cases[] = {
      {"@ERROR: account has been cancelled", false,
       "Unable to connect to the server.\nReason: Account 'a@x.com' has been canceled.", false, false, false, false},
      {"@ERROR: account has been expired", true,
       "Unable to connect to the server.\nReason: Account 'a@x.com' has been expired.", false, false, false, false},
      {"@ERROR: account has been blocked", false,
       "The scheduled backup has failed. Reason: Your account has been blocked. Contact your Administrator.", false,
       false, false, false},
      {"@ERROR: account has been blocked", true,
       "The Continuous Backup has failed. Reason: Your account has been blocked. Contact your Administrator.", false,
       false, false, true},
      {"@ERROR: password mismatch", true, "Unable to login to account 'a@x.com'.\nReason: Password mismatch.", true,
       false, false, true},
      {"@ERROR: failed to get the device information", false,
       "Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information", false,
       false, true, false},
      // The later rule wins, and an expired account's device text sends no device message.
      {"@ERROR: account has been expired; device is deleted/removed.", false,
       "Unable to perform backup operation.Please Re-Login.\nReason: Device is deleted/removed.", false, false, false,
       false},
      {"Invalid device id; encryption verification failed", false,
       "Unable to perform backup operation.\nReason: encryption verification failed", false, true, true, false},
      {"@ERROR: Password Mismatch", false, nullptr, false, false, false, false},
      {"IOERROR [/a], : x", false, nullptr, false, false, false, false},
  };
  for (const auto& c : cases) {
    const auto got = fatalAccountError(c.text, "a@x.com", c.continuous);
    ASSERT_EQ(got.has_value(), c.reason != nullptr) << c.text;
    // Rows that are not fatal stop here: there is no result to read, and their expected reason is
    // a null pointer that must not be compared as text.
    if (!got) continue;
    EXPECT_EQ(got->reason, c.reason) << c.text;
    EXPECT_EQ(got->passwordMismatch, c.mismatch) << c.text;
    EXPECT_EQ(got->sendIncorrectEncryptionKey, c.encryption) << c.text;
    EXPECT_EQ(got->sendInvalidDeviceId, c.device) << c.text;
    EXPECT_EQ(got->fileUnderContinuousLog, c.filed) << c.text;
  }
  // The restore flag is looked at first: with both flags set the text speaks of the restore, not
  // of the local backup.
  EXPECT_EQ(passwordMismatchNotice(true, true), "Unable to perform the restore operation. Reason: Password mismatch.");
  EXPECT_EQ(passwordMismatchNotice(false, true),
            "Unable to perform the local backup operation. Reason: Password mismatch.");
  EXPECT_EQ(passwordMismatchNotice(false, false), "Unable to perform the backup operation. Reason: Password mismatch.");
}

// The sum is divided by ten however few entries the ring holds: a single "10.00kB/s" is 10240
// bytes, so the average is 1024. Units are powers of 1024. An empty ring, or one with only zero
// rates, gives the fixed 51200 instead of a zero.
TEST(DirectRunnerRules, TheAverageRateOfTheRing) {
  struct Case {
    std::vector<std::string> ring;
    double average;
  };
  // An unreadable text in first place has no rate before it to repeat and adds nothing: "junk" and
  // then "1.00kB/s" give 1024 / 10 = 102.4.
  const Case cases[] = {
      {{}, 51200.0},
      {{"0.00kB/s", "0.00kB/s"}, 51200.0},
      {{"10.00kB/s"}, 1024.0},
      {{"1.00MB/s", "1.00GB/s"}, (1048576.0 + 1073741824.0) / 10},
      // A text of another unit counts the one before it again.
      {{"2.00kB/s", "garbage", "8.00kB/s"}, (2048.0 + 2048.0 + 8192.0) / 10},
      {{"junk", "1.00kB/s"}, 102.4},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(calulateAverageTransferSpeed(c.ring), c.average);
}

// The longer the estimate, the more bytes it needs to be believed. The rows stand on both sides of
// the band edges, so a changed comparison (greater for greater-or-equal) shows up.
TEST(DirectRunnerRules, ThePlausibleBandsOfAnEstimate) {
  constexpr double GiB = 1073741824.0;
  struct Case {
    double bytes;
    double hours;
    bool plausible;
  };
  // Up to one hour passes even with no bytes, yet 1.2 and 1.5 hours fail even with 100 GiB. From
  // there to 2.5 hours 1 GiB is enough, and just above that 2 GiB. At 12.5 hours 10 GiB is still
  // too little and 11 GiB passes; at 12.6 hours even 100 GiB fails.
  const Case cases[] = {
      {0, 0.5, true},        {0, 1.0, true},         {100 * GiB, 1.2, false}, {100 * GiB, 1.5, false},
      {1 * GiB, 1.6, true},  {0.9 * GiB, 2.5, false}, {1 * GiB, 2.5, true},    {2 * GiB, 2.6, true},
      {1.9 * GiB, 3.0, false}, {11 * GiB, 12.5, true}, {10 * GiB, 12.5, false}, {100 * GiB, 12.6, false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkEstimatedTimeRange(c.bytes, c.hours), c.plausible) << c.hours;
}

}  // namespace
}  // namespace tarsel::direct_runner
