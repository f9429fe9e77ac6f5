/*
 * Paints a colour onto a fresh transparent image, either over the whole area or inside a rounded
 * outline.
 */
#include "monitor/ui/controls/views/TSImageFromColor.h"

#include <QPainter>
#include <QPainterPath>

namespace tarsel {

QImage swatchWithColor(const QColor& color, const QSize& size) {
  // Negative sizes give a null image too.
  if (size.width() <= 0 || size.height() <= 0) return {};
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, and a translucent colour would blend with them.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.fillRect(image.rect(), color);
  return image;
}

QImage swatchWithColor(const QColor& color, const QSize& size, qint64 cornerRadius) {
  if (size.width() <= 0 || size.height() <= 0) return {};
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Smooths the curved corners with partly transparent pixels.
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(image.rect()), static_cast<qreal>(cornerRadius),
                      static_cast<qreal>(cornerRadius));
  painter.fillPath(clip, color);
  return image;
}

}  // namespace tarsel
