/*
 * Shows session logs as a two-column table and passes the chosen row numbers to onOpen or
 * onDelete. reload copies the entries into the item model, a selection change runs updateActions,
 * and the actions, the buttons and a double click report selectedRows. The window keeps no
 * reference to the list, so the numbers are positions in the list last loaded. Deleting removes no
 * row here; the table changes at the next reload.
 */
#include "monitor/ui/windows/SessionLogListWindow.h"

#include <QDateTime>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "monitor/ui/WindowLook.h"
#include "monitor/ui/controls/tables/CustomTableHeaderView.h"
#include "monitor/ui/controls/tables/TSMainTableView.h"

namespace tarsel::monitor {

SessionLogListWindow::SessionLogListWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("sessionLogWindow");
  setWindowTitle(QStringLiteral("Session Logs"));
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  setMinimumSize(560, 320);
  auto* heading = new QLabel(QStringLiteral("Logs of earlier backup and restore sessions"), this);
  table_ = new TSMainTableView(this);
  table_->setObjectName("sessionLogTableView");
  model_ = new QStandardItemModel(0, 2, this);
  model_->setHorizontalHeaderLabels({QStringLiteral("Description"), QStringLiteral("Start Time")});
  table_->setModel(model_);
  // Must follow setModel, which gives the view a new selection model; a connection made earlier
  // would watch the old one.
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { updateActions(); });
  table_->setHorizontalHeader(new CustomTableHeaderView(Qt::Horizontal, table_));
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->horizontalHeader()->resizeSection(0, 300);
  table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(24);
  table_->setWordWrap(false);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setShowGrid(false);
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  menu_ = new QMenu(this);
  view_ = menu_->addAction(QStringLiteral("View"));
  delete_ = menu_->addAction(QStringLiteral("Delete"));
  connect(view_, &QAction::triggered, this, [this] {
    if (onOpen) onOpen(selectedRows());
  });
  connect(delete_, &QAction::triggered, this, [this] {
    if (onDelete) onDelete(selectedRows());
  });
  // The position arrives in viewport coordinates, below the header, so the viewport and not the
  // table has to map it to the screen.
  connect(table_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { menu_->popup(table_->viewport()->mapToGlobal(at)); });
  connect(table_, &QAbstractItemView::doubleClicked, this, [this] {
    if (onOpen) onOpen(selectedRows());
  });
  openButton_ = new QPushButton(QStringLiteral("Open"), this);
  openButton_->setObjectName("sessionLogOpenButton");
  deleteButton_ = new QPushButton(QStringLiteral("Delete"), this);
  deleteButton_->setObjectName("sessionLogDeleteButton");
  // The buttons trigger the menu's actions, so both ways share one handler, and a disabled action
  // ignores the click.
  connect(openButton_, &QPushButton::clicked, view_, &QAction::trigger);
  connect(deleteButton_, &QPushButton::clicked, delete_, &QAction::trigger);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(deleteButton_);
  buttons->addWidget(openButton_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addWidget(table_);
  layout->addLayout(buttons);
  updateActions();
}

void SessionLogListWindow::reload(const SessionLogList& list) {
  // Removing the rows, rather than clearing the model, keeps the column labels set in the
  // constructor.
  model_->removeRows(0, model_->rowCount());
  for (const SessionLogEntry& entry : list.entries()) {
    // Stays empty for an entry without a start time, which leaves its cell blank. Otherwise it is
    // local time on a 12-hour clock: 13:05:00 reads 01:05:00 PM.
    QString when;
    if (entry.startTime)
      when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*entry.startTime))
                 .toString(QStringLiteral("MM/dd/yyyy hh:mm:ss AP"));
    auto* description = new QStandardItem(QString::fromStdString(entry.description));
    description->setToolTip(QString::fromStdString(entry.filepath));
    // Rows are appended in list order, so row 2 is entries()[2]; callbacks rely on this match.
    model_->appendRow({description, new QStandardItem(when)});
  }
  if (model_->rowCount() > 0) table_->selectRow(0);
  // Called directly as well, because loading an empty list into an empty table changes no
  // selection and sends no signal.
  updateActions();
}

void SessionLogListWindow::showList(const SessionLogList& list) {
  reload(list);
  show();
  raise();
  activateWindow();
}

std::vector<std::size_t> SessionLogListWindow::selectedRows() const {
  std::vector<std::size_t> rows;
  if (!table_->selectionModel()) return rows;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows()) rows.push_back(static_cast<std::size_t>(index.row()));
  // The selection model promises no order, so rows picked as 4, then 1 are reported as 1, 4.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Derives the enabled state from the current selection each time, so it can be called at any
// moment, even from the constructor before the buttons exist.
void SessionLogListWindow::updateActions() {
  const bool any = !selectedRows().empty();
  view_->setEnabled(any);
  delete_->setEnabled(any);
  if (!openButton_) return;  // still being made
  openButton_->setEnabled(any);
  deleteButton_->setEnabled(any);
  openButton_->setDefault(any);
}

}  // namespace tarsel::monitor
