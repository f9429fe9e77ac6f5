/*
 * Builds a fixed dialog whose three buttons do nothing themselves: each click is passed to a
 * callback that the owner sets. Only the description changes, and present() fills it in before
 * bringing the window to the front. None of the buttons closes the window, so that is left to the
 * owner.
 */
#include "monitor/ui/windows/FullDiskAccessWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "monitor/ui/WindowLook.h"

namespace tarsel::monitor {

namespace {

// The interface blue: red 0, green 113, blue 188.
const char* kBlueTitle = "color: rgb(0, 113, 188);";

}  // namespace

FullDiskAccessWindow::FullDiskAccessWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("fullDiskAccessWindow");
  setWindowTitle(QStringLiteral("Full Disk Access"));
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  setMinimumWidth(460);
  auto* logo = applicationIconLabel(this);
  logo->setObjectName("headerAppLogoImageView");
  auto* title = windowTitleField(this, "fullDiskAccessTitleField");
  title->setText(QStringLiteral("Full Disk Access"));
  description_ = new QLabel(this);
  description_->setObjectName("descriptionTextField");
  description_->setWordWrap(true);
  learnMore_ = new QPushButton(QStringLiteral("Learn more"), this);
  learnMore_->setObjectName("learnMoreFullDiskAccessBtn");
  learnMore_->setFlat(true);
  learnMore_->setCursor(Qt::PointingHandCursor);
  // The pointing hand, underline and missing border make a real button read as a link while it
  // keeps its clicked signal.
  learnMore_->setStyleSheet(QString::fromLatin1(kBlueTitle) + "text-decoration: underline; border: none;");
  checkAgain_ = new QPushButton(QStringLiteral("Check Again"), this);
  checkAgain_->setObjectName("checkFullDiskAccessBtn");
  checkAgain_->setDefault(true);
  styleBrandButton(checkAgain_);
  skip_ = new QPushButton(QStringLiteral("Skip"), this);
  skip_->setObjectName("skipFullDisakAccessBtn");
  styleBrandButton(skip_);
  // The callbacks are looked up at click time, so the owner may set them after construction; an
  // unset one makes the click do nothing.
  connect(learnMore_, &QPushButton::clicked, this, [this] {
    if (onLearnMore) onLearnMore();
  });
  connect(checkAgain_, &QPushButton::clicked, this, [this] {
    if (onCheckAgain) onCheckAgain();
  });
  connect(skip_, &QPushButton::clicked, this, [this] {
    if (onSkip) onSkip();
  });

  auto* texts = new QVBoxLayout();
  texts->addWidget(title);
  texts->addWidget(description_);
  // Left alignment keeps the button at its own width; otherwise it would stretch across the
  // column.
  texts->addWidget(learnMore_, 0, Qt::AlignLeft);
  texts->addStretch();
  auto* top = new QHBoxLayout();
  top->addWidget(logo);
  top->addSpacing(12);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  buttons->addWidget(skip_);
  buttons->addWidget(checkAgain_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->addLayout(top);
  layout->addSpacing(12);
  layout->addLayout(buttons);
}

void FullDiskAccessWindow::present(const QString& text) {
  description_->setText(text);
  // The new text must be in place first, because the height of a word-wrapped label depends on it.
  adjustSize();
  show();
  // show() alone would leave an already visible window behind others.
  raise();
  activateWindow();
}

}  // namespace tarsel::monitor
