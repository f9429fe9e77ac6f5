// The status surface's plain decisions: the quota threshold, percentages, the
// cut-off minute, image variants and the repeated-failure rules; and the icon
// animation's ticks on a virtual clock.
#include "monitor/core/status/StatusRules.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "foundation/utils/MervoExtension.h"
#include "monitor/core/status/MenuIconAnimation.h"

namespace tarsel::monitor {
namespace {

TEST(StatusRules, QuotaCountsAsExceededWhenTenUnitsOrLessRemain) {
  struct Case {
    double total, used;
    bool exceeded;
  } cases[] = {
      {1000, 990, true},     // 10 left
      {1000, 989.4, false},  // 10.6 taken as 11
      {1000, 989.5, false},  // 10.5, halves away from zero: 11
      {1000, 1200, true},    // over
      {1000, 0, false},
      {0, 0, true},          // nothing to spend
      {NAN, 5, false},
      {1000, NAN, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isQuotaExceeded(c.total, c.used), c.exceeded) << c.total << " " << c.used;
}

TEST(StatusRules, PercentagesRoundToTheNearestAndAZeroTotalGivesZero) {
  struct Case {
    double used, total;
    long percentage;
  } cases[] = {{1, 3, 33}, {2, 3, 67}, {512, 1024, 50}, {0, 1000, 0}, {5, 0, 0}, {5, -1, 0},
               {NAN, 10, 0}, {10, NAN, 0}, {1, 200, 1}, {2000, 1000, 200}};
  for (const Case& c : cases) EXPECT_EQ(quotaPercentage(c.used, c.total), c.percentage) << c.used << "/" << c.total;
}

TEST(StatusRules, StoredQuotaFiguresAreNumbersOrScrambledTexts) {
  const Value scrambled(MervoExtension::encryptedString("2048.5"));
  EXPECT_DOUBLE_EQ(quotaFigure(&scrambled), 2048.5);
  const Value number(1.23456789);
  EXPECT_DOUBLE_EQ(quotaFigure(&number), 1.234568);
  const Value garbage(Value::makeArray({Value(1)}));
  EXPECT_EQ(quotaFigure(&garbage), 0.0);
  EXPECT_EQ(quotaFigure(nullptr), 0.0);
}

std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(StatusRules, CutOffComparesLocalHourAndMinuteWhateverTheDate) {
  // Saved in winter, checked in summer: the local wall-clock time counts, not
  // the offset the date was saved under.
  const Value cutOff = Value::dateFromSeconds1970(static_cast<double>(localTime(2026, 1, 10, 22, 30, 0)));
  EXPECT_TRUE(isCutOffMinute(cutOff, localTime(2026, 7, 3, 22, 30, 0)));
  EXPECT_TRUE(isCutOffMinute(cutOff, localTime(2026, 7, 3, 22, 30, 59)));
  EXPECT_FALSE(isCutOffMinute(cutOff, localTime(2026, 7, 3, 22, 31, 0)));
  EXPECT_FALSE(isCutOffMinute(cutOff, localTime(2026, 7, 3, 21, 30, 0)));
  EXPECT_FALSE(isCutOffMinute(Value("22:30"), localTime(2026, 7, 3, 22, 30, 0)));
}

TEST(StatusRules, ImageVariantsAndTrayHelpPictures) {
  EXPECT_EQ(monochromeVariant("BlackAndWhiteAppIcon", true), "BlackAndWhiteAppIcon_alt");
  EXPECT_EQ(monochromeVariant("BlackAndWhiteAppIcon", false), "BlackAndWhiteAppIcon");
  EXPECT_EQ(withoutAltSuffix("BlackAndWhitePauseMenuIcon_alt"), "BlackAndWhitePauseMenuIcon");
  EXPECT_EQ(withoutAltSuffix("PauseMenuIcon"), "PauseMenuIcon");
  EXPECT_EQ(trayHelpImageForLanguage("de"), "AppTrayHelp_german");
  EXPECT_EQ(trayHelpImageForLanguage("fr"), "AppTrayHelp_french");
  EXPECT_EQ(trayHelpImageForLanguage("es"), "AppTrayHelp_spanish");
  EXPECT_EQ(trayHelpImageForLanguage("it"), "AppTrayHelp");
}

TEST(StatusRules, RepeatedFailureAlertRules) {
  const std::string acct = "alice@example.com";
  struct Case {
    BackupFailureInputs in;
    std::optional<std::string> message;
  } cases[] = {
      {{7, true, 0, false, acct},
       "The scheduled backup has been unsuccessful for the past 7 day(s) for the account 'alice@example.com'."},
      {{6, true, 0, false, acct}, std::nullopt},   // scheduled accounts wait 7 days, whatever N
      {{6, true, 1, false, acct}, std::nullopt},
      {{3, false, 3, false, acct},
       "The backup has been unsuccessful for the past 3 day(s) for the account 'alice@example.com'."},
      {{2, false, 3, false, acct}, std::nullopt},
      {{0, false, 0, false, acct}, std::nullopt},  // less than a day
      {{-2, false, 0, false, acct}, std::nullopt}, // a success time in the future
      {{9, true, 0, true, acct}, "Your account has been cancelled"},
      {{1, false, 0, true, acct}, "Your account has been cancelled"},
  };
  for (const Case& c : cases) EXPECT_EQ(backupFailureMessage(c.in), c.message) << c.in.days << " " << c.in.scheduled;
}

TEST(MenuIconAnimation, TicksEvery170MillisecondsThroughTheFramesOnTheClock) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  // The loop runs here; time moves from one of its timers to the next.
  auto runFor = [&](Clock::Duration d) { tarsel::test::driven(clock, [&] { loop.runFor(d); }); };
  std::vector<std::string> shown;
  MenuIconAnimation animation(loop, [&](const std::string& frame) { shown.push_back(frame); });
  // No frames: a tick changes nothing.
  animation.animateIcons();
  EXPECT_TRUE(shown.empty());
  animation.setAnimatingIcons({"f0", "f1", "f2", "f3", "f4"});
  EXPECT_TRUE(shown.empty());  // not until the next tick
  animation.startAnimation();
  animation.startAnimation();  // a second start leaves one timer
  EXPECT_EQ(loop.timerCount(), 1u);
  runFor(std::chrono::milliseconds(170 * 6 + 50));
  // Each start ticks at once; then one frame every 170 ms, round and round.
  EXPECT_EQ(shown, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f0", "f1", "f2"}));
  // New frames: the next tick shows the new list's first.
  animation.setAnimatingIcons({"g0", "g1"});
  shown.clear();
  runFor(std::chrono::milliseconds(170));
  EXPECT_EQ(shown, std::vector<std::string>{"g0"});
  animation.stopAnimation();
  EXPECT_FALSE(animation.isAnimating());
  shown.clear();
  runFor(std::chrono::seconds(1));
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(animation.displayIcon(), "g0");
}

}  // namespace
}  // namespace tarsel::monitor
