#pragma once
// Selection marks drawn by the monitor's own tables under their selected rows
// (an image stretched over the row, or an outlined box) in place of the style's
// selection colour. Main thread only.

#include <QImage>
#include <QRect>

class QAbstractItemView;
class QPainter;

namespace tarsel::selection_marks {

// Gives the view no selection colour of its own: selected cells draw their text
// as usual, on whatever mark the view paints under them.
void clearItemHighlight(QAbstractItemView* view);

// The row a single-row mark goes on: the current row when it is selected, else
// the highest selected row; -1 when nothing is selected.
int markedSelectionRow(const QAbstractItemView* view);

// The image mark's target: the row rectangle made 2 px lower.
QRect imageMarkRect(const QRect& rowRect);
// Draws `image` stretched over imageMarkRect(rowRect); nothing when the image is
// null or the target has no width or no height.
void drawImageMark(QPainter& painter, const QImage& image, const QRect& rowRect);

// The box mark's rectangle: the row inset by 1 px horizontally and 1.5 px
// vertically, then made 2 px taller.
QRectF boxMarkRect(const QRect& rowRect);
// Outlines boxMarkRect with a 2 px blue-grey line and fills it near-white.
void drawBoxMark(QPainter& painter, const QRect& rowRect);

}  // namespace tarsel::selection_marks
