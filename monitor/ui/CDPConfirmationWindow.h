#pragma once
// CDPConfirmationWindow: one of the two questions asked before continuous
// protection is switched on or off: the application's name, its icon, the
// text (justified), and the "Yes" and "No" buttons, whose answers go to the
// monitor core.
//
// Qt's main thread only.

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace tarsel::monitor {

class CDPConfirmationWindow : public QWidget {
 public:
  // `enabling`: the window that asks before switching on.
  explicit CDPConfirmationWindow(bool enabling, QWidget* parent = nullptr);
  void showQuestion(const QString& title, const QString& text);

  std::function<void()> onYes;
  std::function<void()> onNo;

  QLabel* textField() const { return text_; }
  QPushButton* yesButton() const { return yes_; }
  QPushButton* noButton() const { return no_; }

 private:
  QLabel* title_;
  QLabel* text_;
  QPushButton* yes_;
  QPushButton* no_;
};

}  // namespace tarsel::monitor
