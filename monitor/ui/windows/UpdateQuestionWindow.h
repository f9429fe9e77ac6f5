#pragma once
// UpdateQuestionWindow: asks whether to download a newer version (the
// question window with the update's names); either answer closes it.
//
// Qt's main thread only.

#include "monitor/ui/windows/QuestionWindow.h"

namespace tarsel::monitor {

class UpdateQuestionWindow : public QuestionWindow {
 public:
  explicit UpdateQuestionWindow(QWidget* parent = nullptr);
  void ask(const QString& title, const QString& text);

  std::function<void()> onDownload;
  std::function<void()> onDecline;
};

}  // namespace tarsel::monitor
