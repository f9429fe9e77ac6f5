// Rounded paths, colour swatches and the linear gradient fill.
#include <gtest/gtest.h>

#include <QPainter>

#include "monitor/ui/controls/views/GradientFill.h"
#include "monitor/ui/controls/views/TSImageFromColor.h"
#include "tests/monitor/ui/QtTestApp.h"

namespace tarsel {
namespace {

// The smaller side is 20, so a radius of 50 is cut to 10 and must give the very same path as
// asking for 10.
TEST(RoundedPath, RadiusIsLimitedToHalfTheSmallerSide) {
  const QRectF rect(0, 0, 100, 20);
  const QPainterPath oversized = bezierPathWithRoundedRect(rect, 50);
  EXPECT_EQ(oversized, bezierPathWithRoundedRect(rect, 10));
  EXPECT_EQ(oversized.boundingRect(), rect);
  // A full half-circle at each end: centre (10, 10), radius 10.
  EXPECT_TRUE(oversized.contains(QPointF(0.5, 10)));
  // The corner arc is centred on (10, 10). From there (3.5, 3.5) is about 9.2 away, inside the
  // radius of 10, and (2, 2) is about 11.3 away, outside it.
  EXPECT_TRUE(oversized.contains(QPointF(3.5, 3.5)));
  EXPECT_FALSE(oversized.contains(QPointF(2, 2)));
  EXPECT_TRUE(oversized.contains(QPointF(10, 0.5)));
  // It starts at the middle of the edge at y + height.
  EXPECT_EQ(QPointF(oversized.elementAt(0)), QPointF(50, 20));
}

// The path already holds two elements, a move and a line, so a count still at 2 means that nothing
// was appended. The point (0.3, 0.3) tells a square corner from a round one: with radius 4 it lies
// about 5.2 from the arc's centre (4, 4) and falls outside.
TEST(RoundedPath, EmptyRectAndNonPositiveRadius) {
  struct Case {
    const char* name;
    QRectF rect;
    float radius;
    bool empty;
    bool squareCorner;
  } cases[] = {
      {"empty rectangle", QRectF(5, 5, 0, 10), 4, true, false},
      {"radius 0", QRectF(0, 0, 40, 20), 0, false, true},
      {"negative radius", QRectF(0, 0, 40, 20), -3, false, true},
      {"radius 4", QRectF(0, 0, 40, 20), 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPainterPath path;
    path.moveTo(-50, -50);  // appending keeps what the path held
    path.lineTo(-40, -50);
    appendBezierPathWithRoundedRect(path, c.rect, c.radius);
    EXPECT_EQ(path.elementCount() == 2, c.empty);
    if (!c.empty) {
      EXPECT_EQ(path.contains(QPointF(0.3, 0.3)), c.squareCorner);
    }
  }
}

// One zero side is enough to give a null image, with or without a radius. A swatch without a
// radius has the exact colour in all its pixels, while a rounded one has transparent corners.
TEST(Swatch, ZeroSizeIsEmptyAndOtherSizesAreFilled) {
  test::qtApp();
  for (const QSize size : {QSize(0, 10), QSize(10, 0), QSize(0, 0)}) {
    EXPECT_TRUE(swatchWithColor(Qt::blue, size).isNull());
    EXPECT_TRUE(swatchWithColor(Qt::blue, size, 4).isNull());
  }
  const QColor buttonBlue(0, 94, 155);
  const QImage plain = swatchWithColor(buttonBlue, QSize(12, 6));
  ASSERT_EQ(plain.size(), QSize(12, 6));
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 12; ++x) EXPECT_EQ(plain.pixelColor(x, y), buttonBlue);
  }
  const QImage rounded = swatchWithColor(buttonBlue, QSize(40, 24), 4);
  ASSERT_EQ(rounded.size(), QSize(40, 24));
  EXPECT_EQ(rounded.pixelColor(0, 0).alpha(), 0) << "corner outside the rounding";
  EXPECT_EQ(rounded.pixelColor(39, 23).alpha(), 0);
  EXPECT_EQ(rounded.pixelColor(20, 12), buttonBlue);
  EXPECT_EQ(rounded.pixelColor(20, 0), buttonBlue) << "edges between the corners are filled";
}

// Paints a red to blue gradient on a transparent image, so alpha 0 marks pixels the fill never
// reached. The default QRect is invalid and means no clip.
QImage fill(const QRectF& rect, bool horizontal, const QRect& clip = QRect()) {
  QImage image(100, 60, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  if (clip.isValid()) painter.setClipRect(clip);
  linearGradientFill(painter, rect, QColor(255, 0, 0), QColor(0, 0, 255), horizontal);
  return image;
}

// The axis runs up from y = 40 to y = 20. Row 39 has its centre at 39.5, 2.5 % along, so red is
// still about 249; row 30 is 47.5 % along, with red near 134. The rectangle sets the axis but does
// not bound the painting, which is why row 55 is filled.
TEST(LinearGradientFill, HorizontalBandsFromTheLowerEdgeUp) {
  test::qtApp();
  const QImage image = fill(QRectF(0, 20, 100, 20), true);
  const QColor lower = image.pixelColor(50, 39);
  const QColor upper = image.pixelColor(50, 20);
  EXPECT_GT(lower.red(), 240) << "start colour at the lower edge";
  EXPECT_LT(lower.blue(), 15);
  EXPECT_GT(upper.blue(), 240) << "end colour at the upper edge";
  EXPECT_LT(upper.red(), 15);
  EXPECT_NEAR(image.pixelColor(50, 30).red(), 128, 12);
  EXPECT_NEAR(image.pixelColor(50, 30).blue(), 128, 12);
  EXPECT_EQ(image.pixelColor(50, 55), QColor(255, 0, 0)) << "before the start: the start colour";
  EXPECT_EQ(image.pixelColor(50, 10).alpha(), 0) << "beyond the end: nothing";
}

TEST(LinearGradientFill, WithoutTheFlagAlongXFromZero) {
  test::qtApp();
  // The axis runs from x = 0 to x = rect.x + rect.width = 80, whatever rect.x is.
  const QImage image = fill(QRectF(20, 0, 60, 10), false);
  // Row 30 lies below the rectangle, which is 10 high, and is painted all the same. Column 40 is
  // halfway along the axis of 80.
  EXPECT_GT(image.pixelColor(0, 30).red(), 240);
  EXPECT_NEAR(image.pixelColor(40, 30).red(), 128, 12);
  EXPECT_GT(image.pixelColor(79, 30).blue(), 240);
  EXPECT_EQ(image.pixelColor(90, 30).alpha(), 0) << "beyond the end: nothing";
}

TEST(LinearGradientFill, PaintsOnlyInsideTheClip) {
  test::qtApp();
  // The clip covers 10 to 39 both ways. The points (60, 20) and (20, 50) are inside the gradient's
  // rectangle, so the clip alone keeps them empty.
  const QImage image = fill(QRectF(0, 0, 100, 60), true, QRect(10, 10, 30, 30));
  EXPECT_GT(image.pixelColor(20, 20).alpha(), 250);
  EXPECT_EQ(image.pixelColor(60, 20).alpha(), 0);
  EXPECT_EQ(image.pixelColor(20, 50).alpha(), 0);
}

// Both colours have the same green and differ in alpha, which falls from 255 at the bottom to 0 at
// the top. Row 50 is about half way, so its alpha is close to 129.
TEST(LinearGradientFill, AlphaIsInterpolatedToo) {
  test::qtApp();
  QImage image(10, 100, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  linearGradientFill(painter, QRectF(0, 0, 10, 100), QColor(0, 200, 0, 255), QColor(0, 200, 0, 0), true);
  // Painting is finished before the pixels are read.
  painter.end();
  EXPECT_GT(image.pixelColor(5, 99).alpha(), 245);
  EXPECT_NEAR(image.pixelColor(5, 50).alpha(), 128, 10);
  EXPECT_LT(image.pixelColor(5, 0).alpha(), 10);
}

}  // namespace
}  // namespace tarsel
