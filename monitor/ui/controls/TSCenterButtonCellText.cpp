/*
 * Keeps a button's title colours the same when disabled by copying them from the active to the
 * disabled palette group. The copy is made at construction and again after each palette or style
 * change.
 */
#include "monitor/ui/controls/TSCenterButtonCellText.h"

#include <QEvent>

namespace tarsel {

TSCenterButtonCellText::TSCenterButtonCellText(const QString& title, QWidget* parent)
    : QPushButton(title, parent) {
  keepTitleColours();
}

void TSCenterButtonCellText::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
    keepTitleColours();
  }
}

void TSCenterButtonCellText::keepTitleColours() {
  if (adjusting_) return;
  QPalette pal = palette();
  bool changed = false;
  for (QPalette::ColorRole role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text}) {
    const QColor active = pal.color(QPalette::Active, role);
    if (pal.color(QPalette::Disabled, role) != active) {
      pal.setColor(QPalette::Disabled, role, active);
      changed = true;
    }
  }
  if (!changed) return;
  // setPalette sends a PaletteChange back into changeEvent before it returns; the flag stops that
  // nested call from starting another adjustment.
  adjusting_ = true;
  setPalette(pal);
  adjusting_ = false;
}

}  // namespace tarsel
