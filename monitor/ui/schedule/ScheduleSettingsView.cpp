/*
 * Builds the settings widgets in a two-column grid, passes each user action to the controller and
 * redraws everything from the controller's settings area. The constructor creates the widgets,
 * places them through a small row helper, connects the signals and ends with render(). Handlers
 * store the new value in the controller first and then report the change; they do not redraw the
 * view themselves. A later render() call brings the widgets in line with what the controller
 * decided, with drawing_ and signal blockers keeping those assignments from looking like user
 * input.
 */
#include "monitor/ui/schedule/ScheduleSettingsView.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "monitor/core/schedule/TarselSchedulerController.h"
#include "monitor/ui/WindowLook.h"
#include "monitor/ui/schedule/ScheduleViewHelpers.h"

namespace tarsel::monitor {

using scheduleview::q;
using scheduleview::toQt;
using scheduleview::fromQt;
using scheduleview::apply;

namespace {

// The parent owns the button. No click action is connected; the button exists for its tool tip,
// which the caller or render() sets afterwards.
QToolButton* helpButton(QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setText(QStringLiteral("?"));
  b->setAutoRaise(true);
  b->setFixedSize(20, 20);
  return b;
}

constexpr const char* kLockTip = "This option has been locked by Administrator. Contact your Administrator to unlock it.";

}  // namespace

QPixmap ScheduleSettingsView::lockPixmap() {
  QPixmap pm(16, 16);
  // A new QPixmap has undefined contents, so it is cleared before painting; the area around the
  // padlock stays see-through.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(90, 90, 90), 2));
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so 0 to 180
  // * 16 draws the upper half of the ellipse. Its box spans y 1.5 to 10.5, which puts the middle
  // at y 6, exactly where the two straight legs below begin.
  p.drawArc(QRectF(4, 1.5, 8, 9), 0, 180 * 16);
  p.drawLine(QPointF(4, 6), QPointF(4, 8));
  p.drawLine(QPointF(12, 6), QPointF(12, 8));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(196, 140, 36));
  // Painted after the legs, which reach y 8, so the body starting at y 7 covers their lower ends
  // and the parts join without a gap.
  p.drawRoundedRect(QRectF(2, 7, 12, 8), 1.5, 1.5);
  p.setBrush(QColor(70, 50, 10));
  p.drawEllipse(QPointF(8, 10.5), 1.4, 1.4);
  return pm;
}

