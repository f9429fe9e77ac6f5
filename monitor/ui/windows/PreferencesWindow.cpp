/*
 * Hosts one exchangeable pane between a fixed title and a Close button. setPane() swaps the pane
 * or brings back the placeholder, open() sizes and shows the window, and closeEvent() reports to
 * the owner through onClosed.
 */
#include "monitor/ui/windows/PreferencesWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "monitor/ui/WindowLook.h"

namespace tarsel::monitor {

PreferencesWindow::PreferencesWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("proxySettingsWindow");
  setWindowTitle(QStringLiteral("Preferences"));
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  setMinimumSize(480, 200);
  auto* title = windowTitleField(this, "preferencesTitleField");
  title->setText(QStringLiteral("Preferences"));
  placeholder_ = new QLabel(QStringLiteral("Bandwidth and proxy settings are made in the main application."), this);
  placeholder_->setObjectName("networkPanePlaceholder");
  placeholder_->setWordWrap(true);
  placeholder_->setAlignment(Qt::AlignCenter);
  // A layout of its own for the pane, so that swapping it leaves the title and button in place.
  content_ = new QVBoxLayout();
  content_->addWidget(placeholder_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 16, 20, 20);
  layout->addWidget(title);
  layout->addSpacing(8);
  layout->addLayout(content_, 1);
  close_ = new QPushButton(QStringLiteral("Close"), this);
  close_->setObjectName("preferencesCloseButton");
  styleBrandButton(close_);
  connect(close_, &QPushButton::clicked, this, &QWidget::close);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(close_);
  layout->addSpacing(8);
  layout->addLayout(buttons);
}

// `pane` must not be the one already shown, since the old pane is scheduled for deletion first.
// deleteLater() waits for the event loop, so a pane may be replaced from its own signal.
void PreferencesWindow::setPane(QWidget* pane) {
  if (pane_) {
    content_->removeWidget(pane_);
    pane_->deleteLater();
  }
  pane_ = pane;
  placeholder_->setVisible(pane_ == nullptr);
  if (pane_) {
    pane_->setParent(this);
    content_->addWidget(pane_, 1);
  }
}

void PreferencesWindow::open(bool centre) {
  // Comes before centring, which depends on the final size.
  adjustSize();
  if (centre) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = frameGeometry();
      // Example: a 480 x 200 frame on an available area of 1920 x 1040 at the origin gets its top
      // left corner at (720, 420). Without centring the position is left alone.
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  show();
  raise();
  activateWindow();
}

void PreferencesWindow::closeEvent(QCloseEvent* event) {
  // Runs before the window is hidden, so the owner can still read the pane; the close cannot be
  // refused.
  if (onClosed) onClosed();
  event->accept();
}

}  // namespace tarsel::monitor
