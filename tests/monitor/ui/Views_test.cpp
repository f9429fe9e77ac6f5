// The small views and windows: click catching and swallowing, the hover button,
// the borderless window and the ground view.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "monitor/ui/controls/views/BorderlessWindow.h"
#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/controls/views/EventCatcherView.h"
#include "monitor/ui/controls/NSButtonHover.h"
#include "monitor/ui/controls/views/TSGroundView.h"
#include "monitor/ui/controls/views/whiteView.h"
#include "monitor/ui/controls/views/winBGView.h"
#include "tests/monitor/ui/QtTestApp.h"

namespace tarsel {
namespace {

// A parent that counts the presses reaching it.
class PressCounter : public QWidget {
 public:
  // Counts the presses that Qt delivers here, both those sent to this widget itself and those
  // passed up from a child that left them unaccepted. Releases are not counted, so one mouseClick
  // adds at most one.
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    // Accepting ends the press at this widget; an ignored one would travel on to a parent, if
    // there were one.
    event->accept();
  }
};

struct ClickRecorder : EventCatcherViewDelegateProtocol {
  int clicks = 0;
  QPoint lastPosition;
  void viewWasClicked(QMouseEvent* event) override {
    ++clicks;
    // position() is relative to the widget that got the event. A click at (5, 6) in the catcher is
    // therefore recorded as (5, 6), not as (25, 26) in the parent.
    lastPosition = event->position().toPoint();
  }
};

TEST(EventCatcherView, TellsItsDelegateAndLetsTheClickGoOn) {
  test::qtApp();
  PressCounter parent;
  parent.resize(200, 100);
  auto* catcher = new EventCatcherView(&parent);
  catcher->setGeometry(20, 20, 100, 30);
  ClickRecorder delegate;
  catcher->setDelegate(&delegate);
  parent.show();

  QTest::mouseClick(catcher, Qt::LeftButton, {}, QPoint(5, 6));
  EXPECT_EQ(delegate.clicks, 1);
  EXPECT_EQ(delegate.lastPosition, QPoint(5, 6));
  // The same press is seen twice: the delegate hears of it first-hand, and the parent gets it
  // because the catcher does not keep it.
  EXPECT_EQ(parent.presses, 1);
  EXPECT_EQ(catcher->cursor().shape(), Qt::PointingHandCursor);

  // Without a delegate the click must still travel on, so the parent's count goes from 1 to 2.
  // Clearing it also matters for lifetime: the delegate is a local declared after the parent, so
  // it is destroyed before the parent and the catcher the parent owns.
  catcher->setDelegate(nullptr);
  QTest::mouseClick(catcher, Qt::LeftButton, {}, QPoint(5, 6));
  EXPECT_EQ(parent.presses, 2);
}

TEST(BackgroundViews, SwallowClicks) {
  test::qtApp();
  PressCounter parent;
  parent.resize(300, 120);
  auto* white = new whiteView(&parent);
  white->setGeometry(0, 0, 140, 120);
  auto* background = new winBGView(&parent);
  background->setGeometry(150, 0, 140, 120);
  parent.show();
  // The two pointers have different types, and a braced list in a range-for needs one common type,
  // hence the casts.
  for (QWidget* view : {static_cast<QWidget*>(white), static_cast<QWidget*>(background)}) {
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(70, 60));
  }
  EXPECT_EQ(parent.presses, 0);
  // The point lies in the gap between the views, which cover x 0 to 139 and 150 to 289. The count
  // of 1 shows that the counter works, so the 0 above really means the views kept their presses.
  QTest::mouseClick(&parent, Qt::LeftButton, {}, QPoint(145, 60));
  EXPECT_EQ(parent.presses, 1);
}

TEST(NSButtonHover, PointingHandExceptTag567WhileDisabled) {
  test::qtApp();
  struct Case {
    int tag;
    bool enabled;
    Qt::CursorShape cursor;
  } cases[] = {
      {0, true, Qt::PointingHandCursor},   {0, false, Qt::PointingHandCursor},
      {567, true, Qt::PointingHandCursor}, {567, false, Qt::ArrowCursor},
      {99999, false, Qt::PointingHandCursor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tag " << c.tag << (c.enabled ? " enabled" : " disabled"));
    // A new button for each case, so that no cursor is carried over from the case before.
    NSButtonHover button(c.tag);
    button.setEnabled(c.enabled);
    EXPECT_EQ(button.cursor().shape(), c.cursor);
  }
  // The table sets the enabled state once per button. Here the same button goes to disabled and
  // back, so the arrow has to be undone and not just chosen at the start.
  NSButtonHover button(567);
  button.setEnabled(false);
  button.setEnabled(true);
  EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor) << "enabled again";
}