ScheduleSettingsView::ScheduleSettingsView(TarselSchedulerController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName("scheduleSettingsArea");
  scheduleview::greyWhenDisabled(this);
  // The index fixes the meaning of each lock: 0 time, 1 frequency, 2 cut-off, 3 e-mail. The grid
  // rows below and the end of render() use the same numbers, so a change of order has to be made
  // in all three places.
  for (std::size_t i = 0; i < locks_.size(); ++i) {
    static const char* const kNames[] = {"timeLock", "frequencyLock", "cutoffLock", "emailLock"};
    locks_[i] = new QLabel(this);
    locks_[i]->setObjectName(kNames[i]);
    locks_[i]->setPixmap(lockPixmap());
    locks_[i]->setToolTip(QString::fromLatin1(kLockTip));
    locks_[i]->setFixedSize(16, 16);
    locks_[i]->hide();
  }

  startLabel_ = new QLabel(this);
  startLabel_->setObjectName("mStartTimeLabel");
  scheduleTime_ = new QDateTimeEdit(this);
  scheduleTime_->setObjectName("scheduleTimeField");
  // Only the time is displayed, but the field still holds a date. The date last set by render()
  // therefore travels along in the value given to the controller when the user edits the time.
  scheduleTime_->setDisplayFormat(QStringLiteral("hh:mm AP"));
  startHelp_ = helpButton(this, "backupStartTimeToolTipBtn");

  daily_ = new QCheckBox(this);
  daily_->setObjectName("dailyScheduleJobButton");
  dailyHelp_ = helpButton(this, "dailyScheduleTooltipBtn");
  auto* dayRow = new QWidget(this);
  dayRow->setObjectName("mDayMatrix");
  auto* dayLayout = new QHBoxLayout(dayRow);
  dayLayout->setContentsMargins(0, 0, 0, 0);
  // Sunday is day 0. The same index is passed to setAreaDay() and used to read the area's days in
  // render().
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int d = 0; d < 7; ++d) {
    days_[static_cast<std::size_t>(d)] = new QCheckBox(QString::fromLatin1(kDays[d]), dayRow);
    days_[static_cast<std::size_t>(d)]->setObjectName(QStringLiteral("day%1").arg(d));
    dayLayout->addWidget(days_[static_cast<std::size_t>(d)]);
  }
  daysHelp_ = helpButton(this, "daysTooltipBtn");
  immediate_ = new QCheckBox(this);
  immediate_->setObjectName("startImmediateJobButton");

  cutoff_ = new QCheckBox(this);
  cutoff_->setObjectName("enableCutoffForScheduleJobPreferenceButton");
  cutoffTime_ = new QTimeEdit(this);
  cutoffTime_->setObjectName("cutoffTime");
  cutoffTime_->setDisplayFormat(QStringLiteral("hh:mm AP"));
  // Shown until the controller supplies a cut-off value. It is set before the signal is connected,
  // so it is not reported as an edit.
  cutoffTime_->setTime(QTime(5, 0));
  cutoffHelp_ = helpButton(this, "cuttOffTimeHelpBtn");
  cutoffHelp_->setToolTip(QStringLiteral("The scheduled backup stops at this time of day if it is still running."));

  desktop_ = new QCheckBox(this);
  desktop_->setObjectName("desktopNotificationButton");
  missed_ = new QCheckBox(this);
  missed_->setObjectName("shouldStartMissedScheduleBackupButton");

  email_ = new QCheckBox(this);
  email_->setObjectName("enableEmailIDNotificationForScheduleJobPreferenceButton");
  emailField_ = new QLineEdit(this);
  emailField_->setObjectName("mUserEmailField");
  emailField_->setPlaceholderText(QStringLiteral("name@example.com, other@example.com"));
  notifyAlways_ = new QRadioButton(QStringLiteral("Always"), this);
  notifyFailure_ = new QRadioButton(QStringLiteral("On failure"), this);
  notifyGroup_ = new QButtonGroup(this);
  // The explicit ids are the tags exchanged with the controller: a click passes 0 or 1 to
  // notifyMeSelected(), and render() compares notifyMeTag with 1. The group also keeps the two
  // buttons exclusive.
  notifyGroup_->addButton(notifyAlways_, 0);
  notifyGroup_->addButton(notifyFailure_, 1);
  notifyBox_ = new QWidget(this);
  auto* notifyBox = notifyBox_;
  notifyBox->setObjectName("notifyMe");
  auto* notifyLayout = new QHBoxLayout(notifyBox);
  notifyLayout->setContentsMargins(0, 0, 0, 0);
  notifyLayout->addWidget(new QLabel(QStringLiteral("Notify me:"), notifyBox));
  // Adding the buttons to this layout makes notifyBox their parent, so enabling or disabling the
  // box in render() covers the label and both choices at once.
  notifyLayout->addWidget(notifyAlways_);
  notifyLayout->addWidget(notifyFailure_);
  notifyTip_ = helpButton(this, "notifyToolTipBtn");
  note_ = new QLabel(this);
  note_->setObjectName("noteText");
  note_->setWordWrap(true);
  save_ = new QPushButton(QStringLiteral("Save"), this);
  save_->setObjectName("saveChanges");
  styleBrandButton(save_);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(4, 8, 4, 4);
  grid->setHorizontalSpacing(8);
  // Puts the label in column 0 and the remaining widgets, followed by the lock, side by side in
  // column 1. Label and lock may both be null: row 2 has neither, so its first cell stays empty
  // and the check box lines up with the fields above. The stretch at the end keeps the widgets to
  // the left.
  auto row = [&](int r, QWidget* label, std::initializer_list<QWidget*> rest, QLabel* lock) {
    if (label) grid->addWidget(label, r, 0);
    auto* h = new QHBoxLayout;
    for (QWidget* w : rest) h->addWidget(w);
    if (lock) h->addWidget(lock);  // beside what it locks
    h->addStretch(1);
    grid->addLayout(h, r, 1);
  };
  row(0, startLabel_, {scheduleTime_, startHelp_}, locks_[0]);
  // A label cell takes one widget, so the daily switch and its help button share a container.
  auto* dailyBox = new QWidget(this);
  auto* dailyLayout = new QHBoxLayout(dailyBox);
  dailyLayout->setContentsMargins(0, 0, 0, 0);
  dailyLayout->addWidget(daily_);
  dailyLayout->addWidget(dailyHelp_);
  dailyLayout->addStretch(1);
  row(1, dailyBox, {dayRow, daysHelp_}, locks_[1]);
  row(2, nullptr, {immediate_}, nullptr);
  row(3, cutoff_, {cutoffTime_, cutoffHelp_}, locks_[2]);
  row(4, nullptr, {desktop_, missed_}, nullptr);
  row(5, email_, {emailField_}, locks_[3]);
  row(6, nullptr, {notifyBox, notifyTip_}, nullptr);
  grid->addWidget(note_, 7, 0, 1, 2);
  auto* saveRow = new QHBoxLayout;
  saveRow->addStretch(1);
  saveRow->addWidget(save_);
  grid->addLayout(saveRow, 8, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  emailField_->setMinimumWidth(320);

  // ---- the user's actions
  connect(scheduleTime_, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime& t) {
    // The signal also fires for values set by code. Letting render() through here would mark the
    // start time as changed by the user just because another job was drawn.
    if (drawing_) return;
    controller_.setAreaScheduleTime(fromQt(t));
    controller_.scheduleSettingsChanged("scheduleTime", true);
  });
  connect(daily_, &QCheckBox::clicked, this, [this](bool on) { controller_.setDailyJob(on); });
  for (int d = 0; d < 7; ++d)
    connect(days_[static_cast<std::size_t>(d)], &QCheckBox::clicked, this, [this, d](bool on) {
      // The day is stored before getSelectedDays() is called, so that call works on the row
      // including this click.
      controller_.setAreaDay(d, on);
      controller_.getSelectedDays();
    });
  connect(immediate_, &QCheckBox::clicked, this, [this](bool on) { controller_.ImmidiatelyRunSchedule(on); });
  connect(cutoff_, &QCheckBox::clicked, this, [this](bool on) { controller_.scheduleSettingsChanged("enableCuttoff", on); });
  connect(cutoffTime_, &QTimeEdit::timeChanged, this, [this](const QTime& t) {
    if (drawing_) return;
    // Today's date only completes the time into a full time value; render() uses just the time of
    // day when it reads the value back.
    controller_.setAreaCutoffTime(fromQt(QDateTime(QDate::currentDate(), t)));
    controller_.cutoffTimeEdited();
  });
  // Kept with the e-mail settings in the notification details: a change is
  // saved like one of them.
  connect(desktop_, &QCheckBox::clicked, this, [this](bool on) {
    controller_.setAreaDesktopNotification(on);
    controller_.notifyMe();
  });
  connect(missed_, &QCheckBox::clicked, this, [this](bool on) {
    controller_.setAreaStartMissed(on);
    controller_.notifyMe();
  });
  connect(email_, &QCheckBox::clicked, this, [this](bool on) { controller_.sendEmailNotificationButtonStateToggle(on); });
  connect(emailField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_.controlTextDidChange(text.toStdString()); });
  // idClicked comes from user clicks only, so the setChecked() call in render() cannot loop back
  // through it.
  connect(notifyGroup_, &QButtonGroup::idClicked, this, [this](int tag) { controller_.notifyMeSelected(tag); });
  connect(save_, &QPushButton::clicked, this, [this] { controller_.saveChanges(); });
  render();
}

