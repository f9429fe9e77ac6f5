/*
 * Builds the dialog's widgets, wires them to the controller and repaints them from the
 * controller's sheet state. The constructor creates and lays out the widgets, connects them, then
 * calls render() for the first drawing. User edits go either to a controller method or straight
 * into the object returned by editorSheetInput(), and render() reads editorSheet() back into the
 * widgets. The drawing_ flag and signal blockers keep values set by render() from returning as
 * user edits. Save closes through accept(), while every dismissal goes through reject(), which
 * first tells the controller to drop an edit that is still open.
 */
#include "monitor/ui/schedule/ScheduleEditSheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "monitor/core/schedule/TarselSchedulerController.h"
#include "monitor/ui/WindowLook.h"
#include "monitor/ui/schedule/ScheduleViewHelpers.h"
#include "monitor/ui/controls/DayControl.h"

namespace tarsel::monitor {

using scheduleview::q;
using scheduleview::toQt;
using scheduleview::fromQt;
using scheduleview::apply;


ScheduleEditSheet::ScheduleEditSheet(TarselSchedulerController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  setObjectName("scheduleEditSheet");
  setWindowTitle(QStringLiteral("Edit Scheduled Job"));
  setWindowModality(Qt::WindowModal);
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  // Copies the dialog's palette as it stands here and changes only the disabled colours, so it
  // runs after the look is applied. The child widgets created below inherit the result.
  scheduleview::greyWhenDisabled(this);

  auto* timing = new QGroupBox(QStringLiteral("Time settings"), this);
  auto* timingLayout = new QVBoxLayout(timing);
  // The position in this table is the row number used throughout: in the object name, in
  // updateScheduleTimeSettings() and in the sheet's rows array. Reordering the titles alone would
  // attach them to the wrong settings. The first title is only a start value, since render()
  // replaces it with row0Title.
  static const char* const kTitles[] = {"Daily Schedule", "Hourly Schedule", "Run immediately", "Monthly Schedule"};
  for (int r = 0; r < 4; ++r) {
    rows_[static_cast<std::size_t>(r)] = new QRadioButton(QString::fromLatin1(kTitles[r]), timing);
    // Radio buttons with the same parent normally uncheck each other. With that off, the checks
    // shown are exactly those in the sheet's rows, and a click on a checked row unchecks it and
    // reports false.
    rows_[static_cast<std::size_t>(r)]->setAutoExclusive(false);
    rows_[static_cast<std::size_t>(r)]->setObjectName(QStringLiteral("timeSettingsRow%1").arg(r));
  }
  days_ = new DayControl(timing);
  days_->setObjectName("dayControlClassInstance");
  dayPopup_ = new QComboBox(timing);
  dayPopup_->setObjectName("dayPopupButton");
  // Each entry carries its day number as item data, one more than its index: day 31 sits at index
  // 30.
  for (int d = 1; d <= 31; ++d) dayPopup_->addItem(QString::number(d), d);
  timingLayout->addWidget(rows_[0]);
  timingLayout->addWidget(days_);
  timingLayout->addWidget(rows_[1]);
  timingLayout->addWidget(rows_[2]);
  auto* monthly = new QHBoxLayout;
  monthly->addWidget(rows_[3]);
  monthly->addWidget(new QLabel(QStringLiteral("on day"), timing));
  monthly->addWidget(dayPopup_);
  monthly->addStretch(1);
  timingLayout->addLayout(monthly);

  startTime_ = new QDateTimeEdit(this);
  startTime_->setObjectName("scheduleTimeField");
  startTime_->setDisplayFormat(QStringLiteral("MM/dd/yyyy hh:mm AP"));
  cutoff_ = new QCheckBox(this);
  cutoff_->setObjectName("enableCutoffForScheduleJobPreferenceButton");
  cutoffTime_ = new QTimeEdit(this);
  cutoffTime_->setObjectName("cutoffTime");
  cutoffTime_->setDisplayFormat(QStringLiteral("hh:mm AP"));
  desktop_ = new QCheckBox(this);
  desktop_->setObjectName("desktopNotificationButton");
  missed_ = new QCheckBox(this);
  missed_->setObjectName("shouldStartMissedScheduleBackupButton");
  email_ = new QCheckBox(this);
  email_->setObjectName("enableEmailIDNotificationForScheduleJobPreferenceButton");
  emailField_ = new QLineEdit(this);
  emailField_->setObjectName("emailIDField");
  emailField_->setMinimumWidth(300);
  logExtract_ = new QCheckBox(this);
  logExtract_->setObjectName("enableSendLogExtractForScheduleJobPreferenceButton");
  notifyFailure_ = new QRadioButton(this);
  notifyFailure_->setObjectName("mNotifyOnFailureButton");
  // Qt must not pair these two with each other by itself; the click handlers below set one flag
  // and clear the other, and render() draws the outcome.
  notifyFailure_->setAutoExclusive(false);
  notifyAlways_ = new QRadioButton(this);
  notifyAlways_->setObjectName("mNotifyAlwaysButton");
  notifyAlways_->setAutoExclusive(false);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Start time:"), startTime_);
  auto* cutoffRow = new QHBoxLayout;
  cutoffRow->addWidget(cutoff_);
  cutoffRow->addWidget(cutoffTime_);
  cutoffRow->addStretch(1);
  form->addRow(QString(), cutoffRow);
  form->addRow(QString(), desktop_);
  form->addRow(QString(), missed_);
  form->addRow(QString(), email_);
  form->addRow(QStringLiteral("E-mail addresses:"), emailField_);
  auto* notify = new QHBoxLayout;
  notify->addWidget(notifyAlways_);
  notify->addWidget(notifyFailure_);
  notify->addWidget(logExtract_);
  notify->addStretch(1);
  form->addRow(QString(), notify);

  save_ = new QPushButton(QStringLiteral("Save"), this);
  save_->setObjectName("updateSchedulerEditWindow");
  // Makes Enter in a text field press Save.
  save_->setDefault(true);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName("cancelSchedulerEditWindow");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(timing);
  layout->addLayout(form);
  layout->addLayout(buttons);

  // Several lambdas below keep this reference after the constructor returns, so the controller
  // must keep the same object in place for as long as the sheet lives.
  auto& input = controller_.editorSheetInput();
  for (int r = 0; r < 4; ++r)
    connect(rows_[static_cast<std::size_t>(r)], &QRadioButton::clicked, this,
            [this, r](bool on) { controller_.updateScheduleTimeSettings(r, on); });
  days_->stateDidChange = [this] { controller_.stateDidChange(days_->selectedDays()); };
  connect(dayPopup_, &QComboBox::activated, this, [this](int index) {
    // The activated signal comes after the user has chosen, so this call precedes the passing on
    // of the day, not the opening of the list. Setting the index in code does not emit activated.
    controller_.popupButtonWillPop();
    controller_.dayPopupSelected(dayPopup_->itemData(index).toInt());
  });
  connect(startTime_, &QDateTimeEdit::dateTimeChanged, this, [this, &input](const QDateTime& t) {
    // Unlike clicked, dateTimeChanged is also emitted when code sets the value. Without this test,
    // a value being drawn could be written back as an edit.
    if (drawing_) return;
    input.record.setScheduleTime(fromQt(t));
  });
  connect(cutoff_, &QCheckBox::clicked, this, [this](bool on) { controller_.enableCuttoffTime(on); });
  connect(cutoffTime_, &QTimeEdit::timeChanged, this, [this, &input](const QTime& t) {
    if (drawing_) return;
    // The widget holds only a time, but the sheet stores a full point in time, so today's date is
    // joined to it. An entry of 05:00 AM becomes today at 05:00 local time, and render() later
    // takes just the 05:00 out again.
    input.cutoffTime = fromQt(QDateTime(QDate::currentDate(), t));
  });
  connect(desktop_, &QCheckBox::clicked, this, [&input](bool on) { input.desktopNotification.on = on; });
  connect(missed_, &QCheckBox::clicked, this, [&input](bool on) { input.startMissed.on = on; });
  connect(email_, &QCheckBox::clicked, this, [this, &input](bool on) {
    input.record.sendEmailNotification = on;
    // The three dependent controls follow the e-mail switch through their enabled flags. The
    // widgets themselves change only in the render() that follows.
    input.logExtract.enabled = input.notifyOnFailure.enabled = input.notifyAlways.enabled = on;
    render();
  });
  connect(emailField_, &QLineEdit::textEdited, this,
          [&input](const QString& text) { input.record.emailids = text.toStdString(); });
  connect(logExtract_, &QCheckBox::clicked, this, [&input](bool on) { input.logExtract.on = on; });
  connect(notifyFailure_, &QRadioButton::clicked, this, [this, &input](bool) {
    // The click's own value is ignored: with auto-exclusion off, clicking the checked button would
    // uncheck it and pass false. Setting the flag to true makes such a click leave the choice as
    // it was. Both flags are set before notifyMe() so that it sees a finished pair.
    input.notifyOnFailure.on = true;
    input.notifyAlways.on = false;
    controller_.notifyMe();
    render();
  });
  connect(notifyAlways_, &QRadioButton::clicked, this, [this, &input](bool) {
    input.notifyAlways.on = true;
    input.notifyOnFailure.on = false;
    controller_.notifyMe();
    render();
  });
  connect(save_, &QPushButton::clicked, this, [this] {
    save_->setFocus();  // text being typed is committed first
    // accept() does not pass through reject(), so a stored edit is not cancelled afterwards. A
    // false result leaves the sheet and its entries on screen.
    if (controller_.updateSchedulerEditWindow()) accept();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  render();
}

void ScheduleEditSheet::reject() {
  // Cancel, Escape and the window's close button all arrive here. The test avoids cancelling an
  // edit the controller has already ended.
  if (controller_.editorSheet().open) controller_.cancelSchedulerEditWindow();
  QDialog::reject();
}

void ScheduleEditSheet::render() {
  const ScheduleEditorSheet& s = controller_.editorSheet();
  drawing_ = true;
  // The blockers last until the function returns, so they outlive the reset of drawing_ below. The
  // check boxes and radio buttons need none, because setChecked() does not emit clicked.
  const QSignalBlocker b1(startTime_), b2(cutoffTime_), b3(dayPopup_);
  for (int r = 0; r < 4; ++r) rows_[static_cast<std::size_t>(r)]->setChecked(s.rows[static_cast<std::size_t>(r)]);
  rows_[0]->setText(q(s.row0Title));
  days_->setDayState(1);
  days_->setSelectedDays(s.pickerDays);
  days_->setEnabled(s.pickerEnabled);
  apply(dayPopup_, s.dayPopup);
  // Turns the day into an index: day 15 selects index 14. A day of 0 would give -1, which Qt shows
  // as no selection, so it is raised to 0 and day 1 appears.
  dayPopup_->setCurrentIndex(std::max(0, s.dayPopupDay - 1));
  apply(startTime_, s.startTime);
  startTime_->setDateTime(toQt(s.record.scheduleTime));
  apply(cutoff_, s.cutoff);
  cutoff_->setText(q(s.cutoff.title));
  cutoff_->setChecked(s.cutoff.on);
  apply(cutoffTime_, s.cutoffTimeControl);
  cutoffTime_->setTime(toQt(s.cutoffTime).time());  // the time of day is what counts
  for (auto [box, c] : {std::pair{desktop_, &s.desktopNotification}, std::pair{missed_, &s.startMissed},
                        std::pair{logExtract_, &s.logExtract}}) {
    apply(box, *c);
    box->setText(q(c->title));
    box->setChecked(c->on);
  }
  apply(email_, s.emailNotification);
  email_->setText(q(s.emailNotification.title));
  // The check comes from the record and not from the control's own on flag, which is why this box
  // is drawn outside the loop above.
  email_->setChecked(s.record.sendEmailNotification);
  apply(emailField_, s.emailField);
  // setText() moves the cursor to the end and clears the undo history, so the text is replaced
  // only when it differs. A redraw while the user types then leaves the cursor alone.
  if (emailField_->text() != q(s.record.emailids)) emailField_->setText(q(s.record.emailids));
  for (auto [button, c] : {std::pair{notifyFailure_, &s.notifyOnFailure}, std::pair{notifyAlways_, &s.notifyAlways}}) {
    apply(button, *c);
    button->setText(q(c->title));
    button->setChecked(c->on);
  }
  drawing_ = false;
}

}  // namespace tarsel::monitor
