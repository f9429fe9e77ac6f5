// The two-engine manager's exclusion filter: the account's rules without the
// profile's default locations and added name patterns, the hidden-items
// switch as the controller gives it, and what it records as left out.

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"

namespace tarsel {
namespace {

using Paths = std::vector<std::string>;

// Runs the manager's batch filter over real files under the world's root and checks which paths it
// keeps and what it counts. The fixture lays out the files, two links, one account and one
// volumes' folder. A test then writes the account's settings plist, builds a manager on the shared
// services and controller, and hands batches to getBackupSetAfterFiltration. Counters are read
// after that call on the same manager, because they tell what the filter left out.
class TwoEngineExclusions : public ::testing::Test {
 protected:
  TwoEngineExclusions() {
    // Several names are near misses of a rule: PrivateNotes shares its prefix with Private, and
    // b.TMP differs from *.tmp only in case. The file named real also makes the Backups.backupdb
    // folder, which must exist before a link can be created in it.
    for (const char* rel : {"home/mac/Private/x.txt", "home/mac/PrivateNotes/y.txt", "home/mac/b.TMP", "home/mac/a.txt",
                            "home/mac/.hidden/z", "home/mac/Library/Caches/c", "home/mac/a.previous",
                            "home/mac/bad\rname", "media/Disk/x", "home/mac/Backups.backupdb/real"})
      w.root.writeFile(rel, "x");
    // Both links have the same target, so a different result for them can only come from the
    // folder they lie in.
    std::filesystem::create_symlink(w.root.at("home/mac/a.txt"), w.root.at("home/mac/link"));
    std::filesystem::create_symlink(w.root.at("home/mac/a.txt"), w.root.at("home/mac/Backups.backupdb/link"));
    auto mounts = std::make_shared<FakeMountTable>();
    // This makes media/Disk/x a path on a volume, which the default star and volumes' folder cases
    // depend on.
    mounts->roots = {w.root.at("media")};
    services.accounts = std::make_shared<FakeAccounts>(std::vector<AccountEntry>{
        AccountEntry{"mac", 1000, 1000, "", w.root.at("home/mac"), "/bin/sh"}});
    services.mounts = mounts;
  }

  // The file is written with this one member, so a case doesn't inherit rules from the one before.
  // A failed ASSERT leaves only this helper; the calling test runs on.
  void writeSettings(const Value& member) {
    const std::string path = w.root.at("home/mac/.local/share/tarsel/appDefaultSettings.plist");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, Value::makeDictionary({{"Anna", member}})).isOk());
  }

  std::string at(const std::string& rel) const { return w.root.at(rel); }

  // Must stay above services, whose initializer calls w.services(). The constructor body then puts
  // the fake accounts and mounts into services, which the managers are built with.
  test::TwoEngineWorld w;
  VexloOperationManager::Services services = w.services();
};

// Gives each key the value true, so selected({"*.tmp"}) is a dictionary with the one entry
// "*.tmp": true.
Value selected(std::initializer_list<std::string> keys) {
  Value d = Value::makeDictionary({});
  for (const auto& k : keys) d.set(k, Value(true));
  return d;
}

