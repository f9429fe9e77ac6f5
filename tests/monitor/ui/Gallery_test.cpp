// Every control of monitor/ui/controls in one widget, grabbed to
// <build>/monitor-screens/monitor-controls-gallery.png for a person to look at. The cosmetic
// settings that stand for the small text and button classes appear here as the
// windows apply them (see docs/ARCHITECTURE.md).
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <iostream>

#include "monitor/ui/controls/views/BorderlessWindow.h"
#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/controls/tables/CustomTableHeaderView.h"
#include "monitor/ui/controls/views/EventCatcherView.h"
#include "monitor/ui/controls/views/GradientFill.h"
#include "monitor/ui/controls/Hyperlink.h"
#include "monitor/ui/controls/tables/ImageAndTextCell.h"
#include "monitor/ui/controls/tables/KeyDownInTableView.h"
#include "monitor/ui/controls/tables/MVGradientSelectionOutlineView.h"
#include "monitor/ui/controls/tables/MVGradientSelectionTableView.h"
#include "monitor/ui/controls/tables/MVGradientTableView.h"
#include "monitor/ui/controls/MultipleMacTextFieldFormatter.h"
#include "monitor/ui/controls/NSButtonHover.h"
#include "monitor/ui/controls/TSCenterButtonCellText.h"
#include "monitor/ui/controls/views/TSGroundView.h"
#include "monitor/ui/controls/views/TSImageFromColor.h"
#include "monitor/ui/controls/views/TSLevelIndicator.h"
#include "monitor/ui/controls/tables/TSMainTableView.h"
#include "monitor/ui/controls/views/TSSplitView.h"
#include "monitor/ui/controls/views/whiteView.h"
#include "monitor/ui/controls/views/winBGView.h"
#include "tests/monitor/ui/QtTestApp.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// The percentage bar of the notification window: a rounded clip filled with the
// green gradient from the lower edge up.
class PercentageBar : public QWidget {
 public:
  // The percentage is kept as given, without clamping, so callers pass 0 to 100; the width of the
  // fill is scaled straight from it.
  explicit PercentageBar(int percent, QWidget* parent = nullptr) : QWidget(parent), percent_(percent) {
    setFixedHeight(14);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts a line one pixel wide on pixel centres and keeps the outline
    // within the widget.
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QColor(180, 180, 180));
    painter.drawPath(bezierPathWithRoundedRect(track, 3));
    // In a widget 200 wide the track is 199, so 64 percent gives a fill of 127.36. The width stays
    // fractional and antialiasing softens its right end.
    const QRectF r(track.x(), track.y(), track.width() * percent_ / 100.0, track.height());
    const QPainterPath path = bezierPathWithRoundedRect(r, 0.5);
    // The clip is needed because the gradient takes its axis, not its limits, from the rectangle:
    // without it the green would also cover the rest of the track to the right.
    painter.setClipPath(path);
    linearGradientFill(painter, r, QColor::fromRgbF(0.32f, 0.93f, 0.30f),
                       QColor::fromRgbF(0.27f, 0.60f, 0.25f), true);
    // Clipping is dropped before the outline is drawn, or the outer half of the pen's stroke would
    // be cut away.
    painter.setClipping(false);
    painter.setPen(QPen(QColor::fromRgbF(0.27f, 0.60f, 0.25f), 1));
    painter.drawPath(path);
  }

 private:
  int percent_;
};

// Makes a titled box with an empty vertical layout and places it in the grid, which spans one
// column. The layout looks unused but its constructor installs it on the box, and add() and the
// casts at the end of Gallery's constructor depend on it. Since the grid belongs to the root
// widget, the box becomes a child of the root.
QGroupBox* group(const QString& title, QGridLayout* grid, int row, int column, int rowSpan = 1) {
  auto* box = new QGroupBox(title);
  new QVBoxLayout(box);
  grid->addWidget(box, row, column, rowSpan, 1);
  return box;
}

// Puts the widget below an optional small grey caption; an empty caption adds no label. The box's
// layout makes both of them children of the box, so callers pass widgets created with new and
// don't delete them.
void add(QGroupBox* box, QWidget* widget, const QString& caption = {}) {
  if (!caption.isEmpty()) {
    auto* label = new QLabel(caption);
    label->setStyleSheet(QStringLiteral("color: #666; font-size: 9pt;"));
    box->layout()->addWidget(label);
  }
  box->layout()->addWidget(widget);
}

