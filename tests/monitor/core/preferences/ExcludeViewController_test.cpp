// The exclusions pane over the real user defaults file: the first load
// stores the defaults; default rows cannot be switched or removed by any
// route; a listed folder is switched on, not added twice (names compared
// without case and accents); the partial set escapes "_" and leaves out rows
// that are off; the main application's changes apply without a notice back.
#include "monitor/core/preferences/ExcludeViewController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/monitor/core/preferences/PreferencesFixture.h"

namespace tarsel::monitor {
namespace {

using test::kDefaults;
using Table = ExcludeViewController::Table;

// This matches the account PreferencesWorld signs in by default, and the pane files its settings
// under that name, so the two must change together or the lookups below find nothing.
constexpr const char* kAccount = "alice@example.com";

// Gives the index of the first row with exactly this name, or nullopt. The comparison is exact,
// unlike the pane's own matching, so finding a row also proves its spelling. Callers that
// dereference at once rely on the row being there, and an index goes stale once rows are added,
// removed or sorted.
std::optional<std::size_t> rowNamed(const std::vector<SourceListNode>& rows, const std::string& name) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].name() == name) return i;
  return std::nullopt;
}

// Holds when no file row comes before a folder row. An empty list or one of a single kind passes
// too, and the order inside the two groups is not looked at.
bool foldersFirst(const std::vector<SourceListNode>& rows) {
  return std::is_partitioned(rows.begin(), rows.end(), [](const SourceListNode& n) { return !n.isAFile(); });
}

// Picks the pane's outgoing notices from the bus by name and keeps their posting order, so back()
// is the newest. Calling back() on the result needs at least one such notice. Notices the tests
// post for the main application carry another name and are left out.
std::vector<DistributedNotification> exclusionNotices(const FakeDistributedNotifications& bus) {
  std::vector<DistributedNotification> out;
  for (auto& n : bus.posted())
    if (n.name == "org.tarsel.MainAppAddRemoveFileToExclude") out.push_back(n);
  return out;
}

TEST(ExcludeViewController, FirstLoadStoresTheDefaultsAndKeepsOtherMembers) {
  test::PreferencesWorld w;
  // Alice has settings but no exclusion dictionaries, which is what makes this a first load. Bob's
  // entry is there to show that the write merges into the file instead of replacing it.
  w.root.writeFile(kDefaults, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                              "<key>alice@example.com</key><dict><key>AutomaticSync</key><true/></dict>"
                              "<key>bob@example.com</key><dict><key>AutomaticSync</key><false/></dict>"
                              "</dict></plist>");
  ExcludeViewController pane(w.services());
  pane.loadView();
  pane.loadExcludeSet();
  EXPECT_EQ(pane.exclusionRows().size(), 24u);
  EXPECT_TRUE(std::all_of(pane.exclusionRows().begin(), pane.exclusionRows().end(),
                          [](const SourceListNode& n) { return n.state() == 1; }));
  // The names are compared as a list, so the order of the default partial rows is checked as well
  // as their presence.
  std::vector<std::string> partial;
  for (const auto& n : pane.partialRows()) partial.push_back(n.name());
  EXPECT_EQ(partial, (std::vector<std::string>{"TarselforMac", "Tarsel-Sync", "TarselLocal", "Tarsel Downloads"}));
  EXPECT_TRUE(pane.excludeHidden());

  // Read back from disk, not from the pane, to show that loading alone has already saved the
  // defaults.
  const Value stored = w.plist(kDefaults);
  const Value* mine = stored.get(kAccount);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->get("Default Exclusion")->size(), 24u);
  EXPECT_EQ(mine->get("Partial File Exclusion")->size(), 4u);
  EXPECT_TRUE(mine->boolFor("AutomaticSync"));  // the advanced pane's member stays
  // The fallback is true, so a missing member would fail here just as a changed one would; only a
  // stored false passes.
  EXPECT_FALSE(stored.get("bob@example.com")->boolFor("AutomaticSync", true));
  // The hidden-files switch sits at the top level of the file, outside the account's dictionary.
  EXPECT_TRUE(stored.boolFor("enableExcludeHiddenFilesKey"));
}

