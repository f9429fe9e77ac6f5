/*
 * A push button whose tag decides its cursor and whether its icon follows the pointer. The cursor
 * is worked out again at construction, on a tag change and when the enabled state changes. The
 * icon changes only on enter and leave events, so setting the hover tag shows no image by itself.
 */
#include "monitor/ui/controls/NSButtonHover.h"

#include <QEnterEvent>
#include <QEvent>
#include <QPixmap>

#include "monitor/ui/controls/ControlResources.h"

namespace tarsel {

NSButtonHover::NSButtonHover(int tag, QWidget* parent, const QString& normalImageName,
                             const QString& hoverImageName)
    : QPushButton(parent),
      tag_(tag),
      normalImageName_(normalImageName),
      hoverImageName_(hoverImageName) {
  updateCursor();
}

void NSButtonHover::setTag(int tag) {
  tag_ = tag;
  updateCursor();
}

void NSButtonHover::updateCursor() {
  if (tag_ == kTagPlainCursorWhenDisabled && !isEnabled()) {
    setCursor(Qt::ArrowCursor);
  } else {
    setCursor(Qt::PointingHandCursor);
  }
}

void NSButtonHover::showImage(const QString& name) {
  const QImage image = imageNamed(name);
  // A name that yields no image leaves the icon and its size as they were.
  if (image.isNull()) return;
  setIcon(QIcon(QPixmap::fromImage(image)));
  setIconSize(image.size());
}

void NSButtonHover::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  // The base class has handled the event by now, and isEnabled() already gives the new state.
  if (event->type() == QEvent::EnabledChange) updateCursor();
}

void NSButtonHover::enterEvent(QEnterEvent* event) {
  QPushButton::enterEvent(event);
  if (tag_ == kTagHoverImages) showImage(hoverImageName_);
}

void NSButtonHover::leaveEvent(QEvent* event) {
  QPushButton::leaveEvent(event);
  if (tag_ == kTagHoverImages) showImage(normalImageName_);
}

}  // namespace tarsel
