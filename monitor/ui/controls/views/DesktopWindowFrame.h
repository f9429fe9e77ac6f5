#pragma once
// Where the monitor's windows open: centred over the main window frame that
// the desktop application stored in its preferences file (key
// "DesktopAppPreferencesFile" filled with the user's home folder; member
// "NSWindow Frame MainWindow", "x y w h"), else centred on the screen.
//
// Qt's main thread only (the path setting is not guarded).

#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>
#include <string>

class QWidget;

namespace tarsel {

// The file read (default: the key's value for $HOME, else the passwd home).
void setDesktopPreferencesFile(const std::string& path);
// The stored frame; nullopt when the file, the member or its four numbers are missing.
std::optional<QRect> desktopMainWindowFrame();
// The top-left corner that centres `size` over the stored frame.
std::optional<QPoint> centredOverDesktopWindow(QSize size);
// Moves `window` there, or to the centre of the screen.
void placeOverDesktopWindow(QWidget* window);

}  // namespace tarsel