TEST(ExcludeViewController, DefaultRowsCannotBeSwitchedOrRemoved) {
  test::PreferencesWorld w;
  ExcludeViewController pane(w.services());
  pane.loadView();
  pane.loadExcludeSet();
  // One index serves all the calls below because a refused change must leave the list as it was.
  // The checks afterwards look the row up by name again, so a shifted list would not go unnoticed.
  const std::size_t tmp = *rowNamed(pane.exclusionRows(), "/tmp");
  EXPECT_TRUE(pane.isDefaultRow(Table::Exclusion, tmp));
  EXPECT_FALSE(pane.removeButtonEnabled(Table::Exclusion, tmp));
  EXPECT_FALSE(pane.validateMenuItem(ExcludeViewController::MenuItem::RemoveExclusion, tmp, std::nullopt));

  pane.toggleCheckBoxState(Table::Exclusion, tmp);       // the check box
  pane.removeFilesFromExclusionList(tmp);                // the remove button
  pane.deleteItemFromTableView(Table::Exclusion, tmp);   // the Delete key
  pane.addRemoveFileToExclude(Value::makeDictionary({{"remove", Value("/tmp")}}));  // the main application
  // An assertion, not an expectation, because the next line dereferences the same lookup.
  ASSERT_TRUE(rowNamed(pane.exclusionRows(), "/tmp"));
  EXPECT_EQ(pane.exclusionRows()[*rowNamed(pane.exclusionRows(), "/tmp")].state(), 1);
  // A toggle that got through would have stored 0 here, and a removal would have dropped the key.
  EXPECT_EQ(w.plist(kDefaults).get(kAccount)->get("Default Exclusion")->integerFor("/tmp"), 1);
  // A refused change must also stay silent, or the main application would act on something that
  // did not happen.
  EXPECT_TRUE(exclusionNotices(w.bus).empty());

  const std::size_t defaultPartial = *rowNamed(pane.partialRows(), "TarselLocal");
  // Two refusals share one check: a rename to "Other" and a removal would both make the name
  // lookup below fail.
  pane.setPartialName(defaultPartial, "Other");
  pane.removePartialPathFromExclusionList(defaultPartial);
  EXPECT_TRUE(rowNamed(pane.partialRows(), "TarselLocal"));
}

TEST(ExcludeViewController, AListedFolderIsSwitchedOnNotAddedTwice) {
  test::PreferencesWorld w;
  // The folder is created before the load and is expected to show as a folder, while
  // "/srv/report.txt" is not created by the test and is expected to show as a file.
  const std::string photos = w.home() + "/Photos Été";
  std::filesystem::create_directories(photos);
  // The photos folder is stored with state 0 so that switching it on later is a visible change and
  // not a repeat of what was there.
  w.root.writeFile(kDefaults, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                              "<key>alice@example.com</key><dict><key>Default Exclusion</key><dict>"
                              "<key>/tmp</key><integer>1</integer></dict>"
                              "<key>User specified Exclusion</key><dict><key>" + photos +
                                  "</key><integer>0</integer><key>/srv/report.txt</key><integer>1</integer>"
                                  "</dict></dict></dict></plist>");
  ExcludeViewController pane(w.services());
  pane.loadView();
  pane.loadExcludeSet();
  // Because a default set is already stored, the 24 rows of a first load do not come back: 1
  // stored + 1 joined + 2 of the user's = 4.
  ASSERT_EQ(pane.exclusionRows().size(), 4u);  // "/tmp", "/System" joined, and two of the user's
  EXPECT_FALSE(pane.exclusionRows()[*rowNamed(pane.exclusionRows(), photos)].isAFile());
  EXPECT_TRUE(pane.exclusionRows()[*rowNamed(pane.exclusionRows(), "/srv/report.txt")].isAFile());
  EXPECT_TRUE(foldersFirst(pane.exclusionRows()));

  // Case and accents ignored: the existing row is switched on.
  pane.openPanelDidEnd({w.home() + "/PHOTOS ETE"});
  EXPECT_EQ(pane.exclusionRows().size(), 4u);
  EXPECT_EQ(pane.exclusionRows()[*rowNamed(pane.exclusionRows(), photos)].state(), 1);
  // The state is saved under the original accented key, so the row keeps its stored spelling
  // whatever spelling was picked.
  EXPECT_EQ(w.plist(kDefaults).get(kAccount)->get("User specified Exclusion")->integerFor(photos), 1);

  // A new folder joins, before the files.
  std::filesystem::create_directories(w.home() + "/Cache");
  pane.openPanelDidEnd({w.home() + "/Cache"});
  EXPECT_EQ(pane.exclusionRows().size(), 5u);
  EXPECT_FALSE(pane.exclusionRows()[*rowNamed(pane.exclusionRows(), w.home() + "/Cache")].isAFile());
  EXPECT_TRUE(foldersFirst(pane.exclusionRows()));

  const auto notices = exclusionNotices(w.bus);
  // Switching on an existing row is announced just like adding a new one, hence two notices for
  // the two panel results.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].object, "add");
  // The notice carries the path as it was picked, not the spelling of the row it matched. "add"
  // holds an array here, while "Remove" below holds a plain string.
  EXPECT_EQ(notices[0].userInfo.get("add")->at(0).string(), w.home() + "/PHOTOS ETE");

  // Switching a user row off announces "Remove" with the name.
  pane.toggleCheckBoxState(Table::Exclusion, *rowNamed(pane.exclusionRows(), w.home() + "/Cache"));
  EXPECT_EQ(exclusionNotices(w.bus).back().object, "Remove");
  EXPECT_EQ(exclusionNotices(w.bus).back().userInfo.stringFor("Remove"), w.home() + "/Cache");
}

