/*
 * Shows a controller's log records in a table and the texts of the chosen record in tabs below it.
 * The table model keeps no copy of the records: it asks the controller for counts and cell texts
 * whenever the view needs them, and reloadTable() makes the view ask again. Selections, range
 * choices, link clicks and deletions go to the controller, which answers through the presenter
 * methods implemented here. The flag reloading_ keeps selections set by code from being reported
 * as the user's. The constructor registers the window as presenter near its end, once the widgets
 * those methods use exist.
 */
#include "monitor/ui/logs/LogViewWindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <map>

#include "foundation/keys/MVLocalizedString.h"
#include "monitor/ui/WindowLook.h"
#include "monitor/ui/controls/AlertPaneWindowController.h"
#include "monitor/ui/controls/tables/CustomTableHeaderView.h"
#include "monitor/ui/controls/tables/ImageAndTextCell.h"
#include "monitor/ui/controls/views/TSSplitView.h"

namespace tarsel::monitor {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Range pop-up: titles and tags, in the order shown.
constexpr std::pair<const char*, int> kRanges[] = {
    {"Last week", 0}, {"Last two weeks", 3}, {"Last month", 1}, {"All logs", 2}};

}  // namespace

// The table of looks is built once, on the first call. A name that is not in it gives a null icon,
// which LogTableModel::data() turns into an empty value, so the cell has no mark.
QIcon operationIcon(const std::string& imageName) {
  static const std::map<std::string, std::pair<QColor, QChar>> kLooks = {
      {"backup12px", {QColor(0, 113, 188), 'B'}},     {"schedule12px", {QColor(90, 60, 170), 'S'}},
      {"restore12px", {QColor(34, 139, 34), 'R'}},    {"search12px", {QColor(110, 110, 110), 'F'}},
      {"trash12px", {QColor(200, 50, 50), 'D'}},      {"rename12px", {QColor(220, 140, 20), 'N'}},
      {"cdp12px", {QColor(0, 150, 150), 'C'}},        {"archcleanup12px", {QColor(140, 100, 60), 'A'}},
      {"putback12px", {QColor(60, 120, 60), 'P'}},    {"archive12px", {QColor(120, 90, 50), 'A'}},
      {"Sync12px", {QColor(20, 120, 200), 'Y'}},      {"default12px", {QColor(128, 128, 128), '?'}},
  };
  auto it = kLooks.find(imageName);
  if (it == kLooks.end()) return {};
  QPixmap pix(32, 32);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(it->second.first);
  p.setPen(Qt::NoPen);
  // A circle of 28 at offset 2 leaves a 2 pixel margin inside the 32 by 32 pixmap, so the smoothed
  // edge is not cut off.
  p.drawEllipse(2, 2, 28, 28);
  QFont font = p.font();
  font.setPixelSize(18);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QString(it->second.second));
  // The painter has to finish before the icon takes the pixmap.
  p.end();
  return QIcon(pix);
}

// --- Model ---

int LogTableModel::rowCount(const QModelIndex& parent) const {
  // A valid parent means a child of a cell, and a flat table has none.
  return parent.isValid() ? 0 : static_cast<int>(controller_.records().size());
}

// The 5 is tied to kColumns, to the titles and checks in headerData() and sort(), and to the last
// column index 4 in setSelectedRows(). Adding a column means changing them together.
int LogTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QVariant LogTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  // The controller knows columns by key, not by number, so the index is translated first: column 1
  // becomes "DateTime".
  const std::string column = kColumns[index.column()];
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return q(controller_.cellText(index.row(), column));
  if (role == Qt::DecorationRole && column == "Operation") {
    const auto& node = controller_.records()[static_cast<std::size_t>(index.row())];
    const QIcon icon = operationIcon(LogViewController::getImageForOperation(node->optype));
    return icon.isNull() ? QVariant() : QVariant(icon);
  }
  return {};
}

// The titles are for the reader and differ from the keys in kColumns: section 1 shows "Date &
// Time" while its key is "DateTime". Both arrays must keep the same order.
QVariant LogTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 5) return {};
  static const char* const kTitles[] = {"Operation", "Date & Time", "Duration", "Status", "Files"};
  return QString::fromLatin1(kTitles[section]);
}

// Sorting is left to the controller, since it owns the records. A click that puts column 1 in
// descending order becomes sortByColumn("DateTime", false). Qt may pass -1 for "no sort column",
// which is ignored.
void LogTableModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= 5) return;
  controller_.sortByColumn(kColumns[column], order == Qt::AscendingOrder);
}

