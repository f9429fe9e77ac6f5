/*
 * Shows one message at a time in a window that can be used again: the constructor lays out empty
 * fields, and showMessage() fills them, fits the size and brings the window forward. It does not
 * block the caller or report an answer.
 */
#include "monitor/ui/windows/MessageWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "monitor/ui/WindowLook.h"

namespace tarsel::monitor {

MessageWindow::MessageWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
  setObjectName("mBackupinprogressAlertMessageWindow");
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  setMinimumWidth(420);
  auto* icon = applicationIconLabel(this);
  icon->setObjectName("mApplicationIcon");
  title_ = windowTitleField(this, "mAlertMessageTitleField");
  text_ = new QLabel(this);
  text_->setObjectName("mAlertMessageTextField");
  text_->setWordWrap(true);
  // Lets the user select the message with the mouse and copy it.
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ok_ = new QPushButton(QStringLiteral("OK"), this);
  ok_->setObjectName("alertMessageOkButton");
  ok_->setDefault(true);
  styleBrandButton(ok_);
  // close() hides the window; nothing here asks for deletion on close, so the next showMessage()
  // can use it again.
  connect(ok_, &QPushButton::clicked, this, &QWidget::close);

  auto* texts = new QVBoxLayout();
  texts->addWidget(title_);
  texts->addWidget(text_);
  texts->addStretch();
  auto* top = new QHBoxLayout();
  top->addWidget(icon);
  top->addSpacing(12);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  buttons->addWidget(ok_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->addLayout(top);
  layout->addSpacing(12);
  layout->addLayout(buttons);
}

// A second call while the window is open overwrites the first message; nothing is queued.
void MessageWindow::showMessage(const QString& title, const QString& text) {
  setWindowTitle(title);
  title_->setText(title);
  text_->setText(text);
  adjustSize();
  show();
  raise();
  activateWindow();
}

}  // namespace tarsel::monitor
