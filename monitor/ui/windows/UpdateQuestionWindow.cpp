/*
 * Gives the question window the update's widget names and turns its two answers into onDownload
 * and onDecline.
 */
#include "monitor/ui/windows/UpdateQuestionWindow.h"

namespace tarsel::monitor {

namespace {

QuestionWindow::Names names() {
  QuestionWindow::Names n;
  n.window = "mSUAlertMessageWindow";
  n.title = "mSUAlertMessageTitleField";
  n.text = "mSUAlertMessageTextField";
  n.yes = "mSUAlertMessageWindowButton";
  n.no = "mSUAlertMessageWindowNoButton";
  return n;
}

}  // namespace

UpdateQuestionWindow::UpdateQuestionWindow(QWidget* parent) : QuestionWindow(names(), 0, false, parent) {
  // Closing comes before the callback, so a handler that asks again at once does not have its new
  // question closed.
  onYes = [this] {
    close();
    if (onDownload) onDownload();
  };
  onNo = [this] {
    close();
    if (onDecline) onDecline();
  };
}

void UpdateQuestionWindow::ask(const QString& title, const QString& text) { showQuestion(title, text); }

}  // namespace tarsel::monitor
