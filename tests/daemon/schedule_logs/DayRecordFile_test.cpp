/*
 * Checks that day files written through DayRecordFile and read back through LogParseOperation
 * agree. A test turns a DayRecord into text with recordText, then either wraps it by hand in a
 * declaration and a records element or lets appendRecordText merge it into a file under a
 * temporary root. A reader built on the whole text gives the nodes in file order. Its parsedData
 * is empty for text it can't parse, so tests assert on it before looking inside. The last two
 * tests cover the reader's log paths and LogNode's operation names alone.
 */
#include "foundation/logs/DayRecordFile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/schedule_logs/logs/LogParseOperation.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// The values strain the escaping: content holds a line break and the CDATA end mark, alert holds
// angle brackets, an ampersand and double quotes, and mpc an apostrophe. Only the user name and
// the texts built from it vary, so uname tells records apart.
DayRecord sample(const std::string& user) {
  DayRecord r;
  r.uname = user;
  r.status = "Failure";
  r.duration = "00:01:05";
  r.content = "Ref : Username - " + user + "!!!Backup operation failed.\nline two]]>tail!!!";
  r.lpath = "NO File";
  r.datetime = "03-05-2024 21:08:08";
  r.files = "3";
  r.filesinsync = "1";
  r.optype = "2";
  r.logfile = "/home/alice/.local/share/tarsel/SessionLogsNew/Backup/03-05-2024-21-07-03";
  r.logname = "03-05-2024";
  r.size = "2048";
  r.alert = "Disk <full> & \"gone\"";
  r.mpc = "Alice's Mac";
  r.backedupfiles = "3";
  return r;
}

TEST(DayRecordFile, FirstRecordBeginsTheFileSecondKeepsOneDeclarationAndTheEnding) {
  test::TempRoot root;
  const std::string path = root.at("03-05-2024.xml");
  ProfileFiles files;
  // False as the last argument adds to the file; as none exists yet, the call also writes the
  // declaration and the records element.
  ASSERT_TRUE(DayRecordFile::appendRecordText(files, path, DayRecordFile::recordText(sample("alice")), false).isOk());
  std::string text = root.readFile("03-05-2024.xml");
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><records>\n    <record>\n        <uname>alice</uname>", 0),
            0u);
  EXPECT_TRUE(text.ends_with("    </record>\n</records>\n"));

  // Another writer's text record, cut in the way those writers do it.
  text.resize(text.size() - DayRecordFile::kEnding.size());
  // With kEnding cut off, the records element is open, and this text closes it again. The file now
  // ends without the line end the first append left, and the next append must still find where to
  // insert.
  text += "\n<record><uname>cleanup</uname><optype>10</optype><datetime>Mar 05, 2024 09:08:08 PM</datetime></record>"
          "</records>";
  root.writeFile("03-05-2024.xml", text);
  ASSERT_TRUE(DayRecordFile::appendRecordText(files, path, DayRecordFile::recordText(sample("bob")), false).isOk());
  text = root.readFile("03-05-2024.xml");
  EXPECT_EQ(text.find("<?xml"), text.rfind("<?xml"));
  EXPECT_TRUE(text.ends_with(DayRecordFile::kEnding));

  daemon::LogParseOperation reader(text, root.at("home/alice"));
  ASSERT_TRUE(reader.parsedData().has_value());
  const auto& nodes = *reader.parsedData();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].uname, "alice");
  EXPECT_EQ(nodes[1].uname, "cleanup");
  // Dates pass through as text: this one has another form than the writer's and comes back
  // unchanged.
  EXPECT_EQ(nodes[1].datetime, "Mar 05, 2024 09:08:08 PM");
  EXPECT_EQ(nodes[2].uname, "bob");
}

TEST(DayRecordFile, ReaderGivesBackEveryFieldWritten) {
  const DayRecord r = sample("alice");
  const std::string text = std::string(DayRecordFile::kDeclaration) + "<records>\n" + DayRecordFile::recordText(r) +
                           "</records>\n";
  // "]]>" in a CDATA value is split over two sections.
  EXPECT_NE(text.find("]]]]><![CDATA[>"), std::string::npos);
  daemon::LogParseOperation reader(text, "/home/alice");
  ASSERT_TRUE(reader.parsedData().has_value());
  ASSERT_EQ(reader.parsedData()->size(), 1u);
  const daemon::LogNode& n = reader.parsedData()->front();
  daemon::LogNode expected;
  expected.uname = r.uname, expected.status = r.status, expected.duration = r.duration, expected.content = r.content,
  expected.lpath = r.lpath, expected.datetime = r.datetime, expected.files = r.files,
  expected.filesinsync = r.filesinsync, expected.optype = r.optype, expected.logfile = r.logfile,
  expected.logname = r.logname, expected.size = r.size, expected.alert = r.alert, expected.mpc = *r.mpc,
  expected.backedupfiles = r.backedupfiles;
  EXPECT_EQ(n, expected);

  DayRecord noMachine = r;
  // Without a machine name the element is left out altogether, not written empty.
  noMachine.mpc.reset();
  EXPECT_EQ(DayRecordFile::recordText(noMachine).find("<mpc"), std::string::npos);
}