TEST(ExcludeViewController, PartialSetEscapesAndSkipsRowsThatAreOff) {
  test::PreferencesWorld w;
  // The three names cover a plain one, one with "_" to escape and one that is off.
  w.root.writeFile(kDefaults, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                              "<key>alice@example.com</key><dict><key>Partial File Exclusion</key><dict>"
                              "<key>Tarsel-Sync</key><integer>1</integer>"
                              "<key>my_draft</key><integer>1</integer>"
                              "<key>old?</key><integer>0</integer>"
                              "</dict></dict></dict></plist>");
  ExcludeViewController pane(w.services());
  pane.loadView();
  pane.loadExcludeSet();
  ASSERT_EQ(pane.partialRows().size(), 3u);  // stored as it is, no defaults joined
  // "my_draft" becomes "*my\_draft*": the underscore gets one backslash and the name is wrapped in
  // asterisks. "old?" has state 0 and yields no pattern.
  EXPECT_EQ(pane.partialExcludeSet(), (std::vector<std::string>{"*Tarsel-Sync*", "*my\\_draft*"}));

  // The new row lands at index 3, after the three stored ones, under the placeholder name "New
  // Item". Adding stays blocked, by button and by menu, until that row gets a real name.
  pane.addPartialPathToExclusionList();
  EXPECT_FALSE(pane.partialAddEnabled());
  EXPECT_FALSE(pane.validateMenuItem(ExcludeViewController::MenuItem::AddPartial, std::nullopt, std::nullopt));
  pane.setPartialName(3, "   ");  // white space keeps "New Item"
  EXPECT_EQ(pane.partialRows()[3].name(), "New Item");
  pane.setPartialName(3, "tmp_?");
  EXPECT_TRUE(pane.partialAddEnabled());
  // The notice after a rename carries the whole pattern set, not just the name that changed.
  const auto last = exclusionNotices(w.bus).back();
  EXPECT_EQ(last.object, "PartialExcludeSet");
  const Value& set = *last.userInfo.get("PartialExcludeSet");
  // Four rows give three patterns, since "old?" is still off.
  ASSERT_EQ(set.size(), 3u);
  // "tmp_?" is traced as follows: "_" becomes "\_", "?" becomes "*", and the wrapping adds one
  // asterisk at either end, giving "*tmp\_**".
  EXPECT_EQ(set.at(2).string(), "*tmp\\_**");
  // The file keeps the name as typed; escaping and wrapping apply only to the pattern set. The new
  // row is stored switched on.
  EXPECT_EQ(w.plist(kDefaults).get(kAccount)->get("Partial File Exclusion")->integerFor("tmp_?"), 1);
}

TEST(ExcludeViewController, MainApplicationChangesApplyWithoutANoticeBack) {
  test::PreferencesWorld w;
  ExcludeViewController pane(w.services());
  pane.loadView();
  pane.loadExcludeSet();
  // The change arrives over the bus here, not by a direct call, so the loop is run after each post
  // before the rows are checked.
  ASSERT_TRUE(w.bus.post("org.tarsel.AddRemoveFileToExclude", "add",
                         Value::makeDictionary({{"add", Value("/srv/big.iso")}})).isOk());
  w.loop.runPending();
  ASSERT_TRUE(rowNamed(pane.exclusionRows(), "/srv/big.iso"));
  // "Remove" with a capital R is not the incoming key.
  ASSERT_TRUE(w.bus.post("org.tarsel.AddRemoveFileToExclude", "Remove",
                         Value::makeDictionary({{"Remove", Value("/srv/big.iso")}})).isOk());
  w.loop.runPending();
  // The row survives because incoming keys are matched by case. The capitalised form is the one
  // the pane itself sends out.
  EXPECT_TRUE(rowNamed(pane.exclusionRows(), "/srv/big.iso"));
  ASSERT_TRUE(w.bus.post("org.tarsel.AddRemoveFileToExclude", "remove",
                         Value::makeDictionary({{"remove", Value("/srv/big.iso")}})).isOk());
  w.loop.runPending();
  EXPECT_FALSE(rowNamed(pane.exclusionRows(), "/srv/big.iso"));
  EXPECT_FALSE(w.plist(kDefaults).get(kAccount)->get("User specified Exclusion")->contains("/srv/big.iso"));
  // Answering an incoming change with a notice of its own could set the two programs echoing each
  // other, so none may be posted for the add or the remove.
  EXPECT_TRUE(exclusionNotices(w.bus).empty());
}

TEST(SourceListNode, FoldersSortBeforeFilesAndKeepTheirOrder) {
  std::vector<SourceListNode> rows{{"a", 1, true}, {"b", 1, false}, {"c", 0, true}, {"d", 1, false}};
  // The sort must be stable: compare gives 0 for two rows of the same kind, and std::sort would be
  // free to swap them.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.compare(y) < 0; });
  std::string order;
  for (const auto& r : rows) order += r.name();
  // Folders b and d move ahead of files a and c, and both pairs keep their original order.
  EXPECT_EQ(order, "bdac");
  // Name and state both differ, yet the result is 0, so the kind of row alone decides.
  EXPECT_EQ(SourceListNode("x", 1, false).compare(SourceListNode("y", 0, false)), 0);
}

}  // namespace
}  // namespace tarsel::monitor
