/*
 * Feeds the error parser with the text a link engine writes and checks where each line ends up. A
 * failed link with complete details goes to the delegate in batches, for a new backup of the file,
 * while lines that cannot be used that way become classified error reports. The parser keeps an
 * unfinished line between calls, so text may arrive in pieces, and a closing call follows the last
 * one. The fixture joins one parser to a recording delegate, and some tests build a fresh pair so
 * that their counts start at zero.
 */
#include <gtest/gtest.h>

#include "daemon/operations/errors/TarselCoreOperationErrorParserController.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/daemon/operations/FakeParserDelegate.h"

namespace tarsel {
namespace {

using test::FakeParserDelegate;

// This is 1709672823 seconds in UTC, written month first. The virtual clock starts at the same
// moment, so the constant fits both a file's modification time and the time stamp of an error
// report.
constexpr const char* kTime = "03-05-2024 21:07:03";

// A link record of the link engine's error file: fname carries the path, then
// after ":" the checksum, modification time, size and the three seek ids.
std::string failedLink(const std::string& path, const std::string& dollarParts,
                       const std::string& status = "CHECKSUM NOT FOUND") {
  // Only the part after the path varies. The attributes stay fixed at size 2048 and ids 11 to 13,
  // so they can disagree with dollarParts, as in the batch test, where the size there is 10.
  return "<item fname=\"" + path + ":" + dollarParts + "\" status=\"" + status +
         "\" fileSize=\"2048\" checksum=\"9f2c1e\" fileSeekID=\"11\" folderSeekID=\"12\" fullPathSeekID=\"13\"/>";
}

class LinkErrorParser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times are formatted as local time, so the zone is set before anything is parsed; kTime would
    // not match elsewhere.
    test::useUtc();
    engine.account = 1;
    parser.setOpDelegate(&engine);
  }
  void feed(const std::string& text, int status = 0) { parser.parseLinkErrorString(text, status); }

  VirtualClock clock{VirtualClock::defaultStart()};  // read only: nothing here waits
  FakeParserDelegate engine;
  // Built from the clock, so it has to be declared after it.
  TarselCoreOperationErrorParserController parser{clock};
};

TEST_F(LinkErrorParser, FailedLinkBecomesAnEntryForItsReBackup) {
  feed(failedLink("/Users/a/x.doc", "9f2c1e$1709672823$2048$11$12$13") + "\n");
  ASSERT_EQ(engine.linkFailedBatches.size(), 1u);
  const Value& batch = engine.linkFailedBatches[0];
  ASSERT_EQ(batch.size(), 1u);
  const Value& e = batch.at(0);
  EXPECT_EQ(e.stringFor("BACKUP_STATUS"), "1");
  EXPECT_EQ(e.stringFor("CHECKSUM_FILELMD"), kTime);
  EXPECT_EQ(e.stringFor("CHECKSUM_FILESEEKID"), "11");
  EXPECT_EQ(e.stringFor("CHECKSUM_FOLDERSEEKID"), "12");
  EXPECT_EQ(e.stringFor("CHECKSUM_FULLPATHSEEKID"), "13");
  EXPECT_EQ(e.stringFor("CHECKSUM_VALUE"), "9f2c1e");
  EXPECT_EQ(e.stringFor("FILE_PATH"), "/Users/a/x.doc");
  ASSERT_NE(e.get("FILE_SIZE"), nullptr);
  EXPECT_TRUE(e.get("FILE_SIZE")->isInteger());
  EXPECT_EQ(e.integerFor("FILE_SIZE"), 2048);
  // A complete record is handed on for a new backup only; it must not count as an error too, and
  // nothing may stay behind in the parser.
  EXPECT_TRUE(engine.classified().empty());
  EXPECT_TRUE(parser.failedLinkFilesArray().empty());
}

TEST_F(LinkErrorParser, FailedLinksReadAfterAPartialExitAreNoRetryOfTheList) {
  // The engine ended (status 23) before its error text was read.
  parser.parseLinkErrorString(failedLink("/Users/a/x.doc", "9f2c1e$1709672823$2048$11$12$13"), 23);
  // The record has no newline at its end. After the closing call exactly one batch must exist, so
  // the record is neither lost nor handed on twice.
  parser.finishLinkErrorString(23);
  ASSERT_EQ(engine.linkFailedBatches.size(), 1u);
  EXPECT_EQ(engine.linkFailedBatches[0].at(0).stringFor("FILE_PATH"), "/Users/a/x.doc");
  for (const auto& c : engine.classified()) EXPECT_NE(c.FailureType(), TarselOperationErrorDataModel::kFailureRetry);
}

TEST_F(LinkErrorParser, InSyncAndLinkedRecordsAreNoFailures) {
  // Both records carry all six parts, so the status alone keeps them out of the batches.
  feed(failedLink("/Users/a/x.doc", "9f$1$2$3$4$5", "FILE IN SYNC") + "\n" +
       failedLink("/Users/a/y.doc", "9f$1$2$3$4$5", "SUCCESS") + "\n");
  EXPECT_TRUE(engine.linkFailedBatches.empty());
  EXPECT_TRUE(engine.classified().empty());
}