TEST_F(TwoEngineExclusions, TheRulesOnABatch) {
  const std::string home = at("home/mac");
  // An exclusion that touches none of the batches, so that the rules apply.
  const Value unrelated = selected({at("nowhere")});
  // Entries need not equal the number of paths dropped: a user star drops two paths as one entry.
  // In the last row three paths give one kept, one entry and one repeat.
  struct Case {
    std::string name;
    Value member;
    bool controllerHides;
    Paths batch;
    Paths kept;
    std::size_t entries;  // what the run counts as left out
    std::size_t repeats = 0;  // dropped as repeats, not counted as left out
  };
  // The first row has no exclusions, and its hidden file passes although the controller hides such
  // items; the rows with the unrelated folder avoid that shortcut. Both switch rows store the
  // opposite of the controller's value, so a filter that read the settings file instead would fail
  // them.
  const Case cases[] = {
      {"no exclusions: a hidden file and a link pass unchanged", Value::makeDictionary({}), true,
       {home + "/.hidden/z", home + "/link"}, {home + "/.hidden/z", home + "/link"}, 0},
      {"a user folder excludes what lies in it, not its namesake",
       Value::makeDictionary({{"User specified Exclusion", selected({home + "/Private"})}}), false,
       {home + "/Private/x.txt", home + "/PrivateNotes/y.txt"}, {home + "/PrivateNotes/y.txt"}, 1},
      {"a name pattern ignores case",
       Value::makeDictionary({{"Partial File Exclusion", selected({"*.tmp"})}}), false,
       {home + "/b.TMP", home + "/a.txt"}, {home + "/a.txt"}, 1},
      {"a default star spares only the volumes",
       Value::makeDictionary({{"Default Exclusion", selected({"*"})}}), false,
       {home + "/a.txt", at("media/Disk/x")}, {at("media/Disk/x")}, 1},
      {"a user star excludes the whole batch as one entry",
       Value::makeDictionary({{"User specified Exclusion", selected({"*"})}}), false,
       {home + "/a.txt", home + "/b.TMP"}, {}, 1},
      {"a pattern *.* excludes the whole batch as one entry",
       Value::makeDictionary({{"Partial File Exclusion", selected({"*.*"})}}), false,
       {home + "/a.txt", home + "/b.TMP"}, {}, 1},
      {"the volumes' folder as a default excludes itself only",
       Value::makeDictionary({{"Default Exclusion", selected({at("media")})}}), false,
       {at("media") + "/", at("media/Disk/x")}, {at("media/Disk/x")}, 1},
      {"a carriage return never passes", Value::makeDictionary({{"User specified Exclusion", unrelated}}), false,
       {home + "/bad\rname", home + "/a.txt"}, {home + "/a.txt"}, 1},
      {"a link passes only inside a Backups.backupdb folder",
       Value::makeDictionary({{"User specified Exclusion", unrelated}}), false,
       {home + "/link", home + "/Backups.backupdb/link"}, {home + "/Backups.backupdb/link"}, 1},
      {"the controller's switch hides hidden items",
       Value::makeDictionary({{"User specified Exclusion", unrelated}, {"enableExcludeHiddenFilesKey", false}}), true,
       {home + "/.hidden/z", home + "/a.txt"}, {home + "/a.txt"}, 1},
      {"the controller's switch keeps hidden items",
       Value::makeDictionary({{"User specified Exclusion", unrelated}, {"enableExcludeHiddenFilesKey", true}}), false,
       {home + "/.hidden/z"}, {home + "/.hidden/z"}, 0},
      {"no profile default locations and no added name patterns",
       Value::makeDictionary({{"User specified Exclusion", unrelated}}), false,
       {home + "/Library/Caches/c", home + "/a.previous"}, {home + "/Library/Caches/c", home + "/a.previous"}, 0},
      {"a repeated path passes once and is no exclusion",
       Value::makeDictionary({{"User specified Exclusion", unrelated}}), false,
       {home + "/a.txt", home + "/a.txt"}, {home + "/a.txt"}, 0, 1},
      {"a repeated excluded path is one exclusion and one repeat",
       Value::makeDictionary({{"Partial File Exclusion", selected({"*.tmp"})}}), false,
       {home + "/b.TMP", home + "/a.txt", home + "/b.TMP"}, {home + "/a.txt"}, 1, 1},
  };
  // A new manager for each case keeps the counts of one batch out of the next.
  for (const Case& c : cases) {
    writeSettings(c.member);
    w.controller.excludeHidden = c.controllerHides;
    VexloOperationManager m(services, w.controller);
    EXPECT_EQ(m.getBackupSetAfterFiltration(c.batch), c.kept) << c.name;
    EXPECT_EQ(m.excludedFilesCount(), c.entries) << c.name;
    EXPECT_EQ(m.isExcludedFromBackupSet(), c.entries > 0) << c.name;
    EXPECT_EQ(m.repeatedFilesCount(), c.repeats) << c.name;
  }
}

// One manager serves both batches, so the second result shows that the rules are read again and
// not kept from the first call. b.TMP passes at first and is then recorded as excluded, not as a
// repeat of the earlier batch.
TEST_F(TwoEngineExclusions, AChangeOfTheSettingsAppliesFromTheNextBatch) {
  const std::string home = at("home/mac");
  writeSettings(Value::makeDictionary({}));
  VexloOperationManager m(services, w.controller);
  EXPECT_EQ(m.getBackupSetAfterFiltration({home + "/b.TMP"}), Paths{home + "/b.TMP"});
  writeSettings(Value::makeDictionary({{"Partial File Exclusion", selected({"*.tmp"})}}));
  EXPECT_EQ(m.getBackupSetAfterFiltration({home + "/b.TMP", home + "/a.txt"}), Paths{home + "/a.txt"});
  EXPECT_EQ(m.excludedFiles(), Paths{home + "/b.TMP"});
  EXPECT_TRUE(w.traced("Files/Folders exclusion based on full/partial name:"));
}

}  // namespace
}  // namespace tarsel
