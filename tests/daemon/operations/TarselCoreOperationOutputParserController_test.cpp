/*
 * Drives the output parser with hand-written engine lines and checks the records and errors it
 * hands to a fake delegate. Each test first sets the fake's operation type, account or pacing
 * answers, then feeds text, then reads what the fake collected or the parser's own shared record.
 * Feeding goes through a helper that steps the virtual clock, so a pause inside the parser ends
 * without real waiting, and the time that passed on that clock is the measure of the pacing. The
 * cases cover record recognition, field mapping, reuse of the one record across lines, pacing and
 * link records.
 */
#include "daemon/operations/progress/TarselCoreOperationOutputParserController.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/operations/engine/EngineText.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "tests/daemon/operations/FakeParserDelegate.h"

namespace tarsel {
namespace {

using test::FakeParserDelegate;

// A transfer record as the stand-in engine writes it.
std::string transferLine(const std::string& fname, const std::string& per, const std::string& type,
                         const std::string& extra = "") {
  // The fixed numbers come back in the expectations: size 2048 as the file size, tottrf_sz 6144 as
  // the bytes transferred. All arguments are pasted in unescaped, so a name with markup characters
  // must be passed as entities, and extra must begin with a space to stay apart from fname.
  return "<item offset=\"2048\" size=\"2048\" tottrf_sz=\"6144\" tot_sz=\"8192\" cum_size=\"6144\" per=\"" + per +
         "\" rate_trf=\"1.00 MB/s\" remain_time=\"00:00:00\" trf_type=\"" + type + "\" fname=\"" + fname + "\"" +
         extra + "/>";
}

// The size 4096 differs from the 2048 of a transfer line on purpose of the size text checks: a
// link record between two transfers changes the text. The value 13 of fullPathSeekID is the one
// that shows up as complete_seekid.
std::string linkLine(const std::string& fname, const std::string& status) {
  return "<item fname=\"" + fname + "\" status=\"" + status +
         "\" fileSize=\"4096\" checksum=\"9f2c1e\" fileSeekID=\"11\" folderSeekID=\"12\" fullPathSeekID=\"13\" "
         "mdt=\"1709672823\"/>";
}

// The members are initialised in the order they are declared: the clock must come before the
// parser that is built from it. The delegate is handed over by address, and standing before the
// parser it is also destroyed after it.
class OutputParser : public ::testing::Test {
 protected:
  void SetUp() override { parser.setOpDelegate(&engine); }
  // An in-sync record pauses on the clock: the pauses are stepped through.
  void feed(const std::string& text) { feedTo(parser, text); }
  // Takes the parser as an argument so that tests which build their own still run on the fixture's
  // clock. Such a parser has not been through SetUp and needs its own setOpDelegate call first.
  void feedTo(TarselCoreOperationOutputParserController& p, const std::string& text) {
    test::driven(clock, [&] { p.parseOutputForEngine(text); });
  }
  void feedLink(const std::string& text) {
    test::driven(clock, [&] { parser.parseLinkOutputForEngine(text); });
  }
  // Measures from the clock's start, not from the last feed: the result is the sum of the pauses
  // of all parsers that ran on this clock during the test.
  double pausedSeconds() const {
    return std::chrono::duration<double>(clock.now() - VirtualClock::defaultStart()).count();
  }

