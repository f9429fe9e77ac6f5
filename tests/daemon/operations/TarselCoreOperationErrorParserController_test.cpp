/*
 * Pieces of engine error text go into the parser with an exit status, and the records it hands to
 * its delegate are checked for failure type, code, file name and description. In the expectations
 * type 1 is a critical error, 2 a retry, 3 a skipped file, 4 a failed one and 0 a plain report
 * that comes ahead of a retry. The parser holds text back until a line end or finishErrorString
 * completes it, so the order of feeds matters and records pile up in the delegate. Tests that loop
 * over phrases therefore build a new parser and delegate for each line.
 */
#include "daemon/operations/errors/TarselCoreOperationErrorParserController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/runtime/VirtualClock.h"
#include "tests/daemon/operations/FakeParserDelegate.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using test::FakeParserDelegate;
using test::mixedCase;
using test::placements;

// Stamped descriptions are compared as whole strings, so this must be the exact text of the
// clock's start. It holds because no test here moves the clock.
constexpr const char* kTime = "03-05-2024 21:07:03";  // the virtual clock's start, in UTC

// Member order counts: the clock is built before the parser that takes it, and the delegate, whose
// address the parser is given, is destroyed after the parser.
class EngineErrorParser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected stamps are in UTC; in another time zone the hour would differ from kTime and
    // the comparisons of full descriptions would fail.
    test::useUtc();
    parser.setOpDelegate(&engine);
  }
  // Feeds a whole error text of an engine that still runs.
  void feed(const std::string& text, int status = 0) { parser.parseErrorString(text, status); }

  VirtualClock clock{VirtualClock::defaultStart()};  // read only: nothing here waits
  FakeParserDelegate engine;
  TarselCoreOperationErrorParserController parser{clock};
};

// Phrases are fed in mixed case, so critical matching has to ignore case. The per-file line in
// front would give a type 4 record by itself; a single record shows that the critical class
// replaces it.
TEST_F(EngineErrorParser, CriticalPhraseEndsWithOneClassOneReport) {
  // Several phrases share a code, for example 1001 for a cancelled and for an expired account. The
  // quota row also holds the words "some files could not be transferred", which in the summary
  // test below make a text vanish; here 1009 has to win.
  const std::vector<std::pair<std::string, std::int64_t>> rows = {
      {"account has been cancelled", 1001}, {"Invalid device id", 1007},
      {"failed to get the device information", 1007}, {"account has been expired", 1001},
      {"password mismatch", 1005}, {"encryption verification failed", 1008},
      {"Unable to proceed as device is deleted/removed", 1014},
      {"some files could not be transferred due to quota over limit", 1009}, {"skipped-over limit", 1009},
      {"account is under maintenance", 1004}, {"account has been blocked", 1006},
      {"No space left on device", 1010}, {"not enough free space on device", 1010},
      {"user information not found", 1013}, {"unauthorized user", 1011}, {"protocol version mismatch", 1003},
  };
  for (const auto& [phrase, code] : rows) {
    for (const std::string& line : placements(mixedCase(phrase))) {
      // A new pair for each line: records or held text from the line before would spoil the count
      // of exactly one.
      FakeParserDelegate e;
      TarselCoreOperationErrorParserController p(clock);
      p.setOpDelegate(&e);
      // Per-file lines around it are not reported once the text is critical.
      p.parseErrorString("IOERROR [/Users/a/x.doc], : Permission denied\n" + line + "\n", 0);
      ASSERT_EQ(e.errors.size(), 1u) << line;
      EXPECT_EQ(e.errors[0].FailureType(), 1) << line;
      EXPECT_EQ(e.errors[0].errorCode(), code) << line;
    }
  }
}

// The critical phrase decides although the exit status is 5 and a missing-file line follows. The
// description is the parser's own sentence, not a copy of the engine's line.
TEST_F(EngineErrorParser, ExpiredAccountGivesItsReasonAndNoPerFileRecord) {
  feed("kovra: account has been expired\nSFERROR [/Users/a/gone.txt], : No such file or directory\n", 5);
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].errorCode(), 1001);
  EXPECT_EQ(engine.errors[0].errorDescription(), "Reason: Account has been expired.");
}

