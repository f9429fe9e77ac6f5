/*
 * Shows the controller's scheduled jobs in a table, with a toolbar, a context menu, the settings
 * area and the edit sheet around it. The table model holds no rows of its own and reads the
 * controller's list on each request. Commands go from the window to the controller, which answers
 * through callbacks that the constructor installs and the destructor removes. When the list
 * changes, the model is reset and the controller's selected row is selected again, with reloading_
 * stopping that step from being reported as a user's choice. Alerts and the delete question run
 * through replaceable function members.
 */
#include "monitor/ui/schedule/SchedulerWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/utils/MVUtility.h"
#include "monitor/core/schedule/MonitorScheduleTexts.h"
#include "monitor/core/schedule/TarselSchedulerController.h"
#include "monitor/ui/windows/LogTextWindow.h"
#include "monitor/ui/windows/MessageWindow.h"
#include "monitor/ui/WindowLook.h"
#include "monitor/ui/schedule/ScheduleEditSheet.h"
#include "monitor/ui/schedule/ScheduleSettingsView.h"
#include "monitor/ui/controls/AlertPaneWindowController.h"
#include "monitor/ui/controls/tables/CustomTableHeaderView.h"
#include "monitor/ui/controls/views/DesktopWindowFrame.h"

namespace tarsel::monitor {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

int ScheduleTableModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: only the invisible root has rows, and a valid parent, meaning a cell, has
  // none.
  return parent.isValid() ? 0 : static_cast<int>(controller_.configuredSchedules().size());
}

int ScheduleTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant ScheduleTableModel::data(const QModelIndex& index, int role) const {
  const auto& jobs = controller_.configuredSchedules();
  // The row is checked against the list as it is now, since the controller may have shortened it
  // before the view was reset. Such an index yields an empty value.
  if (!index.isValid() || index.row() >= static_cast<int>(jobs.size())) return {};
  const TarselScheduleItem& job = jobs[static_cast<std::size_t>(index.row())];
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  switch (index.column()) {
    case Account: return q(job.username);
    case Job: return q(job.scheduleTypeString().value_or(""));
    case BackupType: return q(MonitorScheduleTexts::backupTypeString(job).value_or(""));
    case NextStart: {
      // A supplied function decides the clock format; without one the utility's setting is used.
      const bool h24 = twentyFourHourClock ? twentyFourHourClock() : MVUtility::is24HourTimeFormatEnabled();
      return q(MonitorScheduleTexts::scheduleTimeString(job, h24));
    }
    case Frequency: return q(MonitorScheduleTexts::frequencyString(job));
    case Status: return q(MonitorScheduleTexts::statusString(job));
    default: return {};
  }
}

QVariant ScheduleTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The titles must stay in the order of the column enum, because the section number indexes this
  // table directly while data() switches on the enum.
  static const char* const kTitles[] = {"Account", "Job", "Backup Type", "Next Start", "Frequency", "Status"};
  return section >= 0 && section < ColumnCount ? QString::fromLatin1(kTitles[section]) : QVariant();
}

void ScheduleTableModel::reload() {
  // There is no copy to refresh, so a bare reset is enough to make the view ask for every row
  // again. It also drops the selection, which listChanged() then restores.
  beginResetModel();
  endResetModel();
}