  VirtualClock clock{VirtualClock::defaultStart()};
  FakeParserDelegate engine;
  TarselCoreOperationOutputParserController parser{clock};
};

TEST_F(OutputParser, FinishedFullBackupOfAnOnlineBackup) {
  feed(transferLine("Users/a/b.txt", "100", "FULL", " file_ver=\"3\"") + "\n");
  // A fatal check, because the next line indexes the vector and would be undefined on an empty
  // one.
  ASSERT_EQ(engine.progress.size(), 1u);
  const auto& p = engine.progress[0];
  // syncFile has three states: false for a finished transfer, true for a file already in sync, and
  // no value while the file is still under way.
  EXPECT_EQ(p.syncFile, false);
  // The engine names the file without a leading slash; for an online backup the parser puts one in
  // front, in both path fields.
  EXPECT_EQ(p.record.transferedFilePath, "/Users/a/b.txt");
  EXPECT_EQ(p.record.filename, "/Users/a/b.txt");
  EXPECT_EQ(p.record.fileTransferedStatus, "Done");
  EXPECT_EQ(p.record.tansferMode, "[Full Backup]");
  EXPECT_EQ(p.record.filesize, 2048.0);
  // Sizes are shown in steps of 1000, not 1024: 2048 / 1000 = 2.048, rounded to 2.05 KB.
  EXPECT_EQ(p.record.fileSizeString, "2.05 KB");
  EXPECT_EQ(p.record.transferSpeed, "1.00 MB/s");
  EXPECT_EQ(p.record.percentageStr, "100");
  EXPECT_EQ(p.record.fileVersionNumber, "3");
  EXPECT_EQ(p.record.totalBytesTransferred, 6144.0);
  EXPECT_EQ(p.record.totalQuotaSize, 2048.0);
  EXPECT_TRUE(p.record.gotParseOutPut);
  EXPECT_EQ(p.record.soft_link, std::nullopt);  // plain account: no de-duplication fields
}

TEST_F(OutputParser, RestoreKeepsTheNameAndCountsNoQuota) {
  // Type 2 is a restore: the same engine words now read as restore modes, the name stays without a
  // leading slash and the quota is 0 although offset and size are both 2048.
  engine.operationType = 2;
  feed(transferLine("Users/a/b.txt", "100", "FULL") + "\n" + transferLine("Users/a/c.txt", "100", "INCREMENTAL") +
       "\n");
  ASSERT_EQ(engine.progress.size(), 2u);
  EXPECT_EQ(engine.progress[0].record.filename, "Users/a/b.txt");
  EXPECT_EQ(engine.progress[0].record.tansferMode, "[Full Restore]");
  EXPECT_EQ(engine.progress[0].record.totalQuotaSize, 0.0);
  // The line carries no file_ver, so the version falls back to -1.
  EXPECT_EQ(engine.progress[0].record.fileVersionNumber, "-1");
  EXPECT_EQ(engine.progress[1].record.tansferMode, "[Incremental Restore]");
}

TEST_F(OutputParser, PercentTextsThatFinishAFile) {
  // The text is read as a number and compared with 100: 1e2 counts as 100, the sign after 100%
  // does not disturb it, and 99.9 is not rounded up. Text that gives no usable number, such as nan
  // or nothing, leaves the file in progress.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"100", true}, {"100.0", true}, {"1e2", true}, {"99.9", false}, {"nan", false}, {"", false}, {"100%", true},
  };
  for (const auto& [per, finished] : cases) {
    FakeParserDelegate e;
    TarselCoreOperationOutputParserController p(clock);
    p.setOpDelegate(&e);
    feedTo(p, transferLine("Users/a/b.txt", per, "FULL") + "\n");
    ASSERT_EQ(e.progress.size(), 1u) << per;
    EXPECT_EQ(e.progress[0].syncFile.has_value(), finished) << per;
    EXPECT_EQ(e.progress[0].record.fileTransferedStatus, finished ? "Done" : "Inprogress") << per;
    // The percentage is passed on as the engine wrote it, so 1e2 stays 1e2 even though it was
    // understood as 100.
    EXPECT_EQ(e.progress[0].record.percentageStr, per) << per;
  }
}

TEST_F(OutputParser, TransferKindsAndTheSyncPause) {
  // The kind is matched by its beginning and by exact case: FULLY still starts with FULL, while
  // full and FUL do not. Whatever matches neither a full nor an incremental word, the empty text
  // included, is taken as in sync, and that choice also brings the pause.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"FULL", "[Full Backup]", false},
      {"Full Backup", "[Full Backup]", false},
      {"INCREMENTAL", "[Incremental Backup]", false},
      {"Incremental Backup", "[Incremental Backup]", false},
      {"SYNC", "[Sync File]", true},
      {"full", "[Sync File]", true},
      {"FULLY", "[Full Backup]", false},
      {"FUL", "[Sync File]", true},
      {"Full Backu", "[Sync File]", true},
      {"INCREMENTAL+", "[Incremental Backup]", false},
      {"Incremental", "[Sync File]", true},
      {"I", "[Sync File]", true},
      {"", "[Sync File]", true},
  };
  for (const auto& [kind, mode, sync] : cases) {
    FakeParserDelegate e;
    // A new parser for each kind, but on the shared clock, so that the pauses of the whole table
    // add up for the check at the end.
    TarselCoreOperationOutputParserController p(clock);
    p.setOpDelegate(&e);
    feedTo(p, transferLine("Users/a/b.txt", "0", kind) + "\n");
    ASSERT_EQ(e.progress.size(), 1u) << kind;
    EXPECT_EQ(e.progress[0].record.tansferMode, mode) << kind;
    // An in-sync record is finished whatever its percentage says.
    EXPECT_EQ(e.progress[0].syncFile, sync ? std::optional<bool>(true) : std::nullopt) << kind;
  }
  // Each in-sync record paused 0.01 s on the clock.
  const auto syncs = std::count_if(cases.begin(), cases.end(), [](const auto& c) { return std::get<2>(c); });
  // Seven of the thirteen kinds are in sync, which makes 0.07 s. The tolerance absorbs the
  // rounding of the seconds as a double.
  EXPECT_NEAR(pausedSeconds(), 0.01 * static_cast<double>(syncs), 1e-9);
}

