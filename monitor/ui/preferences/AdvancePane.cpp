/*
 * Shows the cleanup settings and the Time Machine folders, and passes the user's changes to the
 * controller, which holds the state. show() copies that state into the widgets, and the
 * controller's onChanged runs it again after a change. The updating_ flag is set during the copy,
 * so the widgets' signals reach the controller only for changes made outside it.
 */
#include "monitor/ui/preferences/AdvancePane.h"

#include <QCheckBox>
#include <QFileIconProvider>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tarsel::monitor {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

AdvancePane::AdvancePane(PreferenceServices services, QWidget* parent) : QWidget(parent), controller_(std::move(services)) {
  setObjectName("advancePane");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* cleanup = new QGroupBox(QStringLiteral("Automatic cleanup"), this);
  auto* grid = new QGridLayout(cleanup);
  autoSync_ = new QCheckBox(QStringLiteral("Remove files from the account after they are deleted on this computer"),
                            cleanup);
  autoSync_->setObjectName("automaticSyncButton");
  grid->addWidget(autoSync_, 0, 0, 1, 3);
  daysLabel_ = new QLabel(QStringLiteral("After this many days:"), cleanup);
  days_ = new QSpinBox(cleanup);
  days_->setObjectName("mNumberOfDays");
  days_->setRange(1, 365);
  percentLabel_ = new QLabel(QStringLiteral("At most this share of the backed-up files:"), cleanup);
  percent_ = new QSpinBox(cleanup);
  percent_->setObjectName("mPercentageOfFiles");
  percent_->setRange(1, 100);
  percent_->setSuffix(QStringLiteral(" %"));
  grid->addWidget(daysLabel_, 1, 0);
  grid->addWidget(days_, 1, 1);
  grid->addWidget(percentLabel_, 2, 0);
  grid->addWidget(percent_, 2, 1);
  grid->setColumnStretch(2, 1);
  layout->addWidget(cleanup);

  auto* tm = new QGroupBox(QStringLiteral("Time Machine backup"), this);
  auto* column = new QVBoxLayout(tm);
  table_ = new QTableWidget(0, 1, tm);
  table_->setObjectName("mTableView");
  table_->horizontalHeader()->hide();
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setShowGrid(false);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setIconSize(QSize(16, 16));
  table_->setMinimumHeight(120);
  column->addWidget(table_);
  // A child of the viewport, so the message lies over the table's own area. The width given here
  // is provisional; show() fits it to the viewport.
  message_ = new QLabel(table_->viewport());
  message_->setObjectName("mDefaultLabel");
  message_->setAlignment(Qt::AlignCenter);
  message_->setGeometry(0, 40, 460, 24);
  layout->addWidget(tm, 1);

  // By now the widgets that show() touches exist. The hook is set before initialize(), so a change
  // reported from there is drawn.
  controller_.onChanged = [this] { show(); };
  connect(autoSync_, &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_) controller_.automaticSync(on);
  });
  connect(days_, &QSpinBox::valueChanged, this, [this](int v) {
    if (!updating_) controller_.NumberOfDaysDidChange(v);
  });
  connect(percent_, &QSpinBox::valueChanged, this, [this](int v) {
    if (!updating_) controller_.PercentageOfFilesDidChange(v);
  });
  connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    // The items are not editable, so the check box is the user's only way to change one. The
    // controller gets just the row number, which therefore has to equal the index in rows().
    if (!updating_) controller_.toggleCheckBoxSate(static_cast<std::size_t>(item->row()));
  });
  controller_.initialize();
  controller_.monitorVolumes();
}

// Draws explicitly after reading the preferences, so the widgets are up to date whether or not the
// controller reports a change.
void AdvancePane::load() {
  controller_.loadPrefrences();
  show();
}

void AdvancePane::show() {
  // setChecked() and setValue() emit the signals connected in the constructor. Without this flag a
  // redraw would come back as user input, and filling the table could toggle rows in the
  // controller.
  updating_ = true;
  const bool storage = controller_.isStorageServiceAccount();
  autoSync_->setObjectName(storage ? "automaticSyncButtonForVexlo" : "automaticSyncButton");
  autoSync_->setChecked(controller_.automaticSyncOn());
  for (QWidget* w : {static_cast<QWidget*>(daysLabel_), static_cast<QWidget*>(days_),
                     static_cast<QWidget*>(percentLabel_), static_cast<QWidget*>(percent_)})
    w->setVisible(storage);
  // QSpinBox clamps to its range: 0 days would show as 1 and 400 as 365. The clamped number is not
  // sent back, since updating_ is set.
  days_->setValue(static_cast<int>(controller_.numberOfDays()));
  percent_->setValue(static_cast<int>(controller_.percentageOfFiles()));
  const auto& rows = controller_.rows();
  // Shrinking the table deletes the surplus items; setItem() below takes ownership of each new
  // item and deletes the one it replaces.
  table_->setRowCount(static_cast<int>(rows.size()));
  const QIcon icon = QFileIconProvider().icon(QFileIconProvider::Drive);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto* item = new QTableWidgetItem(icon, q(controller_.rowTitle(i)));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(rows[i].checkState ? Qt::Checked : Qt::Unchecked);
    item->setToolTip(q(rows[i].Path));
    table_->setItem(static_cast<int>(i), 0, item);
  }
  const std::string message = controller_.defaultMessage();
  message_->setText(q(message));
  // An empty message means there is nothing to say, and the label is hidden so that it doesn't
  // cover the rows.
  message_->setVisible(!message.empty());
  message_->resize(table_->viewport()->width(), 24);
  updating_ = false;
}

}  // namespace tarsel::monitor
