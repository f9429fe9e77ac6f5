/*
 * Draws the state of a running job from a model and holds no progress logic of its own. The
 * constructor builds the widgets once, and apply() then copies a whole ProgressWindowModel into
 * them: texts, visibility, bar mode and button titles. Clicks go out through onPauseResume and
 * onStop, and the window itself changes nothing until the next apply().
 */
#include "monitor/ui/windows/ProgressWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarsel::monitor {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Makes an empty label with an object name for lookup; its text cannot be selected.
QLabel* label(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  return l;
}

}  // namespace

ProgressWindow::ProgressWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("scScheduleprogresswindow");
  setMinimumWidth(460);
  auto* layout = new QVBoxLayout(this);
  status_ = label(this, "scProceesStatus");
  QFont bold = status_->font();
  bold.setBold(true);
  status_->setFont(bold);
  file_ = label(this, "scFilePath");
  file_->setWordWrap(true);
  bar_ = new QProgressBar(this);
  bar_->setObjectName("scLevelIndicator");
  bar_->setRange(0, 100);
  // The bar draws no number, as percentage_ shows it as text.
  bar_->setTextVisible(false);
  auto* row = new QHBoxLayout();
  speed_ = label(this, "scSpeedText");
  percentage_ = label(this, "scPercentageText");
  row->addWidget(speed_);
  row->addStretch();
  row->addWidget(percentage_);
  elapsed_ = label(this, "scElapsedTime");
  estimated_ = label(this, "scEstimatedTime");
  // The deduplication labels share one container, so apply() can hide them together and their
  // space goes too.
  dedupGroup_ = new QWidget(this);
  dedupGroup_->setObjectName("scProgressStatusView_Dedup");
  auto* dedup = new QVBoxLayout(dedupGroup_);
  dedup->setContentsMargins(0, 0, 0, 0);
  elapsedDedup_ = label(dedupGroup_, "scElapsedTime_Dedup");
  estimatedDedup_ = label(dedupGroup_, "scEstimatedTime_Dedup");
  remainingDedup_ = label(dedupGroup_, "scRemaingFiles_Dedup");
  completedDedup_ = label(dedupGroup_, "scCompletedFiles_Dedup");
  for (QLabel* l : {elapsedDedup_, estimatedDedup_, remainingDedup_, completedDedup_}) dedup->addWidget(l);
  elapsedDrive_ = label(this, "scElapsedTime_NetworkDrive");
  auto* buttons = new QHBoxLayout();
  pause_ = new QPushButton("Pause", this);
  pause_->setObjectName("scPauseButton");
  stop_ = new QPushButton("Stop", this);
  stop_->setObjectName("scStopButton");
  buttons->addStretch();
  buttons->addWidget(pause_);
  buttons->addWidget(stop_);
  // The element type is spelled out because the list mixes QLabel and QProgressBar pointers, from
  // which no common type would be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{status_, file_, bar_}) layout->addWidget(w);
  layout->addLayout(row);
  for (QWidget* w : std::initializer_list<QWidget*>{elapsed_, estimated_, dedupGroup_, elapsedDrive_})
    layout->addWidget(w);
  layout->addLayout(buttons);
  QObject::connect(pause_, &QPushButton::clicked, this, [this] {
    // Passes the tag of the last applied model, so the receiver learns which action the button
    // stood for when it was clicked.
    if (onPauseResume) onPauseResume(pauseTag_);
  });
  QObject::connect(stop_, &QPushButton::clicked, this, [this] {
    if (onStop) onStop();
  });
}

// Each call overwrites the whole window, so the model must be complete: a text left empty clears
// its label.
void ProgressWindow::apply(const ProgressWindowModel& m) {
  setWindowTitle(q(m.title));
  status_->setText(q(m.statusLine));
  file_->setText(q(m.fileLine));
  speed_->setText(q(m.speed));
  percentage_->setText(q(m.percentageText));
  elapsed_->setText(q(m.elapsed));
  estimated_->setText(q(m.estimated));
  elapsed_->setVisible(m.plainTimesVisible);
  estimated_->setVisible(m.plainTimesVisible);
  dedupGroup_->setVisible(m.dedupGroupVisible);
  elapsedDedup_->setText(q(m.elapsedDedup));
  // Only counts while the group is visible too; a hidden parent hides the label whatever its own
  // flag says.
  elapsedDedup_->setVisible(m.elapsedDedupVisible);
  estimatedDedup_->setText(q(m.estimatedDedup));
  estimatedDedup_->setVisible(m.estimatedDedupVisible);
  remainingDedup_->setText(q(m.remainingDedup));
  remainingDedup_->setVisible(m.remainingDedupVisible);
  completedDedup_->setText(q(m.completedDedup));
  completedDedup_->setVisible(m.completedDedupVisible);
  elapsedDrive_->setText(q(m.elapsedNetworkDrive));
  elapsedDrive_->setVisible(m.elapsedNetworkDriveVisible);
  // One bar: determinate with the level, or busy (range 0-0) until
  // percentages arrive.
  if (m.levelVisible) {
    // The range must be restored before the value, because an earlier busy phase may have left it
    // at 0-0. The cast drops any fraction, so 42.9 gives 42, and QProgressBar ignores a value
    // outside 0 to 100. If both visibility flags are set, the level wins.
    bar_->setRange(0, 100);
    bar_->setValue(static_cast<int>(m.level));
    bar_->setVisible(true);
  } else if (m.indeterminateVisible) {
    bar_->setRange(0, 0);
    bar_->setVisible(true);
  } else {
    bar_->setVisible(false);
  }
  // Stored together with the title from the same model, so the label and the tag sent on a click
  // agree.
  pauseTag_ = m.pauseTag;
  pause_->setText(q(m.pauseTitle));
  pause_->setToolTip(q(m.pauseToolTip));
  pause_->setVisible(m.pauseVisible);
  stop_->setVisible(m.stopVisible);
  // Comes last, when the texts and visibility are settled, so the window shrinks or grows to what
  // is shown.
  adjustSize();
}

}  // namespace tarsel::monitor