// A reset makes the view drop what it knows, the selection included, and query the model afresh.
// That is why reloadTable() saves the selected rows first.
void LogTableModel::reload() {
  beginResetModel();
  endResetModel();
}

// --- Window ---

LogViewWindow::LogViewWindow(LogViewController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setWindowTitle(QStringLiteral("Logs"));
  setObjectName(QStringLiteral("LogViewWindow"));
  applyLightLook(this, QStringLiteral("BGColor"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);

  auto* header = new QHBoxLayout;
  header->addWidget(applicationIconLabel(this));
  auto* title = new QLabel(q(MVLocalizedString("ApplicationFullName")) + QStringLiteral(" logs"), this);
  QFont big = title->font();
  big.setPointSize(big.pointSize() + 4);
  big.setBold(true);
  title->setFont(big);
  header->addWidget(title, 1);
  header->addWidget(new QLabel(QStringLiteral("Show:"), this));
  popup_ = new QComboBox(this);
  popup_->setObjectName(QStringLiteral("rangePopup"));
  // The tag, not the position, identifies a range: "Last two weeks" is at index 1 but carries tag
  // 3. Tag 4 is taken by the archived-logs item, so a new range must not use it.
  for (const auto& [text, tag] : kRanges) popup_->addItem(QString::fromLatin1(text), tag);
  header->addWidget(popup_);
  layout->addLayout(header);
  setArchivedLogsAvailable(false);

  auto* split = new TSSplitView(Qt::Vertical, this);
  split->setShouldDrag(true);
  table_ = new KeyDownInTableView(split);
  table_->setObjectName(QStringLiteral("logTable"));
  table_->setDelegate(this);
  model_ = new LogTableModel(controller_, table_);
  table_->setModel(model_);
  // The header is replaced before the sort indicator, stretching and column widths are set,
  // because those settings live in the header and would be lost with the old one.
  table_->setHorizontalHeader(new CustomTableHeaderView(Qt::Horizontal, table_));
  table_->setItemDelegateForColumn(0, new ImageAndTextCell(table_));
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Turning sorting on makes Qt sort at once through the model, so the model must already be set.
  // The indicator set next asks for dates in descending order.
  table_->setSortingEnabled(true);
  table_->horizontalHeader()->setSortIndicator(1, Qt::DescendingOrder);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->verticalHeader()->hide();
  table_->setShowGrid(false);
  table_->setAlternatingRowColors(true);
  // The first four columns leave the last one ("Files", stretched) room
  // enough in the window's smallest width: it was cut off at the right.
  table_->setColumnWidth(0, 210);
  // The four widths add up to 555. The minimum window width of 760 less two margins of 16 is 728,
  // so "Files" gets about 173, less the frame and any scroll bar.
  table_->setColumnWidth(1, 150);
  table_->setColumnWidth(2, 85);
  table_->setColumnWidth(3, 110);
  table_->horizontalHeader()->setMinimumSectionSize(60);
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  // The position is in the viewport's coordinates, so it is the viewport that maps it to the
  // screen. Below the last row rowAt() gives -1.
  connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    showContextMenuAt(table_->rowAt(at.y()), table_->viewport()->mapToGlobal(at));
  });
  // setModel() installs a new selection model, so this connection has to come after it. While
  // reloading_ is set the change comes from code and is not reported.
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!reloading_) controller_.selectionChanged();
  });

  detail_ = new QStackedWidget(split);
  tabs_ = new QTabWidget(detail_);
  // The views start as children of the window; adding them to a tab widget gives them their final
  // parent.
  summary_ = makeTextView();
  details_ = makeTextView();
  summaryPage_ = summary_;
  tabs_->addTab(summary_, QStringLiteral("Summary"));
  tabs_->addTab(details_, QStringLiteral("Details"));
  syncTabs_ = new QTabWidget(detail_);
  upload_ = makeTextView();
  download_ = makeTextView();
  rename_ = makeTextView();
  remove_ = makeTextView();
  syncTabs_->addTab(upload_, QStringLiteral("Upload"));
  syncTabs_->addTab(download_, QStringLiteral("Download"));
  syncTabs_->addTab(rename_, QStringLiteral("Rename"));
  syncTabs_->addTab(remove_, QStringLiteral("Delete"));
  detail_->addWidget(tabs_);
  detail_->addWidget(syncTabs_);
  detail_->setCurrentIndex(0);
  split->addWidget(table_);
  split->addWidget(detail_);
  // The sizes follow the order in which the panes were added: 200 for the table, 280 for the
  // texts. Qt scales them to the height that is really there.
  split->setSizes({200, 280});
  layout->addWidget(split, 1);

  auto* buttons = new QHBoxLayout;
  auto* help = new QPushButton(QStringLiteral("?"), this);
  help->setToolTip(QStringLiteral("Online Help"));
  help->setFixedWidth(28);
  buttons->addWidget(help);
  buttons->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("closeButton"));
  styleBrandButton(close);
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  buttons->addWidget(close);
  layout->addLayout(buttons);

  // The activated signal comes from the user's choice, not from setCurrentIndex(), so
  // selectPopupTag() does not set off another popupChosen().
  connect(popup_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    const int tag = popup_->itemData(index).toInt();
    if (tag == 4) {
      if (onShowArchivedLogs) onShowArchivedLogs();
    } else {
      controller_.popupChosen(tag);
    }
  });

  // Defaults for the three replaceable questions; assigning another function after construction
  // overrides them. Only a result of 1 counts as yes, so every other outcome of the panel is a
  // refusal.
  askYesNo = [this](const std::string& message) {
    AlertPaneWindowController panel(QStringLiteral("Yes"), QStringLiteral("No"), std::nullopt, {}, this);
    return panel.displayMessage(q(message), q(MVLocalizedString("ApplicationFullName")), true) == 1;
  };
  folderPanel = [this]() -> std::optional<std::string> {
    const QString start = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("OK"), start);
    // A cancelled folder panel gives an empty string, which is passed on as "no folder".
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.toStdString();
  };
  askSelectAnother = [this](const std::string& title, const std::string& message) {
    AlertPaneWindowController panel(QStringLiteral("Select another"), QStringLiteral("OK"), std::nullopt, {}, this);
    return panel.displayMessage(q(message), q(title), true) == 1;
  };
  // Wide enough for every column, tall enough for the table and the texts.
  setMinimumSize(760, 560);
  resize(820, 620);
  // From here the controller may call back into the window, and reloadTable() needs the model and
  // table built above.
  controller_.setPresenter(this);
  reloadTable();
}

