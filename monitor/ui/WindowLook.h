#pragma once
// The monitor's own windows always wear the light look, whatever the desktop's
// theme (only the tray icon follows a dark bar): a light palette with the
// named window background, and the brand buttons (blue border and title on
// the panel grey, pressed blue while held).
//
// Qt's main thread only.

class QLabel;
class QPushButton;
class QWidget;
class QString;

namespace tarsel::monitor {

// Light palette; the window background is the named colour given.
void applyLightLook(QWidget* window, const QString& backgroundName);
void styleBrandButton(QPushButton* button);
// The application's icon (64 x 52, top-aligned) and a bold title field, as
// the message and question windows show them.
QLabel* applicationIconLabel(QWidget* parent);
QLabel* windowTitleField(QWidget* parent, const char* objectName);
// True when the desktop's palette is a dark one (the tray's bar is dark).
bool desktopIsDark();

}  // namespace tarsel::monitor