// The icon is a 32 by 32 swatch, twice the side of the 16 by 16 square that ImageAndTextCell
// draws, so the gallery also shows scaling. The model that the item is appended to becomes its
// owner.
QStandardItem* operation(const QString& text, const QColor& colour) {
  auto* item = new QStandardItem(text);
  item->setData(QPixmap::fromImage(swatchWithColor(colour, QSize(32, 32), 8)), Qt::DecorationRole);
  return item;
}

// Three rows cover the cases of the icon column: a short text with an icon, a text too long for
// the column, and a text with no icon. The model owns the items from appendRow on.
void fillLogRows(QStandardItemModel& model) {
  model.setHorizontalHeaderLabels({QStringLiteral("Date"), QStringLiteral("Operation")});
  model.appendRow({new QStandardItem(QStringLiteral("12/13/2026 09:14")),
                   operation(QStringLiteral("Backup"), QColor(0, 113, 188))});
  model.appendRow({new QStandardItem(QStringLiteral("12/13/2026 11:02")),
                   operation(QStringLiteral("Restore with a long name that is elided"), QColor(40, 160, 70))});
  model.appendRow({new QStandardItem(QStringLiteral("12/12/2026 22:40")),
                   new QStandardItem(QStringLiteral("Sync (no icon)"))});
}

// Builds three top-level folders with one child each. The outline's selection in Gallery's
// constructor counts on this shape.
void fillTree(QStandardItemModel& model) {
  for (const char* name : {"Documents", "Pictures", "Projects"}) {
    auto* folder = new QStandardItem(QString::fromLatin1(name));
    folder->appendRow(new QStandardItem(QStringLiteral("Archive")));
    model.appendRow(folder);
  }
}

// Holds the root widget and the models behind its views. The models are members because setModel
// does not take ownership; the widgets are freed through their parents, starting from root.
// QApplication must exist before a Gallery is built, since root is a QWidget.
struct Gallery {
  QWidget root;
  QStandardItemModel logModel, treeModel, mainModel, plainModel, keyModel;
  // Kept so that the test can give this table the keyboard focus once the window is active.
  MVGradientSelectionTableView* logTable = nullptr;

