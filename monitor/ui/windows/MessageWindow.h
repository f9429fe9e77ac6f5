#pragma once
// MessageWindow: the monitor's general message window: the application's
// name as title, its icon, the message, and an OK button that closes it. It
// comes to the front even while the monitor is not the active program.
//
// Qt's main thread only.

#include <QWidget>

class QLabel;
class QPushButton;

namespace tarsel::monitor {

class MessageWindow : public QWidget {
 public:
  explicit MessageWindow(QWidget* parent = nullptr);
  void showMessage(const QString& title, const QString& text);

  QLabel* titleField() const { return title_; }
  QLabel* textField() const { return text_; }
  QPushButton* okButton() const { return ok_; }

 private:
  QLabel* title_;
  QLabel* text_;
  QPushButton* ok_;
};

}  // namespace tarsel::monitor