void ScheduleSettingsView::render() {
  const ScheduleSettingsArea& a = controller_.settingsArea();
  drawing_ = true;
  // Silences the two time fields, whose change signals fire for assignments too. The other
  // connected signals, clicked, textEdited and idClicked, react only to the user and need no
  // blocking.
  const QSignalBlocker b1(scheduleTime_), b2(cutoffTime_);
  startLabel_->setText(q(a.startTimeLabel));
  apply(scheduleTime_, a.scheduleTimeField);
  // With no start time in the area, the field keeps the value it showed before; whether it can be
  // seen or edited is settled by the line above.
  if (a.scheduleTime) scheduleTime_->setDateTime(toQt(*a.scheduleTime));
  apply(daily_, a.dailyScheduleJobButton);
  daily_->setChecked(a.dailyScheduleJobButton.on);
  daily_->setText(q(a.dailyScheduleJobButton.title));
  for (int d = 0; d < 7; ++d) {
    days_[static_cast<std::size_t>(d)]->setChecked(a.days[static_cast<std::size_t>(d)]);
    // One flag governs all seven days, so they are enabled or disabled together while each keeps
    // its own check.
    days_[static_cast<std::size_t>(d)]->setEnabled(a.dayMatrixEnabled);
  }
  apply(immediate_, a.startImmediateJobButton);
  immediate_->setChecked(a.startImmediateJobButton.on);
  immediate_->setText(q(a.startImmediateJobButton.title));
  apply(cutoff_, a.enableCutoffForScheduleJobPreferenceButton);
  cutoff_->setChecked(a.enableCutoffForScheduleJobPreferenceButton.on);
  cutoff_->setText(q(a.enableCutoffForScheduleJobPreferenceButton.title));
  apply(cutoffTime_, a.cutoffTime);
  // The time of day is what counts (the edit holds no date of its own).
  if (a.cutoffTimeValue) cutoffTime_->setTime(toQt(*a.cutoffTimeValue).time());
  apply(desktop_, a.desktopNotificationButton);
  desktop_->setChecked(a.desktopNotificationButton.on);
  desktop_->setText(q(a.desktopNotificationButton.title));
  apply(missed_, a.shouldStartMissedScheduleBackupButton);
  missed_->setChecked(a.shouldStartMissedScheduleBackupButton.on);
  missed_->setText(q(a.shouldStartMissedScheduleBackupButton.title));
  apply(email_, a.enableEmailIDNotificationForScheduleJobPreferenceButton);
  email_->setChecked(a.enableEmailIDNotificationForScheduleJobPreferenceButton.on);
  email_->setText(q(a.enableEmailIDNotificationForScheduleJobPreferenceButton.title));
  apply(emailField_, a.mUserEmailField);
  // Replacing equal text would still send the cursor to the end, which would disturb a user typing
  // in the middle of the address list when the controller asks for a redraw.
  if (emailField_->text() != q(a.emailText)) emailField_->setText(q(a.emailText));
  // The tag is read next: 1 checks the failure choice and any other value checks Always. Only one
  // button needs setting, because the group unchecks the other.
  notifyBox_->setEnabled(a.notifyMe.enabled);
  (a.notifyMeTag == 1 ? notifyFailure_ : notifyAlways_)->setChecked(true);
  apply(notifyTip_, a.notifyToolTipBtn);
  notifyTip_->setToolTip(q(a.notifyToolTipBtn.toolTip));
  cutoffHelp_->setVisible(a.cuttOffTimeHelpBtn.visible);
  startHelp_->setToolTip(q(a.backupStartTimeToolTipBtn.toolTip));
  dailyHelp_->setToolTip(q(a.dailyScheduleTooltipBtn.toolTip));
  daysHelp_->setToolTip(q(a.daysTooltipBtn.toolTip));
  locks_[0]->setVisible(a.timeLock);
  locks_[1]->setVisible(a.frequencyLock);
  locks_[2]->setVisible(a.cutoffLock);
  locks_[3]->setVisible(a.emailLock);
  note_->setText(q(a.noteText));
  // Hiding an empty note also frees its row in the grid.
  note_->setVisible(!a.noteText.empty());
  drawing_ = false;
}

}  // namespace tarsel::monitor
