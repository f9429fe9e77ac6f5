/*
 * Lets the user edit two exclusion lists, one of paths and one of name parts, each in a table with
 * add and remove controls. Edits go to the controller, whose onChanged leads to reload(), which
 * rebuilds both item models from the controller's rows. Model row i is therefore the controller's
 * row i, and plain row numbers are enough to name an entry. The updating_ flag makes the change
 * handlers ignore signals raised by the rebuild itself.
 */
#include "monitor/ui/preferences/ExcludePane.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyle>
#include <QVBoxLayout>

namespace tarsel::monitor {

namespace {

using Table = ExcludeViewController::Table;
using MenuItem = ExcludeViewController::MenuItem;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Sets the model here because setModel() also installs a new selection model; the constructor's
// selection connections must be made after this. Single selection of whole rows is what
// selectedRow() relies on.
KeyDownInTableView* makeTable(QWidget* parent, QStandardItemModel* model, const char* name) {
  auto* t = new KeyDownInTableView(parent);
  t->setObjectName(name);
  t->setModel(model);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  t->verticalHeader()->hide();
  t->horizontalHeader()->setStretchLastSection(true);
  t->setShowGrid(false);
  t->setIconSize(QSize(16, 16));
  t->setContextMenuPolicy(Qt::CustomContextMenu);
  t->setMinimumHeight(150);
  t->verticalHeader()->setDefaultSectionSize(22);
  return t;
}

QPushButton* smallButton(QWidget* parent, const QString& title, const char* name) {
  auto* b = new QPushButton(title, parent);
  b->setObjectName(name);
  b->setFixedSize(28, 24);
  return b;
}

}  // namespace

ExcludePane::ExcludePane(PreferenceServices services, QWidget* parent) : QWidget(parent), controller_(std::move(services)) {
  setObjectName("excludePane");
  exclusionModel_ = new QStandardItemModel(0, 2, this);
  exclusionModel_->setHorizontalHeaderLabels({QStringLiteral(""), QStringLiteral("Excluded files and folders")});
  partialModel_ = new QStandardItemModel(0, 2, this);
  partialModel_->setHorizontalHeaderLabels({QStringLiteral(""), QStringLiteral("Names containing")});
  exclusions_ = makeTable(this, exclusionModel_, "exclusionTable");
  partials_ = makeTable(this, partialModel_, "partialTable");
  exclusions_->setDelegate(this);
  partials_->setDelegate(this);
  exclusions_->setColumnWidth(0, 28);
  partials_->setColumnWidth(0, 28);

  addPath_ = smallButton(this, QStringLiteral("+"), "addExclusionButton");
  removePath_ = smallButton(this, QStringLiteral("\u2212"), "removeExclusionButton");
  addPartial_ = smallButton(this, QStringLiteral("+"), "addPartialButton");
  removePartial_ = smallButton(this, QStringLiteral("\u2212"), "removePartialButton");
  hidden_ = new QCheckBox(QStringLiteral("Exclude hidden files and folders"), this);
  hidden_->setObjectName("excludeHiddenCheckBox");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Adds one titled block to the layout. Both tables have stretch 1, so they share the spare
  // height equally while the buttons keep their size.
  auto section = [&](const QString& title, KeyDownInTableView* table, QPushButton* add, QPushButton* remove) {
    auto* label = new QLabel(title, this);
    label->setWordWrap(true);
    layout->addWidget(label);
    layout->addWidget(table, 1);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(2);
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch(1);
    layout->addLayout(buttons);
  };
  section(QStringLiteral("Files and folders that backups leave out:"), exclusions_, addPath_, removePath_);
  section(QStringLiteral("Files and folders whose names contain:"), partials_, addPartial_, removePartial_);
  layout->addWidget(hidden_);

  // The default chooser, held in a replaceable function. The dialog is modal, so the call returns
  // only when it closes; cancelling gives an empty list.
  choosePaths = [this] {
    std::vector<std::string> out;
    QFileDialog dialog(this, QStringLiteral("Exclude"));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setOption(QFileDialog::DontUseNativeDialog, false);
    if (dialog.exec() == QDialog::Accepted)
      for (const QString& f : dialog.selectedFiles()) out.push_back(f.toStdString());
    return out;
  };

  menu_ = new QMenu(this);
  // Both hooks are set before loadView(), so changes reported while the lists load already reach
  // the tables.
  controller_.onChanged = [this] { reload(); };
  // Opens the in-place editor on the name column. The row must already be in partialModel_,
  // because an index outside the model is invalid and can't be edited.
  controller_.onEditPartialRow = [this](std::size_t row) {
    const QModelIndex index = partialModel_->index(static_cast<int>(row), 1);
    partials_->setCurrentIndex(index);
    partials_->edit(index);
  };

  connect(addPath_, &QPushButton::clicked, this, [this] { addPaths(); });
  connect(removePath_, &QPushButton::clicked, this, [this] {
    // Without a selected row the click is ignored, so the controller is never given a made-up row
    // number.
    if (auto row = selectedRow(exclusions_)) controller_.removeFilesFromExclusionList(*row);
  });
  connect(addPartial_, &QPushButton::clicked, this, [this] { controller_.addPartialPathToExclusionList(); });
  connect(removePartial_, &QPushButton::clicked, this, [this] {
    if (auto row = selectedRow(partials_)) controller_.removePartialPathFromExclusionList(*row);
  });
  connect(hidden_, &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_) controller_.setExcludeHidden(on);
  });
  connect(exclusionModel_, &QStandardItemModel::itemChanged, this, [this](QStandardItem* item) {
    // Column 0 holds the check box. The path column is not editable, and changes there are not
    // passed on.
    if (updating_ || item->column() != 0) return;
    controller_.toggleCheckBoxState(Table::Exclusion, static_cast<std::size_t>(item->row()));
  });
  connect(partialModel_, &QStandardItemModel::itemChanged, this, [this](QStandardItem* item) {
    if (updating_) return;
    const auto row = static_cast<std::size_t>(item->row());
    // The two columns mean different edits: column 0 is a tick, column 1 a name typed in place.
    // The controller is told only that a tick changed, not its new state, so a redraw must not get
    // this far.
    if (item->column() == 0)
      controller_.toggleCheckBoxState(Table::Partial, row);
    else
      controller_.setPartialName(row, item->text().toStdString());
  });
  for (KeyDownInTableView* t : {exclusions_, partials_}) {
    connect(t->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChanged(); });
    connect(t, &QWidget::customContextMenuRequested, this, [this, t](const QPoint& at) {
      // The requested position is in viewport coordinates, so the viewport does the mapping.
      // popup() returns at once, which is why the menu is a member and not a local object.
      contextMenuFor(t)->popup(t->viewport()->mapToGlobal(at));
    });
  }
  controller_.loadView();
  // Sets the buttons' first state even if loading the lists raised no change.
  selectionChanged();
}