TEST_F(EngineErrorParser, NetworkPhrasesInAnyCaseRetryWithTheirReason) {
  // The second column is the reason expected in the record. It is not simply the phrase: the io
  // timeout gives an empty reason, and the getaddrinfo line gets the text for a name that could
  // not be resolved.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Network is unreachable", "Reason: Network is unreachable"},
      {"io timeout after 300 seconds -- exiting", ""},
      {"Operation timed out", "Reason: Operation timed out"},
      {"Network is down", "Reason: Network is down"},
      {"kovra: getaddrinfo storage.example 443", "Reason: nodename nor servname provided, or not known"},
  };
  for (const auto& [phrase, reason] : rows) {
    for (const std::string& line : placements(mixedCase(phrase))) {
      FakeParserDelegate e;
      TarselCoreOperationErrorParserController p(clock);
      p.setOpDelegate(&e);
      p.parseErrorString(line + "\n", 0);
      ASSERT_EQ(e.errors.size(), 1u) << line;
      EXPECT_EQ(e.errors[0].FailureType(), 2) << line;
      EXPECT_EQ(e.errors[0].errorDescription(), reason) << line;
    }
  }
}

// The same phrase is tried three ways: exact case with status 0 is a retry, mixed case with status
// 0 is a failure, and mixed case with status 10 is a retry again. classified() is read in place of
// errors because a refused connection can also bring a plain type 0 record, which must not count
// here.
TEST_F(EngineErrorParser, RetryPhrasesInExactCaseRetryMixedCaseFails) {
  const std::vector<std::string> phrases = {
      "kovra error",
      "nodename nor servname provided, or not known",
      "hostname nor servname provided, or not known",
      "failed to connect",
      "connection refused",
      "software caused connection abort",
  };
  for (const std::string& phrase : phrases) {
    for (const std::string& line : placements(phrase)) {
      FakeParserDelegate e;
      TarselCoreOperationErrorParserController p(clock);
      p.setOpDelegate(&e);
      p.parseErrorString(line + "\n", 0);
      auto c = e.classified();
      ASSERT_EQ(c.size(), 1u) << line;
      EXPECT_EQ(c[0].FailureType(), 2) << line;
    }
    // The retry list is exact case: a running engine's mixed-case text is a failure ...
    FakeParserDelegate e;
    TarselCoreOperationErrorParserController p(clock);
    p.setOpDelegate(&e);
    // The text is kept in one string, so both runs below get identical input and only the exit
    // status differs. It is also the expected description, which shows that the line is passed on
    // unchanged and without its line end.
    std::string odd = "kovra: " + mixedCase(phrase) + " (code 10)";
    p.parseErrorString(odd + "\n", 0);
    auto c = e.classified();
    ASSERT_EQ(c.size(), 1u) << odd;
    EXPECT_EQ(c[0].FailureType(), 4) << odd;
    EXPECT_EQ(c[0].errorDescription(), odd);
    // ... and the same text of an engine that exited with an error is a retry.
    FakeParserDelegate e2;
    TarselCoreOperationErrorParserController p2(clock);
    p2.setOpDelegate(&e2);
    p2.parseErrorString(odd + "\n", 10);
    ASSERT_EQ(e2.classified().size(), 1u);
    EXPECT_EQ(e2.classified()[0].FailureType(), 2);
  }
}

// Order matters: the plain report comes first, then the retry, whose description is empty. The
// "code 10" is only part of the text; the status given to the parser is 0.
TEST_F(EngineErrorParser, ConnectionRefusedLineIsReportedPlainThenAsRetry) {
  feed("kovra error: connection refused (code 10) at clientserver.c(128)\n");
  ASSERT_EQ(engine.errors.size(), 2u);
  EXPECT_EQ(engine.errors[0].FailureType(), 0);
  EXPECT_EQ(engine.errors[1].FailureType(), 2);
  EXPECT_EQ(engine.errors[1].errorDescription(), "");
}

