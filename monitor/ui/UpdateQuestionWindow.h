#pragma once
// UpdateQuestionWindow: asks whether to download a newer version: the
// application's name as title, its icon, the question, and the buttons "Yes"
// (default: opens the download page) and "No". It comes to the front even
// while the monitor is not the active program.
//
// Qt's main thread only.

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace tarsel::monitor {

class UpdateQuestionWindow : public QWidget {
 public:
  explicit UpdateQuestionWindow(QWidget* parent = nullptr);
  void ask(const QString& title, const QString& text);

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
