/*
 * Tests the delegate that draws a 16 by 16 icon in front of a cell's text. The first two tests
 * call its static geometry functions with fixed numbers and need no application; the others call
 * test::qtApp() first, since they use pixmaps, fonts or widgets. For painting, itemWithIcon fills
 * a model, paintCell renders one cell into an image, and the test scans the pixels. Some of those
 * scans take their limits from the same static rectangles, so when the geometry test fails too,
 * look there first.
 */
#include "monitor/ui/controls/tables/ImageAndTextCell.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QStandardItemModel>

#include "tests/monitor/ui/QtTestApp.h"

namespace tarsel {
namespace {

using Hit = ImageAndTextCell::HitResult;

// One input, the cell's bounds with or without an icon, and the three rectangles expected for it.
struct RectCase {
  const char* name;
  QRect bounds;
  bool hasIcon;
  QRect image;
  QRect title;
  QRect textDraw;
};

// For the row of 24 at x = 10, the icon starts at 10 + 3 = 13. The title starts at 10 + 17 = 27
// and is 200 - 19 = 181 wide, while the drawn text starts at 10 + 22 = 32 and runs to the right
// edge. The icon's vertical offsets 3, 0 and -2 for heights 24, 17 and 14 are half of the height
// minus 17, rounded down, so in a low row the icon begins above the cell.
TEST(ImageAndTextCell, RectanglesWithAndWithoutIcon) {
  const RectCase cases[] = {
      {"row of 24 with icon", QRect(10, 20, 200, 24), true, QRect(13, 23, 16, 16),
       QRect(27, 20, 181, 24), QRect(32, 20, 178, 24)},
      {"row of 17 with icon", QRect(0, 0, 100, 17), true, QRect(3, 0, 16, 16),
       QRect(17, 0, 81, 17), QRect(22, 0, 78, 17)},
      {"row lower than the icon", QRect(0, 0, 100, 14), true, QRect(3, -2, 16, 16),
       QRect(17, 0, 81, 14), QRect(22, 0, 78, 14)},
      {"no icon", QRect(10, 20, 200, 24), false, QRect(), QRect(10, 20, 200, 24),
       QRect(10, 20, 200, 24)},
  };
  for (const RectCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ImageAndTextCell::imageRectForBounds(c.bounds, c.hasIcon), c.image);
    EXPECT_EQ(ImageAndTextCell::titleRectForBounds(c.bounds, c.hasIcon), c.title);
    EXPECT_EQ(ImageAndTextCell::textDrawRectForBounds(c.bounds, c.hasIcon), c.textDraw);
  }
}

// For hits the icon's square starts at the cell's top edge, so (3, 0) counts, although in a row of
// 24 the icon is drawn from y = 3. At (10, 20) the point is below that square and left of the
// title, which starts at x = 17.
TEST(ImageAndTextCell, IconSquareAndTitleAreHits) {
  const QRect bounds(0, 0, 200, 24);
  struct Case {
    const char* name;
    QPoint point;
    bool hasIcon;
    Hit expected;
  } cases[] = {
      {"icon square, top left", {3, 0}, true, Hit::ContentArea},
      {"icon square, bottom right", {18, 15}, true, Hit::ContentArea},
      {"left of the icon", {1, 5}, true, Hit::None},
      {"below the icon square, before the title", {10, 20}, true, Hit::None},
      {"title with icon", {100, 12}, true, Hit::ContentArea},
      {"left edge without icon", {1, 5}, false, Hit::ContentArea},
      {"outside the cell", {250, 5}, true, Hit::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ImageAndTextCell::hitTest(c.point, bounds, c.hasIcon), c.expected);
  }
}

QStandardItem* itemWithIcon(const QString& text, const QSize& iconSize, const QColor& colour) {
  auto* item = new QStandardItem(text);
  // A default QSize is invalid and gives an item with no decoration, which is how the tests ask
  // for a row without an icon.
  if (iconSize.isValid()) {
    QPixmap pixmap(iconSize);
    pixmap.fill(colour);
    item->setData(pixmap, Qt::DecorationRole);
  }
  return item;
}

QImage paintCell(ImageAndTextCell& cell, const QModelIndex& index, const QRect& bounds) {
  // The 20 spare pixels each way make painting beyond the cell visible to the scans.
  QImage image(bounds.width() + 20, bounds.height() + 20, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  // No view is involved, so the option is filled by hand. The font metrics are a separate member
  // and have to be set along with the font.
  QStyleOptionViewItem option;
  option.rect = bounds;
  option.state = QStyle::State_Enabled;
  option.palette = QApplication::palette();
  option.font = QApplication::font();
  option.fontMetrics = QFontMetrics(option.font);
  cell.paint(&painter, option, index);
  return image;
}

TEST(ImageAndTextCell, AnyIconIsDrawnInto16By16) {
  test::qtApp();
  const QRect bounds(0, 0, 200, 24);
  const QRect iconRect = ImageAndTextCell::imageRectForBounds(bounds, true);
  // Smaller, equal, larger and non-square icons must all fill the square completely: 256 red
  // pixels inside and none outside. The 40 by 20 icon is therefore stretched without keeping its
  // proportions. The text is empty so that nothing covers the red.
  for (const QSize size : {QSize(8, 8), QSize(16, 16), QSize(64, 64), QSize(40, 20)}) {
    SCOPED_TRACE(QStringLiteral("%1 x %2").arg(size.width()).arg(size.height()).toStdString());
    QStandardItemModel model;
    model.appendRow(itemWithIcon(QString(), size, Qt::red));
    ImageAndTextCell cell;
    const QImage image = paintCell(cell, model.index(0, 0), bounds);
    int redInside = 0, redOutside = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const bool red = test::near(image.pixelColor(x, y), Qt::red, 4);
        (iconRect.contains(x, y) ? redInside : redOutside) += red ? 1 : 0;
      }
    }
    EXPECT_EQ(redInside, 16 * 16);
    EXPECT_EQ(redOutside, 0);
  }
}

