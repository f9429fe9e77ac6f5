#pragma once
// QuestionWindow: the monitor's yes-or-no question: the application's name as
// title, its icon, the text, and the buttons "No" and "Yes" (default), whose
// answers go to the caller. It comes to the front even while the monitor is
// not the active program. The continuous-protection questions and the update
// question are made of it.
//
// Qt's main thread only.

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace tarsel::monitor {

class QuestionWindow : public QWidget {
 public:
  struct Names {
    const char* window;
    const char* title;
    const char* text;
    const char* yes = "";
    const char* no = "";
  };
  // `width`: fixed width (0: at least 440, growing with the text);
  // `justified`: the text is set justified.
  QuestionWindow(const Names& names, int width, bool justified, QWidget* parent = nullptr);
  // The text is shown as plain text with its line breaks.
  void showQuestion(const QString& title, const QString& text);

  std::function<void()> onYes;
  std::function<void()> onNo;

  QLabel* titleField() const { return title_; }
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
