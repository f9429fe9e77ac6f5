#pragma once
// AlertPaneWindowController: the monitor's own question and message panel. A
// small dialog with the application's icon, a title line, a message that may
// run over several lines and up to three buttons whose titles the caller
// picks. Shown modally it answers the pressed button: 1 the default
// (rightmost), 0 the alternate, -1 the other. Shown without blocking it
// answers -1 at once and tells `onButton` of the click later. The reverse
// form has two buttons answering 0 (right) and 1 (left).
//
// Layout: a button whose title has six characters or more is sized to its
// title keeping its right edge, and every button to its left moves by the
// same change of width. Each message line beyond the first (a line counts a
// text between line feeds per started 70 characters, an empty one 1)
// makes the message and the panel 18 px taller. The panel opens centred over
// the main window frame that the desktop application stored
// ("DesktopAppPreferencesFile", member "NSWindow Frame MainWindow": "x y w h"),
// else centred on the screen.
//
// Only the most recent panel is remembered: a new panel hides the one before,
// and a new modal panel ends the modal loop of an open one, which then
// answers 0 unless one of its buttons was pressed.
//
// Qt's main thread only.

#include <QDialog>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <string>

class QEventLoop;
class QLabel;
class QPushButton;

namespace tarsel {

class AlertPaneWindowController : public QDialog {
  Q_OBJECT
 public:
  using ButtonCallback = std::function<void(long answer)>;
  static constexpr int kLineHeight = 18;
  static constexpr int kCharactersPerLine = 70;
  static constexpr int kSizeToFitFrom = 6;  // title length from which a default or alternate button fits its title

  // The standard panel; a missing title hides its button (a missing default
  // title keeps the button with its own title "OK").
  AlertPaneWindowController(const std::optional<QString>& defaultTitle, const std::optional<QString>& alternateTitle,
                            const std::optional<QString>& otherTitle, ButtonCallback onButton = {},
                            QWidget* parent = nullptr);
  // The reverse panel: the first title on the right answers 0, the second on
  // its left answers 1 (hidden when missing).
  static AlertPaneWindowController* makeReverse(const QString& firstTitle, const std::optional<QString>& secondTitle,
                                                ButtonCallback onButton = {}, QWidget* parent = nullptr);
  ~AlertPaneWindowController() override;

  long displayMessage(const QString& message, const QString& title, bool modal);
  // The message as rich text (links can be followed), Helvetica 13.
  long showMessage(const QString& richText, const QString& title, bool modal);
  long displayReverseAlertMessage(const QString& message, const QString& title, bool modal);

  static long calculateTotalLinesFromText(const QString& text);
  // Where the panel's top-left corner goes (DesktopWindowFrame); nullopt:
  // centre on the screen.
  std::optional<QPoint> centerToMainScreen() const;

  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* otherButton() const { return other_; }
  QLabel* messageField() const { return message_; }
  QLabel* titleField() const { return title_; }
  QLabel* imageView() const { return icon_; }
  bool isReverse() const { return reverse_; }
  bool isModal() const { return modal_; }
  long answer() const { return clicked_; }
  // The panel remembered as the most recent one.
  static AlertPaneWindowController* mostRecent();

  // Base geometry of the standard panel.
  static constexpr int kWidth = 560;
  static constexpr int kHeight = 150;

 private:
  struct Reverse {};
  AlertPaneWindowController(Reverse, const QString& first, const std::optional<QString>& second,
                            ButtonCallback onButton, QWidget* parent);
  void build();
  void becomeMostRecent();
  void placeButton(QPushButton* button, const QString& title, bool alwaysFit, int& shift);
  long present(const QString& title, bool modal, long lines);
  void resizeWindowFromTextLength(long extraLines);
  void buttonClicked(QPushButton* sender);
  void runModal();
  void place();

  QLabel* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* other_ = nullptr;
  ButtonCallback onButton_;
  long clicked_ = 0;
  bool modal_ = false;
  bool reverse_ = false;
  QEventLoop* loop_ = nullptr;
};

}  // namespace tarsel