// Runs before the child widgets are destroyed, so the controller is not left with a pointer to a
// window that is going away.
LogViewWindow::~LogViewWindow() { controller_.setPresenter(nullptr); }

QTextBrowser* LogViewWindow::makeTextView() {
  auto* view = new QTextBrowser(this);
  // Without this the browser would try to load a clicked target as its own document and replace
  // the log text. With it off, the click just arrives as anchorClicked and goes to the controller.
  view->setOpenLinks(false);
  view->setOpenExternalLinks(false);
  view->setContextMenuPolicy(Qt::DefaultContextMenu);
  QPalette pal = view->palette();
  pal.setColor(QPalette::Base, Qt::white);
  pal.setColor(QPalette::Text, Qt::black);
  view->setPalette(pal);
  connect(view, &QTextBrowser::anchorClicked, this,
          [this](const QUrl& url) { controller_.clickedOnLink(url.toString().toStdString()); });
  return view;
}

// Can be called repeatedly with the same value: the item is looked up by its tag 4, so it is
// neither added twice nor removed twice.
void LogViewWindow::setArchivedLogsAvailable(bool available) {
  const int index = popup_->findData(4);
  if (available && index < 0) {
    popup_->insertSeparator(popup_->count());
    popup_->addItem(QStringLiteral("Archived logs"), 4);
  }
  if (!available && index >= 0) {
    popup_->removeItem(index);
    // The separator added with the item is now last and has an empty text, which is how it is
    // recognised and removed too.
    if (popup_->count() > 0 && popup_->itemText(popup_->count() - 1).isEmpty()) popup_->removeItem(popup_->count() - 1);
  }
}

// The selection is kept by row number, not by record. With rows 2 and 5 selected and 4 rows left
// after the reload, only row 2 is selected again. The controller is not told of the change.
void LogViewWindow::reloadTable() {
  const auto selected = selectedRows();
  reloading_ = true;
  model_->reload();
  reloading_ = false;
  if (!selected.empty()) setSelectedRows(selected);
}

// Replaces the selection without notifying the controller, because reloading_ silences the
// handler; a caller that wants it notified must call selectionChanged() itself. Rows outside the
// table are skipped, and an empty list clears the selection. The view scrolls to the first row
// given, if it exists.
void LogViewWindow::setSelectedRows(const std::vector<int>& rows) {
  reloading_ = true;
  QItemSelection selection;
  for (int row : rows)
    if (row >= 0 && row < model_->rowCount()) selection.select(model_->index(row, 0), model_->index(row, 4));
  table_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  if (!rows.empty() && rows.front() >= 0 && rows.front() < model_->rowCount())
    table_->scrollTo(model_->index(rows.front(), 0));
  reloading_ = false;
}

