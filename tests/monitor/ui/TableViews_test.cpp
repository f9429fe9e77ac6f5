// The tables and the outline view: delete keys, selection marks, outline behaviour
// and the white header.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/controls/tables/CustomTableHeaderView.h"
#include "monitor/ui/controls/tables/KeyDownInTableView.h"
#include "monitor/ui/controls/tables/MVGradientSelectionOutlineView.h"
#include "monitor/ui/controls/tables/MVGradientSelectionTableView.h"
#include "monitor/ui/controls/tables/MVGradientTableView.h"
#include "monitor/ui/controls/tables/TSMainTableView.h"
#include "tests/monitor/ui/QtTestApp.h"

namespace tarsel {
namespace {

// Rows "Row 0".. with a short text in the first column only, so that the right
// half of each row shows nothing but its background or mark.
void fillRows(QStandardItemModel& model, int rows) {
  model.setColumnCount(2);
  for (int row = 0; row < rows; ++row) {
    // The model takes ownership of both items. The second one is empty but present, so column 1
    // has a cell without text to sample.
    model.appendRow({new QStandardItem(QStringLiteral("Row %1").arg(row)), new QStandardItem()});
  }
}

// Keeps the table passed with each call, so a test can check both how often the delegate was asked
// and for which table.
struct RecordingDelegate : KeyDownInTableViewDelegate {
  std::vector<KeyDownInTableView*> calls;
  void deleteItemFromTableView(KeyDownInTableView* table) override { calls.push_back(table); }
};

TEST(KeyDownInTableView, BackspaceAndDeleteAskTheDelegate) {
  test::qtApp();
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool deletes;
  } cases[] = {
      {"Backspace", Qt::Key_Backspace, Qt::NoModifier, true},
      {"Delete", Qt::Key_Delete, Qt::NoModifier, true},
      {"Delete with Shift", Qt::Key_Delete, Qt::ShiftModifier, true},
      {"Backspace with Control", Qt::Key_Backspace, Qt::ControlModifier, true},
      {"a letter", Qt::Key_X, Qt::NoModifier, false},
      {"Down arrow", Qt::Key_Down, Qt::NoModifier, false},
  };
  // Model, table and delegate are new for each case, so the call count starts from zero and no
  // current row carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStandardItemModel model;
    fillRows(model, 3);
    KeyDownInTableView table;
    table.setModel(&model);
    table.setCurrentIndex(model.index(0, 0));
    RecordingDelegate delegate;
    table.setDelegate(&delegate);
    QTest::keyClick(&table, c.key, c.modifiers);
    // This has to be fatal: reading calls[0] below is undefined if the delegate was never asked.
    ASSERT_EQ(delegate.calls.size(), c.deletes ? 1u : 0u);
    if (c.deletes) {
      EXPECT_EQ(delegate.calls[0], &table);
    }
    if (c.deletes) {
      // The table only asks its delegate, which removes nothing here, so the current row must stay
      // at 0.
      EXPECT_EQ(table.currentIndex().row(), 0);
    }
  }
}

TEST(KeyDownInTableView, OtherKeysKeepTheTableHandling) {
  test::qtApp();
  QStandardItemModel model;
  fillRows(model, 3);
  KeyDownInTableView table;
  table.setModel(&model);
  table.setCurrentIndex(model.index(0, 0));
  RecordingDelegate delegate;
  table.setDelegate(&delegate);
  // Down must still reach the base class: the current row goes from 0 to 1 and the delegate hears
  // nothing.
  QTest::keyClick(&table, Qt::Key_Down);
  EXPECT_EQ(table.currentIndex().row(), 1);
  EXPECT_TRUE(delegate.calls.empty());
}

