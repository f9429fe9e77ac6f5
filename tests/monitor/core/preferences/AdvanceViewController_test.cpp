// The advanced pane over the real user defaults and reference files: the
// cleanup defaults (a stored 0 is not kept), two Time Machine volumes named,
// ticking posts "add" and writes the reference file, a folder of a volume
// that is gone drops out at the next write, and a mount change reloads.
#include "monitor/core/preferences/AdvanceViewController.h"

#include <gtest/gtest.h>

#include "tests/monitor/core/preferences/PreferencesFixture.h"

namespace tarsel::monitor {
namespace {

using test::kDefaults;

constexpr const char* kReference = "home/alice/.local/share/tarsel/alice@example.com/TimeMachineReference.plist";

TEST(AdvanceViewController, CleanupDefaultsAreStoredAndAZeroIsNotKept) {
  test::PreferencesWorld w("alice@example.com", /*storageService=*/true);
  w.root.writeFile(kDefaults, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                              "<key>alice@example.com</key><dict><key>mNumberOfDays</key><integer>0</integer>"
                              "<key>Default Exclusion</key><dict><key>/tmp</key><integer>1</integer></dict>"
                              "</dict></dict></plist>");
  AdvanceViewController pane(w.services());
  pane.initialize();
  pane.loadPrefrences();
  EXPECT_EQ(pane.numberOfDays(), 30);
  EXPECT_EQ(pane.percentageOfFiles(), 5);
  EXPECT_FALSE(pane.automaticSyncOn());
  Value mine = *w.plist(kDefaults).get("alice@example.com");
  EXPECT_EQ(mine.integerFor("mNumberOfDays"), 30);
  EXPECT_EQ(mine.integerFor("mPercentageOfFiles"), 5);
  EXPECT_FALSE(mine.boolFor("AutomaticSync", true));
  EXPECT_TRUE(mine.get("Default Exclusion")->contains("/tmp"));  // the exclusions stay

  pane.enableAutoSync();
  pane.NumberOfDaysDidChange(12);
  mine = *w.plist(kDefaults).get("alice@example.com");
  EXPECT_TRUE(mine.boolFor("AutomaticSync"));
  EXPECT_EQ(mine.integerFor("mNumberOfDays"), 12);
}

TEST(AdvanceViewController, OtherAccountsStoreOnlyTheSwitch) {
  test::PreferencesWorld w("alice@example.com", /*storageService=*/false);
  AdvanceViewController pane(w.services());
  pane.initialize();
  pane.loadPrefrences();
  const Value mine = *w.plist(kDefaults).get("alice@example.com");
  EXPECT_EQ(mine.size(), 1u);
  EXPECT_TRUE(mine.contains("AutomaticSync"));
}

TEST(AdvanceViewController, TimeMachineRowsTickAndFollowTheMounts) {
  test::PreferencesWorld w;
  const std::string blue = w.addVolume("Blue", true) + "/Backups.backupdb";
  const std::string green = w.addVolume("Green", true) + "/Backups.backupdb";
  w.addVolume("Plain", false);
  AdvanceViewController pane(w.services());
  pane.initialize();
  pane.monitorVolumes();
  pane.loadPrefrences();
  ASSERT_EQ(pane.rows().size(), 2u);
  EXPECT_EQ(pane.rowTitle(0), "Time Machine backup");
  EXPECT_EQ(pane.rowTitle(1), "Time Machine backup - Green");
  EXPECT_EQ(pane.defaultMessage(), "");

  pane.toggleCheckBoxSate(1);
  const auto posted = w.bus.posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().name, "org.tarsel.TimeMachineFileBackup");
  EXPECT_EQ(posted.back().object, "add");
  EXPECT_EQ(posted.back().userInfo.stringFor("add"), green);
  EXPECT_EQ(w.plist(kReference), Value::makeArray({Value(green)}));

  // A listed folder whose volume is gone is not shown and drops out at the next write.
  w.mounts.entries.erase(w.mounts.entries.begin() + 1);
  w.clock.advance(AdvanceViewController::kVolumePoll);
  w.loop.runPending();
  ASSERT_EQ(pane.rows().size(), 1u);
  EXPECT_EQ(pane.rows()[0].Path, blue);
  pane.toggleCheckBoxSate(0);
  EXPECT_EQ(w.plist(kReference), Value::makeArray({Value(blue)}));
  pane.toggleCheckBoxSate(0);
  EXPECT_EQ(w.bus.posted().back().object, "Remove");
  EXPECT_EQ(w.plist(kReference), Value::makeArray());

  // The main application asks for a reload: the ticks come from the file.
  w.root.writeFile(kReference, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>" + blue +
                                   "</string></array></plist>");
  ASSERT_TRUE(w.bus.post("org.tarsel.MonitorTimeMachineFileBackup").isOk());
  w.loop.runPending();
  EXPECT_TRUE(pane.rows()[0].checkState);
}

TEST(AdvanceViewController, EmptyTableMessageFollowsThePlan) {
  const std::pair<const char*, const char*> cases[] = {{"Unlimited", "Time Machine Backup is not allowed"},
                                                       {"Personal", "There are no Time Machine drives"}};
  for (const auto& [plan, message] : cases) {
    test::PreferencesWorld w;
    User::sharedUser().setMAccountPlanType(plan);
    AdvanceViewController pane(w.services());
    pane.initialize();
    pane.loadPrefrences();
    EXPECT_EQ(pane.defaultMessage(), message);
  }
}

}  // namespace
}  // namespace tarsel::monitor