TEST_F(OutputParser, LineOf75CharactersIsNoRecordButOf76Is) {
  // The base has 64 characters. Eleven or twelve blanks after the tag name bring it to 75 or 76
  // without touching an attribute, so length is the sole difference between the two lines. The
  // line end is not part of the count.
  std::string base = "<item size=\"1\" per=\"100\" trf_type=\"FULL\" fname=\"Users/a/b.txt\"/>";
  ASSERT_LT(base.size(), 75u);
  std::string line75 = "<item" + std::string(75 - base.size(), ' ') + base.substr(5);
  std::string line76 = "<item" + std::string(76 - base.size(), ' ') + base.substr(5);
  ASSERT_EQ(line75.size(), 75u);
  feed(line75 + "\n");
  EXPECT_TRUE(engine.progress.empty());
  feed(line76 + "\n");
  EXPECT_EQ(engine.progress.size(), 1u);
}

TEST_F(OutputParser, SkippingNonRegularFileLinesOfRecordLength) {
  // Such a message is reported whole, but it has to pass the same length limit as a record: the
  // second one fed below has 40 characters and is not reported.
  std::string longLine = "skipping non-regular file \"Users/a/Library/Containers/com.example.app/socket.sock\"";
  ASSERT_GE(longLine.size(), 76u);
  feed(longLine + "\nskipping non-regular file \"Users/a/pipe\"\n");
  ASSERT_EQ(engine.skippedNonRegular.size(), 1u);
  EXPECT_EQ(engine.skippedNonRegular[0], longLine);
  EXPECT_TRUE(engine.progress.empty());
}

TEST_F(OutputParser, RecordsWithoutUsableNameAreDropped) {
  // The first line has the text (null) for a name, the second has no fname attribute at all. Both
  // are long enough to be records, so it is the name that rules them out.
  feed(transferLine("(null)", "100", "FULL") + "\n" +
       "<item offset=\"0\" size=\"2048\" tottrf_sz=\"0\" per=\"100\" rate_trf=\"1.00 MB/s\" trf_type=\"FULL\"/>\n");
  EXPECT_TRUE(engine.progress.empty());
}

TEST_F(OutputParser, AfterARetryFilesAlreadyCountedAreDropped) {
  // The lists hold rooted paths while the engine's lines do not: the lookup only hits if it is
  // made with the path as an online backup would record it.
  engine.backedUp = {"/Users/a/b.txt"};
  engine.inSync = {"/Users/a/s.txt"};
  parser.setShouldSkipAlreadyProcessedPath(true);
  feed(transferLine("Users/a/b.txt", "100", "FULL") + "\n" + transferLine("Users/a/s.txt", "100", "SYNC") + "\n" +
       transferLine("Users/a/new.txt", "100", "FULL") + "\n");
  ASSERT_EQ(engine.progress.size(), 1u);
  EXPECT_EQ(engine.progress[0].record.filename, "/Users/a/new.txt");
}

