/*
 * Picks a picture by language once, at construction, and tiles it over whatever part of the widget
 * needs painting; without a picture nothing is drawn.
 */
#include "monitor/ui/ArrowView.h"

#include <QLocale>
#include <QPaintEvent>
#include <QPainter>

#include "monitor/core/status/StatusRules.h"
#include "monitor/ui/controls/ControlResources.h"

namespace tarsel::monitor {

ArrowView::ArrowView(const QString& language, QWidget* parent) : QWidget(parent) {
  QString lang = language;
  if (lang.isEmpty()) {
    const QStringList preferred = QLocale::system().uiLanguages();
    lang = preferred.isEmpty() ? QStringLiteral("en") : preferred.front();
  }
  // Keeps the bare language code: "fr-CA" and "fr_CA" both become "fr".
  lang = lang.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0);
  name_ = QString::fromStdString(trayHelpImageForLanguage(lang.toStdString()));
  image_ = imageNamed(name_);
  setAttribute(Qt::WA_TranslucentBackground);
  if (!image_.isNull()) resize(image_.size());
}

void ArrowView::paintEvent(QPaintEvent* event) {
  if (image_.isNull()) return;
  QPainter p(this);
  // The offset anchors the pattern to the view's corner, so partial repaints join seamlessly.
  p.drawTiledPixmap(event->rect(), QPixmap::fromImage(image_), event->rect().topLeft());
}

}  // namespace tarsel::monitor