  // Fills three columns of the grid: tables at the left, text and buttons in the middle, views and
  // drawing at the right. The outer two boxes span two rows. Every sample is made, set up and then
  // handed to add(), which gives it its parent.
  Gallery() {
    root.setWindowTitle(QStringLiteral("Monitor controls"));
    auto* grid = new QGridLayout(&root);

    // Tables.
    QGroupBox* tables = group(QStringLiteral("Tables"), grid, 0, 0, 2);
    fillLogRows(logModel);
    logTable = new MVGradientSelectionTableView;
    logTable->setModel(&logModel);
    // The header is replaced before the columns are sized, because a QTableView keeps its column
    // widths in the header; widths set earlier would be lost with the old one.
    logTable->setHorizontalHeader(new CustomTableHeaderView(Qt::Horizontal, logTable));
    // A view does not own its delegates, so the table is passed as parent. That frees the delegate
    // with the table and lets findChild reach it in the test.
    logTable->setItemDelegateForColumn(1, new ImageAndTextCell(logTable));
    logTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    logTable->verticalHeader()->hide();
    logTable->setShowGrid(false);
    logTable->setColumnWidth(0, 120);
    logTable->setColumnWidth(1, 170);
    // Row 1 has the long name, so one row shows both the selection and the elided text in a column
    // of 170.
    logTable->selectRow(1);
    add(tables, logTable, QStringLiteral("MVGradientSelectionTableView, white header, ImageAndTextCell (focused)"));

    fillTree(treeModel);
    auto* outline = new MVGradientSelectionOutlineView;
    outline->setModel(&treeModel);
    outline->setHeaderHidden(true);
    outline->setSelectionMode(QAbstractItemView::ExtendedSelection);
    outline->expandItem(treeModel.index(0, 0), true);
    // These are rows as seen on screen. With the first folder open they read Documents, Archive,
    // Pictures, Projects, so screen row 3 is top-level row 2 in the model and the index call maps
    // it so. Select without Clear adds the second row to the first.
    for (int row : {0, 3}) {
      outline->selectionModel()->select(outline->model()->index(row == 3 ? 2 : 0, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    add(tables, outline, QStringLiteral("MVGradientSelectionOutlineView (two rows, unfocused)"));

    fillLogRows(mainModel);
    auto* mainTable = new TSMainTableView;
    mainTable->setModel(&mainModel);
    // Multiple selection lets the second selectRow call add row 2 to row 0. In the single or
    // extended mode it would replace row 0, and the sample would show one selected row.
    mainTable->setSelectionMode(QAbstractItemView::MultiSelection);
    mainTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mainTable->verticalHeader()->hide();
    mainTable->setShowGrid(false);
    mainTable->setItemDelegateForColumn(1, new ImageAndTextCell(mainTable));
    mainTable->setColumnWidth(0, 120);
    mainTable->setColumnWidth(1, 170);
    mainTable->selectRow(0);
    mainTable->selectRow(2);
    add(tables, mainTable, QStringLiteral("TSMainTableView (two rows)"));

    fillLogRows(plainModel);
    // Unlike the two tables above, this one is not told to hide its grid, so the class's own
    // setting shows.
    auto* gradientTable = new MVGradientTableView;
    gradientTable->setModel(&plainModel);
    gradientTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    gradientTable->verticalHeader()->hide();
    gradientTable->setItemDelegateForColumn(1, new ImageAndTextCell(gradientTable));
    gradientTable->setColumnWidth(0, 120);
    gradientTable->setColumnWidth(1, 170);
    gradientTable->selectRow(0);
    add(tables, gradientTable, QStringLiteral("MVGradientTableView"));

    keyModel.appendRow(new QStandardItem(QStringLiteral("~/Library/Caches")));
    keyModel.appendRow(new QStandardItem(QStringLiteral("~/Downloads/*.iso")));
    auto* keyTable = new KeyDownInTableView;
    keyTable->setModel(&keyModel);
    keyTable->horizontalHeader()->hide();
    // A header still governs column widths while hidden, so the single column stretches across the
    // table.
    keyTable->horizontalHeader()->setStretchLastSection(true);
    keyTable->setMaximumHeight(70);
    add(tables, keyTable, QStringLiteral("KeyDownInTableView (Backspace/Delete delete)"));

    // Text and buttons.
    QGroupBox* text = group(QStringLiteral("Text and buttons"), grid, 0, 1);
    auto* name = new QLineEdit(QStringLiteral("Backup of my MacBook"));
    // The field does not own its validator, so the validator gets the field as its parent.
    name->setValidator(new MultipleMacTextFieldFormatter(name));
    add(text, name, QStringLiteral("MultipleMacTextFieldFormatter (64 characters)"));

    // The text contains angle brackets and an ampersand on purpose: unescaped, they would be read
    // as markup in the label and part of the text would vanish.
    auto* link = new QLabel(hyperlinkFromString(
        QStringLiteral("Contact support to re-activate your account <ann & bob>."),
        QUrl(QStringLiteral("https://www.example.test/tarsel/static/reactivationRequest?user=ann"))));
    // Set outright, so that the label does not have to guess from the string whether it is rich
    // text.
    link->setTextFormat(Qt::RichText);
    add(text, link, QStringLiteral("hyperlinkFromString (escaped text, one blue link)"));

    auto* etchedPanel = new QLabel(QStringLiteral("Etched title"));
    etchedPanel->setStyleSheet(QStringLiteral("background: #8a9aa6; color: #1e2a33; padding: 4px;"));
    auto* etch = new QGraphicsDropShadowEffect(etchedPanel);
    etch->setOffset(2, 2);
    // With no blur the shadow is a sharp copy of the drawing. Its alpha of 77 out of 255 is about
    // 0.3. The label takes ownership of the effect.
    etch->setBlurRadius(0);
    etch->setColor(QColor(255, 255, 255, 77));
    etchedPanel->setGraphicsEffect(etch);
    add(text, etchedPanel, QStringLiteral("EtchedText: QGraphicsDropShadowEffect (2, 2), white at 0.3"));

    auto* centred = new QLabel(QStringLiteral("Centred text"));
    centred->setAlignment(Qt::AlignCenter);
    centred->setFrameShape(QFrame::StyledPanel);
    centred->setMinimumHeight(30);
    add(text, centred, QStringLiteral("TSCenteredTextFieldCell / VerticallyCentered: alignment"));

    auto* shifted = new QLabel(QStringLiteral("Shifted text"));
    shifted->setIndent(6);
    shifted->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The palette is copied, changed in one role and set again, so the other colours stay as they
    // were.
    QPalette shiftedPalette = shifted->palette();
    shiftedPalette.setColor(QPalette::WindowText, QColor::fromRgbF(0.2f, 0.3f, 0.35f));
    shifted->setPalette(shiftedPalette);
    add(text, shifted, QStringLiteral("MyTextFieldCell: indent 6, text colour"));

    auto* keepColours = new TSCenterButtonCellText(QStringLiteral("Upgrade Now (disabled)"));
    QPalette titlePalette = keepColours->palette();
    // The blue goes into the Active and Inactive groups and not into Disabled. The button is then
    // disabled, so a title that is still blue shows the class at work and not the palette.
    titlePalette.setColor(QPalette::Active, QPalette::ButtonText, QColor(0, 94, 155));
    titlePalette.setColor(QPalette::Inactive, QPalette::ButtonText, QColor(0, 94, 155));
    keepColours->setPalette(titlePalette);
    keepColours->setEnabled(false);
    add(text, keepColours, QStringLiteral("TSCenterButtonCellText keeps its title colour"));

    auto* flatRow = new QWidget;
    auto* flatLayout = new QHBoxLayout(flatRow);
    flatLayout->setContentsMargins(0, 0, 0, 0);
    auto* flatUp = new QPushButton(QStringLiteral("KButtonCell"));
    flatUp->setFlat(true);
    auto* flatDown = new QPushButton(QStringLiteral("pressed"));
    flatDown->setFlat(true);
    // Holds the button in its pressed look for the picture without a click.
    flatDown->setDown(true);
    flatLayout->addWidget(flatUp);
    flatLayout->addWidget(flatDown);
    add(text, flatRow, QStringLiteral("KButtonCell: flat push button, bezel only while pressed"));

    auto* hoverRow = new QWidget;
    auto* hoverLayout = new QHBoxLayout(hoverRow);
    hoverLayout->setContentsMargins(0, 0, 0, 0);
    auto* normal = new NSButtonHover(NSButtonHover::kTagHoverImages);
    normal->setFlat(true);
    // Enter and leave events are sent by hand so that both states show at once, wherever the real
    // pointer is. sendEvent delivers before it returns and does not take ownership, so events on
    // the stack are fine.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(normal, &leave);
    auto* hovered = new NSButtonHover(NSButtonHover::kTagHoverImages);
    hovered->setFlat(true);
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(hovered, &enter);
    hoverLayout->addWidget(normal);
    hoverLayout->addWidget(hovered);
    hoverLayout->addStretch();
    add(text, hoverRow, QStringLiteral("NSButtonHover 99999: normal, under the pointer"));

    auto* level = new TSLevelIndicator;
    level->setPercentage(42);
    add(text, level, QStringLiteral("TSLevelIndicator"));

    // Views and drawing.
    QGroupBox* views = group(QStringLiteral("Views and drawing"), grid, 0, 2, 2);
    auto* ground = new TSGroundView;
    ground->setItemSelected(1);
    ground->setFixedSize(220, 210);
    add(views, ground, QStringLiteral("TSGroundView (item 1 marked, grip at the lower right)"));

    auto* panels = new QWidget;
    // A grey backdrop makes the edges of the two panels visible.
    panels->setStyleSheet(QStringLiteral("background: #c9d3da;"));
    panels->setFixedHeight(70);
    auto* panelsLayout = new QHBoxLayout(panels);
    panelsLayout->addWidget(new whiteView);
    panelsLayout->addWidget(new winBGView);
    add(views, panels, QStringLiteral("whiteView, winBGView (on a grey backdrop)"));

    auto* usage = new QLabel(QStringLiteral("1.2 GB of 5 GB used"));
    // The catcher is a child of the label and sits in no layout, so it has to be given its
    // geometry by hand. It adds nothing to the picture; the test finds it by type.
    auto* catcher = new EventCatcherView(usage);
    catcher->setGeometry(0, 0, 200, 20);
    add(views, usage, QStringLiteral("EventCatcherView over the usage text (invisible)"));

    auto* line = new QFrame;
    line->setFixedHeight(1);
    // Without this the frame would not paint the Window colour set below, and the line would be
    // missing from the picture.
    line->setAutoFillBackground(true);
    QPalette linePalette = line->palette();
    linePalette.setColor(QPalette::Window, Qt::gray);
    line->setPalette(linePalette);
    add(views, line, QStringLiteral("customBox: QFrame filled grey"));

    auto* split = new TSSplitView;
    split->addWidget(new QLabel(QStringLiteral(" Records")));
    split->addWidget(new QLabel(QStringLiteral(" Details")));
    split->setFixedHeight(30);
    // White panes on the window's background show where one ends and the next begins, as no
    // divider is drawn between them.
    split->setStyleSheet(QStringLiteral("QLabel { background: white; }"));
    add(views, split, QStringLiteral("TSSplitView (no divider drawn, fixed)"));

    auto* swatches = new QWidget;
    auto* swatchLayout = new QHBoxLayout(swatches);
    swatchLayout->setContentsMargins(0, 0, 0, 0);
    for (const char* colour : {"PrimaryButtonsColor", "PrimaryAlternateButtonsColor"}) {
      auto* swatch = new QLabel;
      swatch->setPixmap(QPixmap::fromImage(
          swatchWithColor(namedColor(QString::fromLatin1(colour)), QSize(90, 26), 4)));
      swatchLayout->addWidget(swatch);
    }
    swatchLayout->addStretch();
    add(views, swatches, QStringLiteral("Swatches of the named button colours, radius 4"));

    add(views, new PercentageBar(64), QStringLiteral("Rounded path and gradient fill (64 %)"));

    // A window of its own can't sit in the grid, so it is rendered to a pixmap and the picture is
    // shown. The window is never shown and goes away at the end of the constructor, taking its
    // children with it.
    BorderlessWindow borderless;
    borderless.resize(200, 50);
    // Created before the message, because later siblings are stacked on top; in the other order
    // the background would cover the text.
    auto* background = new winBGView(&borderless);
    background->setGeometry(0, 0, 200, 50);
    auto* message = new QLabel(QStringLiteral("Backup completed"), &borderless);
    message->setGeometry(14, 14, 180, 22);
    auto* preview = new QLabel;
    QPixmap shot(borderless.size());
    // A new pixmap has undefined content, so it is filled first. The colour (201, 211, 218) is
    // #c9d3da, the same grey as behind the panels above. DrawChildren alone leaves out the
    // window's own background, so this grey stays wherever the children don't paint.
    shot.fill(QColor(201, 211, 218));
    borderless.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    preview->setPixmap(shot);
    add(views, preview, QStringLiteral("BorderlessWindow content (a click hides it)"));

    // QLayout has no addStretch, hence the cast, which holds because group() installs a
    // QVBoxLayout. The stretch takes the spare height and keeps the samples together at the top.
    static_cast<QVBoxLayout*>(text->layout())->addStretch();
    static_cast<QVBoxLayout*>(views->layout())->addStretch();
    root.resize(1180, 760);
  }
};

// The order matters: the application comes before any widget, and the window has to be active
// before the table can hold the focus that its caption promises. If the window never becomes
// active, the test stops here and writes no picture.
TEST(ControlGallery, EveryControlInOneWidgetGrabbedToPng) {
  test::qtApp();
  Gallery gallery;
  gallery.root.show();
  gallery.root.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&gallery.root));
  gallery.logTable->setFocus();

  // findChild searches the whole tree below root, so these checks fail for a control that was
  // built but never attached. BorderlessWindow is not among them, since just its picture is in the
  // tree.
  EXPECT_NE(gallery.root.findChild<MVGradientSelectionTableView*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<MVGradientSelectionOutlineView*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<MVGradientTableView*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<TSMainTableView*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<KeyDownInTableView*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<CustomTableHeaderView*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<ImageAndTextCell*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<TSCenterButtonCellText*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<NSButtonHover*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<TSLevelIndicator*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<TSGroundView*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<whiteView*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<winBGView*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<EventCatcherView*>(), nullptr);
  EXPECT_NE(gallery.root.findChild<TSSplitView*>(), nullptr);

  const std::string folder = test::buildDir() + "/monitor-screens";
  // An existing folder is no error; other failures throw and fail the test.
  std::filesystem::create_directories(folder);
  const QString path = QString::fromStdString(folder + "/monitor-controls-gallery.png");
  const QImage shot = test::grabImage(&gallery.root);
  // The image format follows from the .png ending. Reading the file back proves that it can be
  // decoded and has the window's full size.
  ASSERT_TRUE(shot.save(path));
  EXPECT_EQ(QImage(path).size(), gallery.root.size());
  std::cout << "gallery: " << path.toStdString() << "\n";
}

}  // namespace
}  // namespace tarsel
