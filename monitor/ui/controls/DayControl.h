#pragma once
// DayControl: the schedule editor's row of seven day buttons (Sunday at the
// left, weekday numbers 0..6). A click toggles one day and tells the
// delegate (`stateDidChange`) once; there is no dragging and no keyboard
// selection. Each day is a DayControlItem that shows the day's name over a
// selected or a deselected face.
//
// The items exist from the start and share the control's width in sevenths.
//
// Qt's main thread only.

#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

namespace tarsel {

class DayControl;

class DayControlItem : public QWidget {
  Q_OBJECT
 public:
  DayControlItem(int day, DayControl* control);
  bool dayState() const { return state_; }
  void setDayState(bool on);
  int day() const { return day_; }
  void setDay(int day);
  static const char* dayName(int day);  // "Sunday" .. "Saturday"

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  DayControl* control_;
  bool state_ = false;
  int day_ = 0;
};

class DayControl : public QWidget {
  Q_OBJECT
 public:
  explicit DayControl(QWidget* parent = nullptr);

  // Called after every click; empty: nobody listens.
  std::function<void()> stateDidChange;
  void notifyStateDidChange();

  // Selected weekday numbers, ascending.
  std::vector<std::int64_t> selectedDays() const;
  // 0 all selected, 1 none, -1 some.
  int dayState() const;
  // 0 selects every day, 1 clears every day, other values change nothing.
  void setDayState(int state);
  // Selects the named days; the others keep their state; numbers outside
  // 0..6 are ignored.
  void setSelectedDays(const std::vector<std::int64_t>& days);
  DayControlItem* item(int day) const { return items_.at(static_cast<std::size_t>(day)); }

  QSize sizeHint() const override { return {350, 28}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::vector<DayControlItem*> items_;
};

}  // namespace tarsel