// A busy file gives two records. The plain one has a fixed reason in place of the engine's words,
// and the retry follows it, so the delegate hears of the file before the run is repeated.
TEST_F(EngineErrorParser, BusyFileOfAFailedEngineIsReportedThenRetried) {
  feed("kovra: read errors mapping \"/Users/a/db.sqlite\": Device or resource busy (16)\n", 1);
  ASSERT_EQ(engine.errors.size(), 2u);
  EXPECT_EQ(engine.errors[0].FailureType(), 0);
  EXPECT_EQ(engine.errors[0].errorDescription(), "Reason: Read error, file possibly open for access");
  EXPECT_EQ(engine.errors[1].FailureType(), 2);
}

// This shows the usual shape of a per-file record: the name is what stands between the brackets,
// and the description is rebuilt from time, name and the text after the colon.
TEST_F(EngineErrorParser, IoErrorLineGivesOneFailedFile) {
  feed("IOERROR [/Users/a/x.doc], : Permission denied\n");
  ASSERT_EQ(engine.errors.size(), 1u);
  const auto& e = engine.errors[0];
  EXPECT_EQ(e.FailureType(), 4);
  EXPECT_EQ(e.errorFileName(), "/Users/a/x.doc");
  EXPECT_EQ(e.errorDescription(), std::string("Error Info: [") + kTime + "] /Users/a/x.doc Reason: Permission denied");
}

// Unlike the IOERROR line above, the engine's wording is replaced here: "No such file or
// directory" becomes "File / Folder does not exist", with type 3 and code 3001. Account kind is
// left at the delegate's default.
TEST_F(EngineErrorParser, MissingFileOfAPlainAccountIsSkipped) {
  feed("SFERROR [/Users/a/gone.txt], : No such file or directory\n");
  ASSERT_EQ(engine.errors.size(), 1u);
  const auto& e = engine.errors[0];
  EXPECT_EQ(e.FailureType(), 3);
  EXPECT_EQ(e.errorCode(), 3001);
  EXPECT_EQ(e.errorFileName(), "/Users/a/gone.txt");
  EXPECT_EQ(e.errorDescription(),
            std::string("Error Info: [") + kTime + "] /Users/a/gone.txt Reason: File / Folder does not exist");
}

// A near relative of the missing file, told apart only by its code: 3002 here, 3001 there.
TEST_F(EngineErrorParser, PathNotFoundIsSkippedWithItsCode) {
  feed("SFERROR [/Users/a/old], : Path not Found\n");
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].FailureType(), 3);
  EXPECT_EQ(engine.errors[0].errorCode(), 3002);
}

// The bracket holds path, seek id and checksum, parted by "$$$". For a plain account the last two
// are dropped, so both fields stay empty although the line carried values.
TEST_F(EngineErrorParser, DollarPartsAreReducedToThePathForPlainAccounts) {
  feed("IOERROR [/Users/a/x.doc$$$88213$$$9f2c1e], : Permission denied\n");
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].errorFileName(), "/Users/a/x.doc");
  EXPECT_EQ(engine.errors[0].errorChecksum(), "");
  EXPECT_EQ(engine.errors[0].errorCompleteSeekID(), "");
}

// The same line as in the test before, with account 1: the first part after the path, 88213,
// becomes the seek id and the second, 9f2c1e, the checksum. The description still shows the path
// alone.
TEST_F(EngineErrorParser, DedupAccountKeepsSeekIdAndChecksumOfDollarParts) {
  engine.account = 1;
  feed("IOERROR [/Users/a/x.doc$$$88213$$$9f2c1e], : Permission denied\n");
  ASSERT_EQ(engine.errors.size(), 1u);
  const auto& e = engine.errors[0];
  EXPECT_EQ(e.FailureType(), 4);
  EXPECT_EQ(e.errorFileName(), "/Users/a/x.doc");
  EXPECT_EQ(e.errorCompleteSeekID(), "88213");
  EXPECT_EQ(e.errorChecksum(), "9f2c1e");
  EXPECT_EQ(e.errorDescription(), std::string("Error Info: [") + kTime + "] /Users/a/x.doc Reason: Permission denied");
}

