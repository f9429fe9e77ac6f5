/*
 * Tests how far a TSSplitView lets its divider travel, first through the constraint methods and
 * then by dragging the handle with synthetic mouse events. SplitFixture shows a splitter with two
 * panes and a 6 px handle, and its dragTo() reports the first pane's size after a drag. Dragging
 * must be switched on before a drag can move the divider, so the tests of the limits do that
 * first.
 */
#include "monitor/ui/controls/views/TSSplitView.h"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QSplitterHandle>
#include <QTest>

#include "tests/monitor/ui/QtTestApp.h"

namespace tarsel {
namespace {

// The view adds its own margin to the proposed minimum: at 800 wide, 0 gives 420 and 50 gives 470.
// The maximum loses a share of the size: 794 - 0.45 * 800 = 434. At 100 high the minimum of 110
// exceeds the maximum of 94 - 0.20 * 100 = 74, so the limits can cross.
TEST(TSSplitView, LimitsFollowTheViewSize) {
  test::qtApp();
  struct Case {
    const char* name;
    Qt::Orientation orientation;
    QSize size;
    qreal proposedMin, proposedMax;
    qreal min, max;
  } cases[] = {
      {"side by side, 800 wide", Qt::Horizontal, {800, 300}, 0, 794, 420, 434},
      {"side by side, proposed minimum 50", Qt::Horizontal, {800, 300}, 50, 794, 470, 434},
      {"one above the other, 800 high", Qt::Vertical, {300, 800}, 0, 794, 180, 634},
      {"one above the other, 100 high", Qt::Vertical, {300, 100}, 0, 94, 110, 74},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSSplitView split(c.orientation);
    split.resize(c.size);
    EXPECT_DOUBLE_EQ(split.constrainMinCoordinate(c.proposedMin), c.min);
    EXPECT_DOUBLE_EQ(split.constrainMaxCoordinate(c.proposedMax), c.max);
  }
}

struct SplitFixture {
  TSSplitView split;
  explicit SplitFixture(Qt::Orientation orientation, QSize size) : split(orientation) {
    split.addWidget(new QWidget);
    split.addWidget(new QWidget);
    split.setHandleWidth(6);
    split.resize(size);
    split.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&split));
  }
  int pick(const QPoint& p) const { return split.orientation() == Qt::Horizontal ? p.x() : p.y(); }
  QPoint along(int position) const {
    return split.orientation() == Qt::Horizontal ? QPoint(position, 10) : QPoint(10, position);
  }
  // Drags the divider so that it would land at `position`; returns where it is.
  int dragTo(int position) {
    // QSplitter's handle 0 is hidden; handle 1 lies between the two panes.
    QSplitterHandle* handle = split.handle(1);
    // The grab point is 3 px into the handle, and the target adds the same 3 px: for position 430
    // the pointer goes to 433, which puts the handle's edge at 430.
    const QPoint grab = along(3);
    const QPoint pressGlobal = handle->mapToGlobal(grab);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(grab), QPointF(pressGlobal), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &press);
    const QPoint target = split.mapToGlobal(along(position + 3));
    QMouseEvent move(QEvent::MouseMove, QPointF(handle->mapFromGlobal(target)), QPointF(target),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(grab), QPointF(target), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &release);
    return split.sizes()[0];
  }
};

TEST(TSSplitView, DividerIsFixedUnlessDraggingIsAllowed) {
  test::qtApp();
  SplitFixture f(Qt::Horizontal, {800, 300});
  f.split.setSizes({500, 294});
  EXPECT_FALSE(f.split.mShouldDrag());
  EXPECT_EQ(f.split.handle(1)->cursor().shape(), Qt::ArrowCursor);
  // 430 lies within the limits of 420 to 434 for this width, so only the drag setting can hold the
  // divider at 500.
  EXPECT_EQ(f.dragTo(430), 500);
  f.split.setShouldDrag(true);
  EXPECT_EQ(f.split.handle(1)->cursor().shape(), Qt::SplitHCursor);
  EXPECT_EQ(f.dragTo(430), 430);
}

TEST(TSSplitView, DraggedDividerKeepsWithinTheLimits) {
  test::qtApp();
  struct Case {
    const char* name;
    Qt::Orientation orientation;
    int target;
    int expected;  // -1: the highest allowed, M - 0.45 W or M - 0.20 H
  } cases[] = {
      {"800 wide, far left", Qt::Horizontal, 10, 420},
      {"800 wide, far right", Qt::Horizontal, 790, -1},
      {"800 wide, inside", Qt::Horizontal, 425, 425},
      {"800 high, top", Qt::Vertical, 10, 180},
      {"800 high, bottom", Qt::Vertical, 790, -1},
      {"800 high, inside", Qt::Vertical, 400, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitFixture f(c.orientation, c.orientation == Qt::Horizontal ? QSize(800, 300) : QSize(300, 800));
    f.split.setMShouldDrag(true);
    // Gives 794 - 360 = 434 side by side and 794 - 160 = 634 one above the other.
    const int highest = f.split.dividerRange(1).second - (c.orientation == Qt::Horizontal ? 360 : 160);
    EXPECT_EQ(f.split.dividerRange(1), std::make_pair(0, 794));
    EXPECT_EQ(f.dragTo(c.target), c.expected < 0 ? highest : c.expected);
  }
}

TEST(TSSplitView, TooSmallToMoveKeepsTheDividerWhereItIs) {
  test::qtApp();
  SplitFixture f(Qt::Vertical, {300, 120});
  f.split.setShouldDrag(true);
  // The panes fill 120 - 6 = 114 px. Dragging is on, so it is the lack of room that must keep the
  // divider at 60.
  f.split.setSizes({60, 54});
  EXPECT_EQ(f.dragTo(20), 60);
}

}  // namespace
}  // namespace tarsel