TEST(DayRecordFile, DeeplyNestedDayFileIsReadWithoutExhaustingTheStack) {
  // A reader that called itself once per element would need a million nested calls here. One
  // record lies below all the nested elements and one follows their closing, so both depth and the
  // way back up are checked.
  constexpr int kDepth = 1'000'000;
  std::string text(DayRecordFile::kDeclaration);
  text += "<records>";
  for (int i = 0; i < kDepth; ++i) text += "<a>";
  text += "<record><uname>deep</uname></record>";
  for (int i = 0; i < kDepth; ++i) text += "</a>";
  text += "<record><uname>after</uname></record></records>\n";
  daemon::LogParseOperation reader(text, "/home/alice");
  ASSERT_TRUE(reader.parsedData().has_value());
  ASSERT_EQ(reader.parsedData()->size(), 2u);
  EXPECT_EQ(reader.parsedData()->front().uname, "deep");
  EXPECT_EQ(reader.parsedData()->back().uname, "after");
}

TEST(DayRecordFile, FieldOfBlanksReadsBackAsWritten) {
  DayRecord r = sample("alice");
  // A parser that trims or drops blank text would give back empty strings for both values.
  r.filesinsync = " ";
  r.alert = "\n  ";
  const std::string text = std::string(DayRecordFile::kDeclaration) + "<records>\n" + DayRecordFile::recordText(r) +
                           "</records>\n";
  daemon::LogParseOperation reader(text, "/home/alice");
  ASSERT_TRUE(reader.parsedData().has_value());
  ASSERT_EQ(reader.parsedData()->size(), 1u);
  EXPECT_EQ(reader.parsedData()->front().filesinsync, " ");
  EXPECT_EQ(reader.parsedData()->front().alert, "\n  ");
  EXPECT_EQ(reader.parsedData()->front().uname, "alice");
}

TEST(DayRecordFile, ContinuousRecordReplacesTheFile) {
  test::TempRoot root;
  const std::string path = root.at("03-05-2024_cdp.xml");
  ProfileFiles files;
  // True makes the record replace the file, so only "second" is left after the two calls; with
  // false there would be two records.
  ASSERT_TRUE(DayRecordFile::appendRecordText(files, path, DayRecordFile::recordText(sample("first")), true).isOk());
  ASSERT_TRUE(DayRecordFile::appendRecordText(files, path, DayRecordFile::recordText(sample("second")), true).isOk());
  daemon::LogParseOperation reader(root.readFile("03-05-2024_cdp.xml"), "/home/alice");
  ASSERT_TRUE(reader.parsedData().has_value());
  ASSERT_EQ(reader.parsedData()->size(), 1u);
  EXPECT_EQ(reader.parsedData()->front().uname, "second");
}

TEST(DayRecordFile, UnreadableDayFileIsMovedAsideNotLost) {
  test::TempRoot root;
  // The record and records elements are never closed, so nothing can be added to this text. The
  // append still succeeds: the old bytes go unchanged to day.xml.damaged-1, and day.xml starts
  // again with the new record alone.
  root.writeFile("day.xml", "<?xml version=\"1.0\"?><records><record><uname>kept</uname>");
  ProfileFiles files;
  ASSERT_TRUE(DayRecordFile::appendRecordText(files, root.at("day.xml"), DayRecordFile::recordText(sample("new")), false)
                  .isOk());
  EXPECT_EQ(root.readFile("day.xml.damaged-1"), "<?xml version=\"1.0\"?><records><record><uname>kept</uname>");
  daemon::LogParseOperation reader(root.readFile("day.xml"), "/home/alice");
  ASSERT_TRUE(reader.parsedData().has_value());
  ASSERT_EQ(reader.parsedData()->size(), 1u);
  EXPECT_EQ(reader.parsedData()->front().uname, "new");
  // The reader reports the damaged file as unreadable.
  EXPECT_FALSE(daemon::LogParseOperation(root.readFile("day.xml.damaged-1"), "/home/alice").parsedData().has_value());
}

TEST(LogParseOperation, LogFileOutsideTheHomesIsReadRelativeToTheHome) {
  test::TempRoot root;
  root.writeFile("home/alice/x/log", "text");
  const std::string home = root.at("home/alice");
  // The first path lies outside the homes, so the reader puts the home in front of it. Bob's path
  // stays as it is although no such file exists. The third record spells the element LogFile,
  // which is read all the same, and its unknown element is passed over.
  const std::string text = "<records><record><logfile>/x/log</logfile><optype>7</optype></record>"
                           "<record><logfile>" + root.at("home/bob/missing") + "</logfile></record>"
                           "<record><LogFile>" + home + "/x/log</LogFile><unknown>v</unknown></record></records>";
  daemon::LogParseOperation reader(text, home);
  ASSERT_TRUE(reader.parsedData().has_value());
  const auto& nodes = *reader.parsedData();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].logfile, home + "/x/log");
  EXPECT_EQ(nodes[1].logfile, root.at("home/bob/missing"));
  EXPECT_EQ(nodes[2].logfile, home + "/x/log");
}

TEST(LogNode, OperationNames) {
  const std::pair<int, const char*> names[] = {{1, "Backup"},           {2, "Scheduled Backup"},
                                               {7, "Continuous Backup"}, {10, "Periodic Cleanup"},
                                               {11, "Schedule Restore"}, {14, "Local Scheduled Backup"},
                                               {16, "Local Delete"}};
  for (const auto& [code, name] : names) EXPECT_EQ(daemon::LogNode::getOpName(code), name) << code;
  // A code without a name gives nullopt, not an empty string.
  for (int code : {0, 17, 18, 19, -1}) EXPECT_EQ(daemon::LogNode::getOpName(code), std::nullopt) << code;
}

}  // namespace
}  // namespace tarsel