// The selection model promises no order, so the rows are sorted. It reports just the rows selected
// across their whole width, which is why setSelectedRows() selects columns 0 to 4.
std::vector<int> LogViewWindow::selectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

void LogViewWindow::showText(QTextBrowser* view, const std::optional<LinkedText>& text) {
  // An absent text leaves the view as it is, while a present text without runs empties it.
  if (!text) return;
  QString html = QStringLiteral("<div style=\"white-space: pre-wrap; font-family: monospace; color: black;\">");
  for (const auto& run : text->runs) {
    const QString escaped = q(run.text).toHtmlEscaped();
    if (run.target.empty())
      html += escaped;
    else
      html += QStringLiteral("<a href=\"%1\" style=\"color: #0000EE; text-decoration: underline;\">%2</a>")
                  .arg(q(run.target).toHtmlEscaped(), escaped);
  }
  html += QStringLiteral("</div>");
  view->setHtml(html);
  view->moveCursor(QTextCursor::Start);
}

void LogViewWindow::showDetails(const LogDetailPane& pane) {
  if (pane.syncView) {
    showText(upload_, pane.upload);
    showText(download_, pane.download);
    showText(rename_, pane.rename);
    showText(remove_, pane.remove);
    detail_->setCurrentWidget(syncTabs_);
    return;
  }
  showText(summary_, pane.summary);
  showText(details_, pane.details);
  showText(upload_, pane.upload);
  showText(download_, pane.download);
  showText(rename_, pane.rename);
  showText(remove_, pane.remove);
  const bool hasSummaryTab = tabs_->indexOf(summaryPage_) >= 0;
  if (pane.summaryTab && !hasSummaryTab) tabs_->insertTab(0, summaryPage_, QStringLiteral("Summary"));
  // With no selected record the Summary tab stays. Removing a tab does not delete its page, and
  // summaryPage_ keeps the pointer so that it can be inserted again at index 0.
  if (!pane.summaryTab && hasSummaryTab && controller_.selectedNode()) tabs_->removeTab(tabs_->indexOf(summaryPage_));
  tabs_->setCurrentIndex(0);
  detail_->setCurrentWidget(tabs_);
}

void LogViewWindow::selectPopupTag(int tag) {
  const int index = popup_->findData(tag);
  if (index >= 0) popup_->setCurrentIndex(index);
}

// The title is not used, since askYesNo takes just the message. With no function set the answer is
// no.
bool LogViewWindow::confirm(const std::string& title, const std::string& message) {
  (void)title;
  return askYesNo && askYesNo(message);
}

std::optional<std::string> LogViewWindow::chooseFolder() { return folderPanel ? folderPanel() : std::nullopt; }

bool LogViewWindow::askSelectAnotherFolder(const std::string& title, const std::string& message) {
  return askSelectAnother && askSelectAnother(title, message);
}

void LogViewWindow::showLogsWindow() {}

// With nothing selected the key does nothing, so the controller gets no empty request.
void LogViewWindow::deleteItemFromTableView(KeyDownInTableView* tableView) {
  (void)tableView;
  if (!selectedRows().empty()) controller_.deleteSelectedItems();
}

// The row is stored before the menu opens, so the controller can read it through clickedRow()
// while an action runs. With several rows selected, a click leaves the selection as it is.
void LogViewWindow::showContextMenuAt(int row, const QPoint& globalPos) {
  clickedRow_ = row;
  // One row selected and another clicked: the clicked one becomes the selection.
  if (row >= 0 && selectedRows().size() == 1 && selectedRows().front() != row) {
    // setSelectedRows() is silent, so the controller is told separately that another record is now
    // selected.
    setSelectedRows({row});
    controller_.selectionChanged();
  }
  QMenu menu(this);
  QAction* del = menu.addAction(QStringLiteral("Delete"), this, [this] { controller_.deleteRow(); });
  QAction* delSelected =
      menu.addAction(QStringLiteral("Delete Selected"), this, [this] { controller_.deleteSelectedItems(); });
  QAction* delAll = menu.addAction(QStringLiteral("Delete All"), this, [this] { controller_.deleteAllItems(); });
  QAction* archive =
      menu.addAction(QStringLiteral("Archive Logs..."), this, [this] { controller_.archiveSelectedLog(); });
  // Below the rows the row is -1 and all four actions are disabled, "Delete All" included.
  for (QAction* a : {del, delSelected, delAll, archive}) a->setEnabled(row >= 0);
  menu.exec(globalPos);
}

// The callback comes after the base class has handled the event, and nothing here touches the
// window after it.
void LogViewWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (onClose) onClose();
}

}  // namespace tarsel::monitor