SchedulerWindow::SchedulerWindow(TarselSchedulerController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(controller) {
  setObjectName("schedulerSummaryWindow");
  setWindowTitle(q(MVLocalizedString("ApplicationFullName")) + QStringLiteral(" - Scheduled Jobs"));
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  setMinimumSize(820, 360);

  auto* icon = applicationIconLabel(this);
  auto* heading = windowTitleField(this, "schedulerHeading");
  heading->setText(QStringLiteral("Scheduled jobs"));
  auto* subtitle = new QLabel(QStringLiteral("Every backup and restore job scheduled on this computer."), this);
  auto* titles = new QVBoxLayout;
  titles->addWidget(heading);
  titles->addWidget(subtitle);
  titles->addStretch();
  auto* header = new QHBoxLayout;
  header->addWidget(icon);
  header->addLayout(titles, 1);

  table_ = new KeyDownInTableView(this);
  table_->setObjectName("schedulerSummaryTV");
  model_ = new ScheduleTableModel(controller_, this);
  table_->setModel(model_);
  table_->setDelegate(this);
  // Replaces the header before the settings below, which would otherwise be made on the header
  // being discarded.
  table_->setHorizontalHeader(new CustomTableHeaderView(Qt::Horizontal, table_));
  table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The account takes the room the other columns leave; they fit their texts.
  table_->horizontalHeader()->setStretchLastSection(false);
  table_->horizontalHeader()->setMinimumSectionSize(60);
  for (int c = 0; c < ScheduleTableModel::ColumnCount; ++c)
    table_->horizontalHeader()->setSectionResizeMode(
        c, c == ScheduleTableModel::Account ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(24);
  table_->setWordWrap(false);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setShowGrid(false);
  table_->setAlternatingRowColors(true);
  // setModel() gives the table a new selection model, so this connection has to come after it.
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChanged(); });
  // A click on a column title reads the file again at once.
  table_->horizontalHeader()->setSectionsClickable(true);
  connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this] { controller_.ReloadSchedules(); });

  note_ = new QLabel(this);
  note_->setObjectName("schedulerNote");
  note_->hide();

  // ---- toolbar
  toolbar_ = new QToolBar(this);
  toolbar_->setObjectName("Tarsel Scheduler Toolbar Identifier");
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  toolbar_->setIconSize(QSize(24, 24));
  struct Item {
    const char* identifier;
    const char* label;
    QStyle::StandardPixmap icon;
    std::function<void()> action;
  };
  const Item items[] = {
      {"EditItem", "Edit", QStyle::SP_FileDialogDetailedView, [this] { openEditSheet(); }},
      {"ImmediateItem", "Immediate", QStyle::SP_MediaPlay, [this] { controller_.ImmidiatelyRunSchedule(true); }},
      {"RefreshItem", "Refresh", QStyle::SP_BrowserReload, [this] { controller_.ReloadSchedules(); }},
      {"StopTransferItem", "Stop Transfer", QStyle::SP_MediaStop, [this] { controller_.stopRunningSchedule(); }},
      {"DeleteItem", "Delete", QStyle::SP_TrashIcon, [this] { controller_.deleteSchedule(selectedRows()); }},
  };
  for (std::size_t i = 0; i < std::size(items); ++i) {
    // Puts an 8-pixel gap before each button except the first.
    if (i > 0) {
      auto* space = new QWidget(toolbar_);
      space->setFixedWidth(8);
      toolbar_->addWidget(space);
    }
    QAction* a = toolbar_->addAction(style()->standardIcon(items[i].icon), QString::fromLatin1(items[i].label));
    a->setObjectName(items[i].identifier);
    a->setToolTip(QString::fromLatin1(items[i].label));
    // The connection keeps its own copy of the function, so the local items array may go away when
    // the constructor ends.
    connect(a, &QAction::triggered, this, items[i].action);
  }

  // ---- context menu of the table
  menu_ = new QMenu(this);
  QAction* stop = menu_->addAction(QStringLiteral("Stop the scheduled job"));
  stop->setObjectName("stopScheduleFromMenu");
  connect(stop, &QAction::triggered, this, [this] { controller_.stopScheduleFromMenu(); });
  QAction* edit = menu_->addAction(QStringLiteral("Edit the scheduled job"));
  edit->setObjectName("editSchedule");
  connect(edit, &QAction::triggered, this, [this] { openEditSheet(); });
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // Item states are worked out just before the menu opens, so they match the job and selection
    // of that moment. The position arrives in viewport coordinates, hence the viewport's mapping.
    validateMenu();
    menu_->popup(table_->viewport()->mapToGlobal(at));
  });

  settings_ = new ScheduleSettingsView(controller_, this);
  notice_ = new MessageWindow(this);
  notice_->setObjectName("mBackupInProgressAlertMessageSchedulerWindow");
  notice_->hide();

  auto* layout = new QVBoxLayout(this);
  // The menu bar slot places the toolbar along the top edge, outside the layout's margins.
  layout->setMenuBar(toolbar_);
  layout->addLayout(header);
  layout->addWidget(table_, 1);
  layout->addWidget(note_);
  layout->addWidget(settings_);

  answer = [this](const SchedulerAlert& alert) { return ask(alert); };
  // The controller gets a wrapper that looks at the answer member for each alert. Assigning
  // another function to answer later therefore takes effect without a new setAlert() call, and an
  // empty one yields 0.
  controller_.setAlert([this](const SchedulerAlert& alert) { return answer ? answer(alert) : 0; });
  controller_.setShowNotice([this](const std::string& title, const std::string& message) {
    notice_->showMessage(q(title), q(message));
  });
  controller_.areaChanged = [this] { settings_->render(); };
  controller_.sheetChanged = [this] {
    if (sheet_) sheet_->render();
  };

  askToDelete = [this](const std::string& question) {
    AlertPaneWindowController panel(QStringLiteral("Yes"), QStringLiteral("No"), std::nullopt, {}, this);
    // Only a result of 1 counts as consent; any other result keeps the jobs.
    return panel.displayMessage(q(question), q(MVLocalizedString("ApplicationFullName")), true) == 1;
  };
  controller_.listChanged = [this] { listChanged(); };
  // The first fill comes last, when the table, the model and the callbacks are all in place.
  listChanged();
}

