#pragma once
// CDPConfirmationWindow: one of the two questions asked before continuous
// protection is switched on or off: the application's name, its icon, the
// text (justified), and the "Yes" and "No" buttons, whose answers go to the
// monitor core.
//
// Qt's main thread only.

#include "monitor/ui/windows/QuestionWindow.h"

namespace tarsel::monitor {

class CDPConfirmationWindow : public QuestionWindow {
 public:
  // `enabling`: the window that asks before switching on.
  explicit CDPConfirmationWindow(bool enabling, QWidget* parent = nullptr);
};

}  // namespace tarsel::monitor
