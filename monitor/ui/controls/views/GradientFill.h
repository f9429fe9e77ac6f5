#pragma once
// Rounded-rectangle paths and the linear gradient fill of the percentage bars.
// Coordinates are the widget's own: y grows downward. Main thread, or any
// thread painting on its own QImage.

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace tarsel {

// Appends to `path`: nothing for an empty rectangle, the plain rectangle for a
// radius of 0 or less, otherwise a rounded rectangle whose radius is limited to
// half the smaller side. It starts at the middle of the edge at y + height and
// turns through the corners (x, y + height), (x, y), (x + width, y) and
// (x + width, y + height) before closing.
void appendBezierPathWithRoundedRect(QPainterPath& path, const QRectF& rect, float radius);
// The same on a new path.
QPainterPath bezierPathWithRoundedRect(const QRectF& rect, float radius);

// Paints an axial shading into the painter's current clip (the whole device when
// it has none), antialiased. Both colours are taken as RGB; the colour at a
// position t along the axis (0 at its start, 1 at its end) is
// (1 - t) * start + t * end, alpha included. With `horizontal` the axis runs from
// the lower edge of `rect` to its upper edge (bands of colour across the
// rectangle); without it, from x = 0 to x = rect.x + rect.width. Before the start
// the start colour goes on; beyond the end nothing is painted. Callers clip to
// the shape they want filled first.
void linearGradientFill(QPainter& painter, const QRectF& rect, const QColor& startColor,
                        const QColor& endColor, bool horizontal);

}  // namespace tarsel