// One line is fed four times while only the delegate's settings change. The records add up, so
// errors[n] belongs to feed n + 1: skipped, failed, skipped, failed.
TEST_F(EngineErrorParser, DedupMissingFileFollowsTheSpecialFailureSetting) {
  engine.account = 1;
  const std::string line = "SFERROR [/Users/a/Docs/gone.txt$$$501$$$c0ffee], : No such file or directory\n";

  engine.notifySpecial = false;
  feed(line);
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].FailureType(), 3);
  EXPECT_EQ(engine.errors[0].errorCode(), 3001);
  EXPECT_EQ(engine.errors[0].errorChecksum(), "c0ffee");
  EXPECT_EQ(engine.errors[0].errorCompleteSeekID(), "501");

  // Reported as failures: a selected item itself stays a failure ...
  engine.notifySpecial = true;
  engine.backupSets["BackupsetPath"] = {"/Users/a/Docs/gone.txt", "/Users/b"};
  feed(line);
  ASSERT_EQ(engine.errors.size(), 2u);
  EXPECT_EQ(engine.errors[1].FailureType(), 4);
  // ... while a file inside a selected folder is skipped.
  engine.backupSets["BackupsetPath"] = {"/Users/a/Docs"};
  feed(line);
  ASSERT_EQ(engine.errors.size(), 3u);
  EXPECT_EQ(engine.errors[2].FailureType(), 3);
  // A local backup reads its own set.
  engine.operationType = 1;
  // With operation type 1 the entry under "BackupsetPath" no longer counts, and no other set was
  // stored. The file is then inside no selected folder, so the same line changes from skipped back
  // to failed.
  feed(line);
  EXPECT_EQ(engine.errors[3].FailureType(), 4);
}

// This entry has another layout: the checksum follows the colon after the path, and the seek id is
// the last of the fields parted by single dollar signs, here 13. The missing space after "Reason:"
// belongs to the expected text.
TEST_F(EngineErrorParser, InvalidListEntryOfDedupAccountNamesFileSeekIdAndChecksum) {
  engine.account = 1;
  feed("kovra: invalid entry found in --files-from file [/Users/a/x.doc:9f2c$1709672000$2048$11$12$13]\n");
  ASSERT_EQ(engine.errors.size(), 1u);
  const auto& e = engine.errors[0];
  EXPECT_EQ(e.FailureType(), 4);
  EXPECT_EQ(e.errorFileName(), "/Users/a/x.doc");
  EXPECT_EQ(e.errorCompleteSeekID(), "13");
  EXPECT_EQ(e.errorChecksum(), "9f2c");
  EXPECT_EQ(e.errorDescription(), std::string("Error Info: [") + kTime + "] /Users/a/x.doc Reason:Invalid entry found");
}

// Without a closing bracket there is no name to take, so the record falls back to the raw line,
// with no time stamp and an empty file name.
TEST_F(EngineErrorParser, OpenBracketWithoutCloseKeepsTheLineAsDescription) {
  feed("IOERROR [/Users/a/x.doc, : Permission denied\n");
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].FailureType(), 4);
  EXPECT_EQ(engine.errors[0].errorFileName(), "");
  EXPECT_EQ(engine.errors[0].errorDescription(), "IOERROR [/Users/a/x.doc, : Permission denied");

  // The second half does the same for a dedup account with a "$$$" part cut short. The line must
  // still be recognised as a missing file, code 3001.
  FakeParserDelegate dedup;
  dedup.account = 1;
  TarselCoreOperationErrorParserController p(clock);
  p.setOpDelegate(&dedup);
  p.parseErrorString("SFERROR [/Users/a/x.doc$$$1, : No such file or directory\n", 0);
  ASSERT_EQ(dedup.errors.size(), 1u);
  EXPECT_EQ(dedup.errors[0].errorCode(), 3001);
}

TEST_F(EngineErrorParser, CrlfLinesReadLikeLfLines) {
  const std::string text =
      "IOERROR [/Users/a/x.doc], : Permission denied\nskipping non-regular file \"Users/a/pipe\"\n";
  feed(text);
  FakeParserDelegate crlf;
  TarselCoreOperationErrorParserController p(clock);
  p.setOpDelegate(&crlf);
  // Builds the same text with a carriage return before each line feed. One left on a line would
  // show up at the end of a description, so whole records are compared below.
  std::string withCr;
  for (char c : text) {
    if (c == '\n') withCr += '\r';
    withCr += c;
  }
  p.parseErrorString(withCr, 0);
  ASSERT_EQ(engine.errors.size(), 2u);
  EXPECT_EQ(crlf.errors, engine.errors);
  // The quotes stay part of the name for this kind of line, whereas brackets are taken off in the
  // IOERROR records.
  EXPECT_EQ(engine.errors[1].errorFileName(), "\"Users/a/pipe\"");
  EXPECT_EQ(engine.errors[1].errorDescription(),
            std::string("Error Info: [") + kTime + "] \"Users/a/pipe\" Reason: skipping non-regular file");
}