TEST_F(LinkErrorParser, RecordWithTooFewDollarPartsIsReportedAsAFailedFile) {
  // Six parts are needed. These give five, one and an empty text, and each leaves the path
  // readable, so the file can still be named in the report.
  for (std::string parts : {"9f2c1e$1709672823$2048$11$12", "9f2c1e", ""}) {
    FakeParserDelegate e;
    TarselCoreOperationErrorParserController p(clock);
    p.setOpDelegate(&e);
    p.parseLinkErrorString(failedLink("/Users/a/x.doc", parts) + "\n", 0);
    EXPECT_TRUE(e.linkFailedBatches.empty()) << parts;
    auto c = e.classified();
    ASSERT_EQ(c.size(), 1u) << parts;
    EXPECT_EQ(c[0].FailureType(), 4);
    EXPECT_EQ(c[0].errorFileName(), "/Users/a/x.doc");
    // Two of the three variants hold no modification time at all, so this time comes from the
    // clock.
    EXPECT_EQ(c[0].errorDescription(), std::string("Error Info: [") + kTime + "] /Users/a/x.doc Reason:Link failed");
  }
}

TEST_F(LinkErrorParser, UnreadableLineAndInvalidListEntry) {
  feed("kovra: [/Users/a/odd.doc:9f$1$2$3$4$5] could not be linked at all\n"
       "kovra: invalid entry found in --files-from file [/Users/a/q.doc:9f$1$2$3$4$5]\n"
       "short line\n");
  auto c = engine.classified();
  // Three lines give two reports: the path is cut from the brackets up to the colon, and the short
  // line has no path to report.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].errorFileName(), "/Users/a/odd.doc");
  EXPECT_EQ(c[0].errorDescription(), std::string("Error Info: [") + kTime + "] /Users/a/odd.doc Reason:Link failed");
  EXPECT_EQ(c[1].errorFileName(), "/Users/a/q.doc");
  EXPECT_EQ(c[1].errorDescription(),
            std::string("Error Info: [") + kTime + "] /Users/a/q.doc Reason:Invalid entry found");
  EXPECT_TRUE(engine.linkFailedBatches.empty());
}

TEST_F(LinkErrorParser, BatchesOf4000AndTheRemainderOfEachPiece) {
  std::string text;
  for (int i = 0; i < 4001; ++i) {
    text += failedLink("/Users/a/f" + std::to_string(i), "9f$1709672823$10$1$2$3") + "\n";
  }
  feed(text);
  // The 4000th record sends off the first batch, and the end of the piece sends the one left over,
  // index 4000, without a closing call.
  ASSERT_EQ(engine.linkFailedBatches.size(), 2u);
  EXPECT_EQ(engine.linkFailedBatches[0].size(), 4000u);
  EXPECT_EQ(engine.linkFailedBatches[1].size(), 1u);
  EXPECT_EQ(engine.linkFailedBatches[1].at(0).stringFor("FILE_PATH"), "/Users/a/f4000");

  // Exactly 4000 in one piece go on at once, with nothing left over.
  FakeParserDelegate e;
  TarselCoreOperationErrorParserController p(clock);
  p.setOpDelegate(&e);
  std::string exact;
  for (int i = 0; i < 4000; ++i) exact += failedLink("/Users/b/f" + std::to_string(i), "9f$1$10$1$2$3") + "\n";
  p.parseLinkErrorString(exact, 0);
  // A remainder of zero must not produce an empty second batch.
  ASSERT_EQ(e.linkFailedBatches.size(), 1u);
  EXPECT_EQ(e.linkFailedBatches[0].size(), 4000u);
}

TEST_F(LinkErrorParser, CriticalAndNetworkTextsEndOrRetryTheLinkEngine) {
  feed("kovra: ACCOUNT HAS BEEN BLOCKED\n" + failedLink("/Users/a/x.doc", "9f$1$2$3$4$5") + "\n");
  ASSERT_EQ(engine.classified().size(), 1u);
  EXPECT_EQ(engine.classified()[0].FailureType(), 1);
  // The link record after the blocked-account line is complete, yet it is not collected: a
  // critical text ends the handling of its piece.
  EXPECT_TRUE(engine.linkFailedBatches.empty());

  feed("kovra: getaddrinfo: storage.example: Name or service not known\n");
  // The count includes the first report, as the delegate is the same. A later piece is still read
  // after a critical one.
  ASSERT_EQ(engine.classified().size(), 2u);
  EXPECT_EQ(engine.classified()[1].FailureType(), 2);
}

TEST_F(LinkErrorParser, LinkRecordSplitAcrossReads) {
  std::string line = failedLink("/Users/a/x.doc", "9f$1709672823$2048$11$12$13") + "\n";
  // Thirty characters end just after "9f", inside the fname value. The parser has to hold this
  // start until the rest brings the newline.
  feed(line.substr(0, 30));
  EXPECT_TRUE(engine.linkFailedBatches.empty());
  feed(line.substr(30));
  ASSERT_EQ(engine.linkFailedBatches.size(), 1u);
}

}  // namespace
}  // namespace tarsel
