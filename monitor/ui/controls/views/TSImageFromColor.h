#pragma once
// Solid-colour images for button backgrounds. Safe on any thread (QImage only).

#include <QColor>
#include <QImage>
#include <QSize>

namespace tarsel {

// An image of `size` filled with `color`; a null image when the width or the
// height is 0 (nothing to draw on).
QImage swatchWithColor(const QColor& color, const QSize& size);
// The same, filled only inside a rounded rectangle of radius `cornerRadius` over
// the whole image; the corners stay transparent.
QImage swatchWithColor(const QColor& color, const QSize& size, qint64 cornerRadius);

}  // namespace tarsel
