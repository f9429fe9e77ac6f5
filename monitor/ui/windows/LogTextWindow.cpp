/*
 * Shows a given text in a read-only editor; the caller reads the file.
 */
#include "monitor/ui/windows/LogTextWindow.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "monitor/ui/WindowLook.h"

namespace tarsel::monitor {

LogTextWindow::LogTextWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("logViewerWindow");
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  setMinimumSize(640, 420);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
}

void LogTextWindow::showText(const QString& title, const QString& text) {
  setWindowTitle(title);
  // Replaces the previous text, so one window serves several logs; markup in a log shows as
  // literal characters.
  text_->setPlainText(text);
  show();
  raise();
  activateWindow();
}

}  // namespace tarsel::monitor
