#pragma once
// The one QApplication of the window tests, on the offscreen platform, and the
// small pixel checks the tests share. Each test calls qtApp() first.

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>
#include <cstdlib>

namespace tarsel::test {

inline QApplication& qtApp() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char arg0[] = "monitor_ui_tests";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* created = new QApplication(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    return created;
  }();
  return *app;
}

// The widget as drawn now, as an image one pixel per logical pixel.
inline QImage grabImage(QWidget* widget) {
  return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 8) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

inline bool isBluish(const QColor& c) { return c.blue() - c.red() > 50 && c.blue() > 150; }
inline bool isGreyish(const QColor& c) {
  return std::abs(c.blue() - c.red()) < 25 && c.red() < 235 && c.red() > 120;
}
inline bool isWhite(const QColor& c) { return c.red() > 250 && c.green() > 250 && c.blue() > 250; }

}  // namespace tarsel::test
