/*
 * A header view with a white style sheet and reversed sort arrows. Only the arrow in the paint
 * option is changed; the sort order held by the header and its model is untouched.
 */
#include "monitor/ui/controls/tables/CustomTableHeaderView.h"

#include <QStyleOptionHeader>

namespace tarsel {

CustomTableHeaderView::CustomTableHeaderView(Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent) {
  // The sections keep the style's separators; only their fill becomes white.
  setStyleSheet(QStringLiteral(
      "QHeaderView { background-color: white; }"
      "QHeaderView::section { background-color: white; border: none;"
      " border-right: 1px solid palette(midlight); border-bottom: 1px solid palette(mid);"
      " padding: 2px 4px; }"));
}

void CustomTableHeaderView::initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const {
  QHeaderView::initStyleOptionForIndex(option, logicalIndex);
  // The swap must follow the base call, which fills in the arrow. The "else" keeps a swapped arrow
  // from being swapped back, and a column without an arrow passes through unchanged.
  if (option->sortIndicator == QStyleOptionHeader::SortUp)
    option->sortIndicator = QStyleOptionHeader::SortDown;
  else if (option->sortIndicator == QStyleOptionHeader::SortDown)
    option->sortIndicator = QStyleOptionHeader::SortUp;
}

}  // namespace tarsel
