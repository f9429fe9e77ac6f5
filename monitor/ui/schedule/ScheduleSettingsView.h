#pragma once
// ScheduleSettingsView: the settings area below the schedule window's job
// table. It draws the controller's ScheduleSettingsArea (values, enabled and
// shown states, titles, tool tips, the four administrator lock icons) and
// hands every user action to the controller, which decides:
//   - the weekday row, the daily switch and the start-immediately switch
//     change the selected job at once;
//   - the start time, cut-off, notification and e-mail settings are kept
//     until Save (or the save question when the row changes or the window
//     closes).
// Widgets carry the controller's control names as object names.
//
// Qt's main thread only. The controller must outlive the view.

#include <QWidget>
#include <array>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimeEdit;
class QToolButton;

namespace tarsel::monitor {

class TarselSchedulerController;

class ScheduleSettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit ScheduleSettingsView(TarselSchedulerController& controller, QWidget* parent = nullptr);
  // Draws the controller's area.
  void render();
  // The lock icon's picture (a drawn padlock).
  static QPixmap lockPixmap();

  QDateTimeEdit* scheduleTimeField() const { return scheduleTime_; }
  QCheckBox* dailyScheduleJobButton() const { return daily_; }
  QCheckBox* dayCell(int day) const { return days_[static_cast<std::size_t>(day)]; }
  QCheckBox* startImmediateJobButton() const { return immediate_; }
  QCheckBox* cutoffSwitch() const { return cutoff_; }
  QTimeEdit* cutoffTime() const { return cutoffTime_; }
  QCheckBox* desktopNotificationButton() const { return desktop_; }
  QCheckBox* startMissedButton() const { return missed_; }
  QCheckBox* emailSwitch() const { return email_; }
  QLineEdit* emailField() const { return emailField_; }
  QRadioButton* notifyCell(int tag) const { return tag == 0 ? notifyAlways_ : notifyFailure_; }
  QToolButton* notifyToolTipBtn() const { return notifyTip_; }
  QLabel* lockIcon(int which) const { return locks_[static_cast<std::size_t>(which)]; }  // time, frequency, cutoff, email
  QPushButton* saveButton() const { return save_; }

 private:
  TarselSchedulerController& controller_;
  bool drawing_ = false;
  QLabel* startLabel_ = nullptr;
  QDateTimeEdit* scheduleTime_ = nullptr;
  QCheckBox* daily_ = nullptr;
  std::array<QCheckBox*, 7> days_{};
  QCheckBox* immediate_ = nullptr;
  QCheckBox* cutoff_ = nullptr;
  QTimeEdit* cutoffTime_ = nullptr;
  QCheckBox* desktop_ = nullptr;
  QCheckBox* missed_ = nullptr;
  QCheckBox* email_ = nullptr;
  QLineEdit* emailField_ = nullptr;
  QRadioButton* notifyAlways_ = nullptr;
  QRadioButton* notifyFailure_ = nullptr;
  QButtonGroup* notifyGroup_ = nullptr;
  QWidget* notifyBox_ = nullptr;
  QToolButton* notifyTip_ = nullptr;
  QToolButton* cutoffHelp_ = nullptr;
  QToolButton* startHelp_ = nullptr;
  QToolButton* dailyHelp_ = nullptr;
  QToolButton* daysHelp_ = nullptr;
  std::array<QLabel*, 4> locks_{};
  QLabel* note_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace tarsel::monitor