// Where the first dark pixel of the painted text lies.
int leftmostDarkColumn(const QImage& image) {
  // Columns form the outer loop, so the first match is the leftmost; -1 means that no dark pixel
  // was found.
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      if (image.pixelColor(x, y).lightness() < 128) return x;
    }
  }
  return -1;
}

TEST(ImageAndTextCell, TextFollowsTheIcon) {
  test::qtApp();
  const QRect bounds(0, 0, 200, 24);
  QStandardItemModel model;
  model.appendRow(itemWithIcon(QStringLiteral("WWWW"), QSize(16, 16), Qt::yellow));
  model.appendRow(itemWithIcon(QStringLiteral("WWWW"), QSize(), Qt::yellow));
  ImageAndTextCell cell;
  const int withIcon = leftmostDarkColumn(paintCell(cell, model.index(0, 0), bounds));
  const int withoutIcon = leftmostDarkColumn(paintCell(cell, model.index(1, 0), bounds));
  // The icon is yellow, which the darkness limit lets pass, so the first dark column belongs to
  // the text and must be at 22 or beyond.
  EXPECT_GE(withIcon, ImageAndTextCell::textDrawRectForBounds(bounds, true).x());
  // Checked separately because -1, for no text at all, would satisfy the limit below.
  ASSERT_GE(withoutIcon, 0);
  EXPECT_LT(withoutIcon, 10);
}

TEST(ImageAndTextCell, LongTextStaysOnOneLineElidedAtTheTail) {
  test::qtApp();
  QStandardItemModel model;
  model.appendRow(itemWithIcon(QStringLiteral("Restore with a long name that does not fit"),
                               QSize(16, 16), Qt::yellow));
  ImageAndTextCell cell;
  QStyleOptionViewItem option;
  option.features = QStyleOptionViewItem::WrapText;  // as a word-wrapping table asks
  // The cell is 80 high and leaves about 98 pixels for the text, so there is room for several
  // lines and wrapping would show.
  option.rect = QRect(0, 0, 120, 80);
  option.state = QStyle::State_Enabled;
  option.font = QApplication::font();
  option.fontMetrics = QFontMetrics(option.font);
  QImage image(140, 100, QImage::Format_ARGB32);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    cell.paint(&painter, option, model.index(0, 0));
  }
  int top = -1, bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    // Starts at column 20 to skip the icon, which covers 3 to 18.
    for (int x = 20; x < image.width(); ++x) {
      if (image.pixelColor(x, y).lightness() < 128) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
  }
  ASSERT_GE(top, 0);
  EXPECT_LE(bottom - top + 1, option.fontMetrics.height()) << "a single line of text";
}

TEST(ImageAndTextCell, NaturalSizeAddsThreeAndSixteenForTheIcon) {
  test::qtApp();
  QStandardItemModel model;
  model.appendRow(itemWithIcon(QStringLiteral("Backup"), QSize(64, 64), Qt::red));
  model.appendRow(itemWithIcon(QStringLiteral("Backup"), QSize(), Qt::red));
  QStyleOptionViewItem option;
  option.font = QApplication::font();
  option.fontMetrics = QFontMetrics(option.font);
  // The plain delegate measures the row without an icon, giving the size of the text alone. The
  // cell adds 3 to that width, or 3 + 16 = 19 with an icon; the 64 by 64 icon counts as 16 and
  // leaves the height unchanged.
  QStyledItemDelegate plain;
  const QSize plainSize = plain.sizeHint(option, model.index(1, 0));
  ImageAndTextCell cell;
  EXPECT_EQ(cell.sizeHint(option, model.index(1, 0)), plainSize + QSize(3, 0));
  EXPECT_EQ(cell.sizeHint(option, model.index(0, 0)), plainSize + QSize(19, 0));
}

TEST(ImageAndTextCell, EditorSitsInTheTitleRectangle) {
  test::qtApp();
  QStandardItemModel model;
  model.appendRow(itemWithIcon(QStringLiteral("Backup"), QSize(16, 16), Qt::red));
  ImageAndTextCell cell;
  QStyleOptionViewItem option;
  option.rect = QRect(0, 0, 200, 24);
  QLineEdit editor;
  cell.updateEditorGeometry(&editor, option, model.index(0, 0));
  // The editor takes the title rectangle, x = 17 and width 200 - 19 = 181, so it begins 5 pixels
  // left of where the text is drawn and leaves the icon's first columns uncovered.
  EXPECT_EQ(editor.geometry(), QRect(17, 0, 181, 24));
}

}  // namespace
}  // namespace tarsel
