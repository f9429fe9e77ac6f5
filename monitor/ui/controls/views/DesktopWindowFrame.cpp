/*
 * Reads the stored frame afresh on each request, turns it into a rectangle and derives a window
 * position from it. Each step passes nullopt on, and placeOverDesktopWindow() then falls back to
 * the primary screen, or leaves the window alone when there is none.
 */
#include "monitor/ui/controls/views/DesktopWindowFrame.h"

#include <pwd.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cmath>
#include <cstdlib>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

std::string& configuredFile() {
  static std::string path;
  return path;
}

std::string defaultFile() {
  const char* home = std::getenv("HOME");
  std::string folder = home ? home : "";
  // An empty HOME is treated like an unset one.
  if (folder.empty())
    if (const passwd* pw = ::getpwuid(::getuid())) folder = pw->pw_dir;
  return fillPlaceholders(MVLocalizedString("DesktopAppPreferencesFile"), {folder});
}

}  // namespace

void setDesktopPreferencesFile(const std::string& path) { configuredFile() = path; }

std::optional<QRect> desktopMainWindowFrame() {
  auto prefs = readPlistFile(configuredFile().empty() ? defaultFile() : configuredFile());
  if (!prefs || !prefs->isDictionary()) return std::nullopt;
  const QStringList parts =
      QString::fromStdString(prefs->stringFor("NSWindow Frame MainWindow")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  // Further parts after the first four are ignored.
  if (parts.size() < 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    v[i] = parts[i].toDouble(&ok);
    if (!ok || !std::isfinite(v[i]) || std::fabs(v[i]) > 1e6) return std::nullopt;
  }
  return QRect(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]));
}

std::optional<QPoint> centredOverDesktopWindow(QSize size) {
  auto frame = desktopMainWindowFrame();
  if (!frame) return std::nullopt;
  // A frame at 100, 200 of 800 x 600 and a size of 400 x 300 give 300, 350.
  return QPoint(static_cast<int>(frame->x() + frame->width() / 2.0 - size.width() / 2.0),
                static_cast<int>(frame->y() + frame->height() / 2.0 - size.height() / 2.0));
}

void placeOverDesktopWindow(QWidget* window) {
  // Uses the window's present size, so size it before this call.
  if (auto at = centredOverDesktopWindow(window->size())) window->move(*at);
  else if (QScreen* screen = QGuiApplication::primaryScreen())
    window->move(screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
}

}  // namespace tarsel
