#include "monitor/ui/controls/views/TSLevelIndicator.h"

#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <algorithm>

namespace tarsel {

TSLevelIndicator::TSLevelIndicator(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(true);
}

void TSLevelIndicator::paintEvent(QPaintEvent*) {
  // The text stands beside the bar, right-aligned in the widget: drawn by
  // the style it sat across the bar's edge (or across the level's edge).
  QStylePainter painter(this);
  QStyleOptionProgressBar option;
  initStyleOption(&option);
  const QString label = text();
  const int textWidth = fontMetrics().horizontalAdvance(label) + 6;
  option.textVisible = false;
  option.rect = rect().adjusted(0, 0, -textWidth, 0);
  painter.drawControl(QStyle::CE_ProgressBar, option);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(QRect(width() - textWidth, 0, textWidth, height()), Qt::AlignRight | Qt::AlignVCenter, label);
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