SchedulerWindow::~SchedulerWindow() {
  // The callbacks capture this window, so they are removed before windowDidClose(). Whatever the
  // controller does in that call can then no longer reach widgets that are being torn down. The
  // controller itself must still be alive here.
  controller_.listChanged = nullptr;
  controller_.areaChanged = nullptr;
  controller_.sheetChanged = nullptr;
  controller_.setAlert(nullptr);
  controller_.setShowNotice(nullptr);
  controller_.windowDidClose();
}

void SchedulerWindow::showSchedulerMainWindow() {
  controller_.showSchedulerMainWindow();
  // A window already on screen keeps its place and is only brought to the front. A hidden one is
  // sized first, unless a size was set earlier, because placing it depends on the size it will
  // have.
  if (!isVisible()) {
    if (!testAttribute(Qt::WA_Resized)) adjustSize();  // the size it will open with
    placeOverDesktopWindow(this);
  }
  show();
  raise();
  activateWindow();
}

std::vector<std::size_t> SchedulerWindow::selectedRows() const {
  std::vector<std::size_t> rows;
  for (const QModelIndex& i : table_->selectionModel()->selectedRows()) rows.push_back(static_cast<std::size_t>(i.row()));
  // The selection model promises no order. Sorting makes the first entry the topmost row, which
  // selectionChanged() relies on.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void SchedulerWindow::selectRows(const std::vector<std::size_t>& rows) {
  QItemSelection selection;
  for (std::size_t r : rows) {
    // Rows past the end of the present list are skipped. If none remain, the empty selection still
    // clears the old one through ClearAndSelect.
    if (r >= static_cast<std::size_t>(model_->rowCount())) continue;
    selection.select(model_->index(static_cast<int>(r), 0), model_->index(static_cast<int>(r), ScheduleTableModel::ColumnCount - 1));
  }
  table_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void SchedulerWindow::deleteItemFromTableView(KeyDownInTableView*) {
  const auto rows = selectedRows();
  if (rows.empty()) return;
  const std::string question = rows.size() == 1 ? "Do you want to delete the selected scheduled job?"
                                                 : "Do you want to delete the selected scheduled jobs?";
  // The keys keep the toolbar's rule (a running job is refused, a removal
  // resets the scheduler state); only the question differs.
  (void)controller_.deleteSchedulesAtRows(rows, [&] {
    // No refresh while the question is open: the rows must still be the jobs
    // the user chose when the answer comes.
    const bool wasEditing = controller_.isEditing();
    controller_.setEditing(true);
    // With no question function set, the deletion counts as agreed.
    const bool agreed = !askToDelete || askToDelete(question);
    // Puts back the earlier state instead of plain false, so an edit that was already under way is
    // still marked as such after the question closes.
    controller_.setEditing(wasEditing);
    return agreed;
  });
}

void SchedulerWindow::listChanged() {
  // Selecting the row again emits selectionChanged, which would tell the controller about a choice
  // it made itself. The flag holds that back until the table is settled. If several rows were
  // selected before, only the controller's own row comes back.
  reloading_ = true;
  model_->reload();
  if (auto row = controller_.selectedRow()) selectRows({*row});
  reloading_ = false;
}

void SchedulerWindow::selectionChanged() {
  if (reloading_) return;
  const auto rows = selectedRows();
  // The settings area deals with one job, so a multiple selection is reduced to its topmost row:
  // rows 2 and 4 report 2. An empty selection is passed on as no row.
  controller_.tableViewSelectionChanged(rows.empty() ? std::nullopt : std::optional<std::size_t>(rows.front()));
}

void SchedulerWindow::validateMenu() {
  // The flag is true for the stop entry and false for the edit entry, so the object names set in
  // the constructor are part of the logic.
  for (QAction* a : menu_->actions()) a->setEnabled(controller_.validateMenuItem(a->objectName() == "stopScheduleFromMenu"));
}

std::vector<std::string> SchedulerWindow::toolbarDefaultItemIdentifiers() {
  // The item names repeat the object names given to the toolbar actions in the constructor.
  // Nothing links the two lists, so a renamed or added action has to be entered in both.
  return {"EditItem", "", "ImmediateItem", "", "RefreshItem", "", "StopTransferItem", "", "DeleteItem", "|"};
}

void SchedulerWindow::openEditSheet() {
  controller_.editSchedule();
  // The controller decides whether an edit may begin; if it has not opened one, no sheet is
  // created.
  if (!controller_.editorSheet().open) return;
  auto* sheet = new ScheduleEditSheet(controller_, this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet_ = sheet;
  connect(sheet, &QObject::destroyed, this, [this, sheet] {
    // Compares before clearing, because a closed sheet may be destroyed only after a newer one has
    // taken its place. The late signal of the old sheet must not wipe the pointer to the new one.
    if (sheet_ == sheet) sheet_ = nullptr;
  });
  // open() returns at once, unlike exec(), so the sheet's result is handled inside the sheet and
  // not here.
  sheet->open();
}

int SchedulerWindow::ask(const SchedulerAlert& alert) {
  auto title = [&](std::size_t i) -> std::optional<QString> {
    // A button the alert does not name becomes an absent title: with two buttons, title(2) is
    // nullopt and the panel gets no third text.
    return i < alert.buttons.size() ? std::optional<QString>(q(alert.buttons[i])) : std::nullopt;
  };
  AlertPaneWindowController panel(title(0), title(1), title(2), {}, this);
  return static_cast<int>(panel.displayMessage(q(alert.message), q(alert.title), true));
}

void SchedulerWindow::openLogViewerForFile(const std::string& path) {
  if (!logViewer_) logViewer_ = new LogTextWindow(this);
  QFile file(q(path));
  // Reads at most 16 << 20 bytes, that is 16,777,216, so a very large log shows its beginning
  // without being loaded whole.
  if (file.open(QIODevice::ReadOnly))
    logViewer_->showText(QFileInfo(q(path)).fileName(), QString::fromUtf8(file.read(16 << 20)));
  else  // an unreadable file keeps the previous text
    logViewer_->showText(QFileInfo(q(path)).fileName(), logViewer_->textView()->toPlainText());
}

void SchedulerWindow::closeEvent(QCloseEvent* event) {
  // The controller hears of the closing while the window is still visible, then open sheets are
  // dealt with, and only then is the window reported closed. The base class comes last and accepts
  // the event. Hiding the window afterwards leads to hideEvent(), so windowDidClose() has to bear
  // repeated calls.
  controller_.windowWillClose();
  if (controller_.isAnySheetOpened()) controller_.canCloseAllWindows();
  controller_.windowDidClose();
  QWidget::closeEvent(event);
}

void SchedulerWindow::hideEvent(QHideEvent* event) {
  // Also covers a plain hide(), which sends no close event.
  controller_.windowDidClose();
  QWidget::hideEvent(event);
}

}  // namespace tarsel::monitor
