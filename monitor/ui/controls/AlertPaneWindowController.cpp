/*
 * Runs the panel from layout to answer. Construction builds all three buttons at standard places,
 * then sets titles and shifts them from right to left. Each display method sets the message and
 * counts its lines, and present() grows the panel and shows it. A modal call waits in a local
 * event loop that a button click or a newer modal panel ends; otherwise the click reaches the
 * callback. Two static weak pointers, one for the most recent panel and one for the running modal
 * one, link the panels to each other.
 */
#include "monitor/ui/controls/AlertPaneWindowController.h"


#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <cmath>

#include "foundation/keys/MVLocalizedString.h"
#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/controls/views/DesktopWindowFrame.h"

namespace tarsel {

namespace {

// The standard panel's frames (x, y downward, width, height).
// The title runs across the top; icon and message sit below it; the buttons
// at the bottom, right-aligned. A line of 70 characters fits the message.
constexpr QRect kIcon{20, 42, 48, 48};
constexpr QRect kTitle{84, 12, 456, 22};
constexpr int kMessageX = 84, kMessageWidth = 456, kMessageLine = 17;
constexpr int kButtonHeight = 28, kButtonWidth = 84, kButtonGap = 8, kRightMargin = 20;
// 150 - 16 - 28 puts the buttons at y = 106 in the standard panel.
constexpr int kButtonY = AlertPaneWindowController::kHeight - 16 - kButtonHeight;

// A QPointer turns null when its panel is destroyed, so a deleted panel is never reached through
// it.
QPointer<AlertPaneWindowController>& recent() {
  static QPointer<AlertPaneWindowController> panel;
  return panel;
}

// The panel whose modal loop runs now (the innermost one).
QPointer<AlertPaneWindowController>& runningModal() {
  static QPointer<AlertPaneWindowController> panel;
  return panel;
}

}  // namespace

AlertPaneWindowController* AlertPaneWindowController::mostRecent() { return recent().data(); }

AlertPaneWindowController::AlertPaneWindowController(const std::optional<QString>& defaultTitle,
                                                     const std::optional<QString>& alternateTitle,
                                                     const std::optional<QString>& otherTitle, ButtonCallback onButton,
                                                     QWidget* parent)
    : QDialog(parent), onButton_(std::move(onButton)) {
  build();
  becomeMostRecent();
  // Sums the growth of the buttons placed so far. The calls must therefore go from right to left,
  // each button moving by what those on its right have grown.
  int shift = 0;
  if (defaultTitle) placeButton(ok_, *defaultTitle, false, shift);
  if (alternateTitle) placeButton(cancel_, *alternateTitle, false, shift);
  else cancel_->hide();
  if (otherTitle) placeButton(other_, *otherTitle, true, shift);
  else other_->hide();
}

AlertPaneWindowController* AlertPaneWindowController::makeReverse(const QString& firstTitle,
                                                                  const std::optional<QString>& secondTitle,
                                                                  ButtonCallback onButton, QWidget* parent) {
  return new AlertPaneWindowController(Reverse{}, firstTitle, secondTitle, std::move(onButton), parent);
}

// The private tag type keeps this constructor apart from the public one, so callers reach it
// through makeReverse().
AlertPaneWindowController::AlertPaneWindowController(Reverse, const QString& first,
                                                     const std::optional<QString>& second, ButtonCallback onButton,
                                                     QWidget* parent)
    : QDialog(parent), onButton_(std::move(onButton)), reverse_(true) {
  build();
  becomeMostRecent();
  other_->hide();
  int shift = 0;
  placeButton(ok_, first, false, shift);
  if (second) placeButton(cancel_, *second, false, shift);
  else cancel_->hide();
  // With two buttons the left one, answering 1, is the default; a lone button is its own default.
  ok_->setDefault(!second);
  cancel_->setDefault(second.has_value());
}

AlertPaneWindowController::~AlertPaneWindowController() {
  if (loop_) loop_->exit(0);
}

void AlertPaneWindowController::build() {
  setWindowTitle(QString::fromStdString(MVLocalizedString("ApplicationFullName")));
  setFixedSize(kWidth, kHeight);
  QPalette pal = palette();
  const QColor background = namedColor("WindowBackgroundColor");
  pal.setColor(QPalette::Window, background.isValid() ? background : QColor(Qt::white));
  pal.setColor(QPalette::WindowText, Qt::black);
  setPalette(pal);
  setAutoFillBackground(true);

  icon_ = new QLabel(this);
  icon_->setGeometry(kIcon);
  icon_->setAlignment(Qt::AlignCenter);
  const QImage image = imageNamed("ApplicationIcon");
  if (!image.isNull())
    icon_->setPixmap(QPixmap::fromImage(image.scaled(kIcon.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));

  title_ = new QLabel(this);
  title_->setGeometry(kTitle);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);

  message_ = new QLabel(this);
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  message_->setTextInteractionFlags(Qt::NoTextInteraction);
  message_->setTextFormat(Qt::PlainText);
  // Centres a single line on the icon: y = 42 + (48 - 17) / 2 = 57.
  message_->setGeometry(kMessageX, kIcon.y() + (kIcon.height() - kMessageLine) / 2, kMessageWidth, kMessageLine);

  // Right to left: default, alternate, other.
  auto make = [this](int index, const char* title) {
    auto* b = new QPushButton(QString::fromLatin1(title), this);
    // In a dialog an auto-default button becomes the default when it gets the focus; switching
    // that off keeps the default where setDefault() puts it.
    b->setAutoDefault(false);
    // The indexes 0, 1 and 2 give x = 456, 364 and 272.
    b->setGeometry(kWidth - kRightMargin - (index + 1) * kButtonWidth - index * kButtonGap, kButtonY, kButtonWidth,
                   kButtonHeight);
    connect(b, &QPushButton::clicked, this, [this, b] { buttonClicked(b); });
    return b;
  };
  ok_ = make(0, "OK");
  cancel_ = make(1, "Cancel");
  other_ = make(2, "Other");
  ok_->setDefault(true);
}

void AlertPaneWindowController::becomeMostRecent() {
  // The earlier panel is hidden, not deleted, so pointers its owner holds stay valid.
  if (AlertPaneWindowController* earlier = recent().data(); earlier && earlier != this) earlier->hide();
  recent() = this;
}

// Sets the title and, for a long title or with `alwaysFit`, the width from the size hint. If the
// default button grows from 84 to 110, growth is 26: its x goes from 456 to 430 and the alternate
// then starts from 364 - 26 = 338. A hint below 84 makes the growth negative, and the buttons
// further left move right.
void AlertPaneWindowController::placeButton(QPushButton* button, const QString& title, bool alwaysFit, int& shift) {
  const QRect f = button->geometry();
  button->setText(title);
  int width = f.width();
  if (alwaysFit || title.size() >= kSizeToFitFrom) width = button->sizeHint().width();
  const int growth = width - f.width();
  // The right edge stays where it was, less what the buttons on the right grew.
  button->setGeometry(f.x() - shift - growth, f.y(), width, f.height());
  shift += growth;
}

// A text of "a", an empty line and 71 characters counts 1 + 1 + 2 = 4. An empty text still counts
// 1, so callers that subtract the first line never go below 0.
long AlertPaneWindowController::calculateTotalLinesFromText(const QString& text) {
  long lines = 0;
  for (const QString& segment : text.split(QLatin1Char('\n'))) {
    if (segment.isEmpty()) ++lines;
    else lines += static_cast<long>(std::ceil(segment.size() / static_cast<double>(kCharactersPerLine)));
  }
  return lines;
}

void AlertPaneWindowController::resizeWindowFromTextLength(long extraLines) {
  const QRect icon = icon_->geometry();
  if (extraLines <= 0) {
    message_->setGeometry(kMessageX, icon.y() + (icon.height() - kMessageLine) / 2, kMessageWidth, kMessageLine);
    return;
  }
  // One extra line gives a 35 px message centred at y = 48 and a 168 px panel. Two give 53 px,
  // taller than the icon, so the message starts at y = 42 and the panel is 186 px.
  const int d = kLineHeight * static_cast<int>(extraLines);
  const int height = kMessageLine + d;
  // Taller than the icon: the tops meet; else centred on the icon.
  const int y = height > icon.height() ? icon.y() : icon.y() + (icon.height() - height) / 2;
  message_->setGeometry(kMessageX, y, kMessageWidth, height);
  // The new y is taken from kButtonY, not from the current place, so repeated calls do not add up.
  // The x set by placeButton() is kept.
  for (QPushButton* b : {ok_, cancel_, other_}) b->move(b->x(), kButtonY + d);
  setFixedSize(kWidth, kHeight + d);
}

std::optional<QPoint> AlertPaneWindowController::centerToMainScreen() const {
  // Centred with the standard panel's size (the reverse one too).
  return centredOverDesktopWindow(QSize(kWidth, kHeight));
}

// `text` goes to the title line and `message` below it. One line is subtracted because the
// standard panel already has room for it.
long AlertPaneWindowController::displayMessage(const QString& message, const QString& text, bool modal) {
  message_->setTextFormat(Qt::PlainText);
  message_->setTextInteractionFlags(Qt::NoTextInteraction);
  message_->setText(message);
  return present(text, modal, calculateTotalLinesFromText(message) - 1);
}

long AlertPaneWindowController::showMessage(const QString& richText, const QString& text, bool modal) {
  message_->setTextFormat(Qt::RichText);
  message_->setTextInteractionFlags(Qt::TextBrowserInteraction);
  message_->setOpenExternalLinks(true);
  QFont font(QStringLiteral("Helvetica"));
  font.setPointSize(13);
  message_->setFont(font);
  message_->setText(richText);
  // Lines are counted over the characters the reader sees.
  QTextDocument document;
  document.setHtml(richText);
  // Tags must not count: a link around "Help" counts 4 characters. Plain text is counted as it
  // stands, because reading it as HTML would fold its line feeds into spaces.
  const QString characters = Qt::mightBeRichText(richText) ? document.toPlainText() : richText;
  return present(text, modal, calculateTotalLinesFromText(characters) - 1);
}

// Same path as the standard panel; only buttonClicked() tells the two apart, by reverse_.
long AlertPaneWindowController::displayReverseAlertMessage(const QString& message, const QString& text, bool modal) {
  return displayMessage(message, text, modal);
}

long AlertPaneWindowController::present(const QString& text, bool modal, long extraLines) {
  title_->setText(text);
  resizeWindowFromTextLength(extraLines);
  // buttonClicked() reads this to choose between ending the loop and calling back.
  modal_ = modal;
  if (modal) {
    runModal();
    hide();
    return clicked_;
  }
  // Showing waits for the event loop, so the caller has its -1 before any click can be reported.
  // With `this` as context, the call is dropped if the panel is deleted first.
  QTimer::singleShot(0, this, [this] {
    place();
    show();
    raise();
    activateWindow();
  });
  return -1;
}

void AlertPaneWindowController::place() {
  if (auto at = centerToMainScreen()) move(*at);
  else placeOverDesktopWindow(this);
}

void AlertPaneWindowController::runModal() {
  place();
  // A new modal panel ends the loop of the one open now.
  if (AlertPaneWindowController* open = runningModal().data(); open && open != this && open->loop_) {
    open->hide();
    // exit() only marks the earlier loop as finished. Its exec() lies further down the call stack
    // and returns after the loop started below has ended.
    open->loop_->exit(0);
  }
  // Held weakly, as the outer panel may be deleted while this loop runs.
  QPointer<AlertPaneWindowController> outer = runningModal();
  runningModal() = this;
  setModal(true);
  show();
  raise();
  activateWindow();
  QEventLoop loop;
  // The loop lives on this stack frame, so loop_ is valid only during exec() and is cleared right
  // after it.
  loop_ = &loop;
  loop.exec(QEventLoop::DialogExec);
  loop_ = nullptr;
  // Restores the outer panel only if this one is still registered.
  if (runningModal() == this) runningModal() = outer;
}

// Turns the button into the answer. A modal click just ends the loop, and present() hands clicked_
// back without using the callback.
void AlertPaneWindowController::buttonClicked(QPushButton* sender) {
  if (reverse_) {
    if (sender == ok_) clicked_ = 0;
    else if (sender == cancel_) clicked_ = 1;
    else return;
  } else {
    if (sender == ok_) clicked_ = 1;
    else if (sender == cancel_) clicked_ = 0;
    else if (sender == other_) clicked_ = -1;
    else return;
  }
  if (modal_) {
    if (loop_) loop_->exit(0);
    return;
  }
  // Hidden before the callback runs, so the callback can open another panel with this one already
  // gone.
  hide();
  if (onButton_) onButton_(clicked_);
}

}  // namespace tarsel