// All feeds go to one parser, so this also shows that bare line ends do not pile up into a text
// that the final call would report, even with status 1.
TEST_F(EngineErrorParser, EmptyTextAndLineEndsAloneReportNothing) {
  feed("");
  feed("\n\r\n\n");
  feed("", 1);
  parser.finishErrorString(1);
  EXPECT_TRUE(engine.errors.empty());
}

// The status alone is no evidence: a retry or failure needs some text to go with it.
TEST_F(EngineErrorParser, NonZeroExitWithNoTextReportsNothing) {
  parser.finishErrorString(23);
  EXPECT_TRUE(engine.errors.empty());
}

// The first piece has no line end, so it is held and nothing may be reported yet. Judged alone,
// neither "ex" nor "pired" would complete the phrase.
TEST_F(EngineErrorParser, CriticalPhraseSplitAcrossTwoReadsIsRecognised) {
  feed("kovra: account has been ex");
  EXPECT_TRUE(engine.errors.empty());
  feed("pired\n");
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].errorCode(), 1001);
}

// With no line end at all, the joined text waits until finishErrorString, which passes the exit
// status and is the last chance to classify it.
TEST_F(EngineErrorParser, LastLineWithoutLineEndIsClassifiedAtTheEnd) {
  feed("kovra: password mis");
  feed("match");
  EXPECT_TRUE(engine.errors.empty());
  parser.finishErrorString(5);
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].errorCode(), 1005);
}

// The message spans two complete lines that arrive separately. Only the last classified record is
// checked, which leaves open what the first line brings by itself.
TEST_F(EngineErrorParser, TwoLineDeviceMessageAcrossReadsIsCritical) {
  feed("kovra: Unable to perform the restore operation.\n");
  feed("Reason: Device is deleted/removed.\n");
  auto c = engine.classified();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back().FailureType(), 1);
  EXPECT_EQ(c.back().errorCode(), 1014);
}

// The closing summary says nothing new about a file, so alone it gives no record even with status
// 23. In the second feed it also hides the refused connection behind it, which would otherwise ask
// for a retry.
TEST_F(EngineErrorParser, SummaryAloneIsDroppedAndCutsWhatFollows) {
  feed("kovra error: some files could not be transferred (code 23) at main.c(1207) [sender=3.2.7]\n", 23);
  EXPECT_TRUE(engine.errors.empty());

  feed("IOERROR [/Users/a/x.doc], : Permission denied\n"
       "kovra error: some files could not be transferred (code 23)\nkovra: connection refused\n",
       23);
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].FailureType(), 4);
  EXPECT_EQ(engine.errors[0].errorFileName(), "/Users/a/x.doc");
}

// Text that matches no rule is not split: both lines become one type 4 record, joined by their
// line feed and without the final one.
TEST_F(EngineErrorParser, UnknownTextOfARunningEngineIsOneFailureWithTheWholeText) {
  feed("kovra: unexpected reply from server\nkovra: giving up\n");
  auto c = engine.classified();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].FailureType(), 4);
  EXPECT_EQ(c[0].errorDescription(), "kovra: unexpected reply from server\nkovra: giving up");
}

// The permission counter goes up once for the piece, not once for each line, while each of the two
// files still gets its own record.
TEST_F(EngineErrorParser, OperationNotPermittedCountsOncePerPiece) {
  feed("IOERROR [/a], : Operation not permitted\nIOERROR [/b], : Operation not permitted\n");
  EXPECT_EQ(engine.permissionErrors, 1);
  EXPECT_EQ(engine.errors.size(), 2u);
}

