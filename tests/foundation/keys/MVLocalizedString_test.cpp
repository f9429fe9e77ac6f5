/*
 * Checks how lookups in the key table find, resolve and keep their values. The table is a property
 * list named by TARSEL_KEY_TABLE, or the shipped one when that is unset. It is read on a lookup
 * and then kept for the whole process, so a test that changes the table has to call
 * resetKeyTableForTesting before it looks anything up. A key without a usable string value comes
 * back as itself.
 */
#include "foundation/keys/MVLocalizedString.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "foundation/keys/FillPlaceholders.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// Besides plain paths it holds two odd entries: Stray mixes foreign conversions with one real
// placeholder, and Number is an integer where a string is wanted.
const char* kTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>ApplicationName</key><string>Tarsel</string>
  <key>DaemonTraceFilePath</key><string>/var/lib/tarsel/logs/DaemonTrace.log</string>
  <key>RootUserFolder</key><string>/var/lib/tarsel/users/%@</string>
  <key>UserFolder</key><string>%@/.local/share/tarsel/%@</string>
  <key>ApplicationSupportFolderPath</key><string>/.local/share/tarsel</string>
  <key>Stray</key><string>%s%n%d/%@/%%</string>
  <key>Number</key><integer>7</integer>
</dict>
</plist>
)";

class KeyTableTest : public ::testing::Test {
 protected:
  void SetUp() override { useTable(kTable); }
  // The variable and the loaded table both outlive the fixture, so without this later tests would
  // go on reading this table.
  void TearDown() override {
    unsetenv("TARSEL_KEY_TABLE");
    resetKeyTableForTesting();
  }
  // The file and the variable are in place before the reset, so the next lookup reads the new
  // text. The last argument of setenv lets it replace a value set earlier.
  void useTable(const std::string& text) {
    root.writeFile("tables/Localizable.plist", text);
    setenv("TARSEL_KEY_TABLE", root.at("tables/Localizable.plist").c_str(), 1);
    resetKeyTableForTesting();
  }
  test::TempRoot root;
};

TEST_F(KeyTableTest, ReturnsTheValueOfAKey) { EXPECT_EQ(MVLocalizedString("ApplicationName"), "Tarsel"); }

TEST_F(KeyTableTest, MissingKeyReturnsTheKeyItself) {
  EXPECT_EQ(MVLocalizedString("NoSuchKey"), "NoSuchKey");
  EXPECT_EQ(MVLocalizedString(std::string("Another missing one")), "Another missing one");
}

TEST_F(KeyTableTest, NullKeyReturnsTheEmptyString) {
  const char* none = nullptr;
  EXPECT_EQ(MVLocalizedString(none), "");
}

TEST_F(KeyTableTest, NonStringValueCountsAsMissing) { EXPECT_EQ(MVLocalizedString("Number"), "Number"); }

TEST_F(KeyTableTest, AbsolutePathsResolveUnderTheRootButHomeRelativeOnesDoNot) {
  EXPECT_EQ(MVLocalizedString("DaemonTraceFilePath"), root.path() + "/var/lib/tarsel/logs/DaemonTrace.log");
  EXPECT_EQ(MVLocalizedString("RootUserFolder"), root.path() + "/var/lib/tarsel/users/%@");
  EXPECT_EQ(MVLocalizedString("UserFolder"), "%@/.local/share/tarsel/%@");
  // Starts with a slash, yet the root is not put in front: the value is the part that follows a
  // home folder.
  EXPECT_EQ(MVLocalizedString("ApplicationSupportFolderPath"), "/.local/share/tarsel");
}

TEST_F(KeyTableTest, StrayConversionsInAValueAreKeptVerbatimAndCannotCrashFilling) {
  std::string value = MVLocalizedString("Stray");
  EXPECT_EQ(value, "%s%n%d/%@/%%");
  // Only the %@ is replaced, and the argument's own %n and %s go in as plain text.
  EXPECT_EQ(fillPlaceholders(value, {"%n%s"}), "%s%n%d/%n%s/%%");
}

TEST_F(KeyTableTest, WithoutATableEveryLookupYieldsItsKeyAndTheLoadIsRetried) {
  setenv("TARSEL_KEY_TABLE", root.at("tables/missing.plist").c_str(), 1);
  resetKeyTableForTesting();
  EXPECT_EQ(MVLocalizedString("ApplicationName"), "ApplicationName");
  EXPECT_FALSE(isKeyTableLoaded());
  // No reset follows: a failed load is not remembered, so writing the file is enough for the next
  // lookup to find it.
  root.writeFile("tables/missing.plist", kTable);
  EXPECT_EQ(MVLocalizedString("ApplicationName"), "Tarsel");
  EXPECT_TRUE(isKeyTableLoaded());
}

TEST_F(KeyTableTest, AMalformedTableIsNoTable) {
  useTable("<plist><dict><key>ApplicationName</key><string>Tar");
  EXPECT_EQ(MVLocalizedString("ApplicationName"), "ApplicationName");
  // Well-formed this time, but its top element is an array, not a dictionary of keys.
  useTable("<plist version=\"1.0\"><array><string>x</string></array></plist>");
  EXPECT_EQ(MVLocalizedString("ApplicationName"), "ApplicationName");
}

TEST_F(KeyTableTest, TheTableIsLoadedOnceAndKept) {
  EXPECT_EQ(MVLocalizedString("ApplicationName"), "Tarsel");
  // The file changes without a reset, so the old value shows that it is not read again.
  root.writeFile("tables/Localizable.plist", "garbage");
  EXPECT_EQ(MVLocalizedString("ApplicationName"), "Tarsel");
}

TEST_F(KeyTableTest, ConcurrentFirstLookupsAllSeeTheTable) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and no lock is needed; the
  // joins come before the reads. SetUp left no table loaded, so the eight threads compete for the
  // first load.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&seen, i] { seen[i] = MVLocalizedString("ApplicationName"); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "Tarsel");
}

TEST(ShippedKeyTable, LoadsFromTheResourceFolderAndNamesTheApplication) {
  unsetenv("TARSEL_KEY_TABLE");
  resetKeyTableForTesting();
  EXPECT_EQ(MVLocalizedString("ApplicationName"), "Tarsel");
  EXPECT_EQ(MVLocalizedString("ApplicationSupportFolderPath"), "/.local/share/tarsel");
  // Home-relative templates begin with their home placeholder and the support folder.
  for (const char* key : {"ApplicationUserFolderPath", "UserFolder", "LastUserLoginDetailsFilePath", "BackupsetPath",
                          "LDB_NEW_Folder", "LDB_PROD_Folder", "ArchiveCleanupFileList"})
    EXPECT_EQ(MVLocalizedString(key).rfind("%@/.local/share/tarsel", 0), 0u) << key;
  // Values with two placeholders, filled with a home folder and an account.
  for (const char* key : {"LDB_NEW_Folder", "LDB_PROD_Folder", "LoginDetailsFilePath", "BackupsetSizePath",
                          "NewOnlineBackupsetSizePath", "LocalDriveUsedSpace", "DestinationDrivePath",
                          "PermissionDeniedFolderFilePath", "RestoreDeletedFilesList"})
    EXPECT_EQ(countPlaceholders(MVLocalizedString(key)), 2u) << key;
  resetKeyTableForTesting();
}

}  // namespace
}  // namespace tarsel