// Images compared premultiplied, the form a pixmap keeps them in.
QImage premultiplied(const QImage& image) {
  // QImage's == is false when the formats differ, so both sides of a comparison go through this. A
  // null image stays null, which keeps the isNull() check below meaningful.
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Callers pass the size of the image they expect, so the icon has no need to scale it and the
// pixels can be compared exactly.
QImage iconImage(const QPushButton& button, const QSize& size) {
  return premultiplied(button.icon().pixmap(size).toImage());
}

void enter(QWidget* widget) {
  // The three points are the local, window and global positions. sendEvent calls the handler
  // before it returns, so the event can live on the stack and the button need not be shown or the
  // real pointer moved.
  QEnterEvent event(QPointF(5, 5), QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)));
  QApplication::sendEvent(widget, &event);
}

void leave(QWidget* widget) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(widget, &event);
}

TEST(NSButtonHover, Tag99999SwapsItsImageUnderThePointer) {
  test::qtApp();
  const QImage normal = premultiplied(imageNamed(QStringLiteral("tse_btn_small1.png")));
  const QImage hover = premultiplied(imageNamed(QStringLiteral("tse_btn_small2.png")));
  ASSERT_FALSE(normal.isNull());
  // If the two images were equal, the checks below would pass even if the button never swapped
  // anything.
  ASSERT_NE(normal, hover);

  NSButtonHover button(NSButtonHover::kTagHoverImages);
  enter(&button);
  EXPECT_EQ(iconImage(button, hover.size()), hover);
  leave(&button);
  EXPECT_EQ(iconImage(button, normal.size()), normal);

  // The names are the application's texts for the two keys, handed in.
  NSButtonHover named(NSButtonHover::kTagHoverImages, nullptr, QStringLiteral("highlight_grey.png"),
                      QStringLiteral("highlight_blue.png"));
  enter(&named);
  // Equality includes the dimensions, so this holds only while the image is 8 by 20 pixels.
  EXPECT_EQ(iconImage(named, QSize(8, 20)),
            premultiplied(imageNamed(QStringLiteral("highlight_blue.png"))));

  NSButtonHover other(0);
  enter(&other);
  EXPECT_TRUE(other.icon().isNull()) << "other tags keep their image";
}