// The delegate's server root is cut from the front of the path. Code 1012 is the one the manager
// tests count as a failed verification.
TEST_F(EngineErrorParser, UpdateRetainedLineNamesTheFileWithoutTheServerRoot) {
  feed("WARNING: /root/Users/a/x.doc failed verification -- update retained.\n");
  ASSERT_EQ(engine.errors.size(), 1u);
  const auto& e = engine.errors[0];
  EXPECT_EQ(e.errorCode(), 1012);
  EXPECT_EQ(e.FailureType(), 4);
  EXPECT_EQ(e.errorFileName(), "/Users/a/x.doc");
  EXPECT_EQ(e.errorDescription(), std::string("Error Info: [") + kTime + "] /Users/a/x.doc Reason: update retained");
}

// With an empty root there is nothing to cut, and the leading slash must survive.
TEST_F(EngineErrorParser, UpdateRetainedWithoutServerRootKeepsTheSlashes) {
  engine.root = "";
  engine.account = 2;
  feed("ERROR: /Users/a/x.doc failed verification -- update retained.\n");
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].errorFileName(), "/Users/a/x.doc");
}

// The parser looks at the disk to tell a folder from a file, so the folder is really created. For
// it the text falls back to one failure without a name; x.txt is never created, is no existing
// folder, and gets a per-file record.
TEST_F(EngineErrorParser, LongNameOfAnExistingFolderGetsNoPerFileRecord) {
  test::TempRoot root;
  std::filesystem::create_directories(root.at("/Users/a/deep"));
  const std::string folderLine = "kovra: [" + root.at("/Users/a/deep") + "]: file name too long (36)";
  feed(folderLine + "\n");
  // No record names the folder; the text as a whole stays one failure.
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].FailureType(), 4);
  EXPECT_EQ(engine.errors[0].errorFileName(), "");
  EXPECT_EQ(engine.errors[0].errorDescription(), folderLine);

  feed("kovra: [" + root.at("/Users/a/deep/x.txt") + "]: file name too long (36)\n");
  ASSERT_EQ(engine.errors.size(), 2u);
  EXPECT_EQ(engine.errors[1].FailureType(), 4);
  EXPECT_EQ(engine.errors[1].errorFileName(), root.at("/Users/a/deep/x.txt"));
  EXPECT_EQ(engine.errors[1].errorDescription(), std::string("Error Info: [") + kTime + "] " +
                                                     root.at("/Users/a/deep/x.txt") + " Reason: file name too long");
}

// The notice must not even fall through to the failure that unknown text gives. The manager
// ignores the same wording in its own test.
TEST_F(EngineErrorParser, SameNameDirectoryNoticeIsAcceptedSilently) {
  feed("kovra:(Directory) A file name with the same directory name already exists\n");
  EXPECT_TRUE(engine.errors.empty());
}

// The file has to exist because its size goes into the note. Units are decimal: 2048 bytes / 1000
// = 2.048, shown as 2.05 KB.
TEST_F(EngineErrorParser, FailedWriteToTheDriveGivesTheFat32Note) {
  test::TempRoot root;
  root.writeFile("/Users/a/big.bin", std::string(2048, 'x'));
  feed("error in file write for [" + root.at("/Users/a/big.bin") + "]: File too large\n");
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].FailureType(), 4);
  EXPECT_EQ(engine.errors[0].errorDescription(),
            std::string("[Error] [") + kTime + "] File: " + root.at("/Users/a/big.bin") +
                ", Reason:error in file write   File size: 2.05 KB Description: The destination drive format is of "
                "FAT32, so it can backup files only up to 4 GB in size.");
}

// The flag is not used up by the first piece, and it silences even an account error that would
// otherwise be critical.
TEST_F(EngineErrorParser, StopFlagSilencesThePieceAndLaterPieces) {
  parser.setShouldStopParsing(true);
  feed("kovra: account has been blocked\n");
  feed("IOERROR [/a], : Permission denied\n");
  EXPECT_TRUE(engine.errors.empty());
}

// Were the held text kept over the reset, the two pieces would join to "account has been blocked"
// and give type 1 with code 1006.
TEST_F(EngineErrorParser, ResetDropsHeldTextOfTheOldRun) {
  feed("kovra: account has been bl");
  parser.resetParserController();
  feed("ocked\n");
  auto c = engine.classified();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].FailureType(), 4);  // "ocked" alone is no account error
}

}  // namespace
}  // namespace tarsel
