#pragma once
// The monitor's named images and colours, shipped in the program as a Qt resource
// file (monitor/ui/resources/monitor_ui.qrc). Main thread or any thread: the
// resource data is read-only once registered.

#include <QColor>
#include <QImage>
#include <QString>

namespace tarsel {

// The image with this name ("highlight_blue", or with its extension
// "tse_btn_small1.png"); a null image when the bundle has none of that name.
QImage imageNamed(const QString& name);

// The named colour ("PrimaryButtonsColor"); an invalid colour for an unknown name.
QColor namedColor(const QString& name);

}  // namespace tarsel
