/*
 * Builds a top-level question window with icon, title, text and two buttons, and hands each click
 * to a callback. The constructor makes the widgets once; showQuestion then fills in the wording
 * and brings the window forward, so one object can ask repeatedly. An answer does not close the
 * window here; that is left to the callback.
 */
#include "monitor/ui/windows/QuestionWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "monitor/ui/WindowLook.h"

namespace tarsel::monitor {

QuestionWindow::QuestionWindow(const Names& names, int width, bool justified, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
  setObjectName(names.window);
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  if (width > 0)
    setFixedWidth(width);
  else
    setMinimumWidth(440);
  auto* icon = applicationIconLabel(this);
  title_ = windowTitleField(this, names.title);
  text_ = new QLabel(this);
  text_->setObjectName(names.text);
  text_->setWordWrap(true);
  text_->setTextFormat(Qt::RichText);
  if (justified) text_->setAlignment(Qt::AlignJustify | Qt::AlignTop);
  yes_ = new QPushButton(QStringLiteral("Yes"), this);
  yes_->setObjectName(names.yes);
  no_ = new QPushButton(QStringLiteral("No"), this);
  no_->setObjectName(names.no);
  yes_->setDefault(true);
  styleBrandButton(yes_);
  styleBrandButton(no_);
  // The callback is looked up at the click, so it may be set after construction; while it is
  // empty, the click does nothing.
  connect(yes_, &QPushButton::clicked, this, [this] {
    if (onYes) onYes();
  });
  connect(no_, &QPushButton::clicked, this, [this] {
    if (onNo) onNo();
  });

  auto* texts = new QVBoxLayout();
  texts->addWidget(title_);
  texts->addWidget(text_);
  texts->addStretch();  // a short text stays under its title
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

// Markup characters are escaped before the newlines become break tags; in the other order the new
// tags would be escaped too and show up as text.
void QuestionWindow::showQuestion(const QString& title, const QString& text) {
  setWindowTitle(title);
  title_->setText(title);
  // Rich text, so the paragraphs keep their breaks (and a justified text its shape).
  text_->setText(text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")));
  adjustSize();
  show();
  raise();
  activateWindow();
}

}  // namespace tarsel::monitor
