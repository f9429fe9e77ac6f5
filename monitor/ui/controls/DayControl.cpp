/*
 * Draws a row of seven day buttons that can be switched on and off one by one. Each item keeps its
 * own state and paints itself; the control reads the selection from the items and keeps no copy. A
 * left click flips the item and goes through notifyStateDidChange() to the owner's callback, while
 * the setters change states without calling it.
 */
#include "monitor/ui/controls/DayControl.h"

#include <QMouseEvent>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

#include "monitor/ui/controls/ControlResources.h"

namespace tarsel {

DayControlItem::DayControlItem(int day, DayControl* control) : QWidget(control), control_(control), day_(day) {
  setAccessibleName(dayName(day));
}

const char* DayControlItem::dayName(int day) {
  static const char* const kNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // A number outside 0 to 6 gives an empty name, so nothing is read past the table.
  return day >= 0 && day < 7 ? kNames[day] : "";
}

void DayControlItem::setDayState(bool on) {
  state_ = on;
  update();
}

void DayControlItem::setDay(int day) {
  day_ = day;
  update();
}

void DayControlItem::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  state_ = !state_;
  update();
  control_->notifyStateDidChange();
}

void DayControlItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // The faces: the primary blue tinted light when selected, the panel grey when not.
  const QColor primary = namedColor("PrimaryButtonsColor").isValid() ? namedColor("PrimaryButtonsColor")
                                                                      : QColor(0x2f, 0x7c, 0xd6);
  // The inset leaves room for the border, which is drawn half outside the face.
  const QRectF face = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  if (state_) {
    p.setPen(QPen(primary, 1.2));
    p.setBrush(primary.lighter(185));
  } else {
    p.setPen(QPen(QColor(0xc4, 0xc4, 0xc4), 1.0));
    p.setBrush(QColor(0xf2, 0xf2, 0xf2));
  }
  p.drawRoundedRect(face, 4, 4);
  QFont font = p.font();
  font.setPointSizeF(10);
  font.setBold(state_);
  p.setFont(font);
  p.setPen(QColor(0x40, 0x40, 0x40));
  // Full names when the longest one fits (in bold), else every day's first
  // three letters, so that the row reads alike.
  QFont widest = font;
  // Measured in bold even for an unselected day, so that a click cannot switch the item between
  // full and short names.
  widest.setBold(true);
  const bool full = QFontMetrics(widest).horizontalAdvance(QStringLiteral("Wednesday")) + 6 <= width();
  const QString name = QString::fromLatin1(dayName(day_));
  const QString shownName = full ? name : name.left(3);
  p.drawText(rect(), Qt::AlignCenter, shownName);
}

DayControl::DayControl(QWidget* parent) : QWidget(parent) {
  // Item n is created for day n, which setSelectedDays() relies on when it uses a day as an index.
  // The items are children of the control, which deletes them.
  for (int day = 0; day < 7; ++day) items_.push_back(new DayControlItem(day, this));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void DayControl::notifyStateDidChange() {
  update();
  if (stateDidChange) stateDidChange();
}

std::vector<std::int64_t> DayControl::selectedDays() const {
  std::vector<std::int64_t> out;
  for (const auto* i : items_)
    if (i->dayState()) out.push_back(i->day());
  return out;
}

// Answers 0 when all days are on, 1 when none is and -1 for a mixture.
int DayControl::dayState() const {
  const auto on = std::count_if(items_.begin(), items_.end(), [](const DayControlItem* i) { return i->dayState(); });
  if (on == static_cast<long>(items_.size())) return 0;
  return on == 0 ? 1 : -1;
}

void DayControl::setDayState(int state) {
  // The mixed value -1 from dayState() changes nothing when passed back.
  if (state != 0 && state != 1) return;
  for (auto* i : items_) i->setDayState(state == 0);
  update();
}

// Only switches days on: with Monday selected, passing {3} leaves Monday and Wednesday on. Call
// setDayState(1) first to replace the selection. Days out of range are skipped.
void DayControl::setSelectedDays(const std::vector<std::int64_t>& days) {
  for (auto d : days)
    if (d >= 0 && d < static_cast<std::int64_t>(items_.size())) items_[static_cast<std::size_t>(d)]->setDayState(true);
  update();
}

void DayControl::resizeEvent(QResizeEvent*) {
  // Seven slices from the left edge, each a seventh of the width.
  const double w = static_cast<float>(width() / 7.0);
  for (std::size_t n = 0; n < items_.size(); ++n) {
    // Both edges come from the same product, so neighbours meet without gaps. A width of 100 gives
    // left edges 0, 14, 28, 42, 57, 71 and 85, and the last slice is 15 wide.
    const int left = static_cast<int>(n * w);
    // The last slice takes what rounding left over.
    const int right = n + 1 == items_.size() ? width() : static_cast<int>((n + 1) * w);
    items_[n]->setGeometry(left, 0, right - left, height());
  }
}

}  // namespace tarsel
