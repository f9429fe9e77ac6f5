/*
 * Picks the object names and the width for the two variants of one question; QuestionWindow does
 * the rest.
 */
#include "monitor/ui/windows/CDPConfirmationWindow.h"

namespace tarsel::monitor {

namespace {

// The two sets differ by a trailing "1", so each window's widgets can be found by name.
QuestionWindow::Names namesFor(bool enabling) {
  QuestionWindow::Names n;
  n.window = enabling ? "cdpAlertMsgWindow" : "cdpAlertMsgWindow1";
  n.title = enabling ? "cdpAlertMessageTitleField" : "cdpAlertMessageTitleField1";
  n.text = enabling ? "cdpAlertTxtField" : "cdpAlertTxtField1";
  return n;
}

}  // namespace

CDPConfirmationWindow::CDPConfirmationWindow(bool enabling, QWidget* parent)
    : QuestionWindow(namesFor(enabling), enabling ? 520 : 440, enabling, parent) {}

}  // namespace tarsel::monitor
