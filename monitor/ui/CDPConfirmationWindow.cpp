/*
 * Builds a stay-on-top Yes/No window in one of two variants, which differ in object names, width
 * and text alignment. showQuestion fills in the wording and brings the window forward. A click
 * only calls onYes or onNo: the window does not hide itself, so whoever sets those callbacks also
 * decides when it closes.
 */
#include "monitor/ui/CDPConfirmationWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "monitor/ui/WindowLook.h"

namespace tarsel::monitor {

CDPConfirmationWindow::CDPConfirmationWindow(bool enabling, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
  setObjectName(enabling ? "cdpAlertMsgWindow" : "cdpAlertMsgWindow1");
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  setFixedWidth(enabling ? 520 : 440);
  auto* icon = applicationIconLabel(this);
  title_ = windowTitleField(this, enabling ? "cdpAlertMessageTitleField" : "cdpAlertMessageTitleField1");
  text_ = new QLabel(this);
  text_->setObjectName(enabling ? "cdpAlertTxtField" : "cdpAlertTxtField1");
  text_->setWordWrap(true);
  text_->setTextFormat(Qt::RichText);
  if (enabling) text_->setAlignment(Qt::AlignJustify | Qt::AlignTop);
  yes_ = new QPushButton(QStringLiteral("Yes"), this);
  no_ = new QPushButton(QStringLiteral("No"), this);
  yes_->setDefault(true);
  styleBrandButton(yes_);
  styleBrandButton(no_);
  // The callback is looked up at click time, so it may be set or replaced after construction; an
  // empty one makes the click do nothing.
  connect(yes_, &QPushButton::clicked, this, [this] {
    if (onYes) onYes();
  });
  connect(no_, &QPushButton::clicked, this, [this] {
    if (onNo) onNo();
  });

  auto* texts = new QVBoxLayout();
  texts->addWidget(title_);
  texts->addWidget(text_);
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

// Escaping comes before the line breaks are put in, or the breaks would be escaped too: "a<b",
// newline, "c" becomes "a&lt;b<br>c". With the width fixed, adjustSize fits the height to the new
// text.
void CDPConfirmationWindow::showQuestion(const QString& title, const QString& text) {
  setWindowTitle(title);
  title_->setText(title);
  // Rich text, so the justified paragraphs keep their breaks.
  text_->setText(text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")));
  adjustSize();
  show();
  raise();
  activateWindow();
}

}  // namespace tarsel::monitor