// The path of a counted line is written straight into the record's file
// name; one looked up in the lists after a retry must not be: a line dropped
// there leaves the record as the last counted line left it.
TEST_F(OutputParser, ALineDroppedAfterARetryLeavesTheRecordAsTheLastCountedLine) {
  // The number is the operation type, the text the path expected for it. Only type 0 adds the
  // leading slash.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "/Users/a/new.txt"},  // online backup: rooted paths
      {1, "Users/a/new.txt"},
      {2, "Users/a/new.txt"},
  };
  for (const auto& [type, path] : cases) {
    FakeParserDelegate e;
    e.operationType = type;
    // Both spellings are listed, so that b.txt is found under each of the three operation types.
    e.backedUp = {"/Users/a/b.txt", "Users/a/b.txt"};
    TarselCoreOperationOutputParserController p(clock);
    p.setOpDelegate(&e);
    p.setShouldSkipAlreadyProcessedPath(true);
    feedTo(p, transferLine("Users/a/new.txt", "100", "FULL") + "\n" + transferLine("Users/a/b.txt", "100", "FULL") +
                  "\n");
    ASSERT_EQ(e.progress.size(), 1u) << type;
    EXPECT_EQ(e.progress[0].record.filename, path) << type;
    // Looks at the parser's shared record after both lines have gone through. Had the path of the
    // dropped b.txt been built in place, it would show here although the delegate never received
    // it.
    EXPECT_EQ(p.progressModel().filename, path) << type;
    EXPECT_EQ(p.progressModel().transferedFilePath, path) << type;
    // Without the lookup the same lines are both counted.
    FakeParserDelegate all;
    all.operationType = type;
    all.backedUp = e.backedUp;
    TarselCoreOperationOutputParserController q(clock);
    q.setOpDelegate(&all);
    feedTo(q, transferLine("Users/a/new.txt", "100", "FULL") + "\n" + transferLine("Users/a/b.txt", "100", "FULL") +
                  "\n");
    ASSERT_EQ(all.progress.size(), 2u) << type;
    EXPECT_EQ(q.progressModel().filename, type == 0 ? "/Users/a/b.txt" : "Users/a/b.txt") << type;
    EXPECT_EQ(q.progressModel().transferedFilePath, q.progressModel().filename) << type;
  }
}

// The size text is formatted once per size: it must still follow the size
// whenever anything else wrote the record's text in between (a link record,
// a replaced or fresh record).
TEST_F(OutputParser, TheSizeTextFollowsTheSizeWhateverWroteItBefore) {
  const std::string transfer2048 = transferLine("Users/a/b.txt", "100", "FULL") + "\n";
  // Reads the shared record anew on each call; the fallback text makes a missing size text visible
  // in a failure message instead of throwing.
  auto sizeText = [&] { return parser.progressModel().fileSizeString.value_or("(none)"); };
  feed(transfer2048);
  EXPECT_EQ(sizeText(), "2.05 KB");
  feed(transfer2048);
  EXPECT_EQ(sizeText(), "2.05 KB");
  feedLink(linkLine("Users/a/l.txt", "SUCCESS") + "\n");  // fileSize 4096
  EXPECT_EQ(sizeText(), "4.1 KB");
  feed(transfer2048);
  EXPECT_EQ(sizeText(), "2.05 KB");
  TarselCoreOperationProgressModel replaced;
  // The next transfer has the size 2048 again, the same as the last one formatted. Remembering the
  // size alone would then keep this foreign text.
  replaced.fileSizeString = "a text of another record";
  parser.setProgressModel(replaced);
  feed(transfer2048);
  EXPECT_EQ(sizeText(), "2.05 KB");
  parser.resetParserController();
  // After the reset there is no text at all, and the following line once more brings the size
  // 2048: the text has to be written again even though the size did not change.
  EXPECT_EQ(parser.progressModel().fileSizeString, std::nullopt);
  feed(transfer2048);
  EXPECT_EQ(sizeText(), "2.05 KB");
  feed("<item offset=\"0\" size=\"999\" tottrf_sz=\"0\" per=\"100\" rate_trf=\"1.00 MB/s\" trf_type=\"FULL\" "
       "fname=\"Users/a/small.txt\"/>\n");
  EXPECT_EQ(sizeText(), "999 bytes");
  // Six transfers and the one link record.
  ASSERT_EQ(engine.progress.size(), 7u);
  for (const auto& p : engine.progress) {
    ASSERT_TRUE(p.record.filesize.has_value());
    EXPECT_EQ(p.record.fileSizeString, engine_text::formatedFileSizeAsString(p.record.filesize));
  }
}