// A shown and active window holding `view` and a line edit that can take the focus.
struct FocusWindow {
  QWidget window;
  QLineEdit* other;
  // Adding the view to the layout makes it a child of `window`, which then deletes it. The view
  // must therefore come from the heap and must not be deleted by the caller.
  explicit FocusWindow(QWidget* view) {
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(view);
    other = new QLineEdit(&window);
    layout->addWidget(other);
    window.resize(320, 260);
    window.show();
    window.activateWindow();
    // Waiting matters because a widget gets the keyboard focus only in an active window. A fatal
    // assertion cannot be used in a constructor, so a failure here is recorded and the test goes
    // on.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  }
};

// A table of class View with `rows` rows (see fillRows) that selects whole rows,
// shown in an active FocusWindow.
template <typename View>
struct ShownTable {
  // Member order matters: `window` is declared last and so destroyed first, taking the table with
  // it while the model it shows still exists.
  QStandardItemModel model;
  View* table = new View;
  std::unique_ptr<FocusWindow> window;
  explicit ShownTable(int rows,
                      QAbstractItemView::SelectionMode mode = QAbstractItemView::ExtendedSelection) {
    fillRows(model, rows);
    table->setModel(&model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(mode);
    // From here on the window owns `table`. The model and selection settings are already in place
    // when the window is shown.
    window = std::make_unique<FocusWindow>(table);
  }
};

// The colour of `row`'s right half in the view's viewport.
template <typename View>
QColor rowColour(View& view, int row) {
  const QImage image = test::grabImage(view.viewport());
  // Column 1 holds no text, so the sampled pixel can only be background or mark. The point is just
  // above the middle: a cell at y 30 with a height of 30 is read at y 44.
  const QRect cell = view.visualRect(view.model()->index(row, 1));
  return image.pixelColor(cell.center().x(), cell.y() + cell.height() / 2 - 1);
}

TEST(MVGradientSelectionTableView, MarksOneRowBlueWithFocusGreyWithout) {
  test::qtApp();
  ShownTable<MVGradientSelectionTableView> shown(4);
  auto* table = shown.table;
  QStandardItemModel& model = shown.model;
  // Neither call carries a Clear flag, so rows 0 and 2 are both selected. That is what makes the
  // later check on row 0 meaningful: it is selected yet must stay white.
  table->selectionModel()->select(model.index(0, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
  table->selectionModel()->setCurrentIndex(model.index(2, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);

  table->setFocus();
  ASSERT_TRUE(table->hasFocus());
  EXPECT_EQ(table->markedRow(), 2);
  EXPECT_TRUE(test::isBluish(rowColour(*table, 2)));
  EXPECT_TRUE(test::isWhite(rowColour(*table, 0))) << "only one row carries the mark";
  EXPECT_TRUE(test::isWhite(rowColour(*table, 1)));

  // The focus moves within the same window, which stays active, so the change to grey comes from
  // the focus alone.
  shown.window->other->setFocus();
  EXPECT_TRUE(test::isGreyish(rowColour(*table, 2)));
}

TEST(MVGradientSelectionTableView, NothingDrawnWithoutSelectionOrForAFlatRow) {
  test::qtApp();
  ShownTable<MVGradientSelectionTableView> shown(3);
  auto* table = shown.table;
  table->setFocus();
  EXPECT_EQ(table->markedRow(), -1);
  for (int row = 0; row < 3; ++row) EXPECT_TRUE(test::isWhite(rowColour(*table, row)));

  // A row 2 px high leaves a mark of no height: nothing is drawn for it.
  table->verticalHeader()->setMinimumSectionSize(1);
  // The header raises a smaller height to its minimum section size, so a height of 2 holds only
  // because that minimum was lowered first.
  table->setRowHeight(1, 2);
  table->selectRow(1);
  const QImage image = test::grabImage(table->viewport());
  const QRect cell = table->visualRect(shown.model.index(1, 1));
  // QRect::bottom() is the last pixel inside the rectangle, so `<=` covers the full height of the
  // cell.
  for (int y = cell.top(); y <= cell.bottom(); ++y) {
    EXPECT_FALSE(test::isBluish(image.pixelColor(cell.center().x(), y)));
  }
}

TEST(MVGradientTableView, WhiteTableMarkedBlueInTheActiveWindow) {
  test::qtApp();
  ShownTable<MVGradientTableView> shown(3);
  auto* table = shown.table;
  table->selectRow(1);
  EXPECT_TRUE(test::isBluish(rowColour(*table, 1)));
  EXPECT_TRUE(test::isWhite(rowColour(*table, 0)));

  // A second top-level window takes the activation away, because this table's mark is checked
  // against the active window rather than against a focus change inside it.
  QWidget otherWindow;
  otherWindow.show();
  otherWindow.activateWindow();
  // Fatal, since the grey check below says nothing while the table's window is still active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&otherWindow));
  EXPECT_FALSE(table->isActiveWindow());
  EXPECT_TRUE(test::isGreyish(rowColour(*table, 1)));
}

TEST(TSMainTableView, EverySelectedRowGetsAnOutlinedBox) {
  test::qtApp();
  // MultiSelection lets the second selectRow() add to the first; under ExtendedSelection it would
  // replace row 0 by row 2.
  ShownTable<TSMainTableView> shown(4, QAbstractItemView::MultiSelection);
  auto* table = shown.table;
  table->setShowGrid(false);
  // The outline is sampled at the right edge of the viewport, which shows no cell only if both
  // columns end before it.
  ASSERT_GT(table->viewport()->width(), table->columnWidth(0) + table->columnWidth(1));
  table->selectRow(0);
  table->selectRow(2);
  const QImage image = test::grabImage(table->viewport());
  // In 8-bit terms this is about (100, 142, 157).
  const QColor outline = QColor::fromRgbF(0.3922f, 0.5569f, 0.6157f);
  for (int row = 0; row < 4; ++row) {
    SCOPED_TRACE(row);
    const QRect cell = table->visualRect(shown.model.index(row, 1));
    const bool selected = row == 0 || row == 2;
    // The box's 2 px outline is centred 1 px in from the row's right edge (past the
    // last column, where no cell draws); the near-white fill covers its inner half.
    const QColor edge = image.pixelColor(image.width() - 1, cell.center().y());
    // Comparing with `selected` tests both directions: rows 0 and 2 must show the outline colour,
    // rows 1 and 3 must not.
    EXPECT_EQ(test::near(edge, outline, 40), selected) << edge.name().toStdString();
    EXPECT_TRUE(test::near(image.pixelColor(cell.center()), QColor(250, 250, 250), 6) ||
                !selected);
  }
}

// Two parents with one child each; the first child has a grandchild.
void fillTree(QStandardItemModel& model) {
  // Builds four top-level folders, 0 to 3, each with one child that has a leaf of its own. Every
  // child can thus be expanded, which the tests need to tell expanding an item alone from
  // expanding its whole branch.
  for (int i = 0; i < 4; ++i) {
    auto* parent = new QStandardItem(QStringLiteral("Folder %1").arg(i));
    auto* child = new QStandardItem(QStringLiteral("Sub %1").arg(i));
    child->appendRow(new QStandardItem(QStringLiteral("Leaf %1").arg(i)));
    parent->appendRow(child);
    model.appendRow(parent);
  }
}

TEST(MVGradientSelectionOutlineView, ExpandsTheItemAlone) {
  test::qtApp();
  QStandardItemModel model;
  fillTree(model);
  MVGradientSelectionOutlineView outline;
  outline.setModel(&model);
  const QModelIndex parent = model.index(0, 0);
  const QModelIndex child = model.index(0, 0, parent);

  // Even with `true` as the second argument, the expansion must stop at the parent.
  outline.expandItem(parent, true);
  EXPECT_TRUE(outline.isExpanded(parent));
  EXPECT_FALSE(outline.isExpanded(child));

  const QModelIndex other = model.index(1, 0);
  outline.setCurrentIndex(other);
  // QTreeView's own handling of the asterisk key expands the current item and everything below it;
  // here only the item itself may open.
  QTest::keyClick(&outline, Qt::Key_Asterisk);
  EXPECT_TRUE(outline.isExpanded(other));
  EXPECT_FALSE(outline.isExpanded(model.index(0, 0, other)));

  // The child keeps its own expanded state while its parent is collapsed. Collapsing with `false`
  // leaves that state alone; collapsing with `true` clears it, although the parent is already
  // closed by then.
  outline.expand(child);
  outline.collapseItem(parent, false);
  EXPECT_FALSE(outline.isExpanded(parent));
  EXPECT_TRUE(outline.isExpanded(child));
  outline.collapseItem(parent, true);
  EXPECT_FALSE(outline.isExpanded(child));
}

// Sorts the rows because the selection model promises no order. Only row numbers are kept, not
// parents, so the result is unambiguous just for items of one level, as in the top-level rows used
// here.
std::vector<int> selectedRows(const QTreeView& view) {
  std::vector<int> rows;
  for (const QModelIndex& index : view.selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(MVGradientSelectionOutlineView, RightClickSelectsTheRowUnderThePointerOnly) {
  test::qtApp();
  QStandardItemModel model;
  fillTree(model);
  MVGradientSelectionOutlineView outline;
  outline.setModel(&model);
  outline.setSelectionMode(QAbstractItemView::ExtendedSelection);
  outline.setSelectionBehavior(QAbstractItemView::SelectRows);
  outline.resize(300, 300);
  outline.show();
  outline.selectionModel()->select(model.index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  outline.selectionModel()->select(model.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

  const QRect below = outline.visualRect(model.index(3, 0));
  // The point is 30 px below the last row, where there is no item, so the selection of rows 0 and
  // 2 must survive.
  QTest::mouseClick(outline.viewport(), Qt::RightButton, {}, QPoint(40, below.bottom() + 30));
  EXPECT_EQ(selectedRows(outline), (std::vector<int>{0, 2})) << "a right-click below the rows";

  QTest::mouseClick(outline.viewport(), Qt::RightButton, {},
                    outline.visualRect(model.index(1, 0)).center());
  EXPECT_EQ(selectedRows(outline), (std::vector<int>{1}));
  EXPECT_EQ(outline.currentIndex(), model.index(1, 0));
}

TEST(MVGradientSelectionOutlineView, MarksEverySelectedRowByFocus) {
  test::qtApp();
  QStandardItemModel model;
  fillTree(model);
  // On the heap because FocusWindow takes ownership. `win` is declared after the model, so the
  // view is gone before the model is.
  auto* outline = new MVGradientSelectionOutlineView;
  outline->setModel(&model);
  outline->setSelectionMode(QAbstractItemView::ExtendedSelection);
  outline->setSelectionBehavior(QAbstractItemView::SelectRows);
  FocusWindow win(outline);
  for (int row : {0, 2}) {
    outline->selectionModel()->select(model.index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // Grabs a new image on each call, so it sees the effect of a focus change. The tree has one
  // column with its text at the left, so a point 4 px from the right edge shows background or mark
  // only.
  auto colourRight = [&](int row) {
    const QImage image = test::grabImage(outline->viewport());
    const QRect cell = outline->visualRect(model.index(row, 0));
    return image.pixelColor(outline->viewport()->width() - 4, cell.y() + cell.height() / 2 - 1);
  };
  outline->setFocus();
  EXPECT_TRUE(test::isBluish(colourRight(0)));
  EXPECT_TRUE(test::isBluish(colourRight(2)));
  EXPECT_TRUE(test::isWhite(colourRight(1)));
  win.other->setFocus();
  EXPECT_TRUE(test::isGreyish(colourRight(0)));
  EXPECT_TRUE(test::isGreyish(colourRight(2)));
}

TEST(CustomTableHeaderView, SectionsAreWhite) {
  test::qtApp();
  QStandardItemModel model;
  fillRows(model, 2);
  model.setHorizontalHeaderLabels({QStringLiteral("Date"), QStringLiteral("Operation")});
  QTableView table;
  table.setModel(&model);
  auto* header = new CustomTableHeaderView(Qt::Horizontal, &table);
  table.setHorizontalHeader(header);
  // The header has sections only once the table has given it the model, so this must follow
  // setHorizontalHeader(). At 200 px wide, x 10 and x 190 both fall in section 0, on either side
  // of its title.
  header->resizeSection(0, 200);
  table.resize(400, 200);
  table.show();
  const QImage image = test::grabImage(header);
  // Away from the centred title: the section's own fill.
  EXPECT_TRUE(test::isWhite(image.pixelColor(10, header->height() / 2)));
  EXPECT_TRUE(test::isWhite(image.pixelColor(190, header->height() / 2)));
}

}  // namespace
}  // namespace tarsel
