/*
 * Covers what surrounds a run of the engine: collecting attributes from XML replies, splitting
 * bracketed listing lines, finding the version in a snapshot path, and building the paths and
 * environment for a server type. Most tests feed in a literal and compare the text that comes out;
 * the executable lookup also needs an engine installed under a temporary root.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/engine/ListingLine.h"
#include "foundation/engine/MVXMLParserController.h"
#include "foundation/engine/TransferEngine.h"
#include "tests/support/Kovra.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(MVXMLParserController, CollectsAttributesOfEveryElementInDocumentOrder) {
  MVXMLParserController p(R"(<?xml version="1.0"?>
<reply status="ok">
  <items><item name="a &amp; b" size="1">text</item><empty/><item name="c"/></items>
</reply>)");
  ASSERT_TRUE(p.parseXML());
  // The document has five elements, but "items" and "empty" carry no attributes and leave no
  // entry.
  ASSERT_EQ(p.iTemArray().size(), 3u);
  EXPECT_EQ(p.iTemArray()[0].stringFor("status"), "ok");
  EXPECT_EQ(p.iTemArray()[1].stringFor("name"), "a & b");
  EXPECT_EQ(p.iTemArray()[1].stringFor("size"), "1");
  EXPECT_EQ(p.iTemArray()[2].stringFor("name"), "c");
  p.resetItems();
  EXPECT_TRUE(p.iTemArray().empty());
}

TEST(MVXMLParserController, MalformedDocumentKeepsWhatCameBeforeTheFault) {
  MVXMLParserController p(R"(<reply a="1"><item b="2"/><item c=</reply>)");
  EXPECT_FALSE(p.parseXML());
  // The reply tag is complete before the fault, so its attributes must be there. Whether the item
  // after it is also kept is left open.
  ASSERT_GE(p.iTemArray().size(), 1u);
  EXPECT_EQ(p.iTemArray()[0].stringFor("a"), "1");
}

TEST(MVXMLParserController, DoesNotExpandDocumentTypeEntities) {
  MVXMLParserController p(R"(<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r a="&x;"/>)");
  // The result is not checked, since refusing the document and reading past the entity are both
  // acceptable. What counts is that no text of the named file turns up in an attribute.
  p.parseXML();
  for (const auto& item : p.iTemArray()) EXPECT_EQ(item.stringFor("a").find("root:"), std::string::npos);
}

TEST(ListingLine, ColumnsOfASearchLine) {
  std::string size, path, date, version;
  ASSERT_TRUE(parsedEntriesForOutputInfoSearch1("[1700000000][2048][3][0][/Docs/a]b.txt]", &size, &path, &date, &version));
  EXPECT_EQ(date, "1700000000");
  EXPECT_EQ(size, "2048");
  EXPECT_EQ(version, "3");
  // The path is the last column and runs to the final bracket, so a "]" inside the name belongs to
  // it.
  EXPECT_EQ(path, "/Docs/a]b.txt");
  std::string untouched = "keep";
  // Three columns are too few. A failed call leaves the caller's strings as they were.
  EXPECT_FALSE(parsedEntriesForOutputInfoSearch1("[1][2][3]", &untouched, nullptr, nullptr, nullptr));
  EXPECT_EQ(untouched, "keep");
}

TEST(ListingLine, SnapshotVersion) {
  // Only the digits between the first two dots are the version; the "0100_x" after them is left
  // out.
  EXPECT_EQ(snapshotVersion("/BackUp_nightly.20240305.0100_x/Users/a"), "20240305");
  EXPECT_EQ(snapshotVersion("/Users/a/file.txt"), "");
}

TEST(TransferEngine, ExecutableByServerTypeFromTheKeyTable) {
  test::TempRoot root;
  // Has to come before the lookups, whose expected results lie under this root.
  test::installKovra(root.path());
  EXPECT_EQ(TransferEngine::executablePathForServerType(0), root.at("opt/tarsel/bin/kovra"));
  for (int type : {1, 3}) EXPECT_EQ(TransferEngine::executablePathForServerType(type), root.at("opt/tarsel/bin/kovra-dedup"));
  EXPECT_TRUE(std::filesystem::exists(TransferEngine::executablePathForServerType(1)));
}

TEST(TransferEngine, FilesOfOneInputList) {
  const std::string op = "/var/lib/tarsel/alice/Operation/Backup/";
  EXPECT_EQ(TransferEngine::inputListPath(op, "File", 3), op + "File_3");
  EXPECT_EQ(TransferEngine::inputListPath(op, "Wifi_File", 3), op + "Wifi_File_3");
  EXPECT_EQ(TransferEngine::outputFilePath(op, 3), op + "OutData_3.txt");
  EXPECT_EQ(TransferEngine::errorFilePath(op, 3), op + "ErrorData_3.txt");
  EXPECT_EQ(TransferEngine::argumentFilePath(op, 3), op + "ArgData_3.txt");
  // The throttle and cancel files carry no list number, so all input lists of one operation folder
  // share them.
  EXPECT_EQ(TransferEngine::throttleFilePath(op), op + "MVThrottle");
  EXPECT_EQ(TransferEngine::cancelFilePath(op), op + "intCancel");
}

TEST(TransferEngine, PasswordOnlyInTheEnvironmentOfRsyncProtocolEngines) {
  Environment rsync = TransferEngine::environmentForServerType(3, "pw");
  EXPECT_EQ(rsync.get("RSYNC_PASSWORD"), "pw");
  EXPECT_EQ(rsync.get("SHELL"), "/bin/sh");
  Environment dedup = TransferEngine::environmentForServerType(1, "pw");
  // Types 1 and 3 run the same program, yet only type 3 gets the password in this variable, so the
  // program path cannot decide it.
  EXPECT_FALSE(dedup.contains("RSYNC_PASSWORD"));
  // The password lives in the returned Environment alone. In the process's own variables, later
  // child processes would inherit it.
  EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
}

}  // namespace
}  // namespace tarsel