TEST(BorderlessWindow, AClickNoChildTakesHidesIt) {
  test::qtApp();
  BorderlessWindow window;
  window.resize(300, 200);
  auto* button = new QPushButton(QStringLiteral("Close"), &window);
  button->setGeometry(10, 10, 80, 30);
  auto* label = new QLabel(QStringLiteral("Backup completed"), &window);
  label->setGeometry(10, 60, 200, 30);
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  struct Case {
    const char* name;
    // The click is sent to this widget, and the point is in its own coordinates: (20, 10) in the
    // label is (30, 70) in the window.
    QWidget* target;
    QPoint point;
    bool hides;
  } cases[] = {
      {"a button takes its click", button, QPoint(20, 10), false},
      {"a label lets its click through", label, QPoint(20, 10), true},
      {"the background", &window, QPoint(250, 150), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have hidden the window, so each one shows it again and waits for it
    // before clicking.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(c.target, Qt::LeftButton, {}, c.point);
    EXPECT_EQ(window.isVisible(), !c.hides);
  }
}

// Items 0 to 2 step by 42 from 70: 70, 112, 154. Everything else tried here, 3, 100 and -1, gives
// 196, so an item out of range still gets a place. The rectangle starts 39 above the distance:
// item 1 has its top at 73 and covers y 73 to 110.
TEST(TSGroundView, MarkerPlaceByItem) {
  struct Case {
    qint64 item;
    int distance;
  } cases[] = {{0, 70}, {1, 112}, {2, 154}, {3, 196}, {100, 196}, {-1, 196}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(TSGroundView::markerDistance(c.item), c.distance);
    EXPECT_EQ(TSGroundView::markerRect(c.item), QRect(0, c.distance - 39, 5, 38));
  }
}

TEST(TSGroundView, MarkerCoversTheBorderNextToTheMarkedItem) {
  test::qtApp();
  TSGroundView view;
  view.resize(200, 300);
  view.setItemSelected(1);
  EXPECT_EQ(view.selectedItem(), 1);
  const QImage image = test::grabImage(&view);
  // Item 1's rectangle has its centre at y 91 and item 0's at y 49. Both are sampled at x 1,
  // inside the marker's five columns, so only the selection can make them differ.
  const int markedY = TSGroundView::markerRect(1).center().y();
  const int otherY = TSGroundView::markerRect(0).center().y();
  EXPECT_GT(image.pixelColor(1, markedY).red(), 240);
  EXPECT_LT(image.pixelColor(1, otherY).red(), 200) << "the panel's border elsewhere";
}

// `button` is the one that caused the event and `buttons` are those held after it: a move has no
// cause but Left held, a release has Left as its cause and none held.
void sendMouse(QWidget* widget, QEvent::Type type, const QPoint& local, const QPoint& global,
               Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent event(type, QPointF(local), QPointF(global), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// Presses at `local` in the view, drags the pointer by each step in turn and
// returns the window's geometry after each.
std::vector<QRect> drag(TSGroundView& view, const QPoint& local, const std::vector<QPoint>& steps) {
  const QPoint start(500, 400);
  sendMouse(&view, QEvent::MouseButtonPress, local, start, Qt::LeftButton, Qt::LeftButton);
  std::vector<QRect> frames;
  // Each step is an offset from the press, not from the step before. After {30, 20} and {-50, 5}
  // the pointer is at (-50, 5) from the start, not at (-20, 25).
  for (const QPoint& step : steps) {
    sendMouse(&view, QEvent::MouseMove, local + step, start + step, Qt::NoButton, Qt::LeftButton);
    // pos() is used here and for `origin` in the test, so any window frame counts the same on both
    // sides.
    frames.push_back(QRect(view.window()->pos(), view.window()->size()));
  }
  sendMouse(&view, QEvent::MouseButtonRelease, local, start, Qt::LeftButton, Qt::NoButton);
  return frames;
}

TEST(TSGroundView, DragMovesTheWindowAndTheGripResizesItWithinItsLimits) {
  test::qtApp();
  QWidget window;
  auto* view = new TSGroundView(&window);
  window.setMinimumSize(200, 150);
  window.setMaximumSize(400, 300);
  window.setGeometry(100, 100, 300, 200);
  view->setGeometry(0, 0, 300, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // Read back instead of taken as (100, 100), since setGeometry places the area inside the frame
  // while pos() includes the frame.
  const QPoint origin = window.pos();
  const std::vector<QRect> moves = drag(*view, QPoint(100, 50), {{30, 20}, {-50, 5}});
  EXPECT_EQ(moves[0], QRect(origin + QPoint(30, 20), QSize(300, 200)));
  EXPECT_EQ(moves[1], QRect(origin + QPoint(-50, 5), QSize(300, 200)));

  // The first drag left the window at (-50, 5) from its origin; the resize checks expect the
  // origin again.
  window.move(origin);
  const QPoint grip = view->resizeRect().center();
  // Sizes follow from the 300 by 200 at the press. {10, 5} gives 310 by 205; {200, 200} would give
  // 500 by 400 and is held at 400 by 300; {-300, -300} would give 0 by -100 and is held at 200 by
  // 150. The position must not change.
  const std::vector<QRect> sizes = drag(*view, grip, {{10, 5}, {200, 200}, {-300, -300}});
  EXPECT_EQ(sizes[0], QRect(origin, QSize(310, 205)));
  EXPECT_EQ(sizes[1], QRect(origin, QSize(400, 300))) << "held at the largest size";
  EXPECT_EQ(sizes[2], QRect(origin, QSize(200, 150))) << "held at the smallest size";
}

}  // namespace
}  // namespace tarsel