// Gives the selected row or nullopt. In single selection mode the first row is also the only one.
std::optional<std::size_t> ExcludePane::selectedRow(KeyDownInTableView* table) const {
  const auto rows = table->selectionModel()->selectedRows();
  if (rows.isEmpty()) return std::nullopt;
  return static_cast<std::size_t>(rows.first().row());
}

// Asks the controller for the state of the buttons, passing nullopt where nothing is selected. It
// does not look at updating_, so it can also run while reload() is changing the tables.
void ExcludePane::selectionChanged() {
  removePath_->setEnabled(controller_.removeButtonEnabled(Table::Exclusion, selectedRow(exclusions_)));
  removePartial_->setEnabled(controller_.removeButtonEnabled(Table::Partial, selectedRow(partials_)));
  addPartial_->setEnabled(controller_.partialAddEnabled());
}

// The chooser's result is passed on as it is, so the controller also receives the empty list of a
// cancelled dialog.
void ExcludePane::addPaths() {
  if (!choosePaths) return;
  controller_.openPanelDidEnd(choosePaths());
}

// A table other than exclusions_ is taken to be the name table.
void ExcludePane::deleteItemFromTableView(KeyDownInTableView* table) {
  controller_.deleteItemFromTableView(table == exclusions_ ? Table::Exclusion : Table::Partial, selectedRow(table));
}

