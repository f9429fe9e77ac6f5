/*
 * Tests the MVUtility helpers for time stamps, durations, date conversion, zero padding and random
 * numbers, and its reading of the console user's 24-hour setting. The fixture sets the process
 * time zone to UTC before a test and puts the old state back afterwards, so wall-clock texts and
 * Unix seconds agree on any machine. Log stamps come from a VirtualClock stopped at one instant;
 * the locale test works on a temporary root with fake accounts and a fake console user.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/MVUtility.h"
#include "tests/support/TempRoot.h"
#include "platform/FakeAccounts.h"
#include "platform/FakeConsoleUser.h"

namespace tarsel {
namespace {

using M = MVUtility;

// Local time is the process's time zone; these tests pin it.
class MVUtilityTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied before setenv, since changing the environment may invalidate the pointer
    // from getenv. The flag keeps an unset TZ apart from an empty one, which must be restored
    // differently.
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) oldTz_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library keeps its own parsed zone, so a changed TZ is sure to count only after tzset.
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(MVUtilityTimeTest, TimeStampsOfLogsAndFileNames) {
  // Tue 5 Mar 2024 21:07:03.045
  VirtualClock clock(VirtualClock::WallTime(std::chrono::milliseconds(1709672823045)));
  EXPECT_EQ(M::getSessionLogTime(clock), "03-05-2024 21:07:03");
  EXPECT_EQ(M::getLogTime(clock), "03-05-2024-21-07-03");
  EXPECT_EQ(M::getLogTimeWithMiliSeconds(clock), "03-05-2024-21-07-03.045");
  EXPECT_EQ(M::timeDisplayFormatHour(1, 2, 5), "01:02:05");
  // Hours are not folded into days and may take more than two digits.
  EXPECT_EQ(M::timeDisplayFormatHour(123, 0, 0), "123:00:00");
}

TEST_F(MVUtilityTimeTest, SessionDurationTable) {
  struct Case {
    const char* start;
    const char* end;
    const char* text;
  };
  // A start that is not earlier than the end, or does not parse, gives dashes. The longest row
  // spans five days and four hours: 5 * 24 + 4 = 124 hours.
  const Case cases[] = {
      {"03-05-2024 10:00:00", "03-05-2024 10:00:00", "--:--:--"},  // equal
      {"03-05-2024 10:00:00", "03-05-2024 09:59:59", "--:--:--"},  // end before start
      {"03-05-2024 10:00:00", "03-05-2024 11:02:05", "01:02:05"},  // 3725 s
      {"03-05-2024 23:59:59", "03-06-2024 00:00:00", "00:00:01"},
      {"03-01-2024 00:00:00", "03-06-2024 04:00:00", "124:00:00"},
      {"2024-03-05 10:00:00", "03-05-2024 11:00:00", "--:--:--"},  // not the format
      {"", "03-05-2024 11:00:00", "--:--:--"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(M::getSessionDurationWithStartDate(c.start, c.end), c.text) << c.start << " .. " << c.end;
}

TEST_F(MVUtilityTimeTest, DateConversions) {
  EXPECT_EQ(M::convertDateFormatToUnix("01-01-2020 00:00:00"), "1577836800");
  // Text that does not fit the format as a whole, trailing characters included, yields "0" and no
  // error.
  EXPECT_EQ(M::convertDateFormatToUnix("2020-01-01 00:00:00"), "0");
  EXPECT_EQ(M::convertDateFormatToUnix("01-01-2020 00:00:00 trailing"), "0");
  EXPECT_EQ(M::convertDateFormatToGMT("1577836800"), "01-01-2020 00:00:00");
  EXPECT_EQ(M::convertDateFormatToUnix(M::convertDateFormatToGMT("1709672823")), "1709672823");

  // These texts are Unix seconds times 10^9, so the second pair differs by one second. A missing
  // side compares false.
  EXPECT_TRUE(M::compareDates("1577836800000000000", "1577836800000000000"));
  EXPECT_FALSE(M::compareDates("1577836800000000000", "1577836801000000000"));
  EXPECT_FALSE(M::compareDates(std::nullopt, "1577836800000000000"));
  EXPECT_FALSE(M::compareDates("1", std::nullopt));
}

TEST_F(MVUtilityTimeTest, ZeroPaddingTexts) {
  EXPECT_EQ(M::removePrefixedZeroesFromString("0000"), "0");
  EXPECT_EQ(M::removePrefixedZeroesFromString("0070"), "70");
  EXPECT_EQ(M::removePrefixedZeroesFromString(""), "0");
  EXPECT_EQ(M::removePrefixedZeroesFromString("12"), "12");
  // The target width is 20: three digits get 17 zeros, 19 get one, and a text already 20 long
  // gives no result.
  EXPECT_EQ(M::appendZeroesToString("123"), std::string(17, '0') + "123");
  EXPECT_EQ(M::appendZeroesToString(std::string(20, '1')), std::nullopt);
  EXPECT_EQ(M::appendZeroesToString(std::string(19, '1')), "0" + std::string(19, '1'));
}

TEST_F(MVUtilityTimeTest, RandomNumbersStayInRange) {
  for (int i = 0; i < 200; ++i) {
    const long v = M::randomNumberBetween(3, 7);
    EXPECT_GE(v, 3);
    EXPECT_LE(v, 7);
  }
  EXPECT_EQ(M::randomNumberBetween(5, 5), 5);
}

TEST_F(MVUtilityTimeTest, ConsoleUsersTimeFormatFromTheLocaleSetting) {
  test::TempRoot root;
  root.addUser("alice", 1000);
  FakeAccounts accounts;
  accounts.add("alice", 1000, root.at("/home/alice"));
  FakeConsoleUser console;
  EXPECT_FALSE(M::is24HourFormatEnabledRoot(console, accounts));  // nobody at the console
  console.set("alice");
  EXPECT_FALSE(M::is24HourFormatEnabledRoot(console, accounts));  // no locale setting anywhere
  root.writeFile("/etc/default/locale", "LANG=C.UTF-8\n");
  EXPECT_TRUE(M::is24HourFormatEnabledRoot(console, accounts));   // the system's locale
  // The system file still holds the locale that gave true above, so the false result shows that a
  // refused user setting does not fall back to it, nor to LANG beside it.
  root.writeFile("/home/alice/.config/locale.conf", "LANG=C.UTF-8\nLC_TIME=\"../../etc/evil\"\n");
  EXPECT_FALSE(M::is24HourFormatEnabledRoot(console, accounts));  // not a locale name: refused
}

}  // namespace
}  // namespace tarsel
