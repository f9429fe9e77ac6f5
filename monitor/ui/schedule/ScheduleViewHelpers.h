#pragma once
// Small steps the schedule window's settings area and edit sheet share: text
// and time conversions, drawing one control's enabled and shown state, and
// the grey look of disabled controls.
//
// Qt's main thread only.

#include <QColor>
#include <QDateTime>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <chrono>
#include <string>

#include "foundation/runtime/Clock.h"
#include "monitor/core/schedule/ScheduleSettingsArea.h"

namespace tarsel::monitor::scheduleview {

inline QString q(const std::string& s) { return QString::fromStdString(s); }

inline QDateTime toQt(Clock::WallTime t) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

inline Clock::WallTime fromQt(const QDateTime& t) {
  return Clock::WallTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

inline void apply(QWidget* w, const AreaControl& c) {
  w->setEnabled(c.enabled);
  w->setVisible(c.visible);
}

// Disabled (locked or not applicable) controls read as such.
inline void greyWhenDisabled(QWidget* w) {
  QPalette look = w->palette();
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    look.setColor(QPalette::Disabled, role, QColor(160, 160, 160));
  look.setColor(QPalette::Disabled, QPalette::Base, QColor(244, 244, 244));
  w->setPalette(look);
}

}  // namespace tarsel::monitor::scheduleview
