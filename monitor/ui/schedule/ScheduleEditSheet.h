#pragma once
// ScheduleEditSheet: the edit sheet of the schedule window (window-modal):
// the four time-setting rows (daily or weekdays, hourly, immediate,
// monthly), the weekday picker, the day-of-month pop-up, the start time, the
// cut-off switch and time, and the notification and e-mail settings of the
// job being edited. It draws the controller's ScheduleEditorSheet and hands
// every action to the controller; Save stores (the sheet closes unless an
// address is refused), Cancel drops the changes.
//
// Qt's main thread only. The controller must outlive the sheet.

#include <QDialog>
#include <array>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimeEdit;

namespace tarsel {
class DayControl;
}

namespace tarsel::monitor {

class TarselSchedulerController;

class ScheduleEditSheet : public QDialog {
  Q_OBJECT
 public:
  ScheduleEditSheet(TarselSchedulerController& controller, QWidget* parent);
  void render();

  QRadioButton* row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
  DayControl* dayControl() const { return days_; }
  QComboBox* dayPopup() const { return dayPopup_; }
  QDateTimeEdit* startTime() const { return startTime_; }
  QCheckBox* cutoff() const { return cutoff_; }
  QCheckBox* emailNotification() const { return email_; }
  QLineEdit* emailField() const { return emailField_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  void reject() override;

 private:
  TarselSchedulerController& controller_;
  bool drawing_ = false;
  std::array<QRadioButton*, 4> rows_{};
  DayControl* days_ = nullptr;
  QComboBox* dayPopup_ = nullptr;
  QDateTimeEdit* startTime_ = nullptr;
  QCheckBox* cutoff_ = nullptr;
  QTimeEdit* cutoffTime_ = nullptr;
  QCheckBox* desktop_ = nullptr;
  QCheckBox* missed_ = nullptr;
  QCheckBox* email_ = nullptr;
  QLineEdit* emailField_ = nullptr;
  QCheckBox* logExtract_ = nullptr;
  QRadioButton* notifyFailure_ = nullptr;
  QRadioButton* notifyAlways_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace tarsel::monitor