TEST_F(OutputParser, DedupAccountFieldsAndLocalBackupFields) {
  // Account 1 is the one with de-duplication fields, type 1 the local backup, whose file name
  // stays without a leading slash.
  engine.account = 1;
  engine.operationType = 1;
  feed(transferLine("Users/a/b.txt", "100", "FULL",
                    " chk=\"9f2c1e\" complete_seekid=\"77\" version=\"2\" checksum_changed=\"1\" "
                    "initial_checksum=\"aa\" enc_name=\"E1\" mpc=\"mac-mini\" folder_id=\"F9\"") +
       "\n");
  ASSERT_EQ(engine.progress.size(), 1u);
  const auto& r = engine.progress[0].record;
  EXPECT_EQ(r.filename, "Users/a/b.txt");
  EXPECT_EQ(r.checkSum, "9f2c1e");
  EXPECT_EQ(r.complete_seekid, "77");
  EXPECT_EQ(r.version, "2");
  // A transfer line has no attribute for this: the parser sets 0 for transferred files and 1 for
  // link records.
  EXPECT_EQ(r.soft_link, "0");
  EXPECT_EQ(r.checksum_changed, "1");
  EXPECT_EQ(r.initial_checksum, "aa");
  EXPECT_EQ(r.encFilename, "E1");
  EXPECT_EQ(r.mpcName, "mac-mini");
  EXPECT_EQ(r.folderID, "F9");
  // Not taken from the version attribute, which is 2 here. Without file_ver this local backup
  // gives 1, where the restore gives -1.
  EXPECT_EQ(r.fileVersionNumber, "1");
  EXPECT_EQ(r.tansferMode, "[Full Backup]");
}

TEST_F(OutputParser, NegativeOffsetGivesNoQuotaAndHugeSizesStayNumbers) {
  // The size is far beyond a 64-bit integer and the total is in exponent form, so both have to be
  // read as floating-point numbers.
  feed("<item offset=\"-5\" size=\"99999999999999999999999\" tottrf_sz=\"1e30\" per=\"100\" rate_trf=\"0.00kB/s\" "
       "trf_type=\"FULL\" fname=\"Users/a/huge.img\"/>\n");
  ASSERT_EQ(engine.progress.size(), 1u);
  const auto& r = engine.progress[0].record;
  EXPECT_EQ(r.totalQuotaSize, 0.0);
  EXPECT_DOUBLE_EQ(*r.filesize, 1e23);
  EXPECT_DOUBLE_EQ(r.totalBytesTransferred, 1e30);
  // GB is the largest unit used: 1e23 / 1e9 = 1e14, written out in full.
  EXPECT_EQ(r.fileSizeString, "100000000000000 GB");
}

TEST_F(OutputParser, ARecordCutByTwoReadsIsParsedOnceWhole) {
  std::string line = transferLine("Users/a/b.txt", "100", "FULL") + "\n";
  // The cut falls inside the attribute name tottrf_sz, after its eighth letter. The parser has to
  // hold the 40 characters until the next call brings the rest and the line end.
  feed(line.substr(0, 40));
  EXPECT_TRUE(engine.progress.empty());
  feed(line.substr(40));
  ASSERT_EQ(engine.progress.size(), 1u);
  EXPECT_EQ(engine.progress[0].record.filename, "/Users/a/b.txt");
  // A last line without its line end is never parsed.
  feed(transferLine("Users/a/c.txt", "100", "FULL"));
  EXPECT_EQ(engine.progress.size(), 1u);
}

TEST_F(OutputParser, CrlfLineEndsAndEntities) {
  // The carriage return is not allowed to spoil the record, and entities are decoded after the
  // name is cut out: the numeric one becomes the four UTF-8 bytes expected below.
  feed(transferLine("Users/a/Projects &amp; Notes/&#x1F600;.txt", "100", "FULL") + "\r\n");
  ASSERT_EQ(engine.progress.size(), 1u);
  EXPECT_EQ(engine.progress[0].record.filename, "/Users/a/Projects & Notes/\xF0\x9F\x98\x80.txt");
}

