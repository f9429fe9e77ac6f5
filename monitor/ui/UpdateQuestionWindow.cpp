/*
 * Builds one window that can serve many questions: ask() only swaps the texts, refits the window
 * and brings it forward. A click closes the window and then runs the matching callback, if one is
 * set. Closing it by its frame runs neither callback.
 */
#include "monitor/ui/UpdateQuestionWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "monitor/ui/WindowLook.h"

namespace tarsel::monitor {

UpdateQuestionWindow::UpdateQuestionWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
  setObjectName("mSUAlertMessageWindow");
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  setMinimumWidth(440);
  auto* icon = applicationIconLabel(this);
  icon->setObjectName("mSUWindowApplicationIcon");
  title_ = windowTitleField(this, "mSUAlertMessageTitleField");
  text_ = new QLabel(this);
  text_->setObjectName("mSUAlertMessageTextField");
  text_->setWordWrap(true);
  yes_ = new QPushButton(QStringLiteral("Yes"), this);
  yes_->setObjectName("mSUAlertMessageWindowButton");
  yes_->setDefault(true);
  styleBrandButton(yes_);
  no_ = new QPushButton(QStringLiteral("No"), this);
  no_->setObjectName("mSUAlertMessageWindowNoButton");
  styleBrandButton(no_);
  connect(yes_, &QPushButton::clicked, this, [this] {
    // Closing comes first so that a callback may call ask() again without its window being closed
    // afterwards. close() only hides here, as delete-on-close is not set, so the members stay
    // valid for the callback.
    close();
    if (onYes) onYes();
  });
  connect(no_, &QPushButton::clicked, this, [this] {
    close();
    if (onNo) onNo();
  });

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
  buttons->addWidget(no_);
  buttons->addWidget(yes_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->addLayout(top);
  layout->addSpacing(12);
  layout->addLayout(buttons);
}

void UpdateQuestionWindow::ask(const QString& title, const QString& text) {
  setWindowTitle(title);
  title_->setText(title);
  text_->setText(text);
  // Runs after both texts are set, since the fitting size depends on them.
  adjustSize();
  show();
  raise();
  activateWindow();
}

}  // namespace tarsel::monitor
