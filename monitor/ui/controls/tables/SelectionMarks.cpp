/*
 * Replaces the style's selection colour with marks that table views paint themselves. A view calls
 * clearItemHighlight() once, then draws a mark under its rows before the cells are painted over
 * it.
 */
#include "monitor/ui/controls/tables/SelectionMarks.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <algorithm>
#include <QPainter>
#include <QPainterPath>

namespace tarsel::selection_marks {

void clearItemHighlight(QAbstractItemView* view) {
  QPalette pal = view->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    pal.setColor(group, QPalette::Highlight, Qt::transparent);
    // Without this, selected text would take the style's highlighted text colour, which is meant
    // for a highlight that is now transparent.
    pal.setColor(group, QPalette::HighlightedText, pal.color(group, QPalette::Text));
  }
  view->setPalette(pal);
}

int markedSelectionRow(const QAbstractItemView* view) {
  const QItemSelectionModel* selection = view->selectionModel();
  if (selection == nullptr || !selection->hasSelection()) return -1;
  // The current cell can be valid yet deselected, so it counts only when it is also selected.
  const QModelIndex current = selection->currentIndex();
  if (current.isValid() && selection->isSelected(current)) return current.row();
  int row = -1;
  for (const QModelIndex& index : selection->selectedIndexes()) row = std::max(row, index.row());
  return row;
}

QRect imageMarkRect(const QRect& rowRect) {
  return QRect(rowRect.x(), rowRect.y(), rowRect.width(), rowRect.height() - 2);
}

void drawImageMark(QPainter& painter, const QImage& image, const QRect& rowRect) {
  const QRect target = imageMarkRect(rowRect);
  if (image.isNull() || target.width() <= 0 || target.height() <= 0) return;
  painter.save();
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image);
  painter.restore();
}

QRectF boxMarkRect(const QRect& rowRect) {
  // A row at y 40, 20 high and 200 wide gives x 1, y 41.5, 198 x 17, then 19 high, so the box ends
  // at 60.5.
  const QRectF inset = QRectF(rowRect).adjusted(1, 1.5, -1, -1.5);
  return QRectF(inset.x(), inset.y(), inset.width(), inset.height() + 2);
}

void drawBoxMark(QPainter& painter, const QRect& rowRect) {
  const QRectF box = boxMarkRect(rowRect);
  if (box.width() <= 0 || box.height() <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor::fromRgbF(0.3922f, 0.5569f, 0.6157f, 1.0f), 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(box);
  // The fill comes after the outline and covers the inner half of the 2 px line, leaving about 1
  // px outside.
  painter.fillRect(box, QColor::fromRgbF(0.98f, 0.98f, 0.98f, 0.98f));
  painter.restore();
}

}  // namespace tarsel::selection_marks