TEST_F(OutputParser, BracketedColumnLine) {
  // The engine's other record form: ten columns, with the percentage sixth, the kind ninth and the
  // name last. The name itself contains a closing bracket, so it must run to the last bracket of
  // the line and not to the first.
  feed("[              0] [       2048] [       2048] [       4096] [       2048] [100] [1.00 MB/s] [00:00:00] "
       "[FULL] [Users/a/b].txt]\n");
  ASSERT_EQ(engine.progress.size(), 1u);
  EXPECT_EQ(engine.progress[0].record.filename, "/Users/a/b].txt");
  EXPECT_EQ(engine.progress[0].syncFile, false);
}

TEST_F(OutputParser, MalformedLinesAreDroppedNotFatal) {
  // An attribute without its closing quote, plain words, and a bracket line with too few columns,
  // all at least as long as a record.
  feed("<item fname=\"Users/a/unterminated.txt size=\"12\" per=\"100\" trf_type=\"FULL\" rate_trf=\"1.00 MB/s\"\n"
       "plain words that are long enough to count as a record line but hold no markup at all\n"
       "[ 1] [ 2] [ 3] [only four columns here, which is fewer than the transfer column list needs]\n" +
       transferLine("Users/a/ok.txt", "100", "FULL") + "\n");
  // What the broken lines yield is left open; the test asks only that the good line after them
  // still comes through as the last record.
  ASSERT_FALSE(engine.progress.empty());
  EXPECT_EQ(engine.progress.back().record.filename, "/Users/a/ok.txt");
}

TEST_F(OutputParser, StopFlagEndsThePiece) {
  parser.setShouldStopParsing(true);
  feed(transferLine("Users/a/b.txt", "100", "FULL") + "\n");
  EXPECT_TRUE(engine.progress.empty());
}

TEST_F(OutputParser, ResetGivesAFreshRecordAndKeepsTheFlags) {
  engine.account = 1;
  feed(transferLine("Users/a/b.txt", "100", "FULL", " chk=\"9f\"") + "\n");
  parser.setShouldSkipAlreadyProcessedPath(true);
  parser.resetParserController();
  // Comparing with a default-constructed record covers each field that takes part in equality, the
  // checksum filled by the line above among them.
  EXPECT_EQ(parser.progressModel(), TarselCoreOperationProgressModel());
  EXPECT_TRUE(parser.shouldSkipAlreadyProcessedPath());
}

TEST_F(OutputParser, EachLineOverwritesOnlyItsFields) {
  engine.operationType = 1;
  feed(transferLine("Users/a/b.txt", "100", "FULL", " mpc=\"mac-mini\"") + "\n" +
       transferLine("Users/a/c.txt", "100", "FULL") + "\n");
  // Both lines are handed on as records of their own, each a snapshot; only the parser's working
  // record is shared between them.
  ASSERT_EQ(engine.progress.size(), 2u);
  // The second record names no computer: the shared record still holds the first one's.
  EXPECT_EQ(engine.progress[1].record.mpcName, "mac-mini");
  EXPECT_EQ(engine.progress[1].record.filename, "Users/a/c.txt");
}

