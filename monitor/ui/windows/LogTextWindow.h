#pragma once
// LogTextWindow: one log file's text, read-only, titled with the file's name.
// Used when the desktop cannot open a log itself.
//
// Qt's main thread only.

#include <QWidget>

class QPlainTextEdit;

namespace tarsel::monitor {

class LogTextWindow : public QWidget {
 public:
  explicit LogTextWindow(QWidget* parent = nullptr);
  void showText(const QString& title, const QString& text);
  QPlainTextEdit* textView() const { return text_; }

 private:
  QPlainTextEdit* text_;
};

}  // namespace tarsel::monitor
