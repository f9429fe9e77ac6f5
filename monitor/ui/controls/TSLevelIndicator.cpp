#include "monitor/ui/controls/TSLevelIndicator.h"

#include <algorithm>

namespace tarsel {

TSLevelIndicator::TSLevelIndicator(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(true);
  // The text sits inside the bar, centred: at the right it ran across the
  // bar's edge.
  setAlignment(Qt::AlignCenter);
}

void TSLevelIndicator::setPercentage(qint64 percentage) {
  percentage_ = percentage;
  setValue(static_cast<int>(std::clamp<qint64>(percentage, 0, 100)));
  update();
}

QString TSLevelIndicator::text() const {
  return QStringLiteral("%1 %").arg(percentage_);
}

}  // namespace tarsel