// The shared record is refilled in place line after line: each record a
// receiver sees equals the one a fresh parser gives for that line alone,
// whether a value is longer, shorter or as long as the one before it.
TEST_F(OutputParser, ARefilledRecordEqualsTheRecordOfItsLineAlone) {
  engine.account = 1;
  auto line = [](const std::string& name, const std::string& size, const std::string& per, const std::string& type,
                 const std::string& chk, const std::string& rate, const std::string& extra) {
    // One size drives offset, size, total (the size with a 0 appended, so 2048 gives 20480) and
    // seek id, so these change together. The de-duplication attributes are present on each line
    // because an absent one may keep the value of the line before, as mpc does.
    return "<item offset=\"" + size + "\" size=\"" + size + "\" tottrf_sz=\"" + size + "0\" per=\"" + per +
           "\" rate_trf=\"" + rate + "\" trf_type=\"" + type + "\" fname=\"" + name + "\" chk=\"" + chk +
           "\" complete_seekid=\"" + size + "\" version=\"1\" checksum_changed=\"0\" initial_checksum=\"\"" + extra +
           "/>";
  };
  // The order matters: values grow and shrink from line to line, 1500 comes twice in a row so that
  // the size text is reused, file_ver comes and goes, and the last line has empty values following
  // filled ones.
  const std::vector<std::string> lines = {
      line("Users/a/one.txt", "2048", "100", "FULL", "aaaa", "1.00 MB/s", " file_ver=\"3\""),
      line("Users/a/two.txt", "999", "42.5", "INCREMENTAL", "bbbb", "0.5 MB/s", ""),
      line("Users/a/a-much-longer-name.txt", "1000000", "100", "SYNC", "cc", "12.25 MB/s", " file_ver=\"12\""),
      line("Users/a/b.txt", "1500", "7", "FULL", "dddddddd", "1 kB/s", ""),
      line("Users/a/c.txt", "1500", "100", "FULL", "eeeeeeee", "2 kB/s", " file_ver=\"4\""),
      line("Users/a/x &amp; y.txt", "0", "100", "INCREMENTAL", "", "", ""),
  };
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  feed(all);
  ASSERT_EQ(engine.progress.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FakeParserDelegate alone;
    alone.account = 1;
    TarselCoreOperationOutputParserController fresh{clock};
    fresh.setOpDelegate(&alone);
    feedTo(fresh, lines[i] + "\n");
    ASSERT_EQ(alone.progress.size(), 1u) << i;
    EXPECT_EQ(engine.progress[i].record, alone.progress[0].record) << i;
    EXPECT_EQ(engine.progress[i].syncFile, alone.progress[0].syncFile) << i;
  }
  // The record before this one was Done, so the status has to be set back as well as forward.
  EXPECT_EQ(engine.progress[1].record.fileTransferedStatus, "Inprogress");
  EXPECT_EQ(engine.progress[1].record.percentageStr, "42.5");
  EXPECT_EQ(engine.progress[1].record.fileSizeString, "999 bytes");
  EXPECT_EQ(engine.progress[2].record.fileSizeString, "1 MB");
  EXPECT_EQ(engine.progress[4].record.fileSizeString, "1.5 KB");
  EXPECT_EQ(engine.progress[5].record.filename, "/Users/a/x & y.txt");
  // An attribute that is present but empty overwrites the previous checksum; it is not treated as
  // missing.
  EXPECT_EQ(engine.progress[5].record.checkSum, "");
}

TEST_F(OutputParser, KeptCopyCarriesEverythingButQuotaAndParseFlag) {
  engine.account = 1;
  feed(transferLine("Users/a/b.txt", "100", "FULL", " chk=\"9f\"") + "\n");
  const TarselCoreOperationProgressModel& shared = parser.progressModel();
  ASSERT_EQ(shared.totalQuotaSize, 2048.0);
  // copy() leaves the quota at 0 and the parse flag off. Once these two are set by hand, equality
  // shows that no other compared field was lost.
  TarselCoreOperationProgressModel kept = shared.copy();
  EXPECT_EQ(kept.totalQuotaSize, 0.0);
  EXPECT_FALSE(kept.gotParseOutPut);
  kept.totalQuotaSize = shared.totalQuotaSize;
  kept.gotParseOutPut = shared.gotParseOutPut;
  EXPECT_EQ(kept, shared);
}

// --- pacing ---

TEST_F(OutputParser, PacingWhileListsAreStillBeingCreated) {
  engine.slowDown = true;
  // The second and third numbers are equal, which means no list is waiting for an engine. This,
  // with slowDown on, is the state in which the parser holds the engine back.
  engine.creation = TarselEngineFileCreationProgress{1, 3, 3, 0, 0};
  std::string text;
  for (int i = 0; i < 100; ++i) text += transferLine("Users/a/f" + std::to_string(i), "100", "FULL") + "\n";
  feed(text);
  EXPECT_EQ(engine.progress.size(), 100u);
  // 3 s after each 4th line, 3 s more after each 25th.
  EXPECT_NEAR(pausedSeconds(), 25 * 3.0 + 4 * 3.0, 1e-9);
}

