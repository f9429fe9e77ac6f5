// The sync pane over real files in the home: the default folder, switching
// off removes "Sync.plist" and keeps the other accounts, switching on copies
// the details, choosing a folder without details touches only the record, and
// an account name that is not one path component reads and writes nothing.
#include "monitor/core/preferences/SyncViewController.h"

#include <gtest/gtest.h>

#include "tests/monitor/core/preferences/PreferencesFixture.h"

namespace tarsel::monitor {
namespace {

// The state and folder records are shared by the accounts, with one member per account name, so a
// write has to keep the other members.
constexpr const char* kState = "home/alice/.local/share/tarsel/SyncState.plist";
constexpr const char* kRefs = "home/alice/.local/share/tarsel/SyncFolderReference.plist";
// The details sit in a folder named after the account, which is why the name has to be a single
// path component.
constexpr const char* kDetails = "home/alice/.local/share/tarsel/alice@example.com/SyncDetails.plist";
// The copy has no account in its path, so there is one per home and it exists only while sync is
// on.
constexpr const char* kCopy = "home/alice/.local/share/tarsel/Sync.plist";

TEST(SyncViewController, DefaultFolderAndStoredState) {
  test::PreferencesWorld w;
  SyncViewController pane(w.services());
  // The name comes before the load because it picks the member to read from both records.
  pane.setUserName("alice@example.com");
  pane.loadSyncPreference();
  EXPECT_EQ(pane.folderField(), w.home() + "/TarselSync");
  EXPECT_FALSE(pane.syncOn());

  w.root.writeFile(kRefs, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>alice@example.com</key>"
                          "<string>/data/sync</string></dict></plist>");
  w.root.writeFile(kState, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>alice@example.com</key>"
                           "<true/></dict></plist>");
  // Loading again on the same pane picks up the new files, so nothing from the first load may
  // stick.
  pane.loadSyncPreference();
  EXPECT_EQ(pane.folderField(), "/data/sync");
  EXPECT_TRUE(pane.syncOn());
}

TEST(SyncViewController, OffRemovesTheCopyAndKeepsOtherAccounts) {
  test::PreferencesWorld w;
  // Alice has no entry yet, so her state has to be added next to bob's.
  w.root.writeFile(kState, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>bob@example.com</key>"
                           "<true/></dict></plist>");
  w.root.writeFile(kDetails, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Sync container path</key>"
                             "<string>/old</string></dict></plist>");
  SyncViewController pane(w.services());
  pane.setUserName("alice@example.com");
  pane.loadSyncPreference();
  pane.enableDisableSync(true);
  // Compared as raw text: the copy must match the details file exactly, not just hold equal
  // values.
  EXPECT_EQ(w.root.readFile(kCopy), w.root.readFile(kDetails));
  EXPECT_TRUE(w.plist(kState).boolFor("alice@example.com"));

  pane.enableDisableSync(false);
  EXPECT_FALSE(w.root.exists(kCopy));
  const Value state = w.plist(kState);
  // With true as the fallback, a missing entry would fail; switching off has to store false, not
  // drop the member.
  EXPECT_FALSE(state.boolFor("alice@example.com", true));
  EXPECT_TRUE(state.boolFor("bob@example.com"));
}

TEST(SyncViewController, ChoosingAFolderUpdatesTheDetailsOnlyWhenPresent) {
  test::PreferencesWorld w;
  SyncViewController pane(w.services());
  pane.setUserName("alice@example.com");
  // The folder is not created by the test, and the choice is recorded all the same.
  pane.openPanelDidEnd("/data/first");
  EXPECT_EQ(w.plist(kRefs).stringFor("alice@example.com"), "/data/first");
  EXPECT_FALSE(w.root.exists(kDetails));
  EXPECT_FALSE(w.root.exists("home/alice/.local/share/tarsel/SyncDetails.plist"));

  w.root.writeFile(kDetails, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Other</key>"
                             "<string>kept</string></dict></plist>");
  pane.openPanelDidEnd("/data/second");
  // The path is set inside the existing dictionary, so members the pane does not know, such as
  // "Other", survive.
  EXPECT_EQ(w.plist(kDetails).stringFor("Sync container path"), "/data/second");
  EXPECT_EQ(w.plist(kDetails).stringFor("Other"), "kept");
  // A second details file directly in the data folder is brought in line with the account's own.
  // It is separate from the "Sync.plist" that switching sync on creates.
  EXPECT_EQ(w.plist("home/alice/.local/share/tarsel/SyncDetails.plist"), w.plist(kDetails));
  EXPECT_EQ(pane.folderField(), "/data/second");
}

TEST(SyncViewController, AnAccountNameIsOnePathComponent) {
  test::PreferencesWorld w;
  SyncViewController pane(w.services());
  // These climb out of the data folder, add a level, or name the parent itself; the last has no
  // slash, so looking for slashes alone would not catch it.
  for (const char* bad : {"../bob", "a/b", ".."}) {
    pane.setUserName(bad);
    pane.enableDisableSync(true);
    pane.openPanelDidEnd("/data/x");
  }
  // Checked once after the loop, so a write under any of the three names would show. The records
  // use the name as a key and not as a path, yet they must stay unwritten too.
  EXPECT_FALSE(w.root.exists(kState));
  EXPECT_FALSE(w.root.exists(kRefs));
}

}  // namespace
}  // namespace tarsel::monitor
