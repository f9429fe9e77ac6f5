#pragma once
// The monitor's own windows always wear the light look, whatever the desktop's
// theme (only the tray icon follows a dark bar): a light palette with the
// named window background, and the brand buttons (blue border and title on
// the panel grey, pressed blue while held).
//
// Qt's main thread only.

class QPushButton;
class QWidget;
class QString;

namespace tarsel::monitor {

// Light palette; the window background is the named colour given.
void applyLightLook(QWidget* window, const QString& backgroundName);
void styleBrandButton(QPushButton* button);
// True when the desktop's palette is a dark one (the tray's bar is dark).
bool desktopIsDark();

}  // namespace tarsel::monitor