TEST_F(OutputParser, NoPacingWhenListsWaitCreationIsCompleteOrPacingIsOff) {
  engine.slowDown = true;
  std::string text;
  // Eight lines would pause twice if pacing applied, so a run that wrongly paces cannot go
  // unnoticed.
  for (int i = 0; i < 8; ++i) text += transferLine("Users/a/f" + std::to_string(i), "100", "FULL") + "\n";
  engine.creation = TarselEngineFileCreationProgress{1, 4, 3, 0, 0};  // a list waits for an engine
  feed(text);
  engine.creation = TarselEngineFileCreationProgress{4002, 3, 3, 0, 0};
  feed(text);
  // Back to the state that does pace, so that here the parser's own switch is the only thing that
  // stops it.
  engine.creation = TarselEngineFileCreationProgress{1, 3, 3, 0, 0};
  parser.setPacingEnabled(false);
  feed(text);
  EXPECT_EQ(engine.progress.size(), 24u);
  EXPECT_EQ(pausedSeconds(), 0.0);
}

TEST_F(OutputParser, ShortLinesCountTowardsThePacing) {
  engine.slowDown = true;
  engine.creation = TarselEngineFileCreationProgress{1, 3, 3, 0, 0};
  // The short lines give no record but are counted before they are dropped: the transfer is the
  // fourth line and so brings the 3 s pause.
  feed("short\nshort\nshort\n" + transferLine("Users/a/f", "100", "FULL") + "\n");
  EXPECT_NEAR(pausedSeconds(), 3.0, 1e-9);
}

TEST_F(OutputParser, LinkPacingAlternatesItsDivisor) {
  engine.slowDown = true;
  engine.number = 2;
  engine.creation = TarselEngineFileCreationProgress{1, 3, 3, 2, 0};
  std::string text;
  for (int i = 0; i < 100; ++i) text += linkLine("/Users/a/f" + std::to_string(i), "SUCCESS") + "\n";
  feedLink(text);
  EXPECT_EQ(engine.progress.size(), 100u);
  // After lines 4, 25, 28, 50, 52, 75, 76 and 100.
  EXPECT_NEAR(pausedSeconds(), 8.0, 1e-9);
}

// --- link records ---

TEST_F(OutputParser, LinkRecordsInSyncLinkedAndFailed) {
  // The status text decides: in sync and linked files become finished records with different
  // modes, any other status seen here becomes an error.
  engine.account = 1;
  feedLink(linkLine("/Users/a/same.txt", "FILE IN SYNC") + "\n" + linkLine("/Users/a/new.txt", "SUCCESS") + "\n" +
           linkLine("/Users/a/bad.txt", "CHECKSUM NOT FOUND") + "\n");
  ASSERT_EQ(engine.progress.size(), 2u);
  const auto& same = engine.progress[0];
  EXPECT_EQ(same.syncFile, true);
  EXPECT_EQ(same.record.tansferMode, "[Sync File]");
  EXPECT_EQ(same.record.totalQuotaSize, 0.0);
  EXPECT_EQ(same.record.filename, "/Users/a/same.txt");
  EXPECT_EQ(same.record.filesize, 4096.0);
  EXPECT_EQ(same.record.totalBytesTransferred, 4096.0);
  // A link line has no rate and no percentage, so the parser fills in fixed texts, 1 and 100.
  EXPECT_EQ(same.record.transferSpeed, "1");
  EXPECT_EQ(same.record.percentageStr, "100");
  EXPECT_EQ(same.record.fileTransferedStatus, "Done");
  EXPECT_EQ(same.record.checkSum, "9f2c1e");
  EXPECT_EQ(same.record.complete_seekid, "13");
  EXPECT_EQ(same.record.soft_link, "1");
  EXPECT_EQ(same.record.version, "NA");
  const auto& linked = engine.progress[1];
  EXPECT_EQ(linked.syncFile, false);
  EXPECT_EQ(linked.record.tansferMode, "[Full Backup]");
  // A linked file counts 1 towards the quota, not its 4096 bytes; a file in sync counts 0.
  EXPECT_EQ(linked.record.totalQuotaSize, 1.0);

  // The failed line produced no progress record, which is why three lines gave only two above. The
  // status text and the bracketed path are carried over into the error.
  ASSERT_EQ(engine.errors.size(), 1u);
  EXPECT_EQ(engine.errors[0].FailureType(), 4);
  EXPECT_EQ(engine.errors[0].errorFileName(), "[/Users/a/bad.txt]");
  EXPECT_EQ(engine.errors[0].errorDescription(), "Error Info: [CHECKSUM NOT FOUND] [/Users/a/bad.txt]");
}

}  // namespace
}  // namespace tarsel
