/*
 * Gives windows and buttons their shared look, with colours and images looked up by name in the
 * program's resources. Window colours go through a palette, button colours through a style sheet.
 * The label helpers return children of the given parent, which owns them and leaves their placing
 * to the caller.
 */
#include "monitor/ui/WindowLook.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QWidget>

#include "monitor/ui/controls/ControlResources.h"

namespace tarsel::monitor {

void applyLightLook(QWidget* window, const QString& backgroundName) {
  // A palette built from a light button colour, whatever the desktop uses.
  QPalette palette(QColor(239, 239, 239));
  palette.setColor(QPalette::Window, namedColor(backgroundName).isValid() ? namedColor(backgroundName) : Qt::white);
  palette.setColor(QPalette::WindowText, Qt::black);
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::Text, Qt::black);
  palette.setColor(QPalette::ButtonText, Qt::black);
  window->setPalette(palette);
  // Without this a child widget would not paint the palette's background. A window that needs
  // transparency has to turn it off again after this call.
  window->setAutoFillBackground(true);
}

void styleBrandButton(QPushButton* button) {
  const QString blue = namedColor(QStringLiteral("BrandBlue")).name();
  const QString grey = namedColor(QStringLiteral("PanelGrey")).name();
  const QString pressed = namedColor(QStringLiteral("PressedBlue")).name();
  button->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 3px; background: %2; "
                                       "color: %1; padding: 4px 14px; min-width: 64px; }"
                                       "QPushButton:pressed { background: %3; }"
                                       "QPushButton:disabled { color: #8aa9c0; border-color: #8aa9c0; }")
                            .arg(blue, grey, pressed));
}

QLabel* applicationIconLabel(QWidget* parent) {
  auto* icon = new QLabel(parent);
  // The picture is fitted inside 64 x 52 with its proportions kept: a 512 x 512 image becomes 52 x
  // 52.
  icon->setPixmap(QPixmap::fromImage(imageNamed(QStringLiteral("ApplicationIcon")))
                      .scaled(64, 52, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  icon->setAlignment(Qt::AlignTop);
  return icon;
}

QLabel* windowTitleField(QWidget* parent, const char* objectName) {
  auto* title = new QLabel(parent);
  title->setObjectName(objectName);
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  title->setFont(bold);
  return title;
}

// Reads the application's palette, which applyLightLook() leaves alone, as that sets only the
// window's own.
bool desktopIsDark() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }

}  // namespace tarsel::monitor
