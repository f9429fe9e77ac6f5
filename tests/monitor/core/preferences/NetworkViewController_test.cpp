// The bandwidth pane over a real daemon preferences file: the four defaults
// written for a missing file, the two-value switch keeping stored values, and
// a save that keeps the members the pane does not own.
#include "monitor/core/preferences/NetworkViewController.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "foundation/values/Plist.h"
#include "tests/monitor/core/preferences/PreferencesFixture.h"
#include "tests/support/PreferenceFixtures.h"

namespace tarsel::monitor {
namespace {

using test::kDaemonPrefs;

TEST(NetworkViewController, NoFileShowsAndStoresTheFourDefaults) {
  test::PreferencesWorld w;
  NetworkViewController pane(w.services());
  pane.loadPrefrences();
  EXPECT_EQ(pane.controls().mainSlider, 100);
  EXPECT_EQ(pane.controls().mainField, "100");
  EXPECT_FALSE(pane.controls().twoValues);
  EXPECT_FALSE(pane.controls().idleShown);
  EXPECT_EQ(pane.controls().mainLabel, "Throttle value");

  const Value stored = w.plist(kDaemonPrefs);
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.integerFor("BandwidthThrottleKey"), 100);
  EXPECT_EQ(stored.integerFor("BandwidthThrottleAutoPauseKey"), 25);
  EXPECT_EQ(stored.integerFor("BandwidthThrottleForIdleKey"), 100);
  EXPECT_FALSE(stored.boolFor("EnableBandwidthThrottleKey", true));
  struct stat st {};
  ASSERT_EQ(::stat(w.root.at(kDaemonPrefs).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);  // shared with the daemon and the other monitors
}

TEST(NetworkViewController, TwoValueSwitchKeepsStoredValuesAndOtherMembers) {
  test::PreferencesWorld w;
  w.root.writeFile(kDaemonPrefs,
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                   "<key>BandwidthThrottleKey</key><integer>60</integer>"
                   "<key>ShowProgressForScheduledJob</key><true/>"
                   "<key>bob@example.com</key><dict><key>BandwidthThrottleKey</key><integer>10</integer></dict>"
                   "</dict></plist>");
  NetworkViewController pane(w.services());
  pane.loadPrefrences();
  EXPECT_EQ(pane.controls().mainSlider, 60);

  pane.autoPase(true);  // the in-use and idle defaults, and the labels of two values
  EXPECT_EQ(pane.controls().mainSlider, 25);
  EXPECT_EQ(pane.controls().idleSlider, 100);
  EXPECT_EQ(pane.controls().mainLabel, "Mac is in use");
  EXPECT_TRUE(pane.controls().idleShown && pane.controls().idleEnabled);
  Value stored = w.plist(kDaemonPrefs);
  EXPECT_TRUE(stored.boolFor("EnableBandwidthThrottleKey"));
  EXPECT_EQ(stored.integerFor("BandwidthThrottleAutoPauseKey"), 25);
  EXPECT_EQ(stored.integerFor("BandwidthThrottleForIdleKey"), 100);
  EXPECT_EQ(stored.integerFor("BandwidthThrottleKey"), 60);

  pane.bandwidthThrottleVaclueChange(30);
  pane.bandwidthThrottleIdleVaclueChange(80);
  pane.autoPase(false);  // back to the one stored value
  EXPECT_EQ(pane.controls().mainSlider, 60);
  EXPECT_FALSE(pane.controls().idleShown);
  stored = w.plist(kDaemonPrefs);
  EXPECT_FALSE(stored.boolFor("EnableBandwidthThrottleKey", true));
  EXPECT_EQ(stored.integerFor("BandwidthThrottleAutoPauseKey"), 30);  // kept for next time
  EXPECT_EQ(stored.integerFor("BandwidthThrottleForIdleKey"), 80);
  EXPECT_TRUE(stored.boolFor("ShowProgressForScheduledJob"));
  ASSERT_NE(stored.get("bob@example.com"), nullptr);
  EXPECT_EQ(stored.get("bob@example.com")->integerFor("BandwidthThrottleKey"), 10);

  pane.autoPase(true);  // the in-use and idle values come back
  EXPECT_EQ(pane.controls().mainSlider, 30);
  EXPECT_EQ(pane.controls().idleSlider, 80);
}

TEST(NetworkViewController, OneValueMovesBothSlidersAndReloadFollowsTheFile) {
  test::PreferencesWorld w;
  NetworkViewController pane(w.services());
  pane.loadPrefrences();
  pane.bandwidthThrottleVaclueChange(40);
  EXPECT_EQ(pane.controls().idleSlider, 40);
  EXPECT_EQ(pane.controls().idleField, "40");
  EXPECT_EQ(w.plist(kDaemonPrefs).integerFor("BandwidthThrottleKey"), 40);

  // The daemon or another monitor changed the file: updateBandwidthTrottle reloads.
  Value changed = w.plist(kDaemonPrefs);
  changed.set("BandwidthThrottleKey", Value(70));
  ASSERT_TRUE(writePlistFile(w.root.at(kDaemonPrefs), changed, PlistFormat::Xml, 0660));
  struct timespec later[2] = {{0, UTIME_NOW}, {time(nullptr) + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, w.root.at(kDaemonPrefs).c_str(), later, 0), 0);
  pane.updateBandwidthTrottle();
  EXPECT_EQ(pane.controls().mainSlider, 70);
}

// The daemon's throttle test reads the same fixture (tests/support).
TEST(NetworkViewController, WritesTheFileTheDaemonReads) {
  test::PreferencesWorld w;
  w.root.writeFile(kDaemonPrefs, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                 "<key>BandwidthThrottleKey</key><integer>60</integer>"
                                 "<key>ShowProgressForScheduledJob</key><true/></dict></plist>");
  NetworkViewController pane(w.services());
  pane.loadPrefrences();
  pane.autoPase(true);
  pane.bandwidthThrottleVaclueChange(30);
  pane.bandwidthThrottleIdleVaclueChange(80);
  EXPECT_EQ(w.plist(kDaemonPrefs), *parsePlist(tarsel::test::kPaneDaemonPreferences));
}

}  // namespace
}  // namespace tarsel::monitor
