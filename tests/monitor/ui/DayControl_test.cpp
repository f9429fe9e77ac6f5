// The weekday picker: seven day items in sevenths of the width, Sunday at the
// left; a click toggles one day and tells the delegate once; the selection
// operations.
#include "monitor/ui/controls/DayControl.h"

#include <gtest/gtest.h>

#include <QTest>

#include "tests/monitor/ui/WindowsHarness.h"

namespace tarsel {
namespace {

using Days = std::vector<std::int64_t>;

// At 350 pixels wide the seven items come out at exactly 50 each, so day 3 starts at x = 150. The
// counter shows that a left click reports once whether it selects or deselects, while a right
// click leaves the count at 1.
TEST(DayControl, ClicksToggleOneDayAndTellTheDelegateOnce) {
  test::qtApp();
  DayControl control;
  control.resize(350, 28);
  control.show();
  int told = 0;
  control.stateDidChange = [&] { ++told; };
  for (int day = 0; day < 7; ++day) {
    EXPECT_EQ(control.item(day)->geometry(), QRect(day * 50, 0, 50, 28)) << day;
    EXPECT_FALSE(control.item(day)->dayState());
  }
  EXPECT_EQ(control.dayState(), 1) << "none selected";
  QTest::mouseClick(control.item(3), Qt::LeftButton);
  EXPECT_EQ(control.selectedDays(), Days{3});
  EXPECT_EQ(told, 1);
  QTest::mouseClick(control.item(3), Qt::RightButton);
  EXPECT_EQ(told, 1) << "only the primary button toggles";
  QTest::mouseClick(control.item(3), Qt::LeftButton);
  EXPECT_TRUE(control.selectedDays().empty());
  EXPECT_EQ(told, 2);
  QTest::mouseClick(control.item(1), Qt::LeftButton);
  QTest::mouseClick(control.item(5), Qt::LeftButton);
  EXPECT_EQ(control.selectedDays(), (Days{1, 5}));
  control.resize(560, 30);
  // At 560 wide an item takes 80 pixels, so x = 86 is 6 pixels into day 1, which is selected, and
  // x = 6 is the same spot in day 0, which is not.
  const QImage image = test::grabImage(&control);
  ASSERT_TRUE(image.save(QString::fromStdString(monitor::uitest::screenPath("monitor-day-control.png")), "PNG"));
  // A selected face differs from a deselected one.
  EXPECT_NE(image.pixelColor(80 + 6, 15), image.pixelColor(6, 15));
}

// The state reads 0 with all days selected, 1 with none and -1 for a mixture; of these, 0 and 1
// can also be set.
TEST(DayControl, SelectionOperations) {
  test::qtApp();
  DayControl control;
  control.resize(351, 30);
  control.show();
  // 351 is 7 * 50 + 1, so one pixel is left over; QRect::right() is x + width - 1, which makes 350
  // the last column.
  EXPECT_EQ(control.item(6)->geometry().right(), 350) << "the last slice reaches the right edge";
  control.setDayState(0);
  EXPECT_EQ(control.selectedDays(), (Days{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(control.dayState(), 0);
  control.setDayState(7);
  EXPECT_EQ(control.dayState(), 0) << "other values change nothing";
  control.setDayState(1);
  EXPECT_TRUE(control.selectedDays().empty());
  control.setSelectedDays({0});
  control.setSelectedDays({5, 1, 9, -1});
  EXPECT_EQ(control.selectedDays(), (Days{0, 1, 5})) << "ascending; others kept; out of range ignored";
  EXPECT_EQ(control.dayState(), -1);
}

}  // namespace
}  // namespace tarsel