QMenu* ExcludePane::contextMenuFor(KeyDownInTableView* table) {
  // One menu serves both tables. Clearing it deletes the actions it owns, along with their
  // connections, so the returned menu holds its entries only until the next call.
  menu_->clear();
  // The rows are read once, when the menu is built. The Remove entries keep them by value, so a
  // selection change while the menu is open doesn't move the removal to another row.
  const auto pathRow = selectedRow(exclusions_);
  const auto partialRow = selectedRow(partials_);
  auto add = [&](const QString& title, MenuItem item, std::function<void()> run) {
    QAction* a = menu_->addAction(title);
    // Both selected rows are passed whichever table was clicked; the controller picks the one that
    // matters for the item.
    a->setEnabled(controller_.validateMenuItem(item, pathRow, partialRow));
    connect(a, &QAction::triggered, this, std::move(run));
  };
  if (table == exclusions_) {
    add(QStringLiteral("Add Files and Folders\u2026"), MenuItem::AddPaths, [this] { addPaths(); });
    add(QStringLiteral("Remove"), MenuItem::RemoveExclusion, [this, pathRow] {
      if (pathRow) controller_.removeFilesFromExclusionList(*pathRow);
    });
  } else {
    add(QStringLiteral("Add Name"), MenuItem::AddPartial, [this] { controller_.addPartialPathToExclusionList(); });
    add(QStringLiteral("Remove"), MenuItem::RemovePartial, [this, partialRow] {
      if (partialRow) controller_.removePartialPathFromExclusionList(*partialRow);
    });
  }
  return menu_;
}

// Rebuilds both tables from scratch, deleting the old items with their rows. The models own the
// new items once they are appended.
void ExcludePane::reload() {
  updating_ = true;
  QFileIconProvider icons;
  const QIcon fileIcon = icons.icon(QFileIconProvider::File);
  const QIcon folderIcon = icons.icon(QFileIconProvider::Folder);
  // Default rows are fixed: their text is greyed like a disabled control's.
  const QBrush lockedText(QColor(0x80, 0x80, 0x80));
  exclusionModel_->removeRows(0, exclusionModel_->rowCount());
  const auto& rows = controller_.exclusionRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool locked = controller_.isDefaultRow(Table::Exclusion, i);
    auto* check = new QStandardItem();
    check->setCheckable(true);
    check->setCheckState(rows[i].state() == 1 ? Qt::Checked : Qt::Unchecked);
    // A locked row lacks the enabled and checkable flags, so the user can't change its tick. The
    // box is still drawn, because the check state is stored separately from the flags.
    check->setFlags(locked ? Qt::ItemIsSelectable : (Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable));
    auto* path = new QStandardItem(rows[i].isAFile() ? fileIcon : folderIcon, q(rows[i].name()));
    // Items are editable by default; setting the flags without ItemIsEditable keeps the path from
    // being typed over.
    path->setFlags(locked ? Qt::ItemIsSelectable : (Qt::ItemIsSelectable | Qt::ItemIsEnabled));
    if (locked) path->setForeground(lockedText);
    exclusionModel_->appendRow({check, path});
  }
  partialModel_->removeRows(0, partialModel_->rowCount());
  const auto& partial = controller_.partialRows();
  // The first default name is the one shown with a folder icon; the others get the file icon. The
  // list must not be empty, since front() needs an element.
  const std::string localName = controller_.defaultPartialNames().front();
  for (std::size_t i = 0; i < partial.size(); ++i) {
    const bool locked = controller_.isDefaultRow(Table::Partial, i);
    auto* check = new QStandardItem();
    check->setCheckable(true);
    check->setCheckState(partial[i].state() == 1 ? Qt::Checked : Qt::Unchecked);
    // Unlike in the path table, the tick of a default name can be changed; only the name beside it
    // is fixed.
    check->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    auto* name = new QStandardItem(partial[i].name() == localName ? folderIcon : fileIcon, q(partial[i].name()));
    if (locked) name->setForeground(lockedText);
    // Rows that are not defaults are editable in place, which is what leads to setPartialName()
    // through itemChanged.
    name->setFlags(locked ? Qt::ItemIsSelectable : (Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable));
    partialModel_->appendRow({check, name});
  }
  hidden_->setChecked(controller_.excludeHidden());
  // After a rebuild a row number may stand for another entry, so no selection is carried over.
  exclusions_->clearSelection();
  partials_->clearSelection();
  updating_ = false;
  // Needed even when the selection was already empty and no signal came, because the add and
  // remove buttons also depend on the controller's state.
  selectionChanged();
}

}  // namespace tarsel::monitor
